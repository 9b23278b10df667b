/*
 * Builds the new folder of one changed layer beside the installed one and then puts it in place. A
 * layer sync queues the making of a staging folder and creates one chunk install for each chunk
 * with work to do; these keep checked files of the old folder and download and unpack the rest.
 * When the last of them is done, a commit operation gives the folder its final name. Everything is
 * polled: each Execute call looks at the queued operations and requests, moves on what it can and
 * returns true while waiting. The chunk installs of a layer share its archives folder and staging
 * tree.
 */
#include "core/librarian/change_plan_layer_sync.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/librarian/librarian_oper_commit_layer.h"
#include "core/librarian/librarian_oper_extract_chunk.h"
#include "core/librarian/librarian_oper_keep_files.h"
#include "core/librarian/librarian_oper_stage_layer.h"
#include "core/model/content_path.h"
#include "core/model/layer_diff.h"
#include "core/product_folder/product_folder.h"
#include "core/warehouse/content_warehouse_client.h"
#include "core/warehouse/cw_requests.h"
#include "platform/held_folder.h"

namespace {

// Names the failed step for NoteFailure: "extracting" and a chunk give "extracting chunk" followed
// by its hash.
CBWString ChunkStep(const char* szWhat, const CChunkPtr& spChunk) {
  return CBWString::FormatString("%s chunk %s", szWhat, spChunk->GetHash().c_str());
}

std::filesystem::path StdPath(const CBWString& str) { return std::filesystem::path(std::string(str.GetUTF8())); }

// Something (a folder, a file, a link) has the name.
bool NameTaken(const CBWString& rStrPath) {
  // symlink_status does not follow links, so a link whose target is gone still counts as taking
  // the name. The error code keeps a failed lookup from throwing.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(StdPath(rStrPath), ec));
}

// Queues the operation on the lane; when it cannot be queued the operation is let go.
template <class Operation>
bool QueueOnLane(CLibrarianChangePlan* pChangePlan, size_t nLane, Operation*& rpOperation) {
  if (BW_CALL_FAILED(pChangePlan->QueueDiskOperationOnLane(nLane, rpOperation))) {
    // The pointer is the caller's own member, passed by reference. Clearing it after the release
    // keeps the destructor from releasing the operation a second time.
    rpOperation->Release();
    rpOperation = nullptr;
    return false;
  }
  return true;
}

}  // namespace

// ---- CChangePlanChunkInstall ----

CChangePlanChunkInstall::CChangePlanChunkInstall(const CChunkPtr& spCWChunk, const CBWString& rStrStagingDir,
                                                 const CBWString& rStrSourceDir, CChunk::FileVec vecToKeep,
                                                 bool bMissing, ArchivesPtr spArchives, size_t nDiskLane)
    : m_spCWChunk(spCWChunk),
      m_strStagingDir(rStrStagingDir),
      m_strSourceDir(rStrSourceDir),
      m_vecToKeep(std::move(vecToKeep)),
      m_bFetch(bMissing),
      m_spArchives(std::move(spArchives)),
      m_nDiskLane(nDiskLane) {}

// The record is shared by all chunk installs of a layer, so the first download opens the folder
// and the others reuse it. spHeld is set only after OpenArchives succeeds, so a failed attempt
// never passes for an open folder.
bool CChangePlanChunkInstall::Archives::Open(CBWString& rStrError) {
  if (spHeld) return true;
  if (BW_IS_NULL(spFolder)) return false;
  auto spOpened = std::make_shared<platform::HeldFolder>();
  if (!spFolder->OpenArchives(layerFolder, *spOpened, rStrError)) return false;
  spHeld = std::move(spOpened);
  return true;
}

// Gives up whatever is still outstanding when the install is dropped halfway. Code that gives one
// of these up earlier sets its pointer to null, so nothing is given back twice.
CChangePlanChunkInstall::~CChangePlanChunkInstall() {
  if (m_pReqDownload != nullptr) m_pReqDownload->Orphan();
  if (m_pOperKeep != nullptr) m_pOperKeep->Release();
  if (m_pOperExtract != nullptr) m_pOperExtract->Release();
}

