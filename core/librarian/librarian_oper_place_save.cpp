/*
 * Passes a written save tree to the product folder's owner, which puts it under its final name,
 * and finishes only if that succeeds.
 */
#include "core/librarian/librarian_oper_place_save.h"

#include <utility>

#include "common/logging/verify.h"
#include "core/product_folder/product_folder.h"
#include "platform/disk_flush.h"
#include "platform/folder_writer.h"

CLibrarianOperPlaceSave::CLibrarianOperPlaceSave(std::shared_ptr<const CProductFolder> spFolder,
                                                 std::shared_ptr<const platform::WrittenTree> spTree,
                                                 std::filesystem::path newSave, std::filesystem::path saveFolder,
                                                 bool bReplace, std::shared_ptr<platform::FileSystemFlush> spFlush)
    : m_spFolder(std::move(spFolder)),
      m_spTree(std::move(spTree)),
      m_newSave(std::move(newSave)),
      m_saveFolder(std::move(saveFolder)),
      m_bReplace(bReplace),
      m_spFlush(std::move(spFlush)) {}

bool CLibrarianOperPlaceSave::Perform() {
  // A null folder or tree fails before the owner is called, so m_strError stays empty in that
  // case.
  if (BW_IS_NULL(m_spFolder)) return false;
  if (BW_IS_NULL(m_spTree)) return false;
  // The flush is optional: without one the owner receives a null pointer.
  if (!m_spFolder->PutSaveInPlace(*m_spTree, m_newSave, m_saveFolder, m_bReplace, m_spFlush.get(), m_strError))
    return false;
  MarkFinished();
  return true;
}
