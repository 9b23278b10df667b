// A library the tests load into a program they start (LD_PRELOAD) to see what it asks of the
// file system, in order: every flush (fsync, fdatasync, syncfs), rename, link and removal
// that succeeded, one line each, appended to the file VELMORA_SYSCALL_LOG names:
//   <call> TAB <path> [TAB <second path>] NEWLINE
// with every path absolute as the kernel gives it (a descriptor's path read from
// /proc/self/fd; a path given whole with the links above its last element resolved), which is
// also the form every pattern below is matched against. Lines of several
// threads never mix: each is one write to a file opened for appending.
//
// It can also put the program in a spot a test wants to see it in:
//   VELMORA_REFUSE_EXCHANGE: renameat2's RENAME_EXCHANGE fails with EINVAL, as on a file
//     system that cannot swap two names in one step;
//   VELMORA_KILL_AFTER_RENAME_TO: the program is killed (SIGKILL) right after a rename
//     whose target path ends with this text;
//   VELMORA_KILL_AFTER_RENAME_FROM: the same for a rename whose source path ends with it;
//   VELMORA_KILL_AFTER_RENAME_MATCHING: the same for a rename whose target path matches this
//     shell pattern (fnmatch), for a name the test cannot know in full;
//   VELMORA_FAIL_CALL="<call>|<pattern>|<occurrence>|<error>": one call fails without being
//     made: <call> is fsync, fdatasync, syncfs, rename (rename, renameat, renameat2 without
//     exchange), exchange, mkdir (mkdir and mkdirat) or copy (copy_file_range); <pattern> a
//     shell pattern (fnmatch) matched against the call's absolute path (a rename's target, a
//     flush's descriptor, a copy's source); <occurrence> which matching call fails, counted
//     from 1 (default 1), or * for every one; <error> EIO (default), ENOSPC or a number;
//   VELMORA_HOLD_CALL="<call>|<pattern>|<folder>[|<occurrence>]": the call that matches (as
//     above; <call> is mkdir, rename, unlink, copy, create (an open that may make the file,
//     O_CREAT, matched on the path opened), open (an open, openat, openat2 or fopen of a file that
//     is there already, neither creating it nor asking for a folder, as a read or a flush
//     opens it) or read (a read through a descriptor, matched against its file's path)),
//     the first or the <occurrence>th that does, waits
//     before it is made: it makes the file <folder>/held, then waits until the test makes
//     <folder>/release (at most two minutes, so that a test that never does cannot leave the
//     program hanging; then it makes <folder>/gave-up). With * for <occurrence> every one
//     that matches waits, the nth with held-<n>, release-<n> and gave-up-<n>;
//   VELMORA_HOLD_CALL_2: a second call held the same way, with a count of its own, for a
//     test that holds the program at two spots (of the calls matched on a path given to
//     them: mkdir, rename, unlink);
//   VELMORA_WRITEBACK_ERROR_AFTER_RENAME_TO=<pattern>: right after the first rename whose
//     target matches, a write-back error happens on the file system and another flush
//     collects it at once. As the kernel does since 5.8, a syncfs reports it only through a
//     descriptor opened before it happened (once each); one opened later sees nothing;
//   VELMORA_KERNEL_RELEASE: what uname says the kernel's release is.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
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
    // As the kernel gives a descriptor's path: the folders above the last element with their
    // links and "." and ".." resolved, so that a path spelled through a link (a TMPDIR that is
    // one) names what the same file reached through a held folder names.
    const char* slash = strrchr(path, '/');
    char parent[PATH_MAX];
    char real[PATH_MAX];
    const size_t len = (size_t)(slash - path);
    if (len > 0 && len < sizeof(parent)) {
      memcpy(parent, path, len);
      parent[len] = '\0';
      if (realpath(parent, real) != NULL) {
        snprintf(out, size, "%s%s", strcmp(real, "/") == 0 ? "" : real, slash);
        return;
      }
    }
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

// Killed when the knob's text ends the path.
static void KillWhenPathEndsWithKnob(const char* knob, int dirfd, const char* name) {
  const char* aim = getenv(knob);
  if (aim == NULL || *aim == '\0') return;
  char path[PATH_MAX];
  Resolve(dirfd, name, path, sizeof(path));
  const size_t length = strlen(path);
  const size_t aim_length = strlen(aim);
  if (length >= aim_length && strcmp(path + length - aim_length, aim) == 0) raise(SIGKILL);
}

static void KillAfterRename(int fromfd, const char* from, int tofd, const char* to) {
  KillWhenPathEndsWithKnob("VELMORA_KILL_AFTER_RENAME_TO", tofd, to);
  KillWhenPathEndsWithKnob("VELMORA_KILL_AFTER_RENAME_FROM", fromfd, from);
  const char* pattern = getenv("VELMORA_KILL_AFTER_RENAME_MATCHING");
  if (pattern == NULL || *pattern == '\0') return;
  char path[PATH_MAX];
  Resolve(tofd, to, path, sizeof(path));
  if (fnmatch(pattern, path, 0) == 0) raise(SIGKILL);
}

