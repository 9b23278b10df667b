/*
 * Runs the game page of the browser plugin. The document named by "data" and the window can arrive
 * in either order; onStreamCompleted and UpdateResolution both call AttemptGameClientStart, and
 * whichever comes last finds everything in place and creates the gateway. From then on the window
 * size, the fullscreen wish and the input events go to that gateway, while the observer asks for a
 * redraw when its state changes. Scripts come in through VelmoraPocketAPI, which holds the page
 * weakly and has to lock it before each use.
 */
#include "apps/plugin/velmora_pocket.h"

#include "apps/plugin/player_version.h"
#include "apps/plugin/velmora_player.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/plugin_gateway/pocket_status_text.h"
#include "platform/plugin/plugin_event_map.h"
#include "platform/render/vl_transaction.h"

namespace {

constexpr size_t kStreamBufferSize = 131072;
// A game client silent for this long (it pings every second) has died or hangs: the page
// then shows the failure.
constexpr auto kGatewayTimeout = std::chrono::seconds(8);

}  // namespace

// Called on each tick of the overlay timer. The plugin pointer is raw, so the ticks have to end
// before the page dies: StopUpdatingStatusLayer cancels the timer first and frees this helper
// afterwards.
void PluginTimer_Helper::fired() {
  BW_LOG_DEBUG(SPL, "Timer fired!");
  if (plugin != nullptr) plugin->UpdateStatusLayer();
}

// The lock stays held across InvalidateWindow, so ForgetWindow on the main thread waits for a
// redraw request in progress. Once ForgetWindow has returned, the window pointer is no longer used
// here.
bool CGameClientObserver::OnStateChanged(CGameClientGateway*, GameClientState) {
  BW_LOG_INFO(SPL, "!!!!! State changed !!!!!");
  std::lock_guard<std::mutex> lock(m_mutexWindow);
  if (BW_IS_NULL(m_pWindow)) return false;
  m_pWindow->InvalidateWindow();
  return true;
}

void CGameClientObserver::ForgetWindow() {
  std::lock_guard<std::mutex> lock(m_mutexWindow);
  m_pWindow = nullptr;
}

VelmoraPocket::~VelmoraPocket() { shutdown(); }

// The order matters. Hiding the overlay needs the window's layer, so it comes first; the observer
// lets go of the window before the gateway is released, so a state change during the teardown
// cannot reach it. The destructor calls this again after an explicit shutdown, and the steps then
// find the timer and the pointers already cleared.
void VelmoraPocket::shutdown() {
  // The timer calls into this object: it must not outlive it.
  StopUpdatingStatusLayer();
  if (m_spObserver) m_spObserver->ForgetWindow();
  m_spGameClientGateway.reset();
  m_spBrowserStream.reset();
}

bool VelmoraPocket::HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) {
  using Self = VelmoraPocket;
  // Built once, on the first event, and shared by all pages: the table holds member pointers only,
  // and the object to call comes in through Dispatch.
  static const FB::PluginEventMap<Self> kEventMap{
      FB::OnEvent(&Self::onWindowAttached),    FB::OnEvent(&Self::onWindowResized),
      FB::OnEvent(&Self::onWindowDetached),    FB::OnEvent(&Self::onWindowRefresh),
      FB::OnEvent(&Self::onWindowClipChanged), FB::OnEvent(&Self::onWindowFocusChanged),
      FB::OnEvent(&Self::onStreamAttached),    FB::OnEvent(&Self::onStreamDetached),
      FB::OnEvent(&Self::onStreamCreated),     FB::OnEvent(&Self::onStreamDestroyed),
      FB::OnEvent(&Self::onStreamFailedOpen),  FB::OnEvent(&Self::onStreamOpened),
      FB::OnEvent(&Self::onStreamDataArrived), FB::OnEvent(&Self::onStreamCompleted),
      FB::OnEvent(&Self::onKeyDown),           FB::OnEvent(&Self::onKeyUp),
      FB::OnEvent(&Self::onMouseDown),         FB::OnEvent(&Self::onMouseUp),
      FB::OnEvent(&Self::onMouseMove),         FB::OnEvent(&Self::onMouseScroll),
  };
  return kEventMap.Dispatch(*this, pEvent, pSource);
}

