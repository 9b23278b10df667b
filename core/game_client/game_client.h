// CGameClient: the game client's engine. Owns the PAIR link to the plug-in (the plug-in binds,
// the client connects), answers the plug-in's messages, secures the game's content with a
// play petition, starts the pocket and forwards input and window changes to it.
//
// Threads: the main thread runs RunClient, the handlers, StartPocket and destruction; the
// petition thread runs ChangePlanStatusCallback; any thread may call SendMessage (it only
// queues). Only the main thread touches the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/util/concurrent_queue.h"
#include "common/util/velmora_operation_queue.h"
#include "core/game_messages/game_client_msg.h"
#include "core/model/playable_ref.h"
#include "core/pocket/pocket.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"

class CGameClient;
class CPocketOperStart;
using CGameClientPtr = std::shared_ptr<CGameClient>;

class CGameClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::microseconds;

  // Empty when the messaging context cannot be created.
  static CGameClientPtr Create(int nPort, Duration tdReplyTimeout);
  ~CGameClient();
  CGameClient(const CGameClient&) = delete;
  CGameClient& operator=(const CGameClient&) = delete;

  // One tick; false only when the link cannot be set up.
  bool RunClient();
  bool ShouldQuit() const { return m_bShouldQuit.load(); }
  // Queues the message for the main thread to write; callable from any thread.
  bool SendMessage(const CGameClientMsg& rMsg);
  bool StopClient();
  CPocketPtr GetPocket() const;

  bool HandleMessage(const json::Object& rObjMessage);
  bool HandleMessage(const CGCMsg_StartPocket& rMsg);
  bool HandleMessage(const CGCMsg_Pong& rMsg);
  bool HandleMessage(const CGCMsg_Quit& rMsg);
  bool HandleMessage(const CGCMsg_WindowResized& rMsg);
  bool HandleMessage(const CGCMsg_MouseButtonDown& rMsg);
  bool HandleMessage(const CGCMsg_MouseButtonUp& rMsg);
  bool HandleMessage(const CGCMsg_MouseMove& rMsg);
  bool HandleMessage(const CGCMsg_MouseScroll& rMsg);
  bool HandleMessage(const CGCMsg_KeyPress& rMsg);
  bool HandleMessage(const CGCMsg_KeyRelease& rMsg);

  bool StartPocket(const CBWString& rStrVpdData, int nWidth, int nHeight, bool bIsFullscreen, void* pvRenderParent);
  bool UpdatePocket();
  bool StartLibrarianThread(const CBWString& rStrProductName, const CPlayableRefPtr& spPlayableRef);
  ChangeState GetChangeState() const;
  static bool ChangePlanStatusCallback(void* pGameClient, const CChangePlanStatus& rStatus);

 private:
  CGameClient(std::unique_ptr<zmq::context_t> pZmqContext, int nPort, Duration tdReplyTimeout);

  bool Connect();
  bool ProcessMessages();
  bool WriteQueuedMessages();
  bool WriteMessage(const json::Object& rObjMsg);
  // The link's timed duties: a ping when due, and the quit flag once the plug-in is silent.
  void KeepLinkAlive();
  bool ForwardInput(ExtInputType eType, void* pvEvent);
  void ReportStartFailure(const CPocketPtr& spPocket, const char* szWhat);

  std::unique_ptr<zmq::context_t> m_pZmqContext;
  std::shared_ptr<zmq::socket_t> m_spZmqSocket;
  int m_nPort;
  Duration m_tdPingInterval{std::chrono::seconds(1)};
  Duration m_tdReplyTimeout;
  Clock::time_point m_tpLastPing;
  Clock::time_point m_tpLastReply;
  std::atomic<bool> m_bShouldQuit{false};
  CPocketOperStart* m_pStartOperation = nullptr;
  CPocketPtr m_spPocket;
  CVelmoraOperationQueuePtr m_spOperationQueue;
  CLibrarianPetitionRequestThread m_objLibrarianThread;
  mutable std::mutex m_mutexStatus;
  CChangePlanStatus m_objStatus;
  CBWConcurrentQueue<json::Object> m_queueOutgoing;
};
