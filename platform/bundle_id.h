// The identity of the running program, where the system keeps per-program data.
// Thread-safe.
#pragma once

#include <string>

namespace platform {

// The main bundle's identifier: on Linux the program's short name (never empty).
std::string MainBundleIdentifier();

}  // namespace platform
