/*
 * Filters log messages by source and delivers them to the console or a file. The base class
 * formats a message and hands the text to the virtual one-argument Output, which the file output
 * implements. The console output overrides the full form instead and builds its own line. One
 * console object is shared by the process; Install and Uninstall count its users under a common
 * mutex, and calls must be paired for it to go away.
 */
#include "common/logging/log_output.h"

#include "common/logging/log_source.h"
#include "common/logging/logger.h"
#include "common/logging/verify.h"
#include "platform/console.h"

CLogOutput::CLogOutput(CLogFormatPtr spFormat) : m_spFormat(std::move(spFormat)) {}

// The first inclusion turns the filter into an allow list: sources not included are refused from
// then on.
bool CLogOutput::IncludeSource(const CLogSource& source) {
  m_setIncluded.insert(source.GetId());
  return true;
}

bool CLogOutput::ExcludeSource(const CLogSource& source) {
  m_setExcluded.insert(source.GetId());
  return true;
}

bool CLogOutput::ShouldOutput(const CLogSource* pSource) const {
  // A message without a source is filtered under the id -1.
  const int nId = pSource != nullptr ? pSource->GetId() : -1;
  // Inclusion is tested first, so a source in both sets passes. Exclusions matter only while
  // nothing is included.
  if (m_setIncluded.count(nId) != 0) return true;
  if (!m_setIncluded.empty()) return false;
  return m_setExcluded.count(nId) == 0;
}

void CLogOutput::Output(const CLogSource* pSource, std::chrono::microseconds elapsed, int nLevel,
                        const char* szFunction, const char* szFile, int nLine, const char* szMessage) {
  if (m_spFormat) {
    // Virtual call: the derived class decides where the finished text goes.
    Output(m_spFormat->FormatLogMessage(pSource, elapsed, nLevel, szFunction, szFile, nLine, szMessage));
    return;
  }
  // The message is appended, not formatted: a line carries a long reason whole.
  CBWString strText =
      FormatString("%s(%d): %s ", szFile != nullptr ? szFile : "", nLine, szFunction != nullptr ? szFunction : "");
  strText.append(szMessage != nullptr ? szMessage : "");
  Output(strText);
}

// ---- console output ----

std::shared_ptr<CLogOutput_Std> CLogOutput_Std::ms_spObjSingleton;
int CLogOutput_Std::ms_nInstallCount = 0;

namespace {
// A function-local static is created on first use, thread-safely, so callers do not depend on
// static initialisation order.
std::mutex& InstallMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}
}  // namespace

CLogOutput_Std::CLogOutput_Std(CLogFormatPtr spFormat) : CLogOutput(std::move(spFormat)) {}

std::shared_ptr<CLogOutput_Std> CLogOutput_Std::Create(int nLevelWidth, int nFileWidth, int nLineWidth,
                                                       int nFunctionWidth, bool bLocalTime) {
  return std::shared_ptr<CLogOutput_Std>(
      new CLogOutput_Std(CLogFormat_Std::Create(nLevelWidth, nFileWidth, nLineWidth, nFunctionWidth, bLocalTime)));
}

void CLogOutput_Std::Install(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth, bool bLocalTime) {
  std::lock_guard<std::mutex> lock(InstallMutex());
  // Only the call that creates the object uses the arguments; later ones just raise the count.
  if (!ms_spObjSingleton) {
    ms_spObjSingleton = Create(nLevelWidth, nFileWidth, nLineWidth, nFunctionWidth, bLocalTime);
    if (BW_CREATE_FAILED(CLogOutput_Std::ms_spObjSingleton)) return;
    // Excluded before the output is registered, so no message from that source can reach the
    // console in between.
    ms_spObjSingleton->ExcludeSource(CLogger::PRINTF_SOURCE);
    CLogger::AddOutput(ms_spObjSingleton);
  }
  ++ms_nInstallCount;
}

void CLogOutput_Std::Uninstall() {
  std::lock_guard<std::mutex> lock(InstallMutex());
  if (!ms_spObjSingleton) return;
  // After two installs the first Uninstall leaves the count at 1 and the output in place; the
  // second removes it.
  if (--ms_nInstallCount > 0) return;
  CLogger::RemoveOutput(ms_spObjSingleton);
  ms_spObjSingleton.reset();
  ms_nInstallCount = 0;
}

void CLogOutput_Std::InstallStdOut(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth,
                                   bool bLocalTime) {
  Install(nLevelWidth, nFileWidth, nLineWidth, nFunctionWidth, bLocalTime);
  BW_IS_NULL(CLogOutput_Std::ms_spObjSingleton);
}

void CLogOutput_Std::UninstallStdOut() { Uninstall(); }

bool CLogOutput_Std::IsInstalled() {
  std::lock_guard<std::mutex> lock(InstallMutex());
  return ms_spObjSingleton != nullptr;
}

CBWString CLogOutput_Std::FormatConsoleLine(std::chrono::microseconds elapsed, int nLine, const char* szFunction,
                                            const char* szMessage) {
  // The function name is padded to 47 characters but not cut, so a longer one shifts the message
  // right.
  CBWString strLine = FormatString("%s %4d %-47s   ", CLogFormat::FormatTime(elapsed).c_str(), nLine,
                                   szFunction != nullptr ? szFunction : "");
  strLine.append(szMessage != nullptr ? szMessage : "");
  return strLine;
}

// Ignores source, level, file and the stored format, so the widths given to Install do not shape
// console lines. Its bLocalTime still sets the flag shared with other formats.
void CLogOutput_Std::Output(const CLogSource*, std::chrono::microseconds elapsed, int, const char* szFunction,
                            const char*, int nLine, const char* szMessage) {
  const CBWString strText = FormatConsoleLine(elapsed, nLine, szFunction, szMessage);
  platform::ConsoleLog(std::string_view(strText.data(), strText.size()));
}

// The base class requires this overload; text passed to it directly is dropped, as console lines
// go out through the full form.
void CLogOutput_Std::Output(const CBWString&) {}

// ---- file output ----

CLogOutput_File::CLogOutput_File(CLogFormatPtr spFormat) : CLogOutput(std::move(spFormat)) {}

CLogOutput_File::~CLogOutput_File() = default;

std::shared_ptr<CLogOutput_File> CLogOutput_File::Create(const CBWString& strPath) {
  // Passing false does not turn local time off if another format has already set it.
  std::shared_ptr<CLogOutput_File> sp(new CLogOutput_File(CLogFormat_Std::Create(10, 40, 6, 53, false)));
  // A failed open does not throw here; the object is returned anyway, and IsOpen tells the caller.
  sp->m_pStream = std::make_unique<std::ofstream>(strPath.c_str(), std::ios::out | std::ios::app | std::ios::binary);
  return sp;
}

void CLogOutput_File::Output(const CBWString& strText) {
  if (strText.empty()) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pStream) return;
  m_pStream->write(strText.data(), static_cast<std::streamsize>(strText.size()));
  // Flushed per line, while still locked, so the text has left the stream's buffer if the process
  // dies next.
  m_pStream->flush();
}

// Reports whether the file was opened; later write errors do not change the answer.
bool CLogOutput_File::IsOpen() const { return m_pStream && m_pStream->is_open(); }
