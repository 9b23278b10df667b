// FB::PluginCore: the base of every page object. The host creates it through the
// factory, then gives it the browser host, its page parameters and (for windowed
// drawing) its window; events arrive through HandleEvent; the page's scripting object
// comes from createJSAPI, made once on first use.
//
// Used on the browser's main thread only. The host holds the page object through a
// shared pointer; the object can hand out shared pointers to itself.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/plugin/browser_host.h"
#include "platform/plugin/jsapi.h"
#include "platform/plugin/plugin_event_source.h"
#include "platform/plugin/plugin_window.h"
#include "platform/plugin/variant.h"

namespace FB {

using VariantMap = std::map<std::string, variant>;

class PluginCore : public PluginEventSink, public std::enable_shared_from_this<PluginCore> {
 public:
  PluginCore() = default;
  ~PluginCore() override = default;
  PluginCore(const PluginCore&) = delete;
  PluginCore& operator=(const PluginCore&) = delete;

  bool HandleEvent(PluginEvent* pEvent, PluginEventSource* pSource) override = 0;
  virtual void SetHost(const BrowserHostPtr& spHost) { m_host = spHost; }
  virtual PluginWindow* GetWindow() const { return m_Window; }
  virtual void setScriptingOnly(bool bScriptingOnly) { m_bScriptingOnly = bScriptingOnly; }
  virtual bool isScriptingOnly() const { return m_bScriptingOnly; }
  // Attaches the window (the host then sends it an AttachedEvent).
  virtual void SetWindow(PluginWindow* pWindow) { m_Window = pWindow; }
  // Detaches the window (after the host sent it a DetachedEvent).
  virtual void ClearWindow() { m_Window = nullptr; }
  // Called by the host once the object has its host, parameters and window.
  virtual void setReady();
  virtual void onPluginReady() {}
  // Called by the host just before it lets go of the object.
  virtual void shutdown() {}
  virtual JSAPIPtr createJSAPI() = 0;
  virtual JSAPIPtr getRootJSAPI();
  // Reads the parameter "windowless" as a boolean once; absent or unconvertible: false.
  virtual bool isWindowless();
  virtual void setFSPath(const std::string& strPath) { m_strFSPath = strPath; }
  virtual std::string getFSPath() const { return m_strFSPath; }
  virtual void setParams(const VariantMap& mapParams) { m_params = mapParams; }
  // The parameter, or an empty variant when the page did not give it.
  virtual variant getParam(const std::string& strName) const;

 protected:
  BrowserHostPtr m_host;
  PluginWindow* m_Window = nullptr;  // owned by the host
  VariantMap m_params;
  JSAPIPtr m_rootJSAPI;

 private:
  bool m_bScriptingOnly = false;
  bool m_bReady = false;
  std::optional<bool> m_bWindowless;
  std::string m_strFSPath;
};
using PluginCorePtr = std::shared_ptr<PluginCore>;

template <class T, class U>
std::shared_ptr<T> ptr_cast(const std::shared_ptr<U>& sp) {
  return std::static_pointer_cast<T>(sp);
}

}  // namespace FB
