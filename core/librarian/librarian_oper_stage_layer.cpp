#include "core/librarian/librarian_oper_stage_layer.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/change_progress.h"
#include "core/model/content_path.h"
#include "core/model/layer_diff.h"

namespace fs = std::filesystem;

CLibrarianOperStageLayer::CLibrarianOperStageLayer(CChangeProgress* pProgress, const CLayerDiffPtr& spLayerDiff,
                                                   const CBWString& rStrInstalledDir, const CBWString& rStrStagingDir)
    : m_pProgress(pProgress),
      m_spLayerDiff(spLayerDiff),
      m_strInstalledDir(rStrInstalledDir),
      m_strStagingDir(rStrStagingDir) {}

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
  if (!LinkKeptChunks()) return false;
  for (const CLayerDiff::File& rExtraFile : m_spLayerDiff->GetExtraFiles())
    m_pProgress->m_uBytesUninstalled += rExtraFile.m_uSize;
  MarkFinished();
  return true;
}

bool CLibrarianOperStageLayer::LinkKeptChunks() {
  const CLayerPtr& spLayer = m_spLayerDiff->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  fs::path installed;
  fs::path staging;
  if (BW_CALL_FAILED(fs_to_path(m_strInstalledDir, installed))) return false;
  if (BW_CALL_FAILED(fs_to_path(m_strStagingDir, staging))) return false;
  const CLayerDiff::ChunkSet& setMissing = m_spLayerDiff->GetMissingChunks();
  WriteTargetFolders checkedFolders;
  unsigned uRecord = 0;
  for (const CChunkPtr& spChunk : spLayer->GetChunks()) {
    if (BW_IS_NULL(spChunk)) return false;
    if (setMissing.count(spChunk) != 0) continue;
    for (const CChunk::File& rFile : spChunk->GetFiles()) {
      // Paths of a wanted layer were checked when its listing was read.
      const fs::path rel(rFile.m_strPath.GetUTF8());
      const fs::path target = staging / rel;
      if (!IsWriteTargetReady(PrepareWriteFolder(staging, target, &checkedFolders), target, "staged layer", uRecord++,
                              &m_strWriteError))
        return false;
      if (!LinkOrCopyFile(installed / rel, installed, target, &m_strWriteError)) return false;
    }
  }
  return true;
}
