/*
 * Settles who deletes an operation through two flags that both start false, so Release deletes one
 * never queued at once.
 */
#include "common/util/velmora_operation.h"

#include "common/logging/verify.h"

std::recursive_mutex& CVelmoraOperation::GetLifeCycleMutex() {
  static std::recursive_mutex s_mutex;  // first-use initialisation is thread-safe
  return s_mutex;
}

void CVelmoraOperation::MarkFinished() { m_nStatus = OPER_STATUS_FINISHED; }

void CVelmoraOperation::MarkFailed() { m_nStatus = OPER_STATUS_FAILED; }

void CVelmoraOperation::Release() {
  std::lock_guard<std::recursive_mutex> lock(GetLifeCycleMutex());
  m_bReleased = true;
  // The mutex is static, not a member, so the guard can still unlock it after this deletion.
  if (!m_bIsInQueue) delete this;
}

bool CVelmoraOperation::NotifyAddedToQueue() {
  bool bExpected = false;
  // Test and set are one atomic step, so of two queues adding at once just one succeeds.
  if (m_bIsInQueue.compare_exchange_strong(bExpected, true)) return true;
  BW_REPORT(ReportCheckFailed, "!m_bIsInQueue");
  return false;
}

bool CVelmoraOperation::NotifyRemovedFromQueue() {
  std::lock_guard<std::recursive_mutex> lock(GetLifeCycleMutex());
  if (BW_CHECK_FAILED(m_bIsInQueue)) return false;
  m_bIsInQueue = false;
  if (m_bReleased) delete this;
  return true;
}
