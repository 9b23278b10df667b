/*
 * Runs the shared judge's Look and marks the operation finished only when that returns true; a
 * null judge fails it at once.
 */
#include "core/librarian/librarian_oper_look_at_save_folder.h"

#include <utility>

#include "common/logging/verify.h"
#include "core/librarian/save_folder_judge.h"

CLibrarianOperLookAtSaveFolder::CLibrarianOperLookAtSaveFolder(std::shared_ptr<CSaveFolderJudge> spJudge)
    : m_spJudge(std::move(spJudge)) {}

bool CLibrarianOperLookAtSaveFolder::Perform() {
  if (BW_IS_NULL(m_spJudge)) return false;
  if (!m_spJudge->Look()) return false;
  MarkFinished();
  return true;
}