// bMissing becomes the first value of m_bFetch: true starts the download at once, false fetches
// only if a kept file fails its check. The archives record must exist in both cases, because any
// chunk may turn out to need its archive.
CChangePlanChunkInstallPtr CChangePlanChunkInstall::Create(const CChunkPtr& spCWChunk, const CBWString& rStrStagingDir,
                                                           const CBWString& rStrSourceDir, CChunk::FileVec vecToKeep,
                                                           bool bMissing, const ArchivesPtr& spArchives,
                                                           size_t nDiskLane) {
  if (BW_IS_NULL_ARG(spCWChunk)) return nullptr;
  if (BW_IS_NULL_ARG(spArchives)) return nullptr;
  if (BW_CHECK_FAILED(!rStrStagingDir.empty())) return nullptr;
  return std::make_shared<CChangePlanChunkInstall>(spCWChunk, rStrStagingDir, rStrSourceDir, std::move(vecToKeep),
                                                   bMissing, spArchives, nDiskLane);
}

// The archive's path once it is on disk; empty while its download is pending.
bool CChangePlanChunkInstall::GetArchivePath(CLibrarianChangePlan* pChangePlan, CBWString& rStrArchivePath) {
  rStrArchivePath.clear();
  // With a content source directory no request is ever made, so m_pReqDownload stays null; Extract
  // tests for that before it touches the request.
  if (!pChangePlan->GetContentSrcDir().empty()) {
    // The hash comes from the folder's "layers.xml" and names a file below it.
    if (!IsValidContentHash(m_spCWChunk->GetHash())) {
      BW_LOG_ERROR(VELMORA, "Chunk hash '%s' cannot name an archive: 64 lowercase hexadecimal characters expected",
                   m_spCWChunk->GetHash().c_str());
      return false;
    }
    CBWString pathArchivePath;
    if (BW_CALL_FAILED(fs_join(m_spArchives->strDir, m_spCWChunk->GetHash(), pathArchivePath))) return false;
    if (BW_CHECK_FAILED(fs_exists(pathArchivePath))) {
      pChangePlan->NoteFailure(ChunkStep("installing", m_spCWChunk),
                               "its archive is missing from " + m_spArchives->strDir);
      return false;
    }
    rStrArchivePath = pathArchivePath;
    return true;
  }
  CContentWarehouseClientPtr spCWClient = pChangePlan->GetCWClient();
  if (BW_IS_NULL(spCWClient)) return false;
  CProductPtr spCWProduct = pChangePlan->GetCWProduct();
  if (BW_IS_NULL(spCWProduct)) return false;
  // The request is made on the first call and only polled on later ones. Extract sets the pointer
  // back to null when an archive proves bad, which makes the next call here start a new download.
  if (m_pReqDownload == nullptr) {
    CBWString strError;
    if (!m_spArchives->Open(strError)) {
      pChangePlan->NoteFailure(ChunkStep("downloading", m_spCWChunk),
                               "its archives folder " + m_spArchives->strDir + " cannot be used: " + strError);
      return false;
    }
    m_pReqDownload = spCWClient->CreateRequestDownloadChunk(spCWProduct->GetName(), m_spCWChunk, m_spArchives->spHeld,
                                                            pChangePlan->GetProgressCounters());
    if (BW_CREATE_FAILED(m_pReqDownload)) return false;
  }
  switch (m_pReqDownload->GetRequestState()) {
    case CWREQUEST_STATE_PENDING:
      // True with the path still empty, which Extract takes as "wait".
      return true;
    case CWREQUEST_STATE_FAILED: {
      // A write error means the local disk refused the archive, so it is reported in place of the
      // request's own account of the transfer.
      const CBWString& rStrWriteError = m_pReqDownload->GetWriteError();
      BW_LOG_ERROR(VELMORA, "Failed to download archive for chunk %s", m_spCWChunk->GetHash().c_str());
      pChangePlan->NoteFailure(ChunkStep("downloading", m_spCWChunk),
                               rStrWriteError.empty()
                                   ? m_pReqDownload->DescribeFailure(pChangePlan->DescribeWarehouse())
                                   : "its archive could not be written: " + rStrWriteError);
      return false;
    }
    case CWREQUEST_STATE_SUCCEEDED:
      break;
  }
  // The path names the archive in the log; it is read through the folder held.
  return !BW_CALL_FAILED(fs_join(m_spArchives->strDir, m_spCWChunk->GetHash(), rStrArchivePath));
}

