// The path the kernel gives for a file or folder, as /proc/self/fd shows a descriptor's:
// links and "." and ".." elements resolved. A program that reaches a name through a folder it
// holds open is seen by the system-call recorder (syscall_recorder.c) at that path, so a
// recorder setting names what it aims at so, however the test spells it (a TMPDIR that is a
// link, or spelled through ".."). Header only; any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace velmora_test {

// The kernel's path of path (whose last elements need not exist yet); path itself where it
// cannot be read.
inline std::filesystem::path KernelPath(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : real;
}

}  // namespace velmora_test
