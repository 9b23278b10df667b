// Brings one WRITE-locked layer into its wanted state without touching the installed
// folder until the new one is whole: a CChangePlanLayerSync builds the layer's new folder
// beside the installed one (a staging folder into which each chunk is put by one
// CChangePlanChunkInstall: the installed files that stay are kept once their bytes are
// checked, and every missing chunk, or one whose kept files fail their check, comes from the
// warehouse or a local archives folder and is unpacked and checked), writes its chunk list
// and puts it in place under the layer's hash name in one step. The installed product file
// and the installed layer's folder stay as they are: the install helper records the new
// layers afterwards, in one write of the product file, so that a failure or a kill at any
// point leaves the installed release whole. Every folder it makes, puts in place or deletes
// goes through the product folder's owner (CProductFolder), which names them.
//
// Resumable steps on the main thread; downloads run on the plan's warehouse client thread
// and file work on the plan's disk lanes: the staging folder is made on the sync's lane and
// the new folder put in place on the plan's commit lane, and each chunk's checks and
// unpacking go to a lane of its own choosing, so that one large layer uses every lane.
// Requests are orphaned and operations released, never deleted, when the objects let go of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/text/bw_string.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"

class CProductFolder;
namespace platform {
class HeldFolder;
class WrittenTree;
}  // namespace platform

class CLibrarianChangePlan;
class CCWReq_DownloadChunk;
class CLibrarianOperCommitLayer;
class CLibrarianOperExtractChunk;
class CLibrarianOperKeepFiles;
class CLibrarianOperStageLayer;

class CChangePlanChunkInstall;
using CChangePlanChunkInstallPtr = std::shared_ptr<CChangePlanChunkInstall>;

class CChangePlanChunkInstall {
 public:
  // Where the archives of one layer's chunks are, shared by the chunk installs of its sync
  // (main thread). A local install reads them by path from strDir, a folder of the user's that
  // nothing here writes or deletes. Downloads go to the layer's archives folder (strDir), opened
  // through the product folder's owner when the first one is needed (made where missing, no
  // link followed: CProductFolder::OpenArchives) and held from then on: every download into it,
  // read of it and removal from it goes through spHeld, never by the path.
  struct Archives {
    CBWString strDir;
    std::shared_ptr<CProductFolder> spFolder;
    std::filesystem::path layerFolder;
    std::shared_ptr<const platform::HeldFolder> spHeld;
    // The archives folder held (spHeld), opened at the first call; false with the reason in
    // rStrError.
    bool Open(CBWString& rStrError);
  };
  using ArchivesPtr = std::shared_ptr<Archives>;

  CChangePlanChunkInstall(const CChunkPtr& spCWChunk, const CBWString& rStrStagingDir, const CBWString& rStrSourceDir,
                          CChunk::FileVec vecToKeep, bool bMissing, ArchivesPtr spArchives, size_t nDiskLane);
  ~CChangePlanChunkInstall();
  CChangePlanChunkInstall(const CChangePlanChunkInstall&) = delete;
  CChangePlanChunkInstall& operator=(const CChangePlanChunkInstall&) = delete;

  // spCWChunk of the wanted layer is put into rStrStagingDir: vecToKeep, the files of it
  // that rStrSourceDir holds as wanted by the diff, are kept once their bytes are checked;
  // when the chunk is missing, or a file to keep fails its check, its archive is fetched and
  // unpacked for the rest. Its disk work is queued on the plan's disk lane nDiskLane.
  static CChangePlanChunkInstallPtr Create(const CChunkPtr& spCWChunk, const CBWString& rStrStagingDir,
                                           const CBWString& rStrSourceDir, CChunk::FileVec vecToKeep, bool bMissing,
                                           const ArchivesPtr& spArchives, size_t nDiskLane);
  // One step. Until spStaging is given (the staging folder is made, and held there) only the
  // download runs.
  bool Execute(CLibrarianChangePlan* pChangePlan, const std::shared_ptr<platform::WrittenTree>& spStaging);

  bool m_bIsChunkInstalled = false;
  // Whether its archive was unpacked (it was missing, or a kept file failed its check), and
  // the archive's size as the layer lists it.
  bool WasUnpacked() const { return m_bFetch; }
  uint64_t GetArchiveSize() const;
  // The installed files it kept, those of them taken as the plan's last look found them, and
  // the bytes read to check the others.
  uint64_t GetFilesKept() const { return m_objKept.mapHashes.size(); }
  uint64_t GetFilesAsLooked() const { return m_uFilesAsLooked; }
  uint64_t GetBytesReadToKeep() const { return m_uBytesReadToKeep; }
  // Tries of a chunk from the warehouse whose archive fails to unpack or to check out.
  static constexpr int kMaxTries = 3;