// The API object takes the page as a weak pointer, so a script that keeps the API does not keep
// the page alive. shared_from_this needs a page already owned by a shared pointer, so this cannot
// be called from a constructor.
FB::JSAPIPtr VelmoraPocket::createJSAPI() {
  return std::make_shared<VelmoraPocketAPI>(FB::ptr_cast<VelmoraPocket>(shared_from_this()), m_host);
}

// Leaves a window that already has a layer alone. The page layer is created once and kept, so a
// later window is given the same one; if creating it fails, the window stays without a layer and
// AttemptGameClientStart later refuses to go on.
void VelmoraPocket::ProvideDrawingLayer(FB::PluginWindow* pWindow) {
  if (pWindow == nullptr || pWindow->getLayer()) return;
  if (!m_spPageLayer) m_spPageLayer = CPageLayer::Create(pWindow->getWindowWidth(), pWindow->getWindowHeight());
  if (!m_spPageLayer) return;
  // Frames arrive on another thread: the host is asked to redraw whenever they change.
  pWindow->setDrawingModel(FB::DrawingModelInvalidatingCoreAnimation);
  pWindow->setLayer(m_spPageLayer);
}

// The layer comes first because UpdateResolution may start the game client at once, and that needs
// a layer to draw into. A second attach ends at Initialize, as the first stream is still held;
// that window is then recorded by its next resize.
bool VelmoraPocket::onWindowAttached(FB::AttachedEvent*, FB::PluginWindow* pWindow) {
  BW_LOG_INFO(SPL, "Attaching window");
  ProvideDrawingLayer(pWindow);
  if (BW_CALL_FAILED(Initialize())) return false;
  if (BW_CALL_FAILED(UpdateResolution(pWindow))) return false;
  return true;
}

bool VelmoraPocket::onWindowResized(FB::ResizedEvent*, FB::PluginWindow* pWindow) {
  if (BW_CALL_FAILED(UpdateResolution(pWindow))) return false;
  return true;
}

bool VelmoraPocket::onWindowDetached(FB::DetachedEvent*, FB::PluginWindow* pWindow) {
  BW_LOG_INFO(SPL, "Detaching window");
  // CleanupPlugin reaches the layers through m_pWindow, so the pointer may be cleared only after
  // it has run.
  if (CleanupPlugin()) {
    if (m_spObserver) m_spObserver->ForgetWindow();
    m_pWindow = nullptr;
  } else {
    BW_REPORT(ReportCallFailed, "CleanupPlugin()");
  }
  return false;
}

bool VelmoraPocket::onWindowClipChanged(FB::ClipChangedEvent*, FB::PluginWindow*) {
  BW_LOG_INFO(SPL, "Clip changed!");
  return true;
}

bool VelmoraPocket::onWindowFocusChanged(FB::FocusChangedEvent*, FB::PluginWindow*) {
  BW_LOG_INFO(SPL, "Focus changed!");
  return true;
}

bool VelmoraPocket::Initialize() {
  // One page makes one initial download. A stream that is already held makes this fail instead of
  // starting a second one.
  if (BW_CHECK_FAILED(m_spBrowserStream == __null)) return false;
  if (BW_CALL_FAILED(RequestVdpFile())) return false;
  return true;
}

// Also used to ask again after an empty document, in which case the new stream replaces the old
// one in m_spBrowserStream. The member changes only once the new stream exists.
bool VelmoraPocket::RequestVdpFile() {
  std::string strURL;
  try {
    // A missing or unsuitable parameter shows up as a failed conversion, which ends the request
    // before any stream is made.
    strURL = getParam("data").convert_cast<std::string>();
  } catch (const FB::bad_variant_cast& e) {
    BW_LOG_ERROR(SPL, "Caught exception: %s", e.what());
    return false;
  }
  BW_LOG_INFO(SPL, "Requesting VPD file from URL: %s", strURL.c_str());
  FB::BrowserStreamPtr spBrowserStream;
  // Without a host the pointer stays null, and the check below reports it just like a stream that
  // could not be created.
  if (m_host) spBrowserStream = m_host->createStream(strURL, shared_from_this(), true, false, kStreamBufferSize);
  if (BW_CREATE_FAILED(spBrowserStream)) return false;
  m_spBrowserStream = spBrowserStream;
  return true;
}

