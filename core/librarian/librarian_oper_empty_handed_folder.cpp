#include "core/librarian/librarian_oper_empty_handed_folder.h"

#include <utility>

#include "core/librarian/handed_save_folder.h"

CLibrarianOperEmptyHandedFolder::CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded,
                                                                 bool bEveryFolderSaved)
    : m_spHanded(std::move(spHanded)), m_bEveryFolderSaved(bEveryFolderSaved) {}

bool CLibrarianOperEmptyHandedFolder::Perform() {
  m_spHanded->RemoveTaken(m_bEveryFolderSaved);
  MarkFinished();
  return true;
}
