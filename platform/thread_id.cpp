/*
 * Asks the Linux kernel for the caller's thread id through the raw system call.
 */
#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace platform
