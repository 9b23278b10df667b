// The module entry, compiled into the plug-in library itself (not into the framework
// library): it forwards to the hooks and factory the plug-in defines.
#include <optional>
#include <string>

#include "platform/app_support.h"
#include "platform/plugin/factory_base.h"
#include "platform/plugin/plugin_module.h"
#include "platform/program_paths.h"
#include "platform/test_ports.h"

namespace {

void Initialize() { getFactoryInstance()->globalPluginInitialize(); }
void Shutdown() { getFactoryInstance()->globalPluginDeinitialize(); }
FB::PluginCorePtr CreatePlugin(const std::string& strMimetype) {
  return getFactoryInstance()->createPlugin(strMimetype);
}
// Null becomes nullopt, so an empty string stays distinct from it and is passed on as a value.
void SetProgramDirForTesting(const char* szDir) {
  platform::SetExecutableDirForTesting(szDir ? std::optional<std::string>(szDir) : std::nullopt);
}
// Here null and an empty string both arrive as an empty string.
void SetMachineAppSupportDirForTesting(const char* szDir) {
  platform::SetMachineAppSupportDirForTesting(szDir ? szDir : "");
}

// Filled by position, so the order must match PluginModule's fields; swapping two entries of the
// same type, such as Initialize and Shutdown, would still compile.
const FB::PluginModule kModule = {
    FB::kPluginModuleVersion,
    &Initialize,
    &Shutdown,
    &FB::getPluginName,
    &FB::getPluginDescription,
    &FB::getPluginMIMEDescription,
    &FB::pluginGuiEnabled,
    &CreatePlugin,
    &SetProgramDirForTesting,
    &SetMachineAppSupportDirForTesting,
    &platform::SetLibrarianPortForTesting,
    &platform::SetFirstGamePortForTesting,
};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it by kPluginModuleEntryName; default
// visibility exports it even in a build that hides symbols. The table is static, so the caller
// never frees it.
extern "C" __attribute__((visibility("default"))) const FB::PluginModule* VelmoraPluginModuleEntry() {
  return &kModule;
}
