#include "core/librarian/librarian_oper_stage_layer.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/change_progress.h"
#include "core/model/layer_diff.h"

CLibrarianOperStageLayer::CLibrarianOperStageLayer(CChangeProgress* pProgress, const CLayerDiffPtr& spLayerDiff,
                                                   const CBWString& rStrStagingDir)
    : m_pProgress(pProgress), m_spLayerDiff(spLayerDiff), m_strStagingDir(rStrStagingDir) {}

bool CLibrarianOperStageLayer::Perform() {
  if (BW_IS_NULL(m_spLayerDiff)) return false;
  if (BW_IS_NULL(m_pProgress)) return false;
  // Whatever an earlier run left there is no part of any installed release.
  if (fs_exists(m_strStagingDir) && fs_remove_all(m_strStagingDir) == 0) {
    m_strWriteError = CBWString(fs_last_error());
    BW_LOG_ERROR(VELMORA, "Unable to remove the old staging folder %s (%s)", m_strStagingDir.c_str(),
                 m_strWriteError.c_str());
    return false;
  }
  if (!fs_create_directories(m_strStagingDir)) {
    m_strWriteError = CBWString(fs_last_error());
    BW_LOG_ERROR(VELMORA, "Unable to create the staging folder %s (%s)", m_strStagingDir.c_str(),
                 m_strWriteError.c_str());
    return false;
  }
  for (const CLayerDiff::File& rExtraFile : m_spLayerDiff->GetExtraFiles())
    m_pProgress->m_uBytesUninstalled += rExtraFile.m_uSize;
  MarkFinished();
  return true;
}