// ---- Choosing calls: "<call>|<pattern>|..." knobs ----

// Splits the knob's value (copied into spec) at '|' into up to four fields; true when its
// call and pattern match this call. path is absolute.
static int KnobMatches(const char* name, const char* call, const char* path, char* spec, size_t size, char* fields[4]) {
  const char* knob = getenv(name);
  if (knob == NULL || *knob == '\0') return 0;
  snprintf(spec, size, "%s", knob);
  char* rest = spec;
  for (int i = 0; i < 4; ++i) fields[i] = NULL;
  for (int i = 0; i < 4 && rest != NULL; ++i) {
    fields[i] = rest;
    char* bar = strchr(rest, '|');
    if (bar != NULL) *bar = '\0';
    rest = bar != NULL ? bar + 1 : NULL;
  }
  return fields[1] != NULL && strcmp(fields[0], call) == 0 && fnmatch(fields[1], path, 0) == 0;
}

// ---- Holding a chosen call (VELMORA_HOLD_CALL) ----

static int g_hold_matches = 0;
static int g_hold_matches_2 = 0;

static void HoldFor(const char* knob, int* matches, const char* call, const char* path) {
  char spec[PATH_MAX];
  char* fields[4];
  if (!KnobMatches(knob, call, path, spec, sizeof(spec), fields) || fields[2] == NULL) return;
  const int every = fields[3] != NULL && strcmp(fields[3], "*") == 0;
  const int which = fields[3] != NULL && *fields[3] != '\0' ? atoi(fields[3]) : 1;
  const int seen = __atomic_add_fetch(matches, 1, __ATOMIC_SEQ_CST);
  if (!every && seen != which) return;
  char suffix[16] = "";
  if (every) snprintf(suffix, sizeof(suffix), "-%d", seen);
  char marker[PATH_MAX];
  snprintf(marker, sizeof(marker), "%s/held%s", fields[2], suffix);
  const int fd = ((int (*)(const char*, int, ...))Next("open"))(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ((int (*)(int))Next("close"))(fd);
  char release[PATH_MAX];
  snprintf(release, sizeof(release), "%s/release%s", fields[2], suffix);
  const struct timespec pause = {0, 5 * 1000 * 1000};
  for (int i = 0; i < 2 * 60 * 200 && access(release, F_OK) != 0; ++i) nanosleep(&pause, NULL);
  if (access(release, F_OK) == 0) return;
  // Given up: the test can tell that whatever it saw next did not happen while the call was held.
  char gaveUp[PATH_MAX];
  snprintf(gaveUp, sizeof(gaveUp), "%s/gave-up%s", fields[2], suffix);
  const int up = ((int (*)(const char*, int, ...))Next("open"))(gaveUp, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (up >= 0) ((int (*)(int))Next("close"))(up);
}

static void HoldHere(const char* call, const char* path) {
  HoldFor("VELMORA_HOLD_CALL", &g_hold_matches, call, path);
  HoldFor("VELMORA_HOLD_CALL_2", &g_hold_matches_2, call, path);
}

static void HoldAtPath(const char* call, int dirfd, const char* target) {
  char path[PATH_MAX];
  Resolve(dirfd, target, path, sizeof(path));
  HoldHere(call, path);
}

static void HoldAtFd(const char* call, int fd) {
  char path[PATH_MAX];
  Resolve(fd, "", path, sizeof(path));
  HoldHere(call, path);
}

// ---- Failing a chosen call (VELMORA_FAIL_CALL) ----

static int g_fail_matches = 0;

// Whether this call is the one to fail; then errno is set. path is absolute.
static int FailsHere(const char* call, const char* path) {
  char spec[PATH_MAX];
  char* fields[4];
  if (!KnobMatches("VELMORA_FAIL_CALL", call, path, spec, sizeof(spec), fields)) return 0;
  const int seen = __atomic_add_fetch(&g_fail_matches, 1, __ATOMIC_SEQ_CST);
  const char* which = fields[2] != NULL && *fields[2] != '\0' ? fields[2] : "1";
  if (strcmp(which, "*") != 0 && atoi(which) != seen) return 0;
  const char* error = fields[3] != NULL && *fields[3] != '\0' ? fields[3] : "EIO";
  errno = strcmp(error, "EIO") == 0 ? EIO : strcmp(error, "ENOSPC") == 0 ? ENOSPC : atoi(error);
  return 1;
}

static int FailsAtFd(const char* call, int fd) {
  char path[PATH_MAX];
  Resolve(fd, "", path, sizeof(path));
  return FailsHere(call, path);
}

static int FailsAtPath(const char* call, int dirfd, const char* target) {
  char path[PATH_MAX];
  Resolve(dirfd, target, path, sizeof(path));
  return FailsHere(call, path);
}

// ---- A write-back error and who sees it (VELMORA_WRITEBACK_ERROR_AFTER_RENAME_TO) ----

// Every open and the error take the next number; a descriptor remembers the number of its
// open (0: not opened through here).
#define kTrackedFds 65536
static uint64_t g_moment = 0;
static uint64_t g_error_moment = 0;
static uint64_t g_fd_opened[kTrackedFds];
static unsigned char g_fd_reported[kTrackedFds];

static void NoteOpened(int fd) {
  if (fd < 0 || fd >= kTrackedFds) return;
  __atomic_store_n(&g_fd_opened[fd], __atomic_add_fetch(&g_moment, 1, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_fd_reported[fd], 0, __ATOMIC_SEQ_CST);
}

static void ErrorWhenAimedAt(int dirfd, const char* target) {
  const char* aim = getenv("VELMORA_WRITEBACK_ERROR_AFTER_RENAME_TO");
  if (aim == NULL || *aim == '\0' || __atomic_load_n(&g_error_moment, __ATOMIC_SEQ_CST) != 0) return;
  char path[PATH_MAX];
  Resolve(dirfd, target, path, sizeof(path));
  if (fnmatch(aim, path, 0) != 0) return;
  uint64_t none = 0;
  const uint64_t moment = __atomic_add_fetch(&g_moment, 1, __ATOMIC_SEQ_CST);
  __atomic_compare_exchange_n(&g_error_moment, &none, moment, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The error reaches a syncfs through a descriptor opened before it, once.
static int WritebackErrorSeenBy(int fd) {
  const uint64_t error = __atomic_load_n(&g_error_moment, __ATOMIC_SEQ_CST);
  if (error == 0 || fd < 0 || fd >= kTrackedFds) return 0;
  const uint64_t opened = __atomic_load_n(&g_fd_opened[fd], __ATOMIC_SEQ_CST);
  if (opened == 0 || opened > error || __atomic_exchange_n(&g_fd_reported[fd], 1, __ATOMIC_SEQ_CST) != 0) return 0;
  errno = EIO;
  return 1;
}

static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

// An open waits where VELMORA_HOLD_CALL names it: one that may make the file as "create",
// one of a file that is there (neither made by the open nor asked for as a folder) as "open".
// Every open passes here: the path is resolved only when a hold is asked for.
static void HoldAtOpen(int dirfd, const char* path, int flags) {
  const char* knob = getenv("VELMORA_HOLD_CALL");
  if (knob == NULL) return;
  if ((flags & O_CREAT) != 0) {
    if (strncmp(knob, "create|", 7) == 0) HoldAtPath("create", dirfd, path);
    return;
  }
  if (strncmp(knob, "open|", 5) == 0 && (flags & O_DIRECTORY) == 0 && (flags & O_TMPFILE) != O_TMPFILE)
    HoldAtPath("open", dirfd, path);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  HoldAtOpen(AT_FDCWD, path, flags);
  const int fd = ((int (*)(const char*, int, ...))Next("open"))(path, flags, mode);
  NoteOpened(fd);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  HoldAtOpen(AT_FDCWD, path, flags);
  const int fd = ((int (*)(const char*, int, ...))Next("open64"))(path, flags, mode);
  NoteOpened(fd);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  HoldAtOpen(dirfd, path, flags);
  const int fd = ((int (*)(int, const char*, int, ...))Next("openat"))(dirfd, path, flags, mode);
  NoteOpened(fd);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  HoldAtOpen(dirfd, path, flags);
  const int fd = ((int (*)(int, const char*, int, ...))Next("openat64"))(dirfd, path, flags, mode);
  NoteOpened(fd);
  return fd;
}

// openat2 has no C library wrapper: the program asks for it through syscall(), which passes
// here with every other call it makes so (their arguments handed on as they came).
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long arg[6];
  for (int i = 0; i < 6; ++i) arg[i] = va_arg(args, long);
  va_end(args);
#ifdef SYS_openat2
  if (number == SYS_openat2 && arg[2] != 0) {
    // struct open_how begins with the open's flags (a 64-bit field).
    const uint64_t flags = *(const uint64_t*)arg[2];
    HoldAtOpen((int)arg[0], (const char*)arg[1], (int)flags);
  }
#endif
  const long result = ((long (*)(long, ...))Next("syscall"))(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
#ifdef SYS_openat2
  if (number == SYS_openat2) NoteOpened((int)result);
#endif
  return result;
}

// The C library's own opens, which a C++ file stream makes too: one for reading ("r", "r+")
// opens a file that is there.
FILE* fopen(const char* path, const char* mode) {
  if (mode != NULL && mode[0] == 'r') HoldAtOpen(AT_FDCWD, path, 0);
  return ((FILE * (*)(const char*, const char*)) Next("fopen"))(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (mode != NULL && mode[0] == 'r') HoldAtOpen(AT_FDCWD, path, 0);
  return ((FILE * (*)(const char*, const char*)) Next("fopen64"))(path, mode);
}

ssize_t read(int fd, void* buffer, size_t count) {
  // Every read passes here: the descriptor's path is read only when a hold is asked for.
  const char* knob = getenv("VELMORA_HOLD_CALL");
  if (knob != NULL && strncmp(knob, "read|", 5) == 0) HoldAtFd("read", fd);
  return ((ssize_t(*)(int, void*, size_t))Next("read"))(fd, buffer, count);
}

int close(int fd) {
  if (fd >= 0 && fd < kTrackedFds) __atomic_store_n(&g_fd_opened[fd], 0, __ATOMIC_SEQ_CST);
  return ((int (*)(int))Next("close"))(fd);
}

int uname(struct utsname* name) {
  const int result = ((int (*)(struct utsname*))Next("uname"))(name);
  const char* release = getenv("VELMORA_KERNEL_RELEASE");
  if (result == 0 && release != NULL && *release != '\0') snprintf(name->release, sizeof(name->release), "%s", release);
  return result;
}

// ---- The calls recorded ----

int fsync(int fd) {
  if (FailsAtFd("fsync", fd)) return -1;
  const int result = ((int (*)(int))Next("fsync"))(fd);
  if (result == 0) RecordFd("fsync", fd);
  return result;
}

int fdatasync(int fd) {
  if (FailsAtFd("fdatasync", fd)) return -1;
  const int result = ((int (*)(int))Next("fdatasync"))(fd);
  if (result == 0) RecordFd("fdatasync", fd);
  return result;
}

int syncfs(int fd) {
  if (FailsAtFd("syncfs", fd) || WritebackErrorSeenBy(fd)) return -1;
  const int result = ((int (*)(int))Next("syncfs"))(fd);
  if (result == 0) RecordFd("syncfs", fd);
  return result;
}

int mkdir(const char* path, mode_t mode) {
  HoldAtPath("mkdir", AT_FDCWD, path);
  if (FailsAtPath("mkdir", AT_FDCWD, path)) return -1;
  return ((int (*)(const char*, mode_t))Next("mkdir"))(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  HoldAtPath("mkdir", dirfd, path);
  if (FailsAtPath("mkdir", dirfd, path)) return -1;
  return ((int (*)(int, const char*, mode_t))Next("mkdirat"))(dirfd, path, mode);
}

int rename(const char* from, const char* to) {
  HoldAtPath("rename", AT_FDCWD, to);
  if (FailsAtPath("rename", AT_FDCWD, to)) return -1;
  const int result = ((int (*)(const char*, const char*))Next("rename"))(from, to);
  if (result == 0) {
    RecordPaths("rename", AT_FDCWD, from, AT_FDCWD, to);
    ErrorWhenAimedAt(AT_FDCWD, to);
    KillAfterRename(AT_FDCWD, from, AT_FDCWD, to);
  }
  return result;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  HoldAtPath("rename", tofd, to);
  if (FailsAtPath("rename", tofd, to)) return -1;
  const int result = ((int (*)(int, const char*, int, const char*))Next("renameat"))(fromfd, from, tofd, to);
  if (result == 0) {
    RecordPaths("rename", fromfd, from, tofd, to);
    ErrorWhenAimedAt(tofd, to);
    KillAfterRename(fromfd, from, tofd, to);
  }
  return result;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  const int exchange = (flags & RENAME_EXCHANGE) != 0;
  if (exchange && getenv("VELMORA_REFUSE_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  if (!exchange) HoldAtPath("rename", tofd, to);
  if (FailsAtPath(exchange ? "exchange" : "rename", tofd, to)) return -1;
  const int result =
      ((int (*)(int, const char*, int, const char*, unsigned int))Next("renameat2"))(fromfd, from, tofd, to, flags);
  if (result == 0) {
    RecordPaths(exchange ? "exchange" : "rename", fromfd, from, tofd, to);
    ErrorWhenAimedAt(tofd, to);
    KillAfterRename(fromfd, from, tofd, to);
  }
  return result;
}

ssize_t copy_file_range(int fdin, loff_t* offin, int fdout, loff_t* offout, size_t length, unsigned int flags) {
  HoldAtFd("copy", fdin);
  if (FailsAtFd("copy", fdin)) return -1;
  return ((ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned int))Next("copy_file_range"))(fdin, offin, fdout,
                                                                                                 offout, length, flags);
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
  HoldAtPath("unlink", dirfd, path);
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