// One step of one chunk: ask for the archive, check the files to keep, then unpack. Without a
// staging tree only the download can advance, as there is nowhere to keep or unpack files yet. A
// chunk that needs no fetching is finished as soon as its kept files have passed.
bool CChangePlanChunkInstall::Execute(CLibrarianChangePlan* pChangePlan,
                                      const std::shared_ptr<platform::WrittenTree>& spStaging) {
  if (m_bIsChunkInstalled) return true;
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_spCWChunk)) return false;

  // A chunk known to be missing is fetched at once, beside the disk work.
  CBWString strArchivePath;
  // Once the extraction exists the path is no longer needed, so the request is not polled again.
  // After a failed check the extraction is null, and this line fetches the archive anew.
  if (m_bFetch && m_pOperExtract == nullptr && !GetArchivePath(pChangePlan, strArchivePath)) return false;
  if (!spStaging) return true;
  if (!m_bKeptChecked) {
    // Remembers whether the archive was already asked for above. KeepFiles may switch m_bFetch on,
    // and only then must the path be asked for here.
    const bool bFetching = m_bFetch;
    if (!KeepFiles(pChangePlan, spStaging)) return false;
    if (!m_bKeptChecked) return true;
    // A chunk found damaged only now starts its download here.
    if (m_bFetch && !bFetching && !GetArchivePath(pChangePlan, strArchivePath)) return false;
  }
  if (!m_bFetch) {
    m_bIsChunkInstalled = true;
    return true;
  }
  return Extract(pChangePlan, strArchivePath, spStaging);
}

uint64_t CChangePlanChunkInstall::GetArchiveSize() const {
  const int64_t nSize = m_spCWChunk ? m_spCWChunk->GetArchiveSize() : 0;
  // A size of zero or less counts as 0; cast directly, -1 would become 18446744073709551615 and
  // ruin the cost and the byte totals.
  return nSize > 0 ? static_cast<uint64_t>(nSize) : 0;
}

// Keeps the files to keep, once checked; a file that fails its check has the chunk fetched.
bool CChangePlanChunkInstall::KeepFiles(CLibrarianChangePlan* pChangePlan,
                                        const std::shared_ptr<platform::WrittenTree>& spStaging) {
  // Nothing to keep, so no operation is queued; m_objKept stays as it was and the chunk comes
  // wholly from its archive.
  if (m_vecToKeep.empty()) {
    m_bKeptChecked = true;
    return true;
  }
  // Queued once; later steps only read its status until it ends.
  if (m_pOperKeep == nullptr) {
    m_pOperKeep = new CLibrarianOperKeepFiles(m_strSourceDir, spStaging, m_vecToKeep, pChangePlan->GetFileHashMemo());
    if (BW_CREATE_FAILED(m_pOperKeep)) return false;
    if (!QueueOnLane(pChangePlan, m_nDiskLane, m_pOperKeep)) return false;
  }
  switch (m_pOperKeep->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to keep the installed files of chunk %s", m_spCWChunk->GetHash().c_str());
      pChangePlan->NoteFailure(ChunkStep("keeping the installed files of", m_spCWChunk), m_pOperKeep->GetWriteError());
      return false;
    default:
      break;
  }
  // The results are copied out before the operation is released below. m_objKept goes on to the
  // extraction, and the two counts go into the layer's log line.
  m_objKept = m_pOperKeep->GetKeptFiles();
  m_uFilesAsLooked = m_pOperKeep->GetFilesAsLooked();
  m_uBytesReadToKeep = m_pOperKeep->GetBytesRead();
  // A chunk already being fetched is left alone here, so its cost is not added a second time. Only
  // a chunk taken for whole until now is added and switched to fetching.
  if (m_pOperKeep->HasChangedFiles() && !m_bFetch) {
    BW_LOG_WARN(VELMORA, "Chunk %s is not whole in %s; fetching it", m_spCWChunk->GetHash().c_str(),
                m_strSourceDir.c_str());
    pChangePlan->AddToCost(GetArchiveSize(), m_spCWChunk->GetSize());
    m_bFetch = true;
  }
  m_pOperKeep->Release();
  m_pOperKeep = nullptr;
  m_vecToKeep.clear();
  // Set last, so that Execute goes past the check only with the results in hand, and does not
  // repeat it for a chunk whose extraction takes many steps.
  m_bKeptChecked = true;
  return true;
}

