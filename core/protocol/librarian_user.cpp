/*
 * Carries out librarian operations as request and reply exchanges with the service over one ZeroMQ
 * REQ socket. The petition and request methods build a request object and pass it to MakeRequest,
 * which sends it as JSON and waits for the reply under m_mutex, then rebuilds the response and
 * gives any but an Error to the request's HandleResponse. Results are read back from the request
 * object. The socket is made on the first send and reused until a receive fails.
 * IsContentLibrarianRunning works apart from this path, by trying to bind the port itself.
 */
#include "core/protocol/librarian_user.h"

#include <cinttypes>
#include <exception>
#include <string>
#include <utility>
#include <zmq.hpp>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_req_add_save_playable.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_authorize_repair_product.h"
#include "core/protocol/librarian_req_install_local_archives.h"
#include "core/protocol/librarian_req_petition_forget.h"
#include "core/protocol/librarian_req_petition_status.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_req_quit.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_repair_product.h"
#include "core/protocol/librarian_response.h"
#include "core/protocol/link_socket_options.h"
#include "core/warehouse/velmora_toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one receive of the reply waits; time-outs and the launch are tested between receives.
constexpr std::chrono::milliseconds kPollSlice = 100ms;

// "hh:mm:ss.ffffff".
CBWString DurationText(Clock::duration tdDuration) {
  // For example, 3,661,000,250 microseconds give 3661 whole seconds and the text
  // "01:01:01.000250". Hours are not wrapped at 24.
  const int64_t nMicros = std::chrono::duration_cast<std::chrono::microseconds>(tdDuration).count();
  const int64_t nSeconds = nMicros / 1000000;
  return CBWString::FormatString("%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64, nSeconds / 3600,
                                 (nSeconds / 60) % 60, nSeconds % 60, nMicros % 1000000);
}

}  // namespace

CLibrarianUser::CLibrarianUser(std::unique_ptr<zmq::context_t> pZmqContext, const CBWString& rStrEndpoint,
                               TimeoutBehavior eTimeoutBehavior, Duration tdTimeout)
    : m_pZmqContext(std::move(pZmqContext)),
      m_strEndpoint(rStrEndpoint),
      m_eTimeoutBehavior(eTimeoutBehavior),
      m_tdTimeout(tdTimeout) {}

CLibrarianUser::~CLibrarianUser() {
  // Sockets first: terminating the context waits for every socket of it to be closed.
  ResetSocket();
  m_pZmqContext.reset();
}

CLibrarianUserPtr CLibrarianUser::Create(int nPort, TimeoutBehavior eTimeoutBehavior, Duration tdTimeout) {
  std::unique_ptr<zmq::context_t> pZmqContext;
  try {
    pZmqContext = std::make_unique<zmq::context_t>(1);
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Failed to create a ZMQ context: %s", e.what());
    return CLibrarianUserPtr();
  }
  // Only a negative port selects the default; 0 goes into the endpoint as it is.
  const int nEndpointPort = nPort < 0 ? DEFAULT_LIBRARIAN_PORT : nPort;
  const CBWString strEndpoint = CBWString::FormatString("tcp://127.0.0.1:%d", nEndpointPort);
  // The constructor is private, so std::make_shared could not call it.
  return CLibrarianUserPtr(new CLibrarianUser(std::move(pZmqContext), strEndpoint, eTimeoutBehavior, tdTimeout));
}

CLibrarianUserPtr CLibrarianUser::CreateForClient(int nPort) {
  // The 8 s limit the longest single window, not the whole wait: the windows are 1, 2, 4 and 8 s,
  // about 15 s in all.
  return Create(nPort, TIMEOUT_BEHAVIOR_LAUNCH_LIBRARIAN, std::chrono::seconds(8));
}

CLibrarianUserPtr CLibrarianUser::CreateForServer() {
  return Create(SECONDARY_LIBRARIAN_PORT, TIMEOUT_BEHAVIOR_FAIL, std::chrono::seconds(10));
}

