// CContentWarehouseRequest: one unit of work for a CContentWarehouseClient, owned by its
// creator and by the client's queue at once; it deletes itself when both have let go.
//
// MakeRequest runs on the client's request thread only; the creator polls the state and
// orphans the request from its own thread. The flags word is changed only under the
// request's mutex.
#pragma once

#include <mutex>

class CContentWarehouseClient;

enum CWRequestState : int {
  CWREQUEST_STATE_PENDING = 0,
  CWREQUEST_STATE_SUCCEEDED = 1,
  CWREQUEST_STATE_FAILED = 2,
};

class CContentWarehouseRequest {
 public:
  explicit CContentWarehouseRequest(CContentWarehouseClient* pCWClient);
  virtual ~CContentWarehouseRequest();
  CContentWarehouseRequest(const CContentWarehouseRequest&) = delete;
  CContentWarehouseRequest& operator=(const CContentWarehouseRequest&) = delete;

  // True when the call succeeded; may be called again after a failure.
  virtual bool MakeRequest(CContentWarehouseClient* pCWClient) = 0;

  // The creator gives the request up; it must not touch it afterwards.
  void Orphan();
  // The queue lets the request go; the client must not touch it afterwards.
  void OnDequeued();

  CWRequestState GetRequestState();
  void SetRequestState(CWRequestState eState);
  bool IsOrphaned();
  // A request that failed on this machine's side (its download could not be written) is
  // not tried again: the next try would fail the same way. Request thread only.
  void MarkFailedHere() { m_bFailedHere = true; }
  bool HasFailedHere() const { return m_bFailedHere; }

 private:
  std::mutex m_mutexRequest;
  unsigned m_bIsOrphaned : 1;
  unsigned m_bIsQueued : 1;
  unsigned m_eRequestState : 16;
  bool m_bFailedHere = false;
};
