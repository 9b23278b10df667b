#include "tests/support/whole_second_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

extern char** environ;

namespace velmora_test {

namespace {

namespace fs = std::filesystem;

// Room for a few hundred small files and their folders.
constexpr uintmax_t kImageBytes = 64u << 20;

std::string Why(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

// Runs mke2fs on the image, its output dropped; false with the reason.
bool MakeFileSystem(const fs::path& image, std::string& rStrWhyNot) {
  std::string strProgram;
  for (const char* szCandidate : {"/usr/sbin/mke2fs", "/sbin/mke2fs"})
    if (access(szCandidate, X_OK) == 0) strProgram = szCandidate;
  if (strProgram.empty()) {
    rStrWhyNot = "no mke2fs here (Debian's e2fsprogs)";
    return false;
  }
  // ext4 with 128-byte inodes: no room for the nanoseconds of its times.
  std::vector<std::string> vecArgs = {strProgram, "-q", "-F", "-t", "ext4", "-I", "128", image.string()};
  std::vector<char*> vecArgv;
  for (std::string& strArg : vecArgs) vecArgv.push_back(strArg.data());
  vecArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int nSpawned = posix_spawn(&pid, strProgram.c_str(), &actions, nullptr, vecArgv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int nStatus = 0;
  if (nSpawned != 0 || waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
    rStrWhyNot = "mke2fs could not make an ext4 file system of 128-byte inodes";
    return false;
  }
  return true;
}

// Attaches the image to a free loop device, detached again once nothing holds it (its mount
// gone): the device's descriptor, to be closed once it is mounted, and its path in rStrDevice.
int AttachLoop(const fs::path& image, std::string& rStrDevice, std::string& rStrWhyNot) {
  const int fdImage = open(image.c_str(), O_RDWR | O_CLOEXEC);
  const int fdControl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int fdLoop = -1;
  if (fdImage < 0 || fdControl < 0) rStrWhyNot = Why(fdImage < 0 ? "the image cannot be opened" : "no loop devices");
  // Another process may take the device between the two calls: a few more tries.
  for (int nTry = 0; nTry < 8 && fdImage >= 0 && fdControl >= 0 && fdLoop < 0; ++nTry) {
    const int nFree = ioctl(fdControl, LOOP_CTL_GET_FREE);
    if (nFree < 0) {
      rStrWhyNot = Why("no free loop device");
      break;
    }
    rStrDevice = "/dev/loop" + std::to_string(nFree);
    fdLoop = open(rStrDevice.c_str(), O_RDWR | O_CLOEXEC);
    if (fdLoop < 0) {
      rStrWhyNot = Why(rStrDevice + " cannot be opened");
      break;
    }
    loop_config objConfig{};
    objConfig.fd = static_cast<uint32_t>(fdImage);
    objConfig.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fdLoop, LOOP_CONFIGURE, &objConfig) == 0) break;
    rStrWhyNot = Why("the image cannot be attached to " + rStrDevice);
    close(fdLoop);
    fdLoop = -1;
    if (errno != EBUSY) break;
  }
  if (fdControl >= 0) close(fdControl);
  if (fdImage >= 0) close(fdImage);
  return fdLoop;
}

}  // namespace

bool MountWholeSecondFileSystem(const fs::path& image, const fs::path& target, std::string& rStrWhyNot) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    rStrWhyNot = Why("no private mount namespace");
    return false;
  }
  std::error_code ec;
  std::ofstream(image).close();
  fs::resize_file(image, kImageBytes, ec);
  if (ec) {
    rStrWhyNot = "the image cannot be made: " + ec.message();
    return false;
  }
  if (!MakeFileSystem(image, rStrWhyNot)) return false;
  std::string strDevice;
  const int fdLoop = AttachLoop(image, strDevice, rStrWhyNot);
  if (fdLoop < 0) return false;
  const bool bMounted = mount(strDevice.c_str(), target.c_str(), "ext4", 0, nullptr) == 0;
  if (!bMounted) rStrWhyNot = Why(strDevice + " cannot be mounted");
  close(fdLoop);
  if (!bMounted) return false;
  // The file system must keep whole seconds indeed.
  const fs::path probe = target / ".probe";
  std::ofstream(probe) << "probe";
  struct stat info {};
  const bool bWhole = lstat(probe.c_str(), &info) == 0 && info.st_ctim.tv_nsec == 0 && info.st_mtim.tv_nsec == 0;
  fs::remove(probe, ec);
  if (bWhole) return true;
  rStrWhyNot = "the ext4 file system of 128-byte inodes keeps parts of a second here";
  umount2(target.c_str(), MNT_DETACH);
  return false;
}

bool TimesKeptTheirSecond(const fs::path& file, const struct stat& before) {
  struct stat now {};
  return lstat(file.c_str(), &now) == 0 && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec;
}

}  // namespace velmora_test