// Queues the unpacking once the archive is there and then polls it. A failure to write ends the
// install, while a bad archive from the warehouse is given up together with its request and
// fetched again.
bool CChangePlanChunkInstall::Extract(CLibrarianChangePlan* pChangePlan, const CBWString& rStrArchivePath,
                                      const std::shared_ptr<platform::WrittenTree>& spStaging) {
  if (m_pOperExtract == nullptr) {
    // The download is still pending; a later step comes back with the path.
    if (rStrArchivePath.empty()) return true;
    m_pOperExtract = new CLibrarianOperExtractChunk(pChangePlan->GetProgressCounters(), rStrArchivePath,
                                                    m_strStagingDir, m_spCWChunk, false, m_objKept, spStaging);
    if (BW_CREATE_FAILED(m_pOperExtract)) return false;
    // spHeld is set by now: without a content source directory a path is handed out only after
    // Archives::Open has succeeded.
    if (pChangePlan->GetContentSrcDir().empty()) m_pOperExtract->ReadDownloadIn(m_spArchives->spHeld);
    if (!QueueOnLane(pChangePlan, m_nDiskLane, m_pOperExtract)) return false;
  }
  switch (m_pOperExtract->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED: {
      // A failure to write here is no fault of the archive: fetching it again would only
      // fail the same way, so the step fails at once and the archive stays for a later try.
      const CBWString strWriteError = m_pOperExtract->GetWriteError();
      if (!strWriteError.empty()) {
        BW_LOG_ERROR(VELMORA, "Failed to extract archive for chunk %s: %s", m_spCWChunk->GetHash().c_str(),
                     strWriteError.c_str());
        pChangePlan->NoteFailure(ChunkStep("extracting", m_spCWChunk), strWriteError);
        return false;
      }
      // The operation deleted the archive, whose bytes leave the downloaded count; from the
      // warehouse it is fetched once more, up to a few tries, so one bad transfer does not
      // end the install.
      if (m_pReqDownload != nullptr) m_pReqDownload->WithdrawProgress();
      // kMaxTries counts attempts, not repeats: if it were 3, the first and second failure would
      // each fetch again and the third would end the step. An archive from a content source
      // directory is not tried again, since there is nowhere else to get it.
      if (pChangePlan->GetContentSrcDir().empty() && ++m_nFailedTries < kMaxTries) {
        BW_LOG_WARN(VELMORA, "Archive for chunk %s failed its check; fetching it again",
                    m_spCWChunk->GetHash().c_str());
        m_pOperExtract->Release();
        m_pOperExtract = nullptr;
        // Both pointers must go. With the old request kept, the next step would see it as
        // succeeded and look for the same archive again.
        if (m_pReqDownload != nullptr) m_pReqDownload->Orphan();
        m_pReqDownload = nullptr;
        return true;
      }
      BW_LOG_ERROR(VELMORA, "Failed to extract archive for chunk %s", m_spCWChunk->GetHash().c_str());
      pChangePlan->NoteFailure(ChunkStep("extracting", m_spCWChunk),
                               "its archive does not match the chunk's listing (hash or size mismatch)");
      return false;
    }
    default:
      break;
  }
  if (BW_IS_NULL(m_pOperExtract->GetExtractedChunk())) return false;
  // The finished operation is kept until the destructor releases it; this flag alone makes further
  // steps return at once.
  m_bIsChunkInstalled = true;
  return true;
}

