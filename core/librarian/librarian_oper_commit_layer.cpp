/*
 * Hands the staged layer, its chunk list and the open flush to the product folder's owner, and
 * finishes only if that succeeds.
 */
#include "core/librarian/librarian_oper_commit_layer.h"

#include <utility>

#include "common/logging/verify.h"
#include "core/product_folder/product_folder.h"

CLibrarianOperCommitLayer::CLibrarianOperCommitLayer(std::shared_ptr<const CProductFolder> spFolder,
                                                     const ChunkVec& vecChunks, std::filesystem::path layerFolder,
                                                     std::shared_ptr<platform::WrittenTree> spTree,
                                                     std::unique_ptr<platform::FileSystemFlush> pFlush)
    : m_spFolder(std::move(spFolder)),
      m_vecChunks(vecChunks),
      m_layerFolder(std::move(layerFolder)),
      m_spTree(std::move(spTree)),
      m_pFlush(std::move(pFlush)) {}

bool CLibrarianOperCommitLayer::Perform() {
  if (BW_IS_NULL(m_spFolder)) return false;
  if (BW_IS_NULL(m_spTree)) return false;
  // The flush goes as a raw pointer and may be null; this object keeps owning it. On failure
  // MarkFinished is not reached and the flush is kept until the operation is destroyed.
  if (!m_spFolder->PutStagingInPlace(m_layerFolder, m_vecChunks, *m_spTree, m_pFlush.get(), m_strWriteError))
    return false;
  // The descriptor has served: closed here, on the lane.
  m_pFlush.reset();
  MarkFinished();
  return true;
}
