// FB::FactoryBase: what a plug-in module gives the framework: page objects by MIME type
// and the process-wide start and stop of the module. The plug-in defines
// getFactoryInstance() and the identity hooks below; the module entry (plugin_module.h)
// hands them to the host.
#pragma once

#include <memory>
#include <string>

#include "platform/plugin/plugin_core.h"

namespace FB {

class FactoryBase {
 public:
  virtual ~FactoryBase() = default;
  virtual PluginCorePtr createPlugin(const std::string& strMimetype) = 0;
  virtual void globalPluginInitialize() {}
  virtual void globalPluginDeinitialize() {}
};
using FactoryBasePtr = std::shared_ptr<FactoryBase>;

// Identity hooks that every plug-in defines.
std::string getPluginName(const std::string& strMimetype);
std::string getPluginDescription(const std::string& strMimetype);
// "type:extension:description;..." for every MIME type the plug-in serves.
std::string getPluginMIMEDescription();
bool pluginGuiEnabled();

}  // namespace FB

// Defined by the plug-in: the module's one factory.
FB::FactoryBasePtr getFactoryInstance();
