/*
 * Runs a page object's one-time steps: the ready call, the making of the scripting object and the
 * reading of the windowless flag.
 */
#include "platform/plugin/plugin_core.h"

namespace FB {

void PluginCore::setReady() {
  if (m_bReady) return;
  // Set before the call, so a setReady from inside onPluginReady returns at once.
  m_bReady = true;
  onPluginReady();
}

JSAPIPtr PluginCore::getRootJSAPI() {
  if (!m_rootJSAPI) m_rootJSAPI = createJSAPI();
  return m_rootJSAPI;
}

bool PluginCore::isWindowless() {
  if (!m_bWindowless) {
    bool bWindowless = false;
    const auto it = m_params.find("windowless");
    if (it != m_params.end()) {
      try {
        bWindowless = it->second.convert_cast<bool>();
      } catch (const bad_variant_cast&) {
        bWindowless = false;
      }
    }
    // Parameters set after this first answer no longer change it.
    m_bWindowless = bWindowless;
  }
  return *m_bWindowless;
}

variant PluginCore::getParam(const std::string& strName) const {
  const auto it = m_params.find(strName);
  return it == m_params.end() ? variant() : it->second;
}

}  // namespace FB
