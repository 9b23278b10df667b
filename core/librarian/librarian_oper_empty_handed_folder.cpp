#include "core/librarian/librarian_oper_empty_handed_folder.h"

#include <utility>

#include "core/librarian/handed_save_folder.h"

CLibrarianOperEmptyHandedFolder::CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded)
    : m_spHanded(std::move(spHanded)) {}

bool CLibrarianOperEmptyHandedFolder::Perform() {
  m_spHanded->RemoveTaken();
  MarkFinished();
  return true;
}
