/*
 * Compares each wanted layer with its installed counterpart, using snapshots paired up in the
 * constructor, and gathers the resulting diffs in a set. Perform walks the pairs in order and
 * marks the operation finished only after the last; a stop or a failure leaves earlier diffs in
 * the set but the operation unfinished.
 */
#include "core/librarian/librarian_oper_diff_product_chunks.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"
#include "core/model/layer_diff.h"
#include "core/product_folder/product_folder.h"
#include "platform/held_folder.h"

namespace fs = std::filesystem;

CLibrarianOperDiffProductChunks::CLibrarianOperDiffProductChunks(const LayerMap& mapLayersToDiff, bool bShouldHashFiles,
                                                                 bool bVerbose, CFileHashMemoPtr spMemo,
                                                                 std::shared_ptr<const CProductFolder> spFolder)
    : m_bShouldHashFiles(bShouldHashFiles),
      m_bVerbose(bVerbose),
      m_spMemo(std::move(spMemo)),
      m_spFolder(std::move(spFolder)) {
  // A null layer gives a null snapshot, which the constructor has no result to report with;
  // DiffEveryPair fails on it later.
  for (const auto& [spCWLayer, spDiskLayer] : mapLayersToDiff)
    m_vecPairs.push_back(
        {spCWLayer, spCWLayer ? spCWLayer->Snapshot() : nullptr, spDiskLayer ? spDiskLayer->Snapshot() : nullptr});
}

bool CLibrarianOperDiffProductChunks::Perform() {
  if (!DiffEveryPair()) return false;
  MarkFinished();
  return true;
}

bool CLibrarianOperDiffProductChunks::DiffEveryPair() {
  // The queue told to stop (the service quitting) ends the diff between two files, or inside
  // a large one, instead of after every byte of the product.
  const CChunk::GoOn fnGoOn = CVelmoraOperationQueue::PerformingQueueGoesOn;
  for (const Pair& rPair : m_vecPairs) {
    if (BW_IS_NULL(rPair.spWantedSnapshot)) return false;
    if (BW_IS_NULL(rPair.spInstalledSnapshot)) return false;
    platform::HeldFolder objFolder;
    // A folder that could not be held still goes to the diff as an unopened HeldFolder; null is
    // passed only when no folder owner was given.
    if (m_spFolder) HoldLayerFolder(*rPair.spWantedSnapshot, objFolder);
    CLayerDiffPtr spLayerDiff = CLayerDiff::CreateFromSnapshot(
        rPair.spWanted, *rPair.spWantedSnapshot, rPair.spInstalledSnapshot, m_bShouldHashFiles, m_bVerbose,
        m_spMemo.get(), fnGoOn, m_spFolder ? &objFolder : nullptr);
    // A missing diff is expected while the queue is stopping, so that case ends quietly; otherwise
    // BW_CREATE_FAILED catches it.
    if (!spLayerDiff && !fnGoOn()) return false;
    if (BW_CREATE_FAILED(spLayerDiff)) return false;
    m_setLayerDiffs.insert(spLayerDiff);
  }
  return true;
}

void CLibrarianOperDiffProductChunks::HoldLayerFolder(const CLayer& rWanted, platform::HeldFolder& rOut) const {
  fs::path folder;
  int nError = 0;
  // A hold that fails does not stop the diff: ENOENT passes silently, EACCES for instance is
  // logged, and the caller goes on in both cases.
  if (!fs_to_path(rWanted.GetLayerDir(), folder) || m_spFolder->HoldLayerFolder(folder, rOut, nError)) return;
  // Nothing there, or a link or a file at its name, is a layer folder missing: no failure.
  if (nError != ENOENT && nError != ELOOP && nError != ENOTDIR)
    BW_LOG_WARN(VELMORA, "Cannot list layer folder %s: %s", folder.c_str(), std::strerror(nError));
}
