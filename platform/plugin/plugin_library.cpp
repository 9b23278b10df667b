#include "platform/plugin/plugin_library.h"

#include <dlfcn.h>

std::unique_ptr<CPluginLibrary> CPluginLibrary::Load(const std::string& strPath, std::string& strError) {
  // glibc opens the file close-on-exec. The library stays mapped after dlclose, as in a
  // browser: objects its static initialisers made stay reachable and no code of it can
  // vanish under a late callback.
  void* pvHandle = dlopen(strPath.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
  if (pvHandle == nullptr) {
    const char* szError = dlerror();
    strError = szError ? szError : ("cannot load " + strPath);
    return nullptr;
  }
  using EntryFn = const FB::PluginModule* (*)();
  auto pfEntry = reinterpret_cast<EntryFn>(dlsym(pvHandle, FB::kPluginModuleEntryName));
  const FB::PluginModule* pModule = pfEntry ? pfEntry() : nullptr;
  if (pModule == nullptr || pModule->nVersion != FB::kPluginModuleVersion) {
    strError = pModule == nullptr ? std::string(strPath + ": no plug-in module entry")
                                  : std::string(strPath + ": plug-in module of another version");
    dlclose(pvHandle);
    return nullptr;
  }
  return std::unique_ptr<CPluginLibrary>(new CPluginLibrary(pvHandle, pModule));
}

CPluginLibrary::~CPluginLibrary() { dlclose(m_pvHandle); }
