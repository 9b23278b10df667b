// The user's folders and network settings as this process and the programs it starts see
// them, for a program that runs the system in a folder of its own (so that nothing of the
// user's is touched).
#pragma once

#include <string>

namespace platform {

// From now on the home folder is strHome, the user's data folder strHome/.local/share and
// the per-user runtime folder strRuntimeDir, for this process and its children.
void UseUserFolders(const std::string& strHome, const std::string& strRuntimeDir);

// Connections to this machine (127.0.0.1, localhost) bypass any proxy the environment names.
void BypassProxiesForLoopback();

}  // namespace platform
