#include "core/librarian/librarian_oper_empty_handed_folder.h"

#include <utility>

#include "core/librarian/handed_save_folder.h"
#include "core/product_folder/product_folder.h"

CLibrarianOperEmptyHandedFolder::CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded,
                                                                 bool bEveryFolderSaved,
                                                                 std::shared_ptr<const CProductFolder> spFolder,
                                                                 std::shared_ptr<const platform::WrittenTree> spTree,
                                                                 std::filesystem::path saveFolder)
    : m_spHanded(std::move(spHanded)),
      m_bEveryFolderSaved(bEveryFolderSaved),
      m_spFolder(std::move(spFolder)),
      m_spTree(std::move(spTree)),
      m_saveFolder(std::move(saveFolder)) {}

bool CLibrarianOperEmptyHandedFolder::Perform() {
  if (m_spFolder && m_spTree && !m_spFolder->IsSaveAsWritten(*m_spTree, m_saveFolder, m_strError)) return false;
  m_spHanded->RemoveTaken(m_bEveryFolderSaved);
  MarkFinished();
  return true;
}
