// Opening a file that must be a regular file, never waiting and never opening anything else:
// for every file below a product folder or a game's folder, where any process of the user's
// may have put a named pipe or a device at a name. A plain open of a named pipe waits for
// its other end, for good if none comes, and an open of a device runs its driver (a tape
// rewinds, a terminal hangs up). So the name is first only looked at (O_PATH, which opens
// nothing), the file looked at is checked to be a regular file, and only then is that very
// file opened, through its descriptor, never waiting. Stateless; any thread.
#pragma once

struct stat;

namespace platform {

// The error these opens report for a file that is not a regular file (a named pipe, a
// device, a socket, a folder): above every error number of the system's (the kernel's end
// below 4096), so that no open nor any other call reports it for a reason of its own. It has
// no text of the system's: WhyNotOpened gives its words.
inline constexpr int kNotARegularFile = 4096;

// The caller's open flags with those every such open adds: non-blocking and close-on-exec.
int NeverWaitingFlags(int nFlags);

// Whether the file open as fd (also a descriptor that only looks, O_PATH) is a regular
// file; its status in pInfo when given. False with nError: ELOOP for a symbolic link (which
// only a look that follows none holds), kNotARegularFile for another kind, else the system's.
bool IsOpenRegularFile(int fd, struct stat* pInfo, int& nError);

// Opens the file fdLooked only looks at (an O_PATH descriptor that IsOpenRegularFile passed)
// with nFlags and NeverWaitingFlags: that very file, through its entry in /proc, whatever
// its name leads to now. Where /proc is not there, pszPath relative to nDirFd is opened
// again (its last element not followed) and kept only as the file looked at (ESTALE for
// another). The descriptor, or -1 with nError. fdLooked stays open.
int OpenLookedAtFile(int fdLooked, int nFlags, int nDirFd, const char* pszPath, int& nError);

// Opens pszPath relative to the folder open as nDirFd (AT_FDCWD: a path as it is given)
// with nFlags and NeverWaitingFlags, only when it is a regular file: looked at first and
// checked (IsOpenRegularFile; its status in pInfo when given), then opened by
// OpenLookedAtFile. With O_CREAT a missing file is made (nMode), exclusively, so the file
// made is the file opened. The descriptor, or -1 with nError.
int OpenRegularFile(int nDirFd, const char* pszPath, int nFlags, int& nError, unsigned int nMode = 0,
                    struct stat* pInfo = nullptr);

// Why such an open failed, in words: "it is not a regular file" for kNotARegularFile, else
// the system's text.
const char* WhyNotOpened(int nError);

}  // namespace platform
