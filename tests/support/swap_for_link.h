// Swaps a folder the service is writing for a link in one step, as one moving it aside would
// leave it: a rename and then a link at the name would leave a moment in which a writer that
// makes missing folders (an unpack on another thread) makes the name again. Header only; any
// thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velmora_test {

// The link to target goes in at folder's name and the folder that was there at moved's, in
// one exchange of the two names (moved must not exist yet).
inline void SwapForLink(const std::filesystem::path& folder, const std::filesystem::path& target,
                        const std::filesystem::path& moved) {
  std::filesystem::create_directory_symlink(target, moved);
  ASSERT_EQ(0, ::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE))
      << folder << ": " << std::strerror(errno);
}

}  // namespace velmora_test
