// CGameClient: the game client's engine. Owns the PAIR link to the plug-in (the plug-in binds,
// the client connects), answers the plug-in's messages, secures the game's content with a
// play petition, starts the pocket and forwards input and window changes to it.
//
// Frames reach the plug-in as shared surfaces named in "draw_iosurface" messages. A module
// that offers the frame-rendered callback renders into surfaces of its own and the client
// forwards each identifier (render parent kind 5); otherwise the module draws into a layer
// of ours, which the client renders into a shared surface of its own at 60 Hz and announces
// after every pass that drew something (kind 3).
//
// Threads: the main thread runs RunClient, the handlers, StartPocket, the render passes and
// destruction; the petition thread runs ChangePlanStatusCallback; any thread may call
// SendMessage (it queues and wakes the main thread's poll), and the module calls
// OnFrameRendered from its own thread.
// Only the main thread touches the socket. What the module was given (the render parent,
// our layer, this client as the frame callback's user) stays until the module client has
// been destroyed, which the destructor sees to before anything else goes: by an explicit
// call, as an operation that the module still holds may keep the pocket after this client.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/util/concurrent_queue.h"
#include "common/util/velmora_operation_queue.h"
#include "core/game_client/render_timer.h"
#include "core/game_messages/game_client_msg.h"
#include "core/model/playable_ref.h"
#include "core/pocket/pocket.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/render/accelerated_surface.h"
#include "platform/render/include/velmora_render_parent.h"
#include "platform/render/vl_module_layer.h"
#include "platform/render/vl_renderer.h"
#include "platform/wake_event.h"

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
  // Stops the module's client and server once the start has finished, and waits for them
  // (within the pocket's stop wait limit); false when there was nothing started to stop.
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

  // The render parent handed to the module client (a ParentWindowData record that lives as
  // long as this client); null when it cannot be built.
  void* CreateRenderParent(const CPocketPtr& spPocket, int nWidth, int nHeight);
  // Starts frame delivery once the pocket's client runs.
  bool OnPocketStarted();
  // One render pass of our layer into the shared surface; announces it when it drew.
  bool DrawLayerInSurface();
  bool SendDrawIOSurface(uint64_t uSurfaceId);
  // The module's frame-rendered callback: pvSurfaceData carries the surface identifier.
  static void OnFrameRendered(void* pvGameClient, void* pvSurfaceData);
  // Follows a window resize: a new size gives a new shared surface and identifier.
  bool OnClientChangedSize(int nWidth, int nHeight);
  // Takes our layer from the module: its later locks are refused, and a lock it holds now
  // is waited for. The teardown's first step, before the module client is stopped.
  void WithdrawRenderParent();
  // Frees the render objects and the render parent record; only once the module client that
  // was given them has been destroyed.
  bool DestroyRenderParent();

  // The rendering state, for tests: the layer the module draws into (kind 3, else null)
  // and the identifier of our shared surface (0 without one).
  std::shared_ptr<vl::CModuleLayer> GetLayer() const;
  uint64_t GetSurfaceId() const;
  bool IsRenderTimerRunning() const;
  // The operation queue, for tests: held weakly, so that a test never keeps it past its end.
  std::weak_ptr<CVelmoraOperationQueue> GetOperationQueue() const { return m_spOperationQueue; }

 private:
  CGameClient(std::unique_ptr<zmq::context_t> pZmqContext, int nPort, Duration tdReplyTimeout);

  bool Connect();
  bool ProcessMessages();
  // Takes one message from the link without waiting and handles it, or refuses it (logged);
  // nothing is read when none is waiting or the link fails (logged).
  enum class ReadOutcome { kNothingRead, kHandled, kRefused };
  ReadOutcome ReceiveAndHandleMessage();
  bool WriteQueuedMessages();
  bool WriteMessage(const json::Object& rObjMsg);
  // The link's timed duties: a ping when due, and the quit flag once the plug-in has left a
  // ping of ours unanswered for the reply time-out.
  void KeepLinkAlive();
  bool ForwardInput(ExtInputType eType, void* pvEvent);
  void ReportStartFailure(const CPocketPtr& spPocket, const char* szWhat);
  // The description as the page sent it; empty (with the cause logged) when it does not parse.
  CPocketDescPtr LoadPocketDesc(const CBWString& rStrVpdData);
  // The pocket and its render parent once the play locks are held, and the start queued.
  bool CreatePocket(const CPocketDescPtr& spDesc, int nWidth, int nHeight, bool bIsFullscreen);
  // A start that cannot go on: the page is told with the fail code, the play petition is
  // forgotten and the client quits. Always false.
  bool FailStart(int nFailCode);
  // Forgets the play petition and sets the quit flag.
  void EndStart();
  // The teardown's end of the module client, once the operation queue has ended: stopped
  // (unless bStopped) and destroyed by an explicit call, whatever operations the module
  // still holds, so that nothing it was given outlives it.
  void DestroyModuleClient(const CPocketPtr& spPocket, bool bStopped);
  void FireRenderTimer();
  // Gives the module back its resize operations that are over (bAll: every one).
  void FinishResizeOperations(bool bAll);

  std::unique_ptr<zmq::context_t> m_pZmqContext;
  std::shared_ptr<zmq::socket_t> m_spZmqSocket;
  int m_nPort;
  Duration m_tdPingInterval{std::chrono::seconds(1)};
  Duration m_tdReplyTimeout;
  Clock::time_point m_tpLastPing;
  // Since when a ping of ours has waited for its pong (the first of those sent since the last
  // pong); unset while none waits. Time in which we sent no ping never counts against the page.
  std::optional<Clock::time_point> m_otpUnansweredSince;
  std::atomic<bool> m_bShouldQuit{false};
  CPocketOperStart* m_pStartOperation = nullptr;
  bool m_bStartRequested = false;  // main thread only: "start_pocket" taken
  CPocketPtr m_spPocket;
  std::vector<void*> m_vecResizeOperations;  // the module's, not yet given back
  CVelmoraOperationQueuePtr m_spOperationQueue;
  CLibrarianPetitionRequestThread m_objLibrarianThread;
  mutable std::mutex m_mutexStatus;
  CChangePlanStatus m_objStatus;
  // The render fields (main thread, under the render mutex); all empty in kind 5.
  mutable std::mutex m_mutexRender;
  std::shared_ptr<vl::CModuleLayer> m_spLayer;
  std::unique_ptr<gfx::AcceleratedSurface> m_spSurface;
  std::shared_ptr<vl::CRenderer> m_spRenderer;
  std::unique_ptr<CRenderTimer> m_spRenderTimer;
  std::unique_ptr<ParentWindowData> m_spRenderParent;
  CBWConcurrentQueue<json::Object> m_queueOutgoing;
  // Signalled when a message is queued, so the main thread's poll ends and sends it.
  CWakeEvent m_objWakeEvent;
};