// Chunks are joined in the order they arrive, without looking at their position. Once the document
// is complete, further data is refused, so the text given to the gateway cannot change.
bool VelmoraPocket::onStreamDataArrived(FB::StreamDataArrivedEvent* pEvent, FB::BrowserStream*) {
  if (m_bVpdComplete) {
    BW_LOG_INFO(SPL, "We've already parsed a stream, ignoring this one...");
    return false;
  }
  // The document is passed on as it came: a byte copy, never checked or cut here.
  m_strVpdData += CBWString(static_cast<const char*>(pEvent->getData()), pEvent->getLength());
  return true;
}

// The end of the stream is what makes the document complete. An empty one is requested again; a
// filled one counts as handled even when the game client fails to start, so that failure is only
// reported.
bool VelmoraPocket::onStreamCompleted(FB::StreamCompletedEvent*, FB::BrowserStream*) {
  if (m_bVpdComplete) return true;
  if (m_strVpdData.length() > 0) {
    // Has to be set before the call below, which does nothing while the document is incomplete.
    m_bVpdComplete = true;
    BW_CALL_FAILED(AttemptGameClientStart());
    return true;
  }
  BW_REPORT(ReportCheckFailed, "m_strVpdData.length() > 0");
  if (BW_CALL_FAILED(RequestVdpFile())) return false;
  return true;
}

// Does two jobs. For the window already recorded it passes the new size on; for the first window,
// or the first after a detach, it records the window, starts the overlay timer and tries to start
// the game client. A different window is refused while one is still recorded.
bool VelmoraPocket::UpdateResolution(FB::PluginWindow* pWindow) {
  if (BW_IS_NULL_ARG(pWindow)) return false;
  if (BW_CHECK_FAILED(m_pWindow == __null || m_pWindow == pWindow)) return false;
  const int nWidth = pWindow->getWindowWidth();
  const int nHeight = pWindow->getWindowHeight();
  BW_LOG_INFO(SPL, "Updating resolution to %dx%d", nWidth, nHeight);
  // Negative sizes become 0. Without this a width of -5 would turn into 4294967291 in the unsigned
  // field.
  m_width = static_cast<uint32_t>(nWidth < 0 ? 0 : nWidth);
  m_height = static_cast<uint32_t>(nHeight < 0 ? 0 : nHeight);
  if (m_spPageLayer && pWindow->getLayer() == m_spPageLayer) {
    vl::CTransactionScope objTransaction;
    m_spPageLayer->SetSize(static_cast<int>(m_width), static_cast<int>(m_height));
  }
  if (m_pWindow == pWindow) {
    // Before the gateway exists the size is only remembered; AttemptGameClientStart hands it over
    // on creation.
    if (!m_spGameClientGateway) return true;
    if (!m_spGameClientGateway->SetWindowSize(static_cast<int>(m_width), static_cast<int>(m_height), m_bFullscreen)) {
      BW_REPORT(ReportCallFailed, "m_spGameClientGateway->SetWindowSize(m_width, m_height, m_bFullscreen)");
      return false;
    }
    return true;
  }
  // A window recorded by a resize (after an earlier one went away) needs the page layer too.
  ProvideDrawingLayer(pWindow);
  m_pWindow = pWindow;
  // The result is not used: a page without its overlay can still start the game.
  BW_CALL_FAILED(StartUpdatingStatusLayer());
  return AttemptGameClientStart();
}

