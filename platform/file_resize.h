// Setting the length of an existing file in place (cut or extended with zero bytes).
// Growing reserves the new blocks on disk, so that a full disk is told here (as an
// error) and not later, when a write through a memory map of the file would fault.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class EResizeFile {
  kResized,
  kCannotOpen,    // the file could not be opened for writing
  kCannotResize,  // it was opened, but its length could not be set or its space reserved
};

// Sets the file's length; strCause receives the system's reason when that fails. A file
// that could not grow keeps its old length.
EResizeFile ResizeFile(const std::string& strPath, uint64_t uSize, std::string& strCause);
// The same for the file open for writing as fd (never kCannotOpen); the descriptor stays open.
EResizeFile ResizeFileAt(int fd, uint64_t uSize, std::string& strCause);

}  // namespace platform