zmq::socket_t* CLibrarianUser::GetSocket() {
  if (m_pZmqSocket) return m_pZmqSocket.get();
  std::unique_ptr<zmq::socket_t> pZmqSocket;
  try {
    // A REQ socket must alternate strictly between one send and one receive, which is why
    // MakeRequest holds the lock over both.
    pZmqSocket = std::make_unique<zmq::socket_t>(*m_pZmqContext, zmq::socket_type::req);
    // A request still queued when the socket goes (the service never came up) is dropped
    // rather than holding up the context's shutdown.
    link_socket::ApplyOptions(*pZmqSocket);
    // A receive waits one slice at most, so the time-outs and the launch are tested between
    // slices.
    pZmqSocket->set(zmq::sockopt::rcvtimeo, static_cast<int>(kPollSlice.count()));
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Failed to create a ZMQ socket: %s", e.what());
    return nullptr;
  }
  try {
    // Connecting succeeds whether or not the service listens: the library connects in the
    // background and queues what is sent meanwhile.
    pZmqSocket->connect(m_strEndpoint.GetUTF8());
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Caught an exception: %s", e.what());
    return nullptr;
  }
  // The member is set only once options and connect have succeeded, so after a failure it stays
  // empty and the next request tries again from the start.
  m_pZmqSocket = std::move(pZmqSocket);
  return m_pZmqSocket.get();
}

void CLibrarianUser::ResetSocket() { m_pZmqSocket.reset(); }

bool CLibrarianUser::SendRequest(const json::Object& objRequest) {
  zmq::socket_t* pZmqSocket = GetSocket();
  if (BW_IS_NULL(pZmqSocket)) return false;
  std::string strRequest;
  // The text is complete before anything goes to the socket, so a failure here leaves the socket
  // ready for another send.
  try {
    strRequest = objRequest.ToText();
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Error writing JSON request: %s", e.what());
    return false;
  }
  try {
    // This constructor copies the bytes, so the message does not depend on strRequest after this
    // line.
    zmq::message_t zmqRequest(strRequest.data(), strRequest.size());
    // An empty result (the send would block) counts as sent: the request is queued.
    (void)pZmqSocket->send(zmqRequest, zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Error sending request: %s", e.what());
    return false;
  }
  return true;
}

// Polls in slices of kPollSlice and applies the time-out behaviour before each one. Returning
// false makes MakeRequest discard the socket, whatever the cause. The caller must hold m_mutex and
// have sent a request first.
bool CLibrarianUser::ReceiveResponse(json::Object& objResponse) {
  if (BW_IS_NULL(m_pZmqSocket)) return false;
  Clock::time_point tpStart = Clock::now();
  // Used by the launching behaviour only: the first second is the grace period before the service
  // is started.
  Clock::duration tdWindow = 1s;
  bool bLaunched = false;
  zmq::message_t zmqResponse;
  for (;;) {
    const Clock::duration tdElapsed = Clock::now() - tpStart;
    switch (m_eTimeoutBehavior) {
      case TIMEOUT_BEHAVIOR_LAUNCH_LIBRARIAN:
        // With a time-out of 8 s: after 1 s the service is launched; the clock is not restarted,
        // so the next pass finds the window passed again and opens one of 2 s, followed by 4 s and
        // 8 s. The next would be 16 s, which exceeds 8 s, so the wait ends.
        if (tdElapsed > tdWindow) {
          if (!bLaunched) {
            // Once per exchange; a failed launch is reported and the wait goes on.
            BW_LOG_INFO(VELMORA, "Launching content librarian.");
            BW_CALL_FAILED(CVelmoraToolkit::LaunchContentLibrarian());
            bLaunched = true;
          } else {
            tdWindow *= 2;
            // Each window is measured from its own start, so the lengths add up instead of
            // overlapping.
            tpStart = Clock::now();
            // Tested after doubling, so a window exactly as long as the time-out is still waited
            // out. A time-out under 2 s ends the wait on the first pass after the launch.
            if (m_tdTimeout < tdWindow) {
              BW_LOG_ERROR(VELMORA, "Timed out waiting for response.");
              return false;
            }
          }
        }
        break;
      case TIMEOUT_BEHAVIOR_FAIL:
        // Here the time-out covers the whole wait since the call. It is tested only between
        // receives, so the wait can run over by about one slice.
        if (tdElapsed > m_tdTimeout) {
          BW_LOG_ERROR(VELMORA, "Timed out waiting for response.");
          return false;
        }
        break;
      default:
        BW_LOG_ERROR(VELMORA, "Unknown timeout behavior %d", static_cast<int>(m_eTimeoutBehavior));
        return false;
    }
    // An empty result means the slice passed without a reply, and the loop goes round again. The
    // break on success leaves the for loop, unlike those in the switch, which leave only the
    // switch.
    try {
      // Waits one slice at most (the socket's receive time-out).
      if (m_pZmqSocket->recv(zmqResponse)) break;
    } catch (const zmq::error_t& e) {
      BW_LOG_ERROR(VELMORA, "ZMQ receive error: %d %s", e.num(), e.what());
      return false;
    }
  }

  CBWString strError;
  // A reply that does not parse counts as a failed receive, so the socket is replaced although the
  // exchange on it was complete.
  if (!json::Object::FromText(zmqResponse.to_string(), objResponse, &strError)) {
    BW_LOG_ERROR(VELMORA, "Error parsing response: %s", strError.c_str());
    return false;
  }
  return true;
}

// With pStrError given, true covers both a handled answer and an Error answer. The string is not
// touched for a handled answer, so a caller that wants to tell the two apart must clear it
// beforehand.
bool CLibrarianUser::MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError) {
  if (BW_IS_NULL_ARG(spRequest)) return false;
  json::Object objRequest;
  if (BW_CALL_FAILED(spRequest->ToJSON(objRequest))) return false;

  // Taken before the lock, so the logged response time includes any wait for another thread's
  // exchange.
  const Clock::time_point tpStart = Clock::now();
  json::Object objResponse;
  bool bExchanged = false;
  {
    // Held from the send to the end of the receive, so no other thread's request can come between
    // a request and its reply. Serializing the request and handling the response stay outside, so
    // they do not hold up other callers.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (BW_CALL_FAILED(SendRequest(objRequest))) {
      // The socket stays: nothing was sent on it.
    } else if (BW_CALL_FAILED(ReceiveResponse(objResponse))) {
      // A reply that comes later must not be taken for the next request's.
      ResetSocket();
    } else {
      bExchanged = true;
    }
  }
  if (!bExchanged) return false;
  BW_LOG_DEBUG(VELMORA, "Response Time: %s", DurationText(Clock::now() - tpStart).c_str());

  CLibrarianResponsePtr spResponse = CLibrarianResponse::Create(objResponse);
  if (BW_CREATE_FAILED(spResponse)) return false;
  if (!spResponse->IsError()) {
    // The request object takes the results from the answer here; callers such as
    // RequestPetitionStatus read them from it afterwards.
    if (BW_CALL_FAILED(spRequest->HandleResponse(spResponse))) return false;
    return true;
  }
  if (pStrError != nullptr) {
    if (BW_CALL_FAILED(spResponse->GetErrorMessage(*pStrError))) return false;
    return true;
  }
  CBWString strMessage;
  // The result can be ignored: IsError was true above, which is all GetErrorMessage depends on.
  spResponse->GetErrorMessage(strMessage);
  BW_LOG_ERROR(VELMORA, "Received error response: %s", strMessage.c_str());
  return false;
}

