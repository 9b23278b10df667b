// CGameClientGateway: the plug-in's end of the link to one game client process. It binds a
// PAIR socket on a free loopback port in 21900-21999, starts the game client with that
// port and runs one receive thread that owns the socket: it sends what the page queued,
// waits for the game client's messages and handles them. It hands over the pocket
// description and the window size once the client has launched, answers every "ping",
// tracks the client's state for the page, keeps the pocket's fail code and shows each frame
// the client announces in a shared-surface layer inside the page layer.
//
// Threads: the page's main thread creates and destroys the gateway, sets the page layer,
// calls SetWindowSize and SendMessage (message overload) and reads the state and fail code;
// everything else runs on the receive thread, including the observer's calls. Queuing a
// message wakes the receive thread, so it goes out within one poll slice even while the
// game client is silent.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "common/util/concurrent_queue.h"
#include "core/game_messages/game_client_msg.h"
#include "core/protocol/change_plan_status.h"
#include "platform/render/vl_layer.h"
#include "platform/render/vl_surface_layer.h"
#include "platform/wake_event.h"

enum GameClientState {
  GAME_CLIENT_NOT_LAUNCHED = 0,
  GAME_CLIENT_LAUNCHED = 1,
  GAME_CLIENT_POCKET_STARTED = 2,
  GAME_CLIENT_POCKET_FAILED = 3,
  GAME_CLIENT_POCKET_BLOCKED = 4,
};

class CGameClientGateway;
using CGameClientGatewayPtr = std::shared_ptr<CGameClientGateway>;

class CGameClientGateway {
 public:
  using Duration = std::chrono::microseconds;

  class CObserver {
   public:
    virtual ~CObserver() = default;
    // Called on the receive thread when the state changes.
    virtual bool OnStateChanged(CGameClientGateway* pGateway, GameClientState eState) = 0;
  };
  using CObserverPtr = std::shared_ptr<CObserver>;

  static constexpr int kFirstGamePort = 21900;
  static constexpr int kLastGamePort = 21999;
  static constexpr int kBindAttempts = 100;
  // The fail code ("COMMUNICATE_TIMEOUT") of a game client lost through silence.
  static constexpr int kFailCodeCommunicateTimeout = GAME_CLIENT_FAIL_COMMUNICATE_TIMEOUT;
  // The fail code ("CONNECT_TO_SERVER") of a game client that could not be launched or never
  // linked with the gateway.
  static constexpr int kFailCodeNotLinked = GAME_CLIENT_FAIL_CONNECT_TO_SERVER;
  // How long a launched game client may take to say its first word.
  static constexpr std::chrono::seconds kLaunchTimeout{20};

  // Starts the receive thread at once; nPort -1 searches the game ports. A game client that
  // stays silent for longer than the time-out after it first spoke (it pings every second,
  // so it has died or hangs) is taken as lost: the state becomes GAME_CLIENT_POCKET_FAILED
  // with the fail code kFailCodeCommunicateTimeout unless a code came before. Its start is
  // bounded apart: a game client that cannot be launched, or says nothing within the launch
  // time-out, fails the same way with kFailCodeNotLinked. A time-out of zero or less waits
  // without limit, for both.
  static CGameClientGatewayPtr Create(const CBWString& rStrVPDData, int nWidth, int nHeight, bool bIsFullscreen,
                                      void* pvRenderParent, const CObserverPtr& spObserver, int nPort,
                                      Duration tdTimeout);
  // Stops the link: the game client is told to "quit".
  ~CGameClientGateway();
  CGameClientGateway(const CGameClientGateway&) = delete;
  CGameClientGateway& operator=(const CGameClientGateway&) = delete;

  // Whether this object was built with the layout the caller was compiled against.
  bool ValidateClassSize() const { return m_nClassSize == static_cast<int>(sizeof(CGameClientGateway)); }

  GameClientState GetClientState() const { return m_eClientState.load(); }
  int GetFailCode() const { return m_nFailCode.load(); }
  // Why the play is blocked, as the game client said in "pocket_blocked";
  // CHANGE_BLOCKED_COUNT when it did not say.
  ChangeBlockedReason GetBlockedReason() const { return m_eBlockedReason.load(); }
  // The bound port; -1 until the receive thread has bound one (or when it could not).
  int GetPort() const { return m_nBoundPort.load(); }

