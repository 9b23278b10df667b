// CLibrarianUser: the librarian interface in every process but the librarian service. Each
// operation is one exchange of the librarian protocol with the service over a ZeroMQ REQ
// socket on 127.0.0.1; a client that launches (TIMEOUT_BEHAVIOR_LAUNCH_LIBRARIAN) starts
// the service after one second without a reply and goes on waiting in windows of 2, 4,
// 8 ... seconds until the next window would exceed its time-out.
//
// Any thread may call the operations: one exchange at a time holds the exchange lock from
// the send to the receive, so a caller may wait as long as another caller's exchange
// (about 15 s at worst for CreateForClient). A failed receive discards the socket, so a late
// reply is never taken for the next exchange. IsContentLibrarianRunning and the destructor
// take no lock: call them only while no other thread uses the client. Every socket closes
// without lingering, so destroying a client whose service never came up returns at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_req_petition.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

class CLibrarianUser;
using CLibrarianUserPtr = std::shared_ptr<CLibrarianUser>;

class CLibrarianUser final : public CLibrarianBase {
 public:
  enum TimeoutBehavior : int {
    // Launch the service after 1 s of silence, then wait in doubling windows.
    TIMEOUT_BEHAVIOR_LAUNCH_LIBRARIAN = 0,
    // Give up once the time-out has passed; never start anything.
    TIMEOUT_BEHAVIOR_FAIL = 1,
  };
  using Duration = std::chrono::microseconds;

  // A client of the librarian on the port (the service's own, LibrarianPort, when below
  // 0). Nothing is contacted yet. Empty (logged) when the messaging context cannot be made.
  static CLibrarianUserPtr Create(int nPort, TimeoutBehavior eTimeoutBehavior, Duration tdTimeout);
  // For the game client and the plug-in: launches the service, 8 s.
  static CLibrarianUserPtr CreateForClient(int nPort);
  // For a pocket server: SECONDARY_LIBRARIAN_PORT, never launches, 10 s.
  static CLibrarianUserPtr CreateForServer();

  ~CLibrarianUser();
  CLibrarianUser(const CLibrarianUser&) = delete;
  CLibrarianUser& operator=(const CLibrarianUser&) = delete;

  // "tcp://127.0.0.1:<port>".
  const CBWString& GetEndpoint() const { return m_strEndpoint; }

  // True when something holds the client's port. Usable only before the first exchange
  // or after a failed one (while the client holds no socket); otherwise logged, false.
  bool IsContentLibrarianRunning();

  // One exchange. An Error answer: its message goes into *pStrError and the result is true
  // when pStrError is given; otherwise it is logged and the result is false.
  bool MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError = nullptr) override;
  bool PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                           const CCWConnectData& rCWConnectData) override;
  bool PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                            const CCWConnectData& rCWConnectData, bool bForceUpdate) override;
  bool PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                     const CCWConnectData& rCWConnectData) override;
  bool PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                      const CCWConnectData& rCWConnectData) override;
  bool PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                const CCWConnectData& rCWConnectData) override;
  bool PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) override;
  bool PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                             bool bForceWipeContent) override;
  bool RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) override;
  bool RequestPetitionForget(int nPetitionToken) override;
  bool RequestQuit(bool* pbWillQuit) override;
  // Nothing to do on the client's side; true.
  bool GatewayThreadUpdate() override;
  bool MainThreadUpdate() override;

 private:
  CLibrarianUser(std::unique_ptr<zmq::context_t> pZmqContext, const CBWString& rStrEndpoint,
                 TimeoutBehavior eTimeoutBehavior, Duration tdTimeout);

  // The REQ socket, made and connected on first use (under m_mutex); null (logged) when
  // it cannot be made.
  zmq::socket_t* GetSocket();
  // Closes and forgets the socket; whatever it still held is dropped.
  void ResetSocket();
  bool SendRequest(const json::Object& objRequest);
  // Waits for the reply as the time-out behaviour says and parses it.
  bool ReceiveResponse(json::Object& objResponse);
  // Files the petition and copies its token out.
  bool MakePetitionRequest(int* pnPetitionToken, CLibrarianReq_PetitionPtr spRequest);

  std::unique_ptr<zmq::context_t> m_pZmqContext;
  std::recursive_mutex m_mutex;
  CBWString m_strEndpoint;
  std::unique_ptr<zmq::socket_t> m_pZmqSocket;  // guarded by m_mutex
  TimeoutBehavior m_eTimeoutBehavior;
  Duration m_tdTimeout;
};
