#include "platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

bool SyncPath(const std::string& strPath, int nFlags, int& nError) {
  const int fd = open(strPath.c_str(), nFlags | O_CLOEXEC);
  if (fd < 0) {
    nError = errno;
    return false;
  }
  const bool bSynced = fsync(fd) == 0;
  if (!bSynced) nError = errno;
  close(fd);
  return bSynced;
}

std::string FolderOf(const std::string& strPath) {
  const std::string::size_type nSlash = strPath.find_last_of('/');
  if (nSlash == std::string::npos) return ".";
  if (nSlash == 0) return "/";
  return strPath.substr(0, nSlash);
}

}  // namespace

bool ReplaceFile(const std::string& strFrom, const std::string& strTo, int& nError) {
  nError = 0;
  // Without this a crash soon after the rename could leave strTo naming an empty file.
  if (!SyncPath(strFrom, O_RDONLY, nError)) return false;
  if (std::rename(strFrom.c_str(), strTo.c_str()) != 0) {
    nError = errno;
    return false;
  }
  // The rename is done; a failed folder flush only weakens durability, so it is not an error.
  int nIgnored = 0;
  SyncPath(FolderOf(strTo), O_RDONLY | O_DIRECTORY, nIgnored);
  return true;
}

}  // namespace platform