 private:
  bool GetArchivePath(CLibrarianChangePlan* pChangePlan, CBWString& rStrArchivePath);
  bool KeepFiles(CLibrarianChangePlan* pChangePlan, const std::shared_ptr<platform::WrittenTree>& spStaging);
  bool Extract(CLibrarianChangePlan* pChangePlan, const CBWString& rStrArchivePath,
               const std::shared_ptr<platform::WrittenTree>& spStaging);

  CChunkPtr m_spCWChunk;
  CBWString m_strStagingDir;
  CBWString m_strSourceDir;
  CChunk::FileVec m_vecToKeep;
  // Whether the chunk's archive is needed: it is missing, or a file to keep failed its check.
  bool m_bFetch;
  CChunk::KeptFiles m_objKept;
  uint64_t m_uFilesAsLooked = 0;
  uint64_t m_uBytesReadToKeep = 0;
  bool m_bKeptChecked = false;
  const ArchivesPtr m_spArchives;
  size_t m_nDiskLane;
  CCWReq_DownloadChunk* m_pReqDownload = nullptr;
  CLibrarianOperKeepFiles* m_pOperKeep = nullptr;
  CLibrarianOperExtractChunk* m_pOperExtract = nullptr;
  int m_nFailedTries = 0;
};

class CChangePlanLayerSync;
using CChangePlanLayerSyncPtr = std::shared_ptr<CChangePlanLayerSync>;

class CChangePlanLayerSync {
 public:
  CChangePlanLayerSync(const CLibrarianLayerLockPtr& spLayerLock, std::shared_ptr<CProductFolder> spFolder,
                       size_t nDiskLane);
  ~CChangePlanLayerSync();
  CChangePlanLayerSync(const CChangePlanLayerSync&) = delete;
  CChangePlanLayerSync& operator=(const CChangePlanLayerSync&) = delete;

  // A sync of the lock's layer in the product folder spFolder owns; rStrContentSrcDir is the
  // plan's local archives folder, if any. Its staging folder is made on lane nDiskLane.
  static CChangePlanLayerSyncPtr Create(const CLibrarianLayerLockPtr& spLayerLock,
                                        const std::shared_ptr<CProductFolder>& spFolder,
                                        const CBWString& rStrContentSrcDir, size_t nDiskLane);
  bool Execute(CLibrarianChangePlan* pChangePlan);
  // The plan gives the sync up unfinished (it failed), once its transfers have stopped and
  // its disk work has ended: the folders it made are deleted. A folder it already put in
  // place goes too, since no product file names it, unless it took the installed layer's
  // own name (it then holds that layer whole). Its archives folder stays for a retry: it
  // holds only the archives not yet unpacked (each goes as it is unpacked), and the next
  // sweep that finds no plan holding the layer deletes it.
  void Abandon();

  // The installed layer (it keeps its folder and chunk list until the install records the
  // new layer), the wanted layer, and the installed layer's folder.
  CLayerPtr GetInstalledLayer() const;
  CLayerPtr GetWantedLayer() const;
  const CBWString& GetInstalledDir() const { return m_strInstalledDir; }

  bool m_bIsSynced = false;

 private:
  bool StartStaging(CLibrarianChangePlan* pChangePlan);
  bool MakeChunkInstalls(CLibrarianChangePlan* pChangePlan);
  bool Commit(CLibrarianChangePlan* pChangePlan);

  CLibrarianLayerLockPtr m_spLayerLock;
  std::shared_ptr<CProductFolder> m_spFolder;
  // The installed layer's folder, whose intact files are kept (the one the diff compared).
  CBWString m_strInstalledDir;
  // The layer's folder of its wanted hash, and the folders that belong to it.
  std::filesystem::path m_layerFolder;
  CBWString m_strLayerDir;
  CBWString m_strStagingDir;
  CChangePlanChunkInstall::ArchivesPtr m_spArchives;
  // The archives are downloads of the plan's own (not a local archives folder).
  bool m_bRemoveArchives = true;
  // The new folder is flushed with its whole file system (CProductFolder::FlushesWholeFileSystem).
  bool m_bFlushWholeFileSystem = false;
  size_t m_nDiskLane;
  // The chunks not yet in the staging folder.
  std::vector<CChangePlanChunkInstallPtr> m_vecChunkInstalls;
  // What was unpacked, for the layer's one log line.
  size_t m_nChunksUnpacked = 0;
  uint64_t m_uArchiveBytesUnpacked = 0;
  uint64_t m_uFilesKept = 0;
  uint64_t m_uFilesKeptAsLooked = 0;
  uint64_t m_uBytesReadToKeep = 0;
  bool m_bChunkInstallsMade = false;
  CLibrarianOperStageLayer* m_pOperStage = nullptr;
  CLibrarianOperCommitLayer* m_pOperCommit = nullptr;
};
