// CLibrarianOperDiffProductChunks: a disk operation that diffs every layer of a product
// in one step (so the disk queue does the whole comparison in one turn).
//
// Created with new by the plan's diff step on the main thread, performed on the plan's
// disk queue, released by its creator (CVelmoraOperation rules). The creator reads the
// diffs only once the status is OPER_STATUS_FINISHED. The operation keeps its own copy of
// the layer map; the layers themselves are shared with the plan, which changes none of
// them while the operation runs.
#pragma once

#include <unordered_map>
#include <unordered_set>

#include "common/util/velmora_operation.h"
#include "core/model/layer.h"
#include "core/model/layer_diff_fwd.h"

class CLibrarianOperDiffProductChunks : public CVelmoraOperation {
 public:
  // Wanted layer to the installed layer its folder is compared with.
  using LayerMap = std::unordered_map<CLayerPtr, CLayerPtr>;
  using LayerDiffSet = std::unordered_set<CLayerDiffPtr>;

  CLibrarianOperDiffProductChunks(const LayerMap& mapLayersToDiff, bool bShouldHashFiles, bool bVerbose);

  // Diffs every pair; false (the queue marks the operation failed) at the first failure.
  bool Perform() override;

  const LayerDiffSet& GetLayerDiffs() const { return m_setLayerDiffs; }

 protected:
  ~CLibrarianOperDiffProductChunks() override = default;

 private:
  const LayerMap m_mapLayersToDiff;
  const bool m_bShouldHashFiles;
  const bool m_bVerbose;
  LayerDiffSet m_setLayerDiffs;
};