// ---- CChangePlanLayerSync ----

CChangePlanLayerSync::CChangePlanLayerSync(const CLibrarianLayerLockPtr& spLayerLock,
                                           std::shared_ptr<CProductFolder> spFolder, size_t nDiskLane)
    : m_spLayerLock(spLayerLock), m_spFolder(std::move(spFolder)), m_nDiskLane(nDiskLane) {}

// Releases the operations only. Folders already made on disk are removed by Abandon, which has to
// be called before a failed sync is dropped.
CChangePlanLayerSync::~CChangePlanLayerSync() {
  if (m_pOperStage != nullptr) m_pOperStage->Release();
  if (m_pOperCommit != nullptr) m_pOperCommit->Release();
}

// Settles and checks every name the sync will use before any operation is queued, so a layer with
// an unusable hash or a chunk list that does not match it is refused early. The lock must be a
// WRITE lock whose diff names the wanted layer.
CChangePlanLayerSyncPtr CChangePlanLayerSync::Create(const CLibrarianLayerLockPtr& spLayerLock,
                                                     const std::shared_ptr<CProductFolder>& spFolder,
                                                     const CBWString& rStrContentSrcDir, size_t nDiskLane) {
  if (BW_IS_NULL_ARG(spLayerLock)) return nullptr;
  if (BW_IS_NULL_ARG(spFolder)) return nullptr;
  if (BW_CHECK_FAILED(spLayerLock->GetLockType() == LAYER_LOCK_TYPE_WRITE)) return nullptr;
  CLayerPtr spLibraryLayer = spLayerLock->GetLayer();
  if (BW_IS_NULL(spLibraryLayer)) return nullptr;
  const CLayerDiffPtr& spLayerDiff = spLayerLock->GetLayerDiff();
  if (BW_IS_NULL(spLayerDiff)) return nullptr;
  const CLayerPtr& spCWLayer = spLayerDiff->GetLayer();
  if (BW_IS_NULL(spCWLayer)) return nullptr;

  // The new folder takes the wanted hash's name beside the installed one, whose intact files
  // it keeps.
  const std::filesystem::path layerFolder = spFolder->LayerFolder(spCWLayer->GetHash());
  if (layerFolder.empty()) {
    BW_LOG_ERROR(VELMORA, "Layer hash '%s' cannot name a folder", spCWLayer->GetHash().c_str());
    return nullptr;
  }
  // The folder is named by the layer's hash: it must be the hash of the chunks it will list.
  CLayer::VecHashes vecChunkHashes;
  size_t nFiles = 1;  // and the chunk list
  for (const CChunkPtr& spChunk : spCWLayer->GetChunks()) {
    if (BW_IS_NULL(spChunk)) return nullptr;
    vecChunkHashes.push_back(spChunk->GetHash());
    nFiles += spChunk->GetFiles().size();
  }
  CBWString strComputed;
  if (BW_CALL_FAILED(CLayer::ComputeHash(vecChunkHashes, strComputed))) return nullptr;
  if (strComputed != spCWLayer->GetHash()) {
    BW_LOG_ERROR(VELMORA, "Layer %s lists chunks whose hashes make %s", spCWLayer->GetHash().c_str(),
                 strComputed.c_str());
    return nullptr;
  }
  std::filesystem::path installed;
  if (BW_CALL_FAILED(fs_to_path(spLibraryLayer->GetLayerDir(), installed))) return nullptr;
  // A path with a trailing separator has no file name: "/games/a/" is cut to "/games/a", so that
  // its parent is the folder the layer lies in. The test for a relative part ends the loop at the
  // root, whose parent is the root itself.
  installed = fs_normalize(installed);
  while (!installed.has_filename() && installed.has_relative_path()) installed = installed.parent_path();

  auto spSync = std::make_shared<CChangePlanLayerSync>(spLayerLock, spFolder, nDiskLane);
  spSync->m_spArchives = std::make_shared<CChangePlanChunkInstall::Archives>();
  spSync->m_spArchives->strDir = fs_to_string(CProductFolder::ArchivesOf(layerFolder));
  spSync->m_spArchives->spFolder = spFolder;
  spSync->m_spArchives->layerFolder = layerFolder;
  // Archives found in the content source directory are read where they lie and are not this sync's
  // to delete. Without an "archives" folder there, the directory stays the one beside the new
  // layer folder.
  if (!rStrContentSrcDir.empty()) {
    CBWString strLocal;
    if (fs_join(rStrContentSrcDir, CBWString("archives"), strLocal) && fs_exists(strLocal)) {
      spSync->m_spArchives->strDir = strLocal;
      spSync->m_bRemoveArchives = false;
    }
  }
  spSync->m_strInstalledDir = fs_to_string(installed);
  spSync->m_layerFolder = layerFolder;
  spSync->m_strLayerDir = fs_to_string(layerFolder);
  spSync->m_strStagingDir = fs_to_string(CProductFolder::StagingOf(layerFolder));
  // The number of files picks the way of flushing: chunks of 3 and 4 files give 1 + 3 + 4 = 8, the
  // chunk list included.
  spSync->m_bFlushWholeFileSystem = CProductFolder::FlushesWholeFileSystem(nFiles);
  return spSync;
}

