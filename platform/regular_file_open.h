// Opening a file that must be a regular file, never waiting: for every file below a product
// folder or a game's folder, where any process of the user's may have put a named pipe at a
// name. A plain open of a named pipe waits for its other end, for good if none comes. So the
// name is opened once, non-blocking (a named pipe opened so does not wait, and a terminal does
// not become the process's), and what was opened is kept only when it is a regular file: as
// `tar` and `rsync` open what they read. A link is refused by the open itself where the caller
// follows none, and a mount where the caller crosses none (OpenRegularFileBelow). A device node
// at a name is opened before it is refused, so its driver sees an open: only root can make a
// device node, and a process of root's may do anything to the user's files anyway. The open
// needs nothing but the name: no /proc, no second open. Stateless; any thread.
#pragma once

#include <string>

struct stat;

namespace platform {

// The error these opens report for a file that is not a regular file (a named pipe, a
// device, a socket, a folder): above every error number of the system's (the kernel's end
// below 4096), so that no open nor any other call reports it for a reason of its own. It has
// no text of the system's: WhyNotOpened gives its words.
inline constexpr int kNotARegularFile = 4096;

// The caller's open flags with those every such open adds: non-blocking, close-on-exec and
// no controlling terminal.
int NeverWaitingFlags(int nFlags);

// Keeps the file open as fd only when it is a regular file: fd, its status in pInfo when
// given; else fd is closed and -1 returned with nError (kNotARegularFile for another kind,
// else the system's). fd may be -1 (a failed open, errno set): -1 with nError from errno,
// kNotARegularFile where the open itself met another kind (ENXIO: a named pipe opened for
// writing alone with no reader, a socket, a device with no driver behind it).
int KeepIfRegularFile(int fd, struct stat* pInfo, int& nError);

// Opens pszPath relative to the folder open as nDirFd (AT_FDCWD: a path as it is given)
// with nFlags and NeverWaitingFlags, once, and keeps it only when it is a regular file
// (KeepIfRegularFile; its status in pInfo when given). With O_CREAT a missing file is made
// (nMode) exclusively, so the file made is the file opened and a dangling link at the name
// makes nothing where it leads. The descriptor, or -1 with nError.
int OpenRegularFile(int nDirFd, const char* pszPath, int nFlags, int& nError, unsigned int nMode = 0,
                    struct stat* pInfo = nullptr);

// Opens strRelPath below the folder open as nDirFd for reading, as OpenRegularFile does, once:
// every element on the way must be a folder and none of them a symbolic link (ELOOP), and the
// path must stay below the folder (EXDEV); with bNoMounts it crosses no mount either, neither
// on the way nor at the file itself (EXDEV). Where the kernel has no openat2 (before Linux
// 5.6, or a filter in front of it), and where the path is longer than the system takes in one
// call (PATH_MAX), the path is walked one element at a time, each from the
// one before through no link, and no mount is told: rbMountsChecked says false then, and the
// caller looks at the mount of what was opened. The descriptor, or -1 with nError.
int OpenRegularFileBelow(int nDirFd, const std::string& strRelPath, bool bNoMounts, bool& rbMountsChecked, int& nError,
                         struct stat* pInfo = nullptr);

// Why such an open failed, in words: "it is not a regular file" for kNotARegularFile, else
// the system's text.
const char* WhyNotOpened(int nError);

}  // namespace platform
