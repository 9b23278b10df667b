/*
 * Removes a folder when the last operation of its group runs, and finishes even if the removal
 * fails.
 */
#include "core/librarian/librarian_oper_remove_folder.h"

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"

bool CLibrarianOperRemoveFolder::Perform() {
  // fetch_sub returns the value before subtracting: from 3, the calls see 3, 2 and 1, and the last
  // one removes.
  const bool bLastOfGroup = !m_spGroup || m_spGroup->fetch_sub(1) == 1;
  if (bLastOfGroup && fs_exists(m_strFolder) && fs_remove_all(m_strFolder) == 0)
    BW_LOG_WARN(VELMORA, "Could not remove %s (%s)", m_strFolder.c_str(), fs_last_error());
  MarkFinished();
  return true;
}