// Safe to call early: while the window or the document is missing it returns true and does
// nothing, because the other event will call it again. With a gateway already present it fails, so
// one page never holds two.
bool VelmoraPocket::AttemptGameClientStart() {
  BW_LOG_INFO(SPL, "Attempting game client start.");
  if (m_pWindow == nullptr || !m_bVpdComplete) return true;
  if (BW_CHECK_FAILED(m_spGameClientGateway == __null)) return false;
  // The observer must exist before the gateway, which receives it on creation. It is kept in a
  // member so that a detach or shutdown can make it forget the window.
  m_spObserver = std::make_shared<CGameClientObserver>(m_pWindow);
  CGameClientGatewayPtr spGameClientGateway = CGameClientGateway::Create(
      m_strVpdData, static_cast<int>(m_width), static_cast<int>(m_height), m_bFullscreen, nullptr, m_spObserver, -1,
      std::chrono::duration_cast<CGameClientGateway::Duration>(kGatewayTimeout));
  if (BW_CREATE_FAILED(spGameClientGateway)) return false;
  if (BW_CHECK_FAILED(spGameClientGateway->ValidateClassSize())) {
    BW_LOG_ERROR(SPL, "GameClientGateway class discrepancy!!");
    return false;
  }
  const FB::PluginLayerPtr& pDrawingPrimitive = m_pWindow->getLayer();
  if (BW_IS_NULL(pDrawingPrimitive) || BW_IS_NULL(m_spPageLayer)) return false;
  // The cast keeps the low 32 bits of the address: 0x00007FA112345678 is logged as 0x12345678.
  BW_LOG_INFO(SPL, "Layer: 0x%08X", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pDrawingPrimitive.get())));
  spGameClientGateway->SetPageLayer(m_spPageLayer->GetRoot());
  // Stored last, after the page layer has been handed over. The early returns above leave the
  // member empty, so the rest of the page goes on as if no game client had been launched.
  m_spGameClientGateway = spGameClientGateway;
  return true;
}

// The wish is stored before anything else, so a call made before the game client starts still
// takes effect when the gateway is created.
bool VelmoraPocket::SetFullscreen(bool bFullscreen) {
  m_bFullscreen = bFullscreen;
  if (!m_spGameClientGateway) return true;
  if (!m_spGameClientGateway->SetWindowSize(static_cast<int>(m_width), static_cast<int>(m_height), m_bFullscreen)) {
    BW_REPORT(ReportCallFailed, "m_spGameClientGateway->SetWindowSize(m_width, m_height, m_bFullscreen)");
    return false;
  }
  return true;
}

bool VelmoraPocket::GameIsRunning() const {
  return m_spGameClientGateway && m_spGameClientGateway->GetClientState() == GAME_CLIENT_POCKET_STARTED;
}

// Input is dropped, not queued, while the game is not running, and the result is still true.
// szCall is only the text shown in the failure report.
bool VelmoraPocket::SendInput(const CGameClientMsg& rMsg, const char* szCall) {
  if (!GameIsRunning()) return true;
  if (!m_spGameClientGateway->SendMessage(rMsg)) {
    BW_REPORT(ReportCallFailed, szCall);
    return false;
  }
  return true;
}

bool VelmoraPocket::onKeyDown(FB::KeyDownEvent* pEvent, FB::PluginWindow*) {
  BW_LOG_DEBUG(SPL, "Key down: %d char: %d, modifiers: %d\n", pEvent->m_os_key, pEvent->m_character,
               pEvent->m_modifiers);
  CGCMsg_KeyPress objMsg;
  objMsg.m_objEvent = CGCInputKey{pEvent->m_os_key, pEvent->m_character, pEvent->m_modifiers};
  return SendInput(objMsg, "m_spGameClientGateway->SendMessage(objMsg)");
}

bool VelmoraPocket::onKeyUp(FB::KeyUpEvent* pEvent, FB::PluginWindow*) {
  BW_LOG_DEBUG(SPL, "Key up: %d char: %d, modifiers: %d\n", pEvent->m_os_key, pEvent->m_character, pEvent->m_modifiers);
  CGCMsg_KeyRelease objMsg;
  objMsg.m_objEvent = CGCInputKey{pEvent->m_os_key, pEvent->m_character, pEvent->m_modifiers};
  return SendInput(objMsg, "m_spGameClientGateway->SendMessage(objMsg)");
}

bool VelmoraPocket::onMouseDown(FB::MouseDownEvent* pEvent, FB::PluginWindow*) {
  BW_LOG_DEBUG(SPL, "Mouse btn %d down at: %d, %d\n", static_cast<int>(pEvent->m_Btn), pEvent->m_x, pEvent->m_y);
  CGCMsg_MouseButtonDown objMsg;
  // The button travels as the number of its enum value, so sender and receiver have to agree on
  // that numbering.
  objMsg.m_objEvent = CGCInputMouseButton{static_cast<int32_t>(pEvent->m_Btn), pEvent->m_x, pEvent->m_y};
  return SendInput(objMsg, "m_spGameClientGateway->SendMessage(objMsg)");
}

