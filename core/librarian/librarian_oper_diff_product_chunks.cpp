#include "core/librarian/librarian_oper_diff_product_chunks.h"

#include "common/logging/verify.h"
#include "core/model/layer_diff.h"

CLibrarianOperDiffProductChunks::CLibrarianOperDiffProductChunks(const LayerMap& mapLayersToDiff, bool bShouldHashFiles,
                                                                 bool bVerbose)
    : m_mapLayersToDiff(mapLayersToDiff), m_bShouldHashFiles(bShouldHashFiles), m_bVerbose(bVerbose) {}

bool CLibrarianOperDiffProductChunks::Perform() {
  for (const auto& [spCWLayer, spDiskLayer] : m_mapLayersToDiff) {
    if (BW_IS_NULL(spCWLayer)) return false;
    if (BW_IS_NULL(spDiskLayer)) return false;
    CLayerDiffPtr spLayerDiff = CLayerDiff::Create(spCWLayer, spDiskLayer, m_bShouldHashFiles, m_bVerbose);
    if (BW_CREATE_FAILED(spLayerDiff)) return false;
    m_setLayerDiffs.insert(spLayerDiff);
  }
  MarkFinished();
  return true;
}
