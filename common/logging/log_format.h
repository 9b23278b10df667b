// CLogFormat: lays out one log line. CLogFormat_Std: the columned layout of the
// fatal-error file. Formats are immutable once created and may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/text/bw_string.h"

class CLogSource;

class CLogFormat {
 public:
  virtual ~CLogFormat() = default;
  virtual CBWString FormatLogMessage(const CLogSource* pSource, std::chrono::microseconds elapsed, int nLevel,
                                     const char* szFunction, const char* szFile, int nLine, const char* szMessage) = 0;

  // "HH:MM:SS.mmm" of an elapsed time.
  static CBWString FormatTime(std::chrono::microseconds elapsed);
  // ISO basic date and time, "YYYYMMDDTHHMMSS" plus ".ffffff" when the microseconds are not 0.
  static CBWString FormatLocalTime(std::chrono::system_clock::time_point time);

  static std::atomic<bool> m_bLocalTime;
};
using CLogFormatPtr = std::shared_ptr<CLogFormat>;

class CLogFormat_Std : public CLogFormat {
 public:
  static std::shared_ptr<CLogFormat_Std> Create(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth,
                                                bool bLocalTime);
  CBWString FormatLogMessage(const CLogSource* pSource, std::chrono::microseconds elapsed, int nLevel,
                             const char* szFunction, const char* szFile, int nLine, const char* szMessage) override;

 private:
  CLogFormat_Std(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth);

  int m_nLevelWidth;
  int m_nFileWidth;
  int m_nLineWidth;
  int m_nFunctionWidth;
};
