// VelmoraVersionCheck: the page object that tells a page the player's version, where its
// setup file is and whether a release or playable of a product is installed. It reads
// installed content directly and talks to no other program; it shows nothing, reads no
// parameter and fetches no stream.
//
// Main thread only. The scripting object keeps no link to the page object.
#pragma once

#include "platform/plugin/jsapi_auto.h"
#include "platform/plugin/plugin_core.h"
#include "platform/plugin/plugin_events.h"

class VelmoraVersionCheck : public FB::PluginCore {
 public:
  VelmoraVersionCheck() = default;
  ~VelmoraVersionCheck() override;

  bool HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) override;
  FB::JSAPIPtr createJSAPI() override;
  virtual bool IsWindowless() { return false; }

  virtual bool onMouseDown(FB::MouseDownEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onMouseUp(FB::MouseUpEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onMouseMove(FB::MouseMoveEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onWindowAttached(FB::AttachedEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
  virtual bool onWindowDetached(FB::DetachedEvent* pEvent, FB::PluginWindow* pWindow) { return false; }
};

class VelmoraVersionCheckAPI : public FB::JSAPIAuto {
 public:
  explicit VelmoraVersionCheckAPI(FB::BrowserHostPtr spHost);

  bool Method_isPlayerVersionSupported(const std::string& strRequired);
  std::string Method_getPlayerVersion();
  std::string Method_getPlayerSetupURL(const std::string& strVersion);
  // "INSTALLED", "MISSING" or "FAILED"; exactly (product_name, release_version).
  std::string Method_getReleaseInstallState(const FB::CatchAll& args);
  // "INSTALLED", "MISSING" or "FAILED"; exactly (product_name, release_version, playable_name).
  std::string Method_getPlayableInstallState(const FB::CatchAll& args);

 private:
  FB::BrowserHostPtr m_spHost;
};
