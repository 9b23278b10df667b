// A folder of the caller's own for one run: made new (never an existing one) in the
// system's temporary folder, readable only by the user.
#pragma once

#include <optional>
#include <string>

namespace platform {

// "<temporary folder>/<prefix>XXXXXX" with a fresh random suffix, made now; nothing when
// it cannot be made.
std::optional<std::string> MakeScratchFolder(const std::string& strPrefix);

}  // namespace platform
