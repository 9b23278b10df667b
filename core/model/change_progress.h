// CChangeProgress: the bytes a change plan has downloaded, installed and uninstalled so far.
//
// The plan's status owns it; download and extraction work add to the counters from their
// own threads while the main thread copies them, so each counter is atomic (a copy may be
// a step behind, never half updated).
#pragma once

#include <atomic>
#include <cstdint>

class CChangeProgress {
 public:
  CChangeProgress() = default;
  CChangeProgress(const CChangeProgress& other) { *this = other; }
  CChangeProgress& operator=(const CChangeProgress& other) {
    m_uBytesDownloaded = other.m_uBytesDownloaded.load();
    m_uBytesInstalled = other.m_uBytesInstalled.load();
    m_uBytesUninstalled = other.m_uBytesUninstalled.load();
    return *this;
  }

  std::atomic<uint64_t> m_uBytesDownloaded{0};
  std::atomic<uint64_t> m_uBytesInstalled{0};
  std::atomic<uint64_t> m_uBytesUninstalled{0};
};
