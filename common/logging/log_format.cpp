/*
 * Turns a log message into one text line: a time stamp, padded columns for level, file, line
 * number and function, then the message. Each width includes the column's trailing gap, and a
 * column whose width is too small is left out. A flag shared by all formats chooses between
 * elapsed time and local clock time.
 */
#include "common/logging/log_format.h"

#include <ctime>
#include <string>

#include "common/logging/logger.h"
#include "platform/console.h"

// Process-wide: a Create call asking for local time also switches formats that already exist.
// Atomic because lines may be formatted on other threads meanwhile.
std::atomic<bool> CLogFormat::m_bLocalTime{false};

CBWString CLogFormat::FormatTime(std::chrono::microseconds elapsed) {
  // A negative time is shown as zero; cast to unsigned it would become a huge one.
  const unsigned long long nMicros = static_cast<unsigned long long>(elapsed.count() < 0 ? 0 : elapsed.count());
  // Truncates to milliseconds: 3725042999 microseconds gives 01:02:05.042. Hours do not wrap at
  // 24.
  return FormatString("%02u:%2.2u:%2.2u.%3.3u", static_cast<unsigned>(nMicros / 3600000000ULL),
                      static_cast<unsigned>((nMicros / 60000000ULL) % 60),
                      static_cast<unsigned>((nMicros / 1000000ULL) % 60),
                      static_cast<unsigned>((nMicros / 1000ULL) % 1000));
}

CBWString CLogFormat::FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(time);
  std::tm tmLocal{};
  // Fills the caller's struct; plain localtime returns shared storage that another thread could
  // overwrite.
  localtime_r(&t, &tmLocal);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tmLocal);
  const long long nMicros = duration_cast<microseconds>(time.time_since_epoch()).count() % 1000000;
  if (nMicros == 0) return CBWString(buf);
  // Before 1970 the remainder is negative; adding a second moves it into range, so -1 becomes
  // 999999.
  return FormatString("%s.%06lld", buf, nMicros < 0 ? nMicros + 1000000 : nMicros);
}

std::shared_ptr<CLogFormat_Std> CLogFormat_Std::Create(int nLevelWidth, int nFileWidth, int nLineWidth,
                                                       int nFunctionWidth, bool bLocalTime) {
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<CLogFormat_Std> sp(new CLogFormat_Std(nLevelWidth, nFileWidth, nLineWidth, nFunctionWidth));
  if (!m_bLocalTime) m_bLocalTime = bLocalTime;  // once set it stays set
  return sp;
}

CLogFormat_Std::CLogFormat_Std(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth)
    : m_nLevelWidth(nLevelWidth),
      m_nFileWidth(nFileWidth),
      m_nLineWidth(nLineWidth),
      m_nFunctionWidth(nFunctionWidth) {}

CBWString CLogFormat_Std::FormatLogMessage(const CLogSource*, std::chrono::microseconds elapsed, int nLevel,
                                           const char* szFunction, const char* szFile, int nLine,
                                           const char* szMessage) {
  CBWString strLevel;
  if (m_nLevelWidth >= 2) {
    const CBWString strLabel = FormatString("%s(%d)", CLogger::GetLevelString(nLevel).c_str(), nLevel);
    // Padded and also cut: width 10 gives exactly 9 characters and a space.
    strLevel = FormatString("%-*.*s ", m_nLevelWidth - 1, m_nLevelWidth - 1, strLabel.c_str());
  }
  CBWString strFile;
  if (szFile != nullptr && szFile[0] != '\0' && m_nFileWidth >= 3)
    strFile = FormatString("%-*s  ", m_nFileWidth - 2, szFile);
  CBWString strLine;
  if (m_nLineWidth >= 2) {
    const CBWString strLineNumber = FormatString("%d", nLine);
    strLine = FormatString("%*s ", m_nLineWidth - 2, strLineNumber.c_str());
  }
  CBWString strFunction;
  if (szFunction != nullptr && szFunction[0] != '\0' && m_nFunctionWidth >= 4)
    strFunction = FormatString("%-*s   ", m_nFunctionWidth - 3, szFunction);
  const CBWString strTime = m_bLocalTime ? FormatLocalTime(std::chrono::system_clock::now()) : FormatTime(elapsed);
  const std::string strMessage = platform::LogLineText(szMessage != nullptr ? szMessage : "");
  // The message is appended, not formatted: a line carries a long reason whole.
  CBWString strText = FormatString("%s %s%s%s%s", strTime.c_str(), strLevel.c_str(), strFile.c_str(), strLine.c_str(),
                                   strFunction.c_str());
  // The line end is added here, so an output can write the text as it is.
  strText.append(strMessage.data(), strMessage.size()).append("\n");
  return strText;
}
