// CContentWarehouseRequest: one unit of work for a CContentWarehouseClient, owned by its
// creator and by the client's queue at once; it deletes itself when both have let go.
//
// MakeRequest runs on the client's request thread only; the creator polls the state and
// orphans the request from its own thread. The flags word is changed only under the
// request's mutex.
#pragma once

#include <mutex>

#include "common/text/bw_string.h"

class CContentWarehouseClient;
class CHttpConnection;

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
  // A request whose failure another try cannot mend (its download could not be written
  // here, or a reply passed the limit of its kind) is not tried again: it fails at once.
  // Request thread only.
  void MarkFailedForGood() { m_bFailedForGood = true; }
  bool HasFailedForGood() const { return m_bFailedForGood; }
  // What the warehouse did to fail the last try ("sent a layer manifest reply longer than its
  // limit of ... bytes"), for the plan's log; empty when the cause is not known here (the
  // network's, or a status: both were logged as they happened). Written on the request thread
  // before the state is set; the creator reads it once it sees FAILED.
  const CBWString& GetFailure() const { return m_strFailure; }
  // Request thread only, before each try: a failure told by an earlier try goes.
  void ForgetFailure() { m_strFailure.clear(); }

 protected:
  // Keeps the connection's account of its failed call; a reply past its limit fails the
  // request for good. Returns false, for the caller to return.
  bool FailWith(const CHttpConnection& rConnection);

 private:
  std::mutex m_mutexRequest;
  unsigned m_bIsOrphaned : 1;
  unsigned m_bIsQueued : 1;
  unsigned m_eRequestState : 16;
  bool m_bFailedForGood = false;
  CBWString m_strFailure;
};
