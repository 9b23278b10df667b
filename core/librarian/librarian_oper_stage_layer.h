// CLibrarianOperStageLayer: a disk operation that begins the new folder of a layer beside
// the installed one, so that the installed folder stays whole until the new one replaces it
// in one step: a fresh, empty staging folder (one left by an earlier run is removed first),
// made before anything is kept or unpacked into it. Files the installed folder holds and the
// wanted layer does not list stay behind; their sizes count as uninstalled.
//
// Created on the main thread by a layer sync, performed once on a disk queue, released by
// its creator; GetWriteError is read once the status says failed.
#pragma once

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/model/layer_diff_fwd.h"

class CChangeProgress;

class CLibrarianOperStageLayer : public CVelmoraOperation {
 public:
  CLibrarianOperStageLayer(CChangeProgress* pProgress, const CLayerDiffPtr& spLayerDiff,
                           const CBWString& rStrStagingDir);
  bool Perform() override;
  // Why the staging folder could not be made, in the system's words.
  const CBWString& GetWriteError() const { return m_strWriteError; }

 protected:
  ~CLibrarianOperStageLayer() override = default;

 private:
  CChangeProgress* const m_pProgress;
  const CLayerDiffPtr m_spLayerDiff;
  const CBWString m_strStagingDir;
  CBWString m_strWriteError;
};
