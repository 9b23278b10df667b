// VelmoraPocket: the game page. It downloads the pocket description named by the
// parameter "data" (as opaque text), starts the game client through a game-client gateway
// once it has both the whole document and a window, keeps the game client told of the
// window's size and the fullscreen wish, forwards keys and mouse events once the game runs
// and covers its area with a status overlay until the game has started.
//
// Threads: the browser's main thread runs every event, scripting call and the overlay
// timer; the gateway's receive thread calls the observer and draws frames into the page
// layer (the layer kit is thread-safe).
#pragma once

#include <memory>
#include <string>

#include "apps/plugin/page_layer.h"
#include "common/text/bw_string.h"
#include "core/plugin_gateway/game_client_gateway.h"
#include "platform/plugin/browser_stream.h"
#include "platform/plugin/jsapi_auto.h"
#include "platform/plugin/plugin_core.h"
#include "platform/plugin/plugin_events.h"
#include "platform/plugin/plugin_window.h"
#include "platform/render/vl_layer.h"
#include "platform/render/vl_text_layer.h"

class VelmoraPocket;

// The overlay timer's target.
class PluginTimer_Helper {
 public:
  explicit PluginTimer_Helper(VelmoraPocket* pPlugin) : plugin(pPlugin) {}
  void fired();

  VelmoraPocket* plugin;  // not owned
};

// Tells the page's window to redraw when the game client's state changes.
class CGameClientObserver : public CGameClientGateway::CObserver {
 public:
  explicit CGameClientObserver(FB::PluginWindow* pWindow) : m_pWindow(pWindow) {}
  bool OnStateChanged(CGameClientGateway* pGateway, GameClientState eState) override;
  // The window is going away; later state changes redraw nothing.
  void ForgetWindow();

 private:
  std::mutex m_mutexWindow;
  FB::PluginWindow* m_pWindow;  // not owned; guarded by m_mutexWindow
};

class VelmoraPocket : public FB::PluginCore {
 public:
  VelmoraPocket() = default;
  ~VelmoraPocket() override;

  bool HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) override;
  FB::JSAPIPtr createJSAPI() override;
  void shutdown() override;

  virtual bool onWindowAttached(FB::AttachedEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onWindowResized(FB::ResizedEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onWindowDetached(FB::DetachedEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onWindowRefresh(FB::RefreshEvent* pEvent, FB::PluginWindow* pWindow) { return true; }
  virtual bool onWindowClipChanged(FB::ClipChangedEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onWindowFocusChanged(FB::FocusChangedEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onStreamDataArrived(FB::StreamDataArrivedEvent* pEvent, FB::BrowserStream* pStream);
  virtual bool onStreamCompleted(FB::StreamCompletedEvent* pEvent, FB::BrowserStream* pStream);
  virtual bool onStreamAttached(FB::AttachedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamDetached(FB::DetachedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamCreated(FB::StreamCreatedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamDestroyed(FB::StreamDestroyedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamFailedOpen(FB::StreamFailedOpenEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onStreamOpened(FB::StreamOpenedEvent* pEvent, FB::BrowserStream* pStream) { return true; }
  virtual bool onKeyDown(FB::KeyDownEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onKeyUp(FB::KeyUpEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onMouseDown(FB::MouseDownEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onMouseUp(FB::MouseUpEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onMouseMove(FB::MouseMoveEvent* pEvent, FB::PluginWindow* pWindow);
  virtual bool onMouseScroll(FB::MouseScrollEvent* pEvent, FB::PluginWindow* pWindow);

  bool Initialize();
  bool RequestVdpFile();
  bool UpdateResolution(FB::PluginWindow* pWindow);
  bool AttemptGameClientStart();
  bool SetFullscreen(bool bFullscreen);

  // The status overlay.
  bool StartUpdatingStatusLayer();
  bool StopUpdatingStatusLayer();
  bool UpdateStatusLayer();
  bool ShowStatusLayer();
  bool HideStatusLayer();
  bool CleanupPlugin();
  CBWString GetStatusText();
  CBWString GetLoadingText();
  bool GetErrorText(CBWString& rStrText, int& rCode);

 private:
  // The checks every overlay operation makes: a window, a layer drawing model and the
  // page layer. bModelFirst: the model is checked before the layer.
  std::shared_ptr<vl::CLayer> GetDrawingLayer(bool bModelFirst, const char* szUnknownModelFormat);
  // Gives the window a page layer and a layer drawing model when it has none.
  void ProvideDrawingLayer(FB::PluginWindow* pWindow);
  bool SendInput(const CGameClientMsg& rMsg, const char* szCall);
  bool GameIsRunning() const;

  FB::BrowserStreamPtr m_spBrowserStream;
  bool m_bVpdComplete = false;
  CBWString m_strVpdData;
  FB::PluginWindow* m_pWindow = nullptr;  // not owned
  uint32_t m_width = 0;
  uint32_t m_height = 0;
  bool m_bFullscreen = false;
  int m_nTimerId = 0;
  std::unique_ptr<PluginTimer_Helper> m_pTimerTarget;
  std::shared_ptr<vl::CLayer> m_pStatusLayer;
  std::shared_ptr<vl::CTextLayer> m_pTextLayer;
  int m_nLastShownState = 5;
  std::shared_ptr<CPageLayer> m_spPageLayer;
  std::shared_ptr<CGameClientObserver> m_spObserver;
  CGameClientGatewayPtr m_spGameClientGateway;
};

class VelmoraPocketAPI : public FB::JSAPIAuto {
 public:
  VelmoraPocketAPI(std::weak_ptr<VelmoraPocket> wpPlugin, FB::BrowserHostPtr spHost);

  bool Method_isPlayerVersionSupported(const std::string& strRequired);
  std::string Method_getPlayerVersion();
  bool Method_makeFullscreen();
  bool Method_setFullscreen(bool bIsFullscreen);

 private:
  std::weak_ptr<VelmoraPocket> m_wpPlugin;
  FB::BrowserHostPtr m_spHost;
};
