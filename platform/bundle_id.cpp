#include "platform/bundle_id.h"

#include <errno.h>

namespace platform {

std::string MainBundleIdentifier() {
  // glibc's short program name (declared in <errno.h> under _GNU_SOURCE).
  const char* szName = program_invocation_short_name;
  if (szName == nullptr || szName[0] == '\0') return "velmora";
  return szName;
}

}  // namespace platform
