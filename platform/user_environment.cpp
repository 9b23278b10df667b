/*
 * Overwrites environment variables of this process, which programs started later inherit by
 * default. setenv must not run while another thread reads the environment, so call these before
 * starting threads.
 */
#include "platform/user_environment.h"

#include <stdlib.h>

namespace platform {

void UseUserFolders(const std::string& strHome, const std::string& strRuntimeDir) {
  setenv("HOME", strHome.c_str(), 1);
  setenv("XDG_DATA_HOME", (strHome + "/.local/share").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", strRuntimeDir.c_str(), 1);
}

void BypassProxiesForLoopback() {
  for (const char* szName : {"no_proxy", "NO_PROXY"}) setenv(szName, "127.0.0.1,localhost", 1);
}

}  // namespace platform