  // The page's drawing layer; frames are shown in a layer added to it. Set it before the
  // game client can draw (right after Create).
  void SetPageLayer(const std::shared_ptr<vl::CLayer>& spPageLayer);
  // The layer that shows the frames; null before the first frame notice.
  std::shared_ptr<vl::CSharedSurfaceLayer> GetSurfaceLayer() const;

  // Stores the size and queues "window_resized".
  bool SetWindowSize(int nWidth, int nHeight, bool bIsFullScreen);
  // Queues the message for the receive thread. Any thread.
  bool SendMessage(const CGameClientMsg& rMsg);

  // Receive thread only.
  bool SendMessage(const json::Object& rObjMsg);
  bool HandleMessage(const json::Object& rMessage);
  bool HandleMessage(const CGCMsg_ClientLaunched& rMsg);
  bool HandleMessage(const CGCMsg_Ping& rMsg);
  bool HandleMessage(const CGCMsg_PocketStarted& rMsg);
  bool HandleMessage(const CGCMsg_PocketFailed& rMsg);
  bool HandleMessage(const CGCMsg_PocketBlocked& rMsg);
  bool HandleMessage(const CGCMsg_DrawIOSurface& rMsg);
  bool SetClientState(GameClientState eState);

  // The process-wide start point of the port search: returns it and moves it on by one,
  // wrapping after the last game port.
  static int GetNextGamePort();
  static void SetNextGamePortForTesting(int nPort);
  // Another launch time-out for the gateways created from now on.
  static void SetLaunchTimeoutForTesting(Duration tdLaunchTimeout);

 private:
  CGameClientGateway(const CBWString& rStrVPDData, int nWidth, int nHeight, bool bIsFullscreen, void* pvRenderParent,
                     const CObserverPtr& spObserver, int nPort, Duration tdTimeout);

  static zmq::context_t* GetZMQContext();
  static std::shared_ptr<zmq::socket_t> StartListening(zmq::context_t* pZmqContext, int& rPort);
  static std::shared_ptr<zmq::socket_t> AttemptToBind(zmq::context_t* pZmqContext, int nPort);

  void RunRecvThread();
  void SendQueuedMessages();
  // Waits one poll slice for a message or a wake-up; true when the socket has input.
  bool WaitForInput();
  void ReceiveOne();
  // Takes the game client as lost once it has been silent for longer than the time-out,
  // counted from its first word; until then only its launch is timed.
  void CheckGameClientSilence();
  // The game client is given up with the fail code (unless one came before).
  void GiveUpGameClient(int nFailCode);

  std::atomic<GameClientState> m_eClientState{GAME_CLIENT_NOT_LAUNCHED};
  CBWString m_strVPDData;
  std::atomic<int> m_nWidth;
  std::atomic<int> m_nHeight;
  std::atomic<bool> m_bIsFullscreen;
  void* m_pvRenderParent;
  CObserverPtr m_spObserver;
  std::shared_ptr<zmq::socket_t> m_spZmqSocket;
  int m_nPort;
  std::atomic<int> m_nBoundPort{-1};
  std::atomic<bool> m_bRunning{true};
  std::thread m_threadRecv;
  Duration m_tdTimeout;
  Duration m_tdLaunchTimeout;
  // Receive thread only; the launch until the game client first spoke.
  std::chrono::steady_clock::time_point m_tpLastHeard;
  bool m_bHeard = false;  // receive thread only
  bool m_bLost = false;   // receive thread only
  mutable std::mutex m_mutexLayers;
  std::shared_ptr<vl::CLayer> m_spPageLayer;                  // guarded by m_mutexLayers
  std::shared_ptr<vl::CSharedSurfaceLayer> m_spSurfaceLayer;  // guarded by m_mutexLayers
  CBWConcurrentQueue<json::Object> m_queueOutgoing;
  CWakeEvent m_objWakeEvent;
  std::atomic<int> m_nFailCode{0};
  std::atomic<ChangeBlockedReason> m_eBlockedReason{CHANGE_BLOCKED_COUNT};
  int m_nClassSize;
};
