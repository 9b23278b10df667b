// CLoggerImpl: the logger the programs install. Hands each message to its outputs and
// sends level-0 messages to the fatal-error file as well.
//
// Thread-safe: any thread may log; outputs are normally changed only at start-up and
// shut-down, but the set is guarded so that a late change cannot tear it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/logging/logger.h"

class CLoggerImpl : public CLogger {
 public:
  using Clock = std::chrono::system_clock;

  CLoggerImpl();
  ~CLoggerImpl() override;

 protected:
  void LogImpl(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
               const char* szMessage) override;
  void ResetLogTimeImpl() override;
  bool AddOutputImpl(const CLogOutputPtr& spOutput) override;
  bool RemoveOutputImpl(const CLogOutputPtr& spOutput) override;
  void FatalMessageImpl(const char* szText) override;

 private:
  std::chrono::microseconds Elapsed() const;

  std::mutex m_mutexOutputs;  // guards m_setOutputs
  std::unordered_set<CLogOutputPtr> m_setOutputs = std::unordered_set<CLogOutputPtr>(11);
  std::atomic<Clock::rep> m_nStartTime;  // Clock ticks since the epoch
};

// The fatal-error output, created by the first level-0 message (null until then or when
// the file could not be opened). Exposed for tests.
CLogOutputPtr GetFatalErrorOutput();
// Closes the fatal-error output so the next level-0 message opens a new file (tests only).
void ResetFatalErrorOutputForTesting();
