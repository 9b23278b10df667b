/*
 * Keeps a request alive until both its creator and the client's queue have let go, in either
 * order. Orphan and OnDequeued each clear their own side under the mutex and look at the other's;
 * whichever comes second deletes the object, so requests must be made with new.
 */
#include "core/warehouse/content_warehouse_request.h"

#include <cstdint>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/warehouse/http_connection.h"

CContentWarehouseRequest::CContentWarehouseRequest(CContentWarehouseClient* /*pCWClient*/)
    : m_bIsOrphaned(0), m_bIsQueued(1), m_eRequestState(CWREQUEST_STATE_PENDING) {
  BW_LOG_DEBUG(VELMORA, "Created request 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

CContentWarehouseRequest::~CContentWarehouseRequest() {
  BW_LOG_DEBUG(VELMORA, "Destroying request 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
}

void CContentWarehouseRequest::Orphan() {
  bool bDelete = false;
  {
    std::lock_guard<std::mutex> lock(m_mutexRequest);
    if (m_bIsOrphaned) {
      BW_REPORT(ReportCheckFailed, "!m_bIsOrphaned");
      BW_LOG_ERROR(VELMORA, "A request can only be orphaned once.");
      return;
    }
    m_bIsOrphaned = 1;
    // Still queued, even in the middle of a try: the deletion is then left to OnDequeued.
    bDelete = !m_bIsQueued;
  }
  // Deleted outside the block above, because the mutex is a member and must be unlocked before it
  // is destroyed.
  if (bDelete) delete this;
}

void CContentWarehouseRequest::OnDequeued() {
  bool bDelete = false;
  {
    std::lock_guard<std::mutex> lock(m_mutexRequest);
    if (!m_bIsQueued) {
      BW_REPORT(ReportCheckFailed, "m_bIsQueued");
      BW_LOG_ERROR(VELMORA, "A request can only be dequeued once.");
      return;
    }
    m_bIsQueued = 0;
    bDelete = m_bIsOrphaned;
  }
  if (bDelete) delete this;
}

CWRequestState CContentWarehouseRequest::GetRequestState() {
  std::lock_guard<std::mutex> lock(m_mutexRequest);
  return static_cast<CWRequestState>(m_eRequestState);
}

void CContentWarehouseRequest::SetRequestState(CWRequestState eState) {
  std::lock_guard<std::mutex> lock(m_mutexRequest);
  m_eRequestState = static_cast<unsigned>(eState);
}

bool CContentWarehouseRequest::IsOrphaned() {
  std::lock_guard<std::mutex> lock(m_mutexRequest);
  return m_bIsOrphaned;
}

// Copies the account now, as the connection is shared by later requests.
bool CContentWarehouseRequest::FailWith(const CHttpConnection& rConnection) {
  m_strFailure = rConnection.GetFailure();
  if (rConnection.FailedPastLimit()) MarkFailedForGood();
  return false;
}
