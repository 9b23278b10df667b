/*
 * Delivers each message, stamped with the time since the log's start, to a set of outputs, and
 * sends level-0 messages to a fatal-error file first. That file is opened by the first level-0
 * message and kept in a slot shared by the whole process, so it outlives any one logger object.
 * The slot and the set have a mutex each, and neither is held while an output writes.
 */
#include "common/logging/logger_impl.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/logging/log_output.h"
#include "common/logging/log_source.h"
#include "platform/app_support.h"
#include "platform/console.h"

namespace {

std::mutex& FatalOutputMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

CLogOutputPtr& FatalOutputSlot() {
  static CLogOutputPtr s_FatalErrorLogOutput;
  return s_FatalErrorLogOutput;
}

// Opens the fatal-error file in the user's "Brackwater Software" folder. A failed attempt
// leaves the slot empty so that the next fatal message tries again.
CLogOutputPtr GetOrCreateFatalErrorOutput() {
  // Held through the whole creation, so two threads that fail together open one file, not two.
  // Nothing called below may log at level 0, since that would lock this mutex again on the same
  // thread.
  std::lock_guard<std::mutex> lock(FatalOutputMutex());
  CLogOutputPtr& spOutput = FatalOutputSlot();
  if (spOutput) return spOutput;

  std::string strDir;
  std::string strCause;
  switch (platform::EnsureMakerFolder(platform::EAppSupportDomain::kUser, strDir, strCause)) {
    case platform::EMakerFolder::kReady:
      break;
    case platform::EMakerFolder::kNoAppSupportFolder:
      std::fputs("FSFindFolder failed\n", stderr);
      return nullptr;
    case platform::EMakerFolder::kCannotCreate:
      std::fprintf(stderr, "Failed to create: %s (%s)", strDir.c_str(), strCause.c_str());
      return nullptr;
  }
  const std::filesystem::path dir(strDir);
  const CBWString strName =
      FormatString("FatalErrors_%s.log", CLogFormat::FormatLocalTime(std::chrono::system_clock::now()).c_str());
  const std::filesystem::path file = dir / strName.c_str();
  std::fprintf(stderr, "Fatal error(s) will be written to: %s\n", file.c_str());
  // spOutput is a reference to the slot, so this assignment is what keeps the file for later
  // messages.
  spOutput = CLogOutput_File::Create(CBWString(file.c_str()));
  return spOutput;
}

}  // namespace

CLogOutputPtr GetFatalErrorOutput() {
  std::lock_guard<std::mutex> lock(FatalOutputMutex());
  return FatalOutputSlot();
}

void ResetFatalErrorOutputForTesting() {
  std::lock_guard<std::mutex> lock(FatalOutputMutex());
  FatalOutputSlot().reset();
}

CLoggerImpl::CLoggerImpl() : m_nStartTime(Clock::now().time_since_epoch().count()) {}

CLoggerImpl::~CLoggerImpl() = default;

std::chrono::microseconds CLoggerImpl::Elapsed() const {
  // The start time is stored as a plain tick count so that it can be atomic: a reset on one thread
  // is never seen half done by another.
  const Clock::duration d = Clock::now().time_since_epoch() - Clock::duration(m_nStartTime.load());
  return std::chrono::duration_cast<std::chrono::microseconds>(d);
}

void CLoggerImpl::LogImpl(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
                          const char* szMessage) {
  // Taken once, so that all outputs show the same time for this message.
  const std::chrono::microseconds elapsed = Elapsed();
  if (nLevel == 0) {
    // The fatal file gets the message without a ShouldOutput test, and the ordinary outputs still
    // get it below.
    if (CLogOutputPtr spFatal = GetOrCreateFatalErrorOutput())
      spFatal->Output(pSource, elapsed, nLevel, szFunction, szFile, nLine, szMessage);
  }
  // Copy the outputs so an output that logs, or a test that adds an output on another
  // thread, never sees the set change under it.
  std::vector<CLogOutputPtr> vecOutputs;
  {
    std::lock_guard<std::mutex> lock(m_mutexOutputs);
    vecOutputs.assign(m_setOutputs.begin(), m_setOutputs.end());
  }
  // No lock is held here, so an output may itself log or change the set. The copied pointers keep
  // an output alive if it is removed meanwhile, and it may still receive this message.
  for (const CLogOutputPtr& spOutput : vecOutputs) {
    if (spOutput && spOutput->ShouldOutput(pSource))
      spOutput->Output(pSource, elapsed, nLevel, szFunction, szFile, nLine, szMessage);
  }
}

void CLoggerImpl::ResetLogTimeImpl() { m_nStartTime = Clock::now().time_since_epoch().count(); }

bool CLoggerImpl::AddOutputImpl(const CLogOutputPtr& spOutput) {
  std::lock_guard<std::mutex> lock(m_mutexOutputs);
  // Log time starts with the first output: if it is added 3 s after construction, its messages
  // count from 0, not from 3 s. The same happens when an output is added after the last one was
  // removed.
  if (m_setOutputs.empty()) m_nStartTime = Clock::now().time_since_epoch().count();
  // Adding an output that is already in the set changes nothing and still gives true.
  m_setOutputs.insert(spOutput);
  return true;
}

bool CLoggerImpl::RemoveOutputImpl(const CLogOutputPtr& spOutput) {
  std::lock_guard<std::mutex> lock(m_mutexOutputs);
  return m_setOutputs.erase(spOutput) > 0;
}

void CLoggerImpl::FatalMessageImpl(const char* szText) {
  platform::DisplayFatalNotice("FatalError", szText != nullptr ? szText : "");
}
