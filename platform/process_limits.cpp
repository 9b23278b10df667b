#include "platform/process_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {

namespace {
// Enough for thousands of connections at once; far below what the system could grant.
constexpr rlim_t kMostOpenFiles = 65536;
}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit objLimit{};
  if (getrlimit(RLIMIT_NOFILE, &objLimit) != 0) return 0;
  const rlim_t nWanted = std::min(objLimit.rlim_max, kMostOpenFiles);
  if (objLimit.rlim_cur >= nWanted) return objLimit.rlim_cur;
  const rlimit objRaised{nWanted, objLimit.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &objRaised) != 0) return objLimit.rlim_cur;
  return nWanted;
}

}  // namespace platform
