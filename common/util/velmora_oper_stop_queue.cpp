/*
 * Stops a queue from its own worker, whose loop tests the flag before each Pop.
 */
#include "common/util/velmora_oper_stop_queue.h"

#include "common/logging/verify.h"
#include "common/util/velmora_operation_queue.h"

bool CVelmoraOperStopQueue::Perform() {
  if (BW_IS_NULL(m_pQueue)) return false;
  m_pQueue->m_bShouldRun = false;
  MarkFinished();
  return true;
}
