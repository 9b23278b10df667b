// Opening a file that must be a regular file, never waiting: for every file below a product
// folder or a game's folder, where any process of the user's may have put a named pipe (or
// a device) at a name. A plain open of a named pipe waits for its other end, for good if
// none comes, and holds whatever waits on the thread that made it. So such an open is
// non-blocking (a named pipe opens at once, as tar and rsync open what they archive), and
// what it opened is kept only when it is a regular file. On a regular file the
// non-blocking flag changes nothing. Stateless; any thread.
#pragma once

#include <cerrno>

struct stat;

namespace platform {

// The error an open below reports for a file that is not a regular file (a named pipe, a
// device, a socket, a folder).
inline constexpr int kNotARegularFile = EINVAL;

// The caller's open flags with those every such open adds: non-blocking and close-on-exec.
int NeverWaitingFlags(int nFlags);

// Whether the file open as fd is a regular file; its status in pInfo when given. False with
// nError: kNotARegularFile for another kind, else the system's.
bool IsOpenRegularFile(int fd, struct stat* pInfo, int& nError);

// Opens pszPath relative to the folder open as nDirFd (AT_FDCWD: a path as it is given)
// with nFlags and NeverWaitingFlags (nMode for a file it creates), and keeps it only when it
// is a regular file (IsOpenRegularFile; its status in pInfo when given). The descriptor, or
// -1 with nError.
int OpenRegularFile(int nDirFd, const char* pszPath, int nFlags, int& nError, unsigned int nMode = 0,
                    struct stat* pInfo = nullptr);

// Why such an open failed, in words: "it is not a regular file" for kNotARegularFile, else
// the system's text.
const char* WhyNotOpened(int nError);

}  // namespace platform
