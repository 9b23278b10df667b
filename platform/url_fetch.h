// Fetching a whole document by URL for a stand-in browser: file:// from the disk and
// http:// or https:// over the network (libcurl, bounded by a time-out). Every descriptor
// it opens is close-on-exec.
//
// Thread-safe; blocks the calling thread for the transfer.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// The body of the URL into strBody; false with the reason in strError (a missing file, an
// HTTP error status, a transfer that failed or took longer than tdTimeout).
bool FetchURL(const std::string& strURL, std::string& strBody, std::string& strError,
              std::chrono::milliseconds tdTimeout = std::chrono::seconds(20));

}  // namespace platform
