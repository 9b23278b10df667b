// CChangeCost::IncChangeCost lives apart from the rest of the cost record, with the one
// piece of the content model it needs to look into.
#include "common/logging/verify.h"
#include "core/model/layer_diff.h"
#include "core/protocol/change_cost.h"

bool CChangeCost::IncChangeCost(CLayerDiffPtr spLayerDiff) {
  if (BW_IS_NULL_ARG(spLayerDiff)) return false;
  for (const CChunkPtr& spMissingChunk : spLayerDiff->GetMissingChunks()) {
    if (BW_IS_NULL(spMissingChunk)) return false;
    // An archive size below 0 can only come from a damaged document; it adds nothing
    // rather than wrapping round to an enormous download.
    const int64_t nArchiveSize = spMissingChunk->GetArchiveSize();
    m_uBytesToDownload += nArchiveSize > 0 ? static_cast<uint64_t>(nArchiveSize) : 0;
    m_uBytesToInstall += spMissingChunk->GetSize();
  }
  for (const CLayerDiff::File& file : spLayerDiff->GetExtraFiles()) m_uBytesToUninstall += file.m_uSize;
  return true;
}