CLayerPtr CChangePlanLayerSync::GetInstalledLayer() const {
  return m_spLayerLock ? m_spLayerLock->GetLayer() : nullptr;
}

// The lock carries both sides of the change: its own layer is the installed one, the layer of its
// diff the wanted one.
CLayerPtr CChangePlanLayerSync::GetWantedLayer() const {
  if (!m_spLayerLock || !m_spLayerLock->GetLayerDiff()) return nullptr;
  return m_spLayerLock->GetLayerDiff()->GetLayer();
}

// Clears the staging name and queues the making of the folder. Delete is called only when
// something has the name, so a false result means that a real leftover is in the way.
bool CChangePlanLayerSync::StartStaging(CLibrarianChangePlan* pChangePlan) {
  // Whatever an earlier run left under the staging name is no part of any installed release.
  if (NameTaken(m_strStagingDir) && !m_spFolder->Delete(StdPath(m_strStagingDir))) {
    pChangePlan->NoteFailure("preparing the new folder of layer " + GetWantedLayer()->GetHash(),
                             "an old folder of the same name could not be moved aside: " + m_strStagingDir);
    return false;
  }
  const CLayerDiffPtr& spCWLayerDiff = m_spLayerLock->GetLayerDiff();
  m_pOperStage = new CLibrarianOperStageLayer(pChangePlan->GetProgressCounters(), spCWLayerDiff, m_spFolder,
                                              m_layerFolder, m_bFlushWholeFileSystem);
  if (BW_CREATE_FAILED(m_pOperStage)) return false;
  return QueueOnLane(pChangePlan, m_nDiskLane, m_pOperStage);
}

