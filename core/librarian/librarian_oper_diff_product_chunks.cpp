#include "core/librarian/librarian_oper_diff_product_chunks.h"

#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"
#include "core/model/layer_diff.h"

CLibrarianOperDiffProductChunks::CLibrarianOperDiffProductChunks(const LayerMap& mapLayersToDiff, bool bShouldHashFiles,
                                                                 bool bVerbose, CFileHashMemoPtr spMemo)
    : m_bShouldHashFiles(bShouldHashFiles), m_bVerbose(bVerbose), m_spMemo(std::move(spMemo)) {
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
    CLayerDiffPtr spLayerDiff =
        CLayerDiff::CreateFromSnapshot(rPair.spWanted, *rPair.spWantedSnapshot, rPair.spInstalledSnapshot,
                                       m_bShouldHashFiles, m_bVerbose, m_spMemo.get(), fnGoOn);
    if (!spLayerDiff && !fnGoOn()) return false;
    if (BW_CREATE_FAILED(spLayerDiff)) return false;
    m_setLayerDiffs.insert(spLayerDiff);
  }
  return true;
}
