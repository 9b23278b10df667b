/*
 * Deletes the files a layer diff lists as extra and adds their sizes to the progress; a file that
 * cannot be deleted is logged and does not fail the operation.
 */
#include "core/librarian/librarian_oper_remove_extra_layer_files.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/change_progress.h"
#include "core/model/layer_diff.h"

CLibrarianOperRemoveExtraLayerFiles::CLibrarianOperRemoveExtraLayerFiles(CChangeProgress* pProgress,
                                                                         const CLayerDiffPtr& spLayerDiff)
    : m_pProgress(pProgress), m_spLayerDiff(spLayerDiff) {}

bool CLibrarianOperRemoveExtraLayerFiles::Perform() {
  if (BW_IS_NULL(m_spLayerDiff)) return false;
  if (BW_IS_NULL(m_pProgress)) return false;
  const CLayerPtr& spLayer = m_spLayerDiff->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  for (const auto& rExtraFile : m_spLayerDiff->GetExtraFiles()) {
    CBWString pathExtraFile;
    // The diff's paths were checked when it was made; a path that cannot be joined is skipped.
    if (BW_CALL_FAILED(fs_join(spLayer->GetLayerDir(), rExtraFile.m_strPath, pathExtraFile))) continue;
    // A file that is already gone is not an error.
    if (fs_exists(pathExtraFile) && BW_CALL_FAILED(fs_remove(pathExtraFile)))
      BW_LOG_WARN(VELMORA, "Failed to delete extra file: %s", pathExtraFile.c_str());
    // Reached whether or not the deletion worked: of extra files of 10, 20 and 30 bytes, where the
    // first path cannot be joined and the second file cannot be deleted, 50 is added.
    m_pProgress->m_uBytesUninstalled += rExtraFile.m_uSize;
  }
  MarkFinished();
  return true;
}
