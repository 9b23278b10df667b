// CLogOutput: a destination of log lines, filtering by source only.
// CLogOutput_Std: the console output (one per process, install-counted).
// CLogOutput_File: appends formatted lines to a file; writes are serialised.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/logging/log_format.h"
#include "common/text/bw_string.h"

class CLogSource;

class CLogOutput {
 public:
  explicit CLogOutput(CLogFormatPtr spFormat);
  virtual ~CLogOutput() = default;

  bool IncludeSource(const CLogSource& source);
  bool ExcludeSource(const CLogSource& source);
  bool ShouldOutput(const CLogSource* pSource) const;

  virtual void Output(const CLogSource* pSource, std::chrono::microseconds elapsed, int nLevel, const char* szFunction,
                      const char* szFile, int nLine, const char* szMessage);
  virtual void Output(const CBWString& strText) = 0;

 private:
  std::unordered_set<int> m_setIncluded = std::unordered_set<int>(11);
  std::unordered_set<int> m_setExcluded = std::unordered_set<int>(11);
  CLogFormatPtr m_spFormat;
};

class CLogOutput_Std : public CLogOutput {
 public:
  static void Install(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth, bool bLocalTime);
  static void Uninstall();
  static void InstallStdOut(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth, bool bLocalTime);
  static void UninstallStdOut();
  static bool IsInstalled();

  using CLogOutput::Output;
  void Output(const CLogSource* pSource, std::chrono::microseconds elapsed, int nLevel, const char* szFunction,
              const char* szFile, int nLine, const char* szMessage) override;
  void Output(const CBWString& strText) override;

  // The console line without the platform's time stamp and prefix: "%s %4d %-47s   %s".
  static CBWString FormatConsoleLine(std::chrono::microseconds elapsed, int nLine, const char* szFunction,
                                     const char* szMessage);

 private:
  explicit CLogOutput_Std(CLogFormatPtr spFormat);
  static std::shared_ptr<CLogOutput_Std> Create(int nLevelWidth, int nFileWidth, int nLineWidth, int nFunctionWidth,
                                                bool bLocalTime);

  static std::shared_ptr<CLogOutput_Std> ms_spObjSingleton;
  static int ms_nInstallCount;
};

class CLogOutput_File : public CLogOutput {
 public:
  // Opens the file for appending; the format is CLogFormat_Std(10, 40, 6, 53, false).
  static std::shared_ptr<CLogOutput_File> Create(const CBWString& strPath);
  ~CLogOutput_File() override;

  using CLogOutput::Output;
  void Output(const CBWString& strText) override;
  bool IsOpen() const;

 private:
  explicit CLogOutput_File(CLogFormatPtr spFormat);

  std::unique_ptr<std::ofstream> m_pStream;
  std::mutex m_mutex;  // guards m_pStream: fatal messages may come from several threads at once
};
