// Setting the length of an existing file in place (cut or extended with zero bytes).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class EResizeFile {
  kResized,
  kCannotOpen,    // the file could not be opened for writing
  kCannotResize,  // it was opened, but its length could not be set
};

// Sets the file's length; strCause receives the system's reason when that fails.
EResizeFile ResizeFile(const std::string& strPath, uint64_t uSize, std::string& strCause);

}  // namespace platform