// Passes no pStrError, so an Error answer is logged and gives false. The token is written only on
// success.
bool CLibrarianUser::MakePetitionRequest(int* pnPetitionToken, CLibrarianReq_PetitionPtr spRequest) {
  // Tested before the exchange, so no petition is filed whose token could not be handed back.
  if (BW_IS_NULL_ARG(pnPetitionToken)) return false;
  // Catches an empty result of the request factories, which the petition methods pass in
  // unchecked.
  if (BW_CREATE_FAILED(spRequest)) return false;
  if (BW_CALL_FAILED(MakeRequest(spRequest))) return false;
  *pnPetitionToken = spRequest->m_nPetitionToken;
  return true;
}

// This method and the six petition methods after it differ only in the request they build. True
// means that the petition was filed, not that its work is done; its progress is asked for with
// RequestPetitionStatus and the token.
bool CLibrarianUser::PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                         const CCWConnectData& rCWConnectData) {
  if (BW_CALL_FAILED(MakePetitionRequest(
          pnPetitionToken, CLibrarianReq_StatusOfInstallCWProductRef::Create(rProductRef, rCWConnectData)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                          const CCWConnectData& rCWConnectData, bool bForceUpdate) {
  if (BW_CALL_FAILED(MakePetitionRequest(pnPetitionToken, CLibrarianReq_AuthorizeInstallCWProductRef::Create(
                                                              rProductRef, rCWConnectData, bForceUpdate)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                                   const CCWConnectData& rCWConnectData) {
  if (BW_CALL_FAILED(MakePetitionRequest(pnPetitionToken,
                                         CLibrarianReq_StatusOfRepairProduct::Create(rStrProduct, rCWConnectData)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                                    const CCWConnectData& rCWConnectData) {
  if (BW_CALL_FAILED(MakePetitionRequest(pnPetitionToken,
                                         CLibrarianReq_AuthorizeRepairProduct::Create(rStrProduct, rCWConnectData)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                              const CCWConnectData& rCWConnectData) {
  if (BW_CALL_FAILED(
          MakePetitionRequest(pnPetitionToken, CLibrarianReq_PlayCWProductRef::Create(rProductRef, rCWConnectData)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) {
  if (BW_CALL_FAILED(MakePetitionRequest(pnPetitionToken, CLibrarianReq_AddSavePlayable::Create(rSavePlayableDesc)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                                           bool bForceWipeContent) {
  if (BW_CALL_FAILED(MakePetitionRequest(
          pnPetitionToken, CLibrarianReq_InstallLocalArchives::Create(rStrArchivesDir, bForceWipeContent)))) {
    return false;
  }
  return true;
}

bool CLibrarianUser::RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) {
  // Checked first to spare a pointless exchange. On failure *pStatus keeps its old value.
  if (BW_IS_NULL_ARG(pStatus)) return false;
  CLibrarianReq_PetitionStatusPtr spRequest = CLibrarianReq_PetitionStatus::Create(nPetitionToken);
  if (BW_CALL_FAILED(MakeRequest(spRequest))) return false;
  *pStatus = spRequest->m_objStatus;
  return true;
}

bool CLibrarianUser::RequestPetitionForget(int nPetitionToken) {
  CLibrarianReq_PetitionForgetPtr spRequest = CLibrarianReq_PetitionForget::Create(nPetitionToken);
  if (BW_CALL_FAILED(MakeRequest(spRequest))) return false;
  return true;
}

// True says only that the exchange worked; whether the service will quit is in *pbWillQuit, which
// may be null if the caller does not care. Like any request, this one launches a silent service
// when the client has the launching behaviour.
bool CLibrarianUser::RequestQuit(bool* pbWillQuit) {
  auto spRequest = std::make_shared<CLibrarianReq_Quit>();
  if (BW_CALL_FAILED(MakeRequest(spRequest))) return false;
  if (pbWillQuit != nullptr) *pbWillQuit = spRequest->m_bWillQuit;
  return true;
}

bool CLibrarianUser::GatewayThreadUpdate() { return true; }

bool CLibrarianUser::MainThreadUpdate() { return true; }

// Tries to bind the client's own endpoint: success means that the port is free and gives false.
// False also stands for a check that could not be made, which is logged.
bool CLibrarianUser::IsContentLibrarianRunning() {
  if (BW_IS_NULL(m_pZmqContext)) return false;
  if (m_pZmqSocket) {
    BW_LOG_ERROR(VELMORA, "Can only check if the content librarian is running if no requests have yet been made.");
    return false;
  }
  // The probe has a context of its own: ending that context waits until the probe's
  // listener is closed, so the port is free again before this client's first request
  // connects. In the shared context the request could reach the closing probe and be lost.
  try {
    // Declared before the probe socket, so on an early return the socket is destroyed first and
    // the context's shutdown does not wait for it.
    zmq::context_t probeContext(1);
    zmq::socket_t probe(probeContext, zmq::socket_type::rep);
    link_socket::ApplyOptions(probe);
    // The inner try keeps a failed bind, which is the answer true, apart from a failure to set up
    // the probe, which gives false.
    try {
      probe.bind(m_strEndpoint.GetUTF8());
    } catch (const zmq::error_t&) {
      // Something holds the port.
      return true;
    }
    probe.close();
    probeContext.close();
  } catch (const zmq::error_t& e) {
    BW_LOG_ERROR(VELMORA, "Failed to create a ZMQ socket: %s", e.what());
    return false;
  }
  return false;
}