bool CChangePlanLayerSync::MakeChunkInstalls(CLibrarianChangePlan* pChangePlan) {
  const CLayerDiffPtr& spCWLayerDiff = m_spLayerLock->GetLayerDiff();
  const CLayerDiff::ChunkSet& setMissing = spCWLayerDiff->GetMissingChunks();
  const CLayerDiff::PathSet& setIntact = spCWLayerDiff->GetIntactFilesOfMissingChunks();
  for (const CChunkPtr& spChunk : spCWLayerDiff->GetLayer()->GetChunks()) {
    if (BW_IS_NULL(spChunk)) return false;
    // Files the installed folder holds as wanted are kept rather than written again (they keep
    // their inode and time), but only once their bytes are checked.
    const bool bMissing = setMissing.count(spChunk) != 0;
    CChunk::FileVec vecToKeep;
    // A chunk that is not missing offers all its files for keeping. Of a missing chunk only the
    // intact ones are offered: with files a, b and c of which a is intact, a is kept if its check
    // passes and the archive supplies the others.
    for (const CChunk::File& rFile : spChunk->GetFiles())
      if (!bMissing || setIntact.count(std::string(rFile.m_strPath.data(), rFile.m_strPath.size())) != 0)
        vecToKeep.push_back(rFile);
    // A chunk without files that is not missing needs no work. A missing one gets its install even
    // with nothing to keep.
    if (!bMissing && vecToKeep.empty()) continue;
    // Each chunk asks for its own lane, so the disk work of a layer is not tied to the lane of the
    // layer itself.
    const size_t nLane = pChangePlan->NextDiskLane();
    CChangePlanChunkInstallPtr spChunkInstall = CChangePlanChunkInstall::Create(
        spChunk, m_strStagingDir, m_strInstalledDir, std::move(vecToKeep), bMissing, m_spArchives, nLane);
    if (BW_CREATE_FAILED(spChunkInstall)) return false;
    m_vecChunkInstalls.push_back(spChunkInstall);
  }
  // A flag is needed because Execute empties the vector as chunks finish; an empty vector would
  // otherwise look like a layer not yet begun.
  m_bChunkInstallsMade = true;
  return true;
}

// One step of the layer: start staging, make the chunk installs, advance each of them, and commit
// when none is left. It is called again until m_bIsSynced is set.
bool CChangePlanLayerSync::Execute(CLibrarianChangePlan* pChangePlan) {
  if (m_bIsSynced) return true;
  if (BW_IS_NULL_ARG(pChangePlan)) return false;
  if (BW_IS_NULL(m_spLayerLock)) return false;
  const CLayerDiffPtr& spCWLayerDiff = m_spLayerLock->GetLayerDiff();
  if (BW_IS_NULL(spCWLayerDiff)) return false;
  const CLayerPtr& spCWLayer = spCWLayerDiff->GetLayer();
  if (BW_IS_NULL(spCWLayer)) return false;

  // The staging folder is made before anything is kept or unpacked into it; downloads start
  // at once beside it.
  if (m_pOperStage == nullptr && BW_CALL_FAILED(StartStaging(pChangePlan))) return false;
  if (!m_bChunkInstallsMade && BW_CALL_FAILED(MakeChunkInstalls(pChangePlan))) return false;
  std::shared_ptr<platform::WrittenTree> spStaging;
  switch (m_pOperStage->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      // spStaging stays null while the folder is being made, which limits the chunk installs below
      // to their downloads.
      break;
    case CVelmoraOperation::OPER_STATUS_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to prepare the new folder of layer %s", spCWLayer->GetHash().c_str());
      pChangePlan->NoteFailure("preparing the new folder of layer " + spCWLayer->GetHash(),
                               m_pOperStage->GetWriteError());
      return false;
    default:
      spStaging = m_pOperStage->GetTree();
      break;
  }
  for (const CChangePlanChunkInstallPtr& spChunkInstall : m_vecChunkInstalls)
    if (BW_CALL_FAILED(spChunkInstall->Execute(pChangePlan, spStaging))) return false;
  // Finished installs are dropped, so their counts are added to the layer's totals first; each
  // install is counted once because it leaves the vector in the same pass.
  std::erase_if(m_vecChunkInstalls, [this](const CChangePlanChunkInstallPtr& sp) {
    if (!sp->m_bIsChunkInstalled) return false;
    if (sp->WasUnpacked()) {
      ++m_nChunksUnpacked;
      m_uArchiveBytesUnpacked += sp->GetArchiveSize();
    }
    m_uFilesKept += sp->GetFilesKept();
    m_uFilesKeptAsLooked += sp->GetFilesAsLooked();
    m_uBytesReadToKeep += sp->GetBytesReadToKeep();
    return true;
  });
  // The new folder is put in place only after every chunk of it is kept or unpacked.
  if (!spStaging || !m_vecChunkInstalls.empty()) return true;
  return Commit(pChangePlan);
}

