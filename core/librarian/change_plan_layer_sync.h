// Brings one WRITE-locked layer into its wanted state without touching the installed
// folder until the new one is whole: a CChangePlanLayerSync builds the layer's new folder
// beside the installed one (a staging folder: the installed files that stay are linked in,
// every missing chunk is installed through one CChangePlanChunkInstall, whose archive comes
// from the warehouse or a local archives folder and is unpacked and checked), writes its
// chunk list and puts it in place under the layer's hash name in one step. The installed
// product file and the installed layer's folder stay as they are: the install helper
// records the new layers afterwards, in one write of the product file, so that a failure or
// a kill at any point leaves the installed release whole.
//
// Resumable steps on the main thread; downloads run on the plan's warehouse client thread
// and file work on one disk lane of the plan, in the order it was queued. Requests are
// orphaned and operations released, never deleted, when the objects let go of them.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_set>

#include "common/text/bw_string.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"

class CLibrarianChangePlan;
class CCWReq_DownloadChunk;
class CLibrarianOperCommitLayer;
class CLibrarianOperExtractChunk;
class CLibrarianOperStageLayer;

// Appended to a layer folder's path to name the folder its downloaded archives go to.
inline constexpr const char* STR_ARCHIVES_DIR_SUFFIX = "-archives";
// Appended to a layer folder's path to name the folder its new content is built in.
inline constexpr const char* STR_STAGING_DIR_SUFFIX = "-new";

class CChangePlanChunkInstall;
using CChangePlanChunkInstallPtr = std::shared_ptr<CChangePlanChunkInstall>;

class CChangePlanChunkInstall {
 public:
  CChangePlanChunkInstall(const CChunkPtr& spCWChunk, const CBWString& rStrStagingDir, const CChunk::KeptFiles& rKept,
                          const CBWString& rStrArchivesDir, size_t nDiskLane);
  ~CChangePlanChunkInstall();
  CChangePlanChunkInstall(const CChangePlanChunkInstall&) = delete;
  CChangePlanChunkInstall& operator=(const CChangePlanChunkInstall&) = delete;

  // spCWChunk is unpacked into rStrStagingDir, with rKept linked in from the installed
  // folder; its extraction is queued on the plan's disk lane nDiskLane.
  static CChangePlanChunkInstallPtr Create(const CChunkPtr& spCWChunk, const CBWString& rStrStagingDir,
                                           const CChunk::KeptFiles& rKept, const CBWString& rStrArchivesDir,
                                           size_t nDiskLane);
  bool Execute(CLibrarianChangePlan* pChangePlan);

  bool m_bIsChunkInstalled = false;
  // Tries of a chunk from the warehouse whose archive fails to unpack or to check out.
  static constexpr int kMaxTries = 3;

 private:
  bool GetArchivePath(CLibrarianChangePlan* pChangePlan, CBWString& rStrArchivePath);

  CChunkPtr m_spCWChunk;
  CBWString m_strStagingDir;
  CChunk::KeptFiles m_objKept;
  CBWString m_strChunkArchivesDir;
  size_t m_nDiskLane;
  CCWReq_DownloadChunk* m_pReqDownload = nullptr;
  CLibrarianOperExtractChunk* m_pOperExtract = nullptr;
  int m_nFailedTries = 0;
};

class CChangePlanLayerSync;
using CChangePlanLayerSyncPtr = std::shared_ptr<CChangePlanLayerSync>;

class CChangePlanLayerSync {
 public:
  CChangePlanLayerSync(const CLibrarianLayerLockPtr& spLayerLock, const CBWString& rStrArchivesDir,
                       bool bRemoveArchives, size_t nDiskLane);
  ~CChangePlanLayerSync();
  CChangePlanLayerSync(const CChangePlanLayerSync&) = delete;
  CChangePlanLayerSync& operator=(const CChangePlanLayerSync&) = delete;

  // A sync of the lock's layer; rStrContentSrcDir is the plan's local archives folder, if
  // any. Its disk work goes to lane nDiskLane.
  static CChangePlanLayerSyncPtr Create(const CLibrarianLayerLockPtr& spLayerLock, const CBWString& rStrContentSrcDir,
                                        size_t nDiskLane);
  bool Execute(CLibrarianChangePlan* pChangePlan);
  // The plan gives the sync up unfinished (it failed): the folders it made go, after the
  // disk work still queued for them. A folder it already put in place goes too, since no
  // product file names it.
  void Abandon(CLibrarianChangePlan* pChangePlan);

  // The installed layer (it keeps its folder and chunk list until the install records the
  // new layer), the wanted layer, and the installed layer's folder.
  CLayerPtr GetInstalledLayer() const;
  CLayerPtr GetWantedLayer() const;
  const CBWString& GetInstalledDir() const { return m_strInstalledDir; }

  bool m_bIsSynced = false;

 private:
  bool StartStaging(CLibrarianChangePlan* pChangePlan);
  bool MakeChunkInstalls();
  bool Commit(CLibrarianChangePlan* pChangePlan);

  CLibrarianLayerLockPtr m_spLayerLock;
  // The folder whose intact files are kept (the one the diff compared), and the installed
  // layer's own folder.
  CBWString m_strSourceDir;
  CBWString m_strInstalledDir;
  CBWString m_strLayerDir;
  CBWString m_strStagingDir;
  CBWString m_strChunkArchivesDir;
  bool m_bRemoveArchives;
  size_t m_nDiskLane;
  std::unordered_set<CChangePlanChunkInstallPtr> m_setChunkInstalls;
  bool m_bChunkInstallsMade = false;
  CLibrarianOperStageLayer* m_pOperStage = nullptr;
  CLibrarianOperCommitLayer* m_pOperCommit = nullptr;
};
