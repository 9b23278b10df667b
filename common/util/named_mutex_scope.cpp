/*
 * Ties a named mutex's Lock and Unlock to the construction and destruction of a block-local
 * object.
 */
#include "common/util/named_mutex_scope.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/named_mutex.h"

CNamedMutexScope::CNamedMutexScope(CNamedMutex* pNamedMutex) : m_pNamedMutex(pNamedMutex) {
  if (BW_IS_NULL(m_pNamedMutex)) return;
  if (BW_CALL_FAILED(m_pNamedMutex->Lock())) return;
  BW_LOG_INFO(VELMORA, "Locked mutex: %s", m_pNamedMutex->GetName().c_str());
}

CNamedMutexScope::~CNamedMutexScope() {
  if (!IsLocked()) return;
  BW_LOG_INFO(VELMORA, "Unlocking mutex: %s", m_pNamedMutex->GetName().c_str());
  BW_CALL_FAILED(m_pNamedMutex->Unlock());
}

// Asks the mutex itself, as the scope keeps no flag: after a direct Unlock inside the block this
// is false and the destructor does nothing.
bool CNamedMutexScope::IsLocked() const { return m_pNamedMutex != nullptr && m_pNamedMutex->IsLocked(); }
