// A file system whose times keep whole seconds only, for the tests of what such a file system
// lets through: a write of the same size within the second a file was last written leaves
// its size and its times as they were. ext4 made with 128-byte inodes keeps no part of a
// second, as ext3 does; the image is a sparse file of the test's, attached to a loop device
// that goes with the mount. For a test process in a mount namespace of its own
// (SpawnHelperTestWithMountRights) that may mount a block device (root). Any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace velmora_test {

// Makes the mounts of this process's namespace private (nothing mounted reaches the rest of
// the machine), makes the image file at image and mounts its file system on target, an empty
// folder. False with the reason in rStrWhyNot where it cannot be had here (no mke2fs, no
// loop device, no right to mount one, or a file system that keeps parts of a second after
// all): a test skips then, saying so.
bool MountWholeSecondFileSystem(const std::filesystem::path& image, const std::filesystem::path& target,
                                std::string& rStrWhyNot);

// Whether the second of the file's change and modification times is still the one they had
// when before was taken (lstat), so that a write since cannot be told from them.
bool TimesKeptTheirSecond(const std::filesystem::path& file, const struct stat& before);

}  // namespace velmora_test
