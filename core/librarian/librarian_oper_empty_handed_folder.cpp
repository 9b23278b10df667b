/*
 * Looks once more at the recorded save and, only if that look succeeds, removes from the
 * handed-over folder what the save took.
 */
#include "core/librarian/librarian_oper_empty_handed_folder.h"

#include <utility>

#include "common/logging/verify.h"
#include "core/librarian/handed_save_folder.h"

CLibrarianOperEmptyHandedFolder::CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded,
                                                                 bool bEveryFolderSaved, LookAgain fnLookAgain)
    : m_spHanded(std::move(spHanded)), m_bEveryFolderSaved(bEveryFolderSaved), m_fnLookAgain(std::move(fnLookAgain)) {}

bool CLibrarianOperEmptyHandedFolder::Perform() {
  if (BW_IS_NULL(m_spHanded)) return false;
  if (BW_IS_NULL(m_fnLookAgain)) return false;
  // The look writes its reason straight into m_strError, so a false result already carries the
  // text GetError returns.
  if (!m_fnLookAgain(m_strError)) return false;
  m_spHanded->RemoveTaken(m_bEveryFolderSaved);
  MarkFinished();
  return true;
}