bool VelmoraPocket::onMouseUp(FB::MouseUpEvent* pEvent, FB::PluginWindow*) {
  BW_LOG_DEBUG(SPL, "Mouse btn %d up at: %d, %d\n", static_cast<int>(pEvent->m_Btn), pEvent->m_x, pEvent->m_y);
  CGCMsg_MouseButtonUp objMsg;
  objMsg.m_objEvent = CGCInputMouseButton{static_cast<int32_t>(pEvent->m_Btn), pEvent->m_x, pEvent->m_y};
  return SendInput(objMsg, "m_spGameClientGateway->SendMessage(objMsg)");
}

bool VelmoraPocket::onMouseMove(FB::MouseMoveEvent* pEvent, FB::PluginWindow*) {
  BW_LOG_DEBUG(SPL, "Mouse move at: %d, %d\n", pEvent->m_x, pEvent->m_y);
  CGCMsg_MouseMove objMsg;
  objMsg.m_objEvent = CGCInputMouseMove{pEvent->m_x, pEvent->m_y};
  return SendInput(objMsg, "m_spGameClientGateway->SendMessage(CGCMsg_MouseMove(MouseMoveEvent(evt->m_x, evt->m_y)))");
}

bool VelmoraPocket::onMouseScroll(FB::MouseScrollEvent* pEvent, FB::PluginWindow*) {
  // A delta with a fraction is cut toward zero by the cast: 1.75 is sent as 1 and -0.5 as 0.
  const auto nDeltaX = static_cast<int32_t>(pEvent->m_xDelta);
  const auto nDeltaY = static_cast<int32_t>(pEvent->m_yDelta);
  BW_LOG_DEBUG(SPL, "Mouse scroll at: %d, %d for a scroll of %d, %d\n", pEvent->m_x, pEvent->m_y, nDeltaX, nDeltaY);
  CGCMsg_MouseScroll objMsg;
  objMsg.m_objEvent = CGCInputMouseScroll{pEvent->m_x, pEvent->m_y, nDeltaX, nDeltaY};
  return SendInput(objMsg,
                   "m_spGameClientGateway->SendMessage(CGCMsg_MouseScroll(MouseScrollEvent(evt->m_x, evt->m_y, "
                   "evt->m_dx, evt->m_dy)))");
}

VelmoraPocketAPI::VelmoraPocketAPI(std::weak_ptr<VelmoraPocket> wpPlugin, FB::BrowserHostPtr spHost)
    : m_wpPlugin(std::move(wpPlugin)), m_spHost(std::move(spHost)) {
  using Self = VelmoraPocketAPI;
  // The names in quotes are the ones scripts call; renaming a C++ method leaves them as they are,
  // while changing a string breaks the pages that use it.
  registerMethod("isPlayerVersionSupported", FB::make_method(this, &Self::Method_isPlayerVersionSupported));
  registerMethod("getPlayerVersion", FB::make_method(this, &Self::Method_getPlayerVersion));
  registerMethod("makeFullscreen", FB::make_method(this, &Self::Method_makeFullscreen));
  registerMethod("setFullscreen", FB::make_method(this, &Self::Method_setFullscreen));
}

// Needs no page object, so it still answers after the page has gone, as does
// Method_getPlayerVersion.
bool VelmoraPocketAPI::Method_isPlayerVersionSupported(const std::string& strRequired) {
  return IsPlayerVersionSupported(strRequired);
}

std::string VelmoraPocketAPI::Method_getPlayerVersion() { return g_szPlayerVersion; }

bool VelmoraPocketAPI::Method_makeFullscreen() {
  // The locked pointer keeps the page alive until the call returns. If the page has already gone,
  // the script gets false.
  const std::shared_ptr<VelmoraPocket> pPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(pPlugin)) return false;
  if (BW_CALL_FAILED(pPlugin->SetFullscreen(true))) return false;
  return true;
}

bool VelmoraPocketAPI::Method_setFullscreen(bool bIsFullscreen) {
  const std::shared_ptr<VelmoraPocket> pPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(pPlugin)) return false;
  if (BW_CALL_FAILED(pPlugin->SetFullscreen(bIsFullscreen))) return false;
  return true;
}
