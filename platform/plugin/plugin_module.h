// The one entry point of a plug-in library: a table of the module's operations that the
// host finds by name after loading the library. Host and plug-in are built from the same
// framework headers; the table's version tells them apart when they are not.
#pragma once

#include <string>

#include "platform/plugin/plugin_core.h"

namespace FB {

inline constexpr int kPluginModuleVersion = 2;
inline constexpr const char* kPluginModuleEntryName = "VelmoraPluginModuleEntry";

struct PluginModule {
  int nVersion;
  // Once per load, before any page object; Shutdown once before unloading.
  void (*Initialize)();
  void (*Shutdown)();
  std::string (*GetPluginName)(const std::string& strMimetype);
  std::string (*GetPluginDescription)(const std::string& strMimetype);
  std::string (*GetMIMEDescription)();
  bool (*GuiEnabled)();
  PluginCorePtr (*CreatePlugin)(const std::string& strMimetype);
  // Tests only: the folder where the module looks for the programs it starts, in place
  // of its own library's folder (null: its own again).
  void (*SetProgramDirForTesting)(const char* szDir);
  // Tests only: the machine-wide Application Support folder the module uses, since the
  // module keeps its own copy of the platform layer's test hooks.
  void (*SetMachineAppSupportDirForTesting)(const char* szDir);
  // Tests only: the librarian service's port the module uses (0: the fixed port), and the
  // port its game pages start their search for a free game port at (0: the first game port),
  // for the same reason.
  void (*SetLibrarianPortForTesting)(int nPort);
  void (*SetFirstGamePortForTesting)(int nPort);
};

}  // namespace FB

extern "C" const FB::PluginModule* VelmoraPluginModuleEntry();
