// The system's number for the calling thread, as the system log and debuggers show it.
// Any thread.
#pragma once

namespace platform {

long CurrentThreadId();

}  // namespace platform
