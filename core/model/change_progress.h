// CChangeProgress: the bytes a change plan has downloaded, installed and uninstalled so far.
//
// The plan's status owns it; download and extraction work add to the counters from their
// own threads while the main thread copies them, so each counter is atomic: a copy holds
// whole counts. A copy may be a step behind. The downloaded count counts bytes as they
// arrive and gives back those of a transfer that is thrown away (cut short, or an archive
// that failed its check), so a later copy may show fewer downloaded bytes than an earlier one.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/json/json.h"
#include "common/text/bw_string.h"

class CChangeProgress {
 public:
  static constexpr const char* SZ_BYTES_DOWNLOADED = "bytes_downloaded";
  static constexpr const char* SZ_BYTES_INSTALLED = "bytes_installed";
  static constexpr const char* SZ_BYTES_UNINSTALLED = "bytes_uninstalled";

  CChangeProgress() = default;
  CChangeProgress(uint64_t uBytesDownloaded, uint64_t uBytesInstalled, uint64_t uBytesUninstalled)
      : m_uBytesDownloaded(uBytesDownloaded),
        m_uBytesInstalled(uBytesInstalled),
        m_uBytesUninstalled(uBytesUninstalled) {}
  CChangeProgress(const CChangeProgress& other) { *this = other; }
  CChangeProgress& operator=(const CChangeProgress& other) {
    m_uBytesDownloaded = other.m_uBytesDownloaded.load();
    m_uBytesInstalled = other.m_uBytesInstalled.load();
    m_uBytesUninstalled = other.m_uBytesUninstalled.load();
    return *this;
  }

  // The three counts as JSON numbers.
  bool ToJSON(json::Object& rJSONObject) const;
  // All three keys required; counts read before a failure keep their new values.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError = nullptr);

  // Takes the bytes of a transfer that was thrown away out of the downloaded count again; the
  // count stays at 0 rather than wrap round. Any thread.
  void WithdrawDownloaded(uint64_t uBytes);

  std::atomic<uint64_t> m_uBytesDownloaded{0};
  std::atomic<uint64_t> m_uBytesInstalled{0};
  std::atomic<uint64_t> m_uBytesUninstalled{0};
};
