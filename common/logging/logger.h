// CLogger: the process-wide logger front end.
//
// Every thread may log. Outputs are added and removed only at start-up and shut-down.
// All static front ends do nothing (or return false) when no logger is installed.
#pragma once

#include <atomic>
#include <memory>

#include "common/text/bw_string.h"

class CLogSource;
class CLogOutput;
using CLogOutputPtr = std::shared_ptr<CLogOutput>;

class CLogger {
 public:
  static const CBWString STR_LVL_UNKNOWN;
  static const CBWString STR_LVL_FAIL;
  static const CBWString STR_LVL_ERROR;
  static const CBWString STR_LVL_WARN;
  static const CBWString STR_LVL_INFO;
  static const CBWString STR_LVL_DEBUG;
  static CLogSource PRINTF_SOURCE;

  CLogger();
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Formats the whole text, however long, and hands it to the installed logger.
  static void Log(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
                  const char* szFormat, ...) __attribute__((format(printf, 6, 7)));
  // Passes an already formatted message on unchanged.
  static void LogMessage(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
                         const char* szMessage);
  static bool IsInstalled();
  static bool AddOutput(const CLogOutputPtr& spOutput);
  static bool RemoveOutput(const CLogOutputPtr& spOutput);
  static void ResetLogTime();
  static void FatalMessage(const char* szText);
  static const CBWString& GetLevelString(int nLevel);

 protected:
  virtual void LogImpl(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
                       const char* szMessage);
  virtual void ResetLogTimeImpl();
  virtual bool AddOutputImpl(const CLogOutputPtr& spOutput);
  virtual bool RemoveOutputImpl(const CLogOutputPtr& spOutput);
  virtual void FatalMessageImpl(const char* szText);

 private:
  static std::atomic<CLogger*> ms_pInstance;
};