bool CChangePlanLayerSync::Commit(CLibrarianChangePlan* pChangePlan) {
  CLayerPtr spCWLayer = GetWantedLayer();
  if (BW_IS_NULL(spCWLayer)) return false;
  // True only in the first commit step, so the log line is written once and the stage's flush is
  // taken once.
  if (m_pOperCommit == nullptr) {
    // One line a layer; the requests of its chunks are logged at the debug level only.
    const CBWString strKept =
        m_uFilesKept == 0
            ? CBWString()
            : CBWString::FormatString(
                  "; %llu installed files kept, %llu of them as the last look at the "
                  "disk found them and the others checked by reading %llu bytes",
                  static_cast<unsigned long long>(m_uFilesKept), static_cast<unsigned long long>(m_uFilesKeptAsLooked),
                  static_cast<unsigned long long>(m_uBytesReadToKeep));
    BW_LOG_INFO(VELMORA, "Layer %s: %zu chunks unpacked, from %llu bytes of archives%s", spCWLayer->GetHash().c_str(),
                m_nChunksUnpacked, static_cast<unsigned long long>(m_uArchiveBytesUnpacked), strKept.c_str());
    // The chunk list is the wanted one: every file of it was checked as it was unpacked or
    // before it was kept.
    m_pOperCommit = new CLibrarianOperCommitLayer(m_spFolder, spCWLayer->GetChunks(), m_layerFolder,
                                                  m_pOperStage->GetTree(), m_pOperStage->TakeFlush());
    if (BW_CREATE_FAILED(m_pOperCommit)) return false;
    // Commits go to the plan's commit lane and not to the lane of this layer's staging.
    if (!QueueOnLane(pChangePlan, pChangePlan->CommitLane(), m_pOperCommit)) return false;
  }
  switch (m_pOperCommit->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to put layer %s in place", spCWLayer->GetHash().c_str());
      pChangePlan->NoteFailure("putting the new folder of layer " + spCWLayer->GetHash() + " in place",
                               m_pOperCommit->GetWriteError());
      return false;
    default:
      break;
  }
  // The wanted layer learns its folder only now that the folder is in place; CommitInstall
  // receives this layer afterwards through GetWantedLayer.
  if (BW_CALL_FAILED(spCWLayer->SetLayerDir(m_strLayerDir))) return false;
  // A folder swapped out (the content the new folder replaced) is under the staging name;
  // the archives are unpacked. Neither is needed any more.
  m_spFolder->Delete(StdPath(m_strStagingDir));
  if (m_bRemoveArchives) m_spFolder->Delete(StdPath(m_spArchives->strDir));
  m_pOperStage->Release();
  m_pOperStage = nullptr;
  m_pOperCommit->Release();
  m_pOperCommit = nullptr;
  // From here on this flag stands in for the released operations: Execute returns at once, and
  // Abandon reads from it that the new folder is in place.
  m_bIsSynced = true;
  return true;
}

// Removes what the sync made on disk, and must run only after the plan's disk work has ended,
// since the status read here has to be final. Downloaded archives are left where they are.
void CChangePlanLayerSync::Abandon() {
  if (BW_IS_NULL(m_spFolder)) return;
  const bool bInPlace = m_bIsSynced || (m_pOperCommit != nullptr &&
                                        m_pOperCommit->GetStatus() == CVelmoraOperation::OPER_STATUS_FINISHED);
  // The staging folder is deleted only if this sync began staging; before that, whatever has the
  // name was not made by it.
  if (m_pOperStage != nullptr || m_bIsSynced) m_spFolder->Delete(StdPath(m_strStagingDir));
  // A new folder put in place under a name the installed layer does not have is named by no
  // product file. Under the installed layer's own name it holds that layer whole and stays,
  // so that the next try finds it done.
  if (bInPlace && fs_normalize(m_strLayerDir) != fs_normalize(m_strInstalledDir)) m_spFolder->Delete(m_layerFolder);
}
