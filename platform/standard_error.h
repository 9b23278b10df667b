// Sending the process's standard error (and so that of every program it starts later) to a
// log file, while the caller keeps a stream to the original for its own messages.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Standard error appends to the file from now on; the stream that still writes where
// standard error wrote before, or null (nothing changed) when the file cannot be opened.
// The caller closes the stream.
FILE* DivertStandardError(const std::string& strLogFile);

}  // namespace platform
