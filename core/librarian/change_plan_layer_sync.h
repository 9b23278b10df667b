// Brings one WRITE-locked layer folder into its wanted state: a CChangePlanLayerSync
// deletes the folder's extra files and installs every missing chunk through one
// CChangePlanChunkInstall each (the archive comes from the warehouse or a local archives
// folder and is unpacked and checked on the plan's disk queue), then rewrites the folder's
// chunk list and reloads the installed layer from it.
//
// Resumable steps on the main thread; downloads run on the plan's warehouse client thread
// and file work on its disk queue. Requests are orphaned and operations released, never
// deleted, when the objects let go of them.
#pragma once

#include <memory>
#include <unordered_set>

#include "common/text/bw_string.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"

class CLibrarianChangePlan;
class CCWReq_DownloadChunk;
class CLibrarianOperExtractChunk;
class CLibrarianOperRemoveExtraLayerFiles;

// Appended to a layer folder's path to name the folder its downloaded archives go to.
inline constexpr const char* STR_ARCHIVES_DIR_SUFFIX = "-archives";

class CChangePlanChunkInstall;
using CChangePlanChunkInstallPtr = std::shared_ptr<CChangePlanChunkInstall>;

class CChangePlanChunkInstall {
 public:
  CChangePlanChunkInstall(const CChunkPtr& spCWChunk, const CLayerPtr& spCWLayer, const CLayerPtr& spLibraryLayer,
                          const CBWString& rStrArchivesDir);
  ~CChangePlanChunkInstall();
  CChangePlanChunkInstall(const CChangePlanChunkInstall&) = delete;
  CChangePlanChunkInstall& operator=(const CChangePlanChunkInstall&) = delete;

  static CChangePlanChunkInstallPtr Create(const CChunkPtr& spCWChunk, const CLayerPtr& spCWLayer,
                                           const CLayerPtr& spLibraryLayer, const CBWString& rStrArchivesDir);
  bool Execute(CLibrarianChangePlan* pChangePlan);

  bool m_bIsChunkInstalled = false;
  // Tries of a chunk from the warehouse whose archive fails to unpack or to check out.
  static constexpr int kMaxTries = 3;

 private:
  CChunkPtr m_spCWChunk;
  CLayerPtr m_spCWLayer;
  CLayerPtr m_spLibraryLayer;
  CBWString m_strChunkArchivesDir;
  CCWReq_DownloadChunk* m_pReqDownload = nullptr;
  CLibrarianOperExtractChunk* m_pOperExtract = nullptr;
  int m_nFailedTries = 0;
};

class CChangePlanLayerSync;
using CChangePlanLayerSyncPtr = std::shared_ptr<CChangePlanLayerSync>;

class CChangePlanLayerSync {
 public:
  CChangePlanLayerSync(const CLibrarianLayerLockPtr& spLayerLock, const CBWString& rStrArchivesDir);
  ~CChangePlanLayerSync();
  CChangePlanLayerSync(const CChangePlanLayerSync&) = delete;
  CChangePlanLayerSync& operator=(const CChangePlanLayerSync&) = delete;

  // Empties the installed layer's chunk list; the chunk installs fill it again.
  static CChangePlanLayerSyncPtr Create(const CLibrarianLayerLockPtr& spLayerLock, const CBWString& rStrContentSrcDir);
  bool Execute(CLibrarianChangePlan* pChangePlan);

  bool m_bIsSynced = false;

 private:
  CLibrarianLayerLockPtr m_spLayerLock;
  CBWString m_strChunkArchivesDir;
  std::unordered_set<CChangePlanChunkInstallPtr> m_setChunkInstalls;
  bool m_bChunkInstallsMade = false;
  CLibrarianOperRemoveExtraLayerFiles* m_pOperRemoveExtraFiles = nullptr;
};
