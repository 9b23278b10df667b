// A library the tests load into a program they start (LD_PRELOAD) to see what it asks of the
// file system, in order: every flush (fsync, fdatasync, syncfs), rename, link and removal
// that succeeded, one line each, appended to the file VELMORA_SYSCALL_LOG names:
//   <call> TAB <path> [TAB <second path>] NEWLINE
// with every path absolute (a descriptor's path read from /proc/self/fd). Lines of several
// threads never mix: each is one write to a file opened for appending.
//
// It can also put the program in a spot a test wants to see it in:
//   VELMORA_REFUSE_EXCHANGE: renameat2's RENAME_EXCHANGE fails with EINVAL, as on a file
//     system that cannot swap two names in one step;
//   VELMORA_KILL_AFTER_RENAME_TO: the program is killed (SIGKILL) right after a rename
//     whose target path ends with this text.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

static int g_log_fd = -1;

__attribute__((constructor)) static void OpenLog(void) {
  const char* log = getenv("VELMORA_SYSCALL_LOG");
  if (log == NULL || *log == '\0') return;
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Far above the descriptors the program counts on.
  g_log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
  close(fd);
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

// The absolute path of path taken relative to the folder dirfd (AT_FDCWD: the working one).
static void Resolve(int dirfd, const char* path, char* out, size_t size) {
  if (path != NULL && path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX] = "";
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof(base)) == NULL) base[0] = '\0';
  } else {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    const ssize_t n = readlink(link, base, sizeof(base) - 1);
    base[n > 0 ? n : 0] = '\0';
  }
  if (path == NULL || *path == '\0')
    snprintf(out, size, "%s", base);
  else
    snprintf(out, size, "%s/%s", base, path);
}

static void Record(const char* call, const char* first, const char* second) {
  if (g_log_fd < 0) return;
  char line[2 * PATH_MAX + 64];
  const int n = second != NULL ? snprintf(line, sizeof(line), "%s\t%s\t%s\n", call, first, second)
                               : snprintf(line, sizeof(line), "%s\t%s\n", call, first);
  if (n > 0 && (size_t)n < sizeof(line)) {
    const ssize_t written = write(g_log_fd, line, (size_t)n);
    (void)written;
  }
}

static void RecordFd(const char* call, int fd) {
  char path[PATH_MAX];
  Resolve(fd, "", path, sizeof(path));
  Record(call, path, NULL);
}

static void RecordPaths(const char* call, int dirfd1, const char* path1, int dirfd2, const char* path2) {
  char first[PATH_MAX];
  char second[PATH_MAX];
  Resolve(dirfd1, path1, first, sizeof(first));
  if (path2 == NULL) {
    Record(call, first, NULL);
    return;
  }
  Resolve(dirfd2, path2, second, sizeof(second));
  Record(call, first, second);
}

static void KillWhenAimedAt(int dirfd, const char* target) {
  const char* aim = getenv("VELMORA_KILL_AFTER_RENAME_TO");
  if (aim == NULL || *aim == '\0') return;
  char path[PATH_MAX];
  Resolve(dirfd, target, path, sizeof(path));
  const size_t length = strlen(path);
  const size_t aim_length = strlen(aim);
  if (length >= aim_length && strcmp(path + length - aim_length, aim) == 0) raise(SIGKILL);
}

int fsync(int fd) {
  const int result = ((int (*)(int))Next("fsync"))(fd);
  if (result == 0) RecordFd("fsync", fd);
  return result;
}

int fdatasync(int fd) {
  const int result = ((int (*)(int))Next("fdatasync"))(fd);
  if (result == 0) RecordFd("fdatasync", fd);
  return result;
}

int syncfs(int fd) {
  const int result = ((int (*)(int))Next("syncfs"))(fd);
  if (result == 0) RecordFd("syncfs", fd);
  return result;
}

int rename(const char* from, const char* to) {
  const int result = ((int (*)(const char*, const char*))Next("rename"))(from, to);
  if (result == 0) {
    RecordPaths("rename", AT_FDCWD, from, AT_FDCWD, to);
    KillWhenAimedAt(AT_FDCWD, to);
  }
  return result;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  const int result = ((int (*)(int, const char*, int, const char*))Next("renameat"))(fromfd, from, tofd, to);
  if (result == 0) {
    RecordPaths("rename", fromfd, from, tofd, to);
    KillWhenAimedAt(tofd, to);
  }
  return result;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0 && getenv("VELMORA_REFUSE_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  const int result =
      ((int (*)(int, const char*, int, const char*, unsigned int))Next("renameat2"))(fromfd, from, tofd, to, flags);
  if (result == 0) {
    RecordPaths((flags & RENAME_EXCHANGE) != 0 ? "exchange" : "rename", fromfd, from, tofd, to);
    KillWhenAimedAt(tofd, to);
  }
  return result;
}

int link(const char* from, const char* to) {
  const int result = ((int (*)(const char*, const char*))Next("link"))(from, to);
  if (result == 0) RecordPaths("link", AT_FDCWD, from, AT_FDCWD, to);
  return result;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  const int result = ((int (*)(int, const char*, int, const char*, int))Next("linkat"))(fromfd, from, tofd, to, flags);
  if (result == 0) RecordPaths("link", fromfd, from, tofd, to);
  return result;
}

int unlink(const char* path) {
  const int result = ((int (*)(const char*))Next("unlink"))(path);
  if (result == 0) RecordPaths("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
  return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
  const int result = ((int (*)(int, const char*, int))Next("unlinkat"))(dirfd, path, flags);
  if (result == 0) RecordPaths("unlink", dirfd, path, AT_FDCWD, NULL);
  return result;
}

int rmdir(const char* path) {
  const int result = ((int (*)(const char*))Next("rmdir"))(path);
  if (result == 0) RecordPaths("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
  return result;
}

// glibc's remove calls unlink and rmdir inside itself, past this library.
int remove(const char* path) {
  const int result = ((int (*)(const char*))Next("remove"))(path);
  if (result == 0) RecordPaths("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
  return result;
}
