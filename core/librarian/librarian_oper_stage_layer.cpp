/*
 * Has the product folder's owner make a layer's staging folder, recorded in a tree that later
 * writers share, and then counts the files left behind as uninstalled.
 */
#include "core/librarian/librarian_oper_stage_layer.h"

#include <utility>

#include "common/logging/verify.h"
#include "core/model/change_progress.h"
#include "core/model/layer_diff.h"
#include "core/product_folder/product_folder.h"

CLibrarianOperStageLayer::CLibrarianOperStageLayer(CChangeProgress* pProgress, const CLayerDiffPtr& spLayerDiff,
                                                   std::shared_ptr<const CProductFolder> spFolder,
                                                   std::filesystem::path layerFolder, bool bFlushWholeFileSystem)
    : m_pProgress(pProgress),
      m_spLayerDiff(spLayerDiff),
      m_spFolder(std::move(spFolder)),
      m_layerFolder(std::move(layerFolder)),
      m_pFlush(bFlushWholeFileSystem ? std::make_unique<platform::FileSystemFlush>() : nullptr),
      m_spTree(std::make_shared<platform::WrittenTree>()) {}

bool CLibrarianOperStageLayer::Perform() {
  if (BW_IS_NULL(m_spLayerDiff)) return false;
  if (BW_IS_NULL(m_pProgress)) return false;
  if (BW_IS_NULL(m_spFolder)) return false;
  // A null flush stands for a layer flushed file by file. On failure nothing has been counted yet,
  // so the progress stays as it was.
  if (!m_spFolder->MakeStagingFolder(m_layerFolder, *m_spTree, m_pFlush.get(), m_strWriteError)) return false;
  // Nothing is deleted here: extra files of 10 and 30 bytes just add 40 to the count.
  for (const CLayerDiff::File& rExtraFile : m_spLayerDiff->GetExtraFiles())
    m_pProgress->m_uBytesUninstalled += rExtraFile.m_uSize;
  MarkFinished();
  return true;
}
