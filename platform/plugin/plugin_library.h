// CPluginLibrary: a plug-in library loaded by the host (dlopen with lazy binding, local
// symbols, never unmapped), and its module entry.
//
// One thread at a time. Unloads the library when destroyed; every object the library
// made must be gone by then.
#pragma once

#include <memory>
#include <string>

#include "platform/plugin/plugin_module.h"

class CPluginLibrary {
 public:
  // The loaded library, or null with the reason in strError.
  static std::unique_ptr<CPluginLibrary> Load(const std::string& strPath, std::string& strError);
  ~CPluginLibrary();
  CPluginLibrary(const CPluginLibrary&) = delete;
  CPluginLibrary& operator=(const CPluginLibrary&) = delete;

  const FB::PluginModule& Module() const { return *m_pModule; }

 private:
  CPluginLibrary(void* pvHandle, const FB::PluginModule* pModule) : m_pvHandle(pvHandle), m_pModule(pModule) {}
  void* m_pvHandle;
  const FB::PluginModule* m_pModule;
};
