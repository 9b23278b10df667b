// VelmoraPlayer: the plug-in module's process-wide start and stop (logger, console log
// output, core library) and the inert page object made for a MIME type the plug-in does
// not serve: it reads no parameters, handles no events and its scripting object has no
// methods.
//
// Main thread only.
#pragma once

#include "common/logging/log_source.h"
#include "platform/plugin/jsapi_auto.h"
#include "platform/plugin/plugin_core.h"
#include "platform/plugin/plugin_events.h"

class CLoggerImpl;

// "Velmora Player Plugin": the page objects' log source.
extern CLogSource SPL;

class VelmoraPlayer : public FB::PluginCore {
 public:
  static void StaticInitialize();
  static void StaticDeinitialize();

  VelmoraPlayer() = default;
  ~VelmoraPlayer() override = default;

  bool HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) override;
  void onPluginReady() override {}
  void shutdown() override {}
  FB::JSAPIPtr createJSAPI() override;
  bool isWindowless() override { return false; }

  virtual bool onMouseDown(FB::MouseDownEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onMouseUp(FB::MouseUpEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onMouseMove(FB::MouseMoveEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onWindowAttached(FB::AttachedEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onWindowDetached(FB::DetachedEvent* pEvent, FB::PluginWindow* pWindow) { return false; }

 private:
  static CLoggerImpl* s_pLogger;
};

class VelmoraPlayerAPI : public FB::JSAPIAuto {
 public:
  VelmoraPlayerAPI(std::weak_ptr<VelmoraPlayer> wpPlugin, FB::BrowserHostPtr spHost)
      : m_wpPlugin(std::move(wpPlugin)), m_spHost(std::move(spHost)) {}

 private:
  std::weak_ptr<VelmoraPlayer> m_wpPlugin;
  FB::BrowserHostPtr m_spHost;
};
