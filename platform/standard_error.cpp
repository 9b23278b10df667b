/*
 * Points descriptor 2 at an append-mode log file and hands back a stream on a duplicate of its old
 * target.
 */
#include "platform/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

FILE* DivertStandardError(const std::string& strLogFile) {
  const int nLog = open(strLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nLog < 0) return nullptr;
  // Copied before dup2 replaces descriptor 2; the minimum of 3 keeps the copy off the standard
  // descriptors.
  const int nOriginal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* pOriginal = nOriginal >= 0 ? fdopen(nOriginal, "w") : nullptr;
  if (pOriginal == nullptr) {
    if (nOriginal >= 0) close(nOriginal);
    close(nLog);
    return nullptr;
  }
  std::fflush(stderr);
  dup2(nLog, STDERR_FILENO);
  close(nLog);
  return pOriginal;
}

}  // namespace platform
