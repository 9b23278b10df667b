#include "core/librarian/librarian_oper_place_save.h"

#include <utility>

#include "common/logging/verify.h"
#include "core/product_folder/product_folder.h"

CLibrarianOperPlaceSave::CLibrarianOperPlaceSave(std::shared_ptr<const CProductFolder> spFolder,
                                                 std::filesystem::path newSave, std::filesystem::path saveFolder,
                                                 bool bReplace)
    : m_spFolder(std::move(spFolder)),
      m_newSave(std::move(newSave)),
      m_saveFolder(std::move(saveFolder)),
      m_bReplace(bReplace) {}

bool CLibrarianOperPlaceSave::Perform() {
  if (BW_IS_NULL(m_spFolder)) return false;
  if (!m_spFolder->PutSaveInPlace(m_newSave, m_saveFolder, m_bReplace, m_strError)) return false;
  MarkFinished();
  return true;
}
