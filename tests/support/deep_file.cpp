/*
 * Writes and reads files at relative paths too long for a single system call. Both directions walk
 * down from a starting folder, holding one descriptor at a time, and then open the last name
 * relative to its parent. Failures come back as false, with the system's message in the caller's
 * string.
 */
#include "tests/support/deep_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora_test {

namespace {

constexpr size_t kFolderBytes = 200;

// Opens the folder holding the last name of strRel below folder, each folder on the way made
// where missing with bMake; the descriptor, or -1 with the cause in rStrWhy.
int OpenParent(const std::filesystem::path& folder, const std::string& strRel, bool bMake, std::string& rStrWhy) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    rStrWhy = std::strerror(errno);
    return -1;
  }
  // Each pass handles one name that ends in a slash: for "a/b/f" it enters a, then b, and returns
  // b's descriptor, leaving f to the caller.
  for (size_t nStart = 0, nSlash = 0; (nSlash = strRel.find('/', nStart)) != std::string::npos; nStart = nSlash + 1) {
    const std::string strName = strRel.substr(nStart, nSlash - nStart);
    // A folder that is already there is fine; the openat below refuses anything that is not a real
    // folder, links included.
    if (bMake && mkdirat(fd, strName.c_str(), 0700) != 0 && errno != EEXIST) {
      rStrWhy = std::strerror(errno);
      close(fd);
      return -1;
    }
    const int next = openat(fd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved first, because close may change errno.
    const int nError = errno;
    close(fd);
    if (next < 0) {
      rStrWhy = std::strerror(nError);
      return -1;
    }
    fd = next;
  }
  return fd;
}

std::string LastName(const std::string& strRel) {
  const size_t nSlash = strRel.rfind('/');
  return nSlash == std::string::npos ? strRel : strRel.substr(nSlash + 1);
}

}  // namespace

std::string PathOfLength(size_t nBytes) {
  std::string strPath;
  // Each folder takes 201 bytes with its slash, and the loop stops at 250 or fewer. So 451 bytes
  // give one folder and a 250-byte file name, within Linux's limit of 255 for a name.
  for (char c = 'a'; nBytes - strPath.size() > 250; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
    strPath.append(kFolderBytes, c) += '/';
  return strPath.append(nBytes - strPath.size(), 'f');
}

bool WriteBelow(const std::filesystem::path& folder, const std::string& strRel, const std::string& strContent,
                std::string& rStrWhy) {
  const int fdParent = OpenParent(folder, strRel, true, rStrWhy);
  if (fdParent < 0) return false;
  const int fd =
      openat(fdParent, LastName(strRel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int nOpenError = errno;
  close(fdParent);
  if (fd < 0) {
    rStrWhy = std::strerror(nOpenError);
    return false;
  }
  // One write call; a short count is reported as failure.
  const bool bWritten = write(fd, strContent.data(), strContent.size()) == static_cast<ssize_t>(strContent.size());
  if (!bWritten) rStrWhy = std::strerror(errno);
  close(fd);
  return bWritten;
}

bool ReadBelow(const std::filesystem::path& folder, const std::string& strRel, std::string& rStrOut,
               std::string& rStrWhy) {
  rStrOut.clear();
  const int fdParent = OpenParent(folder, strRel, false, rStrWhy);
  if (fdParent < 0) return false;
  const int fd = openat(fdParent, LastName(strRel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int nOpenError = errno;
  close(fdParent);
  if (fd < 0) {
    rStrWhy = std::strerror(nOpenError);
    return false;
  }
  char aBuffer[4096];
  ssize_t nGot = 0;
  while ((nGot = read(fd, aBuffer, sizeof(aBuffer))) > 0) rStrOut.append(aBuffer, static_cast<size_t>(nGot));
  if (nGot < 0) rStrWhy = std::strerror(errno);
  close(fd);
  // Zero means the end of the file was reached; after a read error rStrOut keeps what came before
  // it.
  return nGot == 0;
}

}  // namespace velmora_test
