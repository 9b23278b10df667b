// CLibrarianOperRemoveExtraLayerFiles: a disk operation that deletes the files a layer
// diff found in the layer folder but not in the wanted chunk list, counting their sizes as
// uninstalled. Folders that become empty stay.
//
// Created on the main thread by a layer sync, performed once on the plan's disk queue,
// released by its creator.
#pragma once

#include "common/util/velmora_operation.h"
#include "core/model/layer_diff_fwd.h"

class CChangeProgress;

class CLibrarianOperRemoveExtraLayerFiles : public CVelmoraOperation {
 public:
  CLibrarianOperRemoveExtraLayerFiles(CChangeProgress* pProgress, const CLayerDiffPtr& spLayerDiff);
  bool Perform() override;

 protected:
  ~CLibrarianOperRemoveExtraLayerFiles() override = default;

 private:
  CChangeProgress* const m_pProgress;
  const CLayerDiffPtr m_spLayerDiff;
};
