/*
 * Finishes within one Perform call; a null pocket makes it return false unfinished.
 */
#include "core/pocket/pocket_oper_quit.h"

#include "common/logging/verify.h"

bool CPocketOperQuit::Perform() {
  if (BW_IS_NULL(m_spPocket)) return false;
  m_spPocket->StopAll(false);
  MarkFinished();
  return true;
}
