/*
 * Static front ends forward each call to the one installed logger, held in an atomic pointer, and
 * do nothing when there is none. The first logger constructed claims the pointer and gives it up
 * in its destructor. The Impl methods here are empty defaults for a subclass to override.
 */
#include "common/logging/logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/logging/log.h"

const CBWString CLogger::STR_LVL_UNKNOWN("????");
const CBWString CLogger::STR_LVL_FAIL("FAIL");
const CBWString CLogger::STR_LVL_ERROR("ERROR");
const CBWString CLogger::STR_LVL_WARN("WARN");
const CBWString CLogger::STR_LVL_INFO("INFO");
const CBWString CLogger::STR_LVL_DEBUG("DEBUG");
CLogSource CLogger::PRINTF_SOURCE("", 7);

std::atomic<CLogger*> CLogger::ms_pInstance{nullptr};

CLogger::CLogger() {
  CLogger* pExpected = nullptr;
  // The exchange succeeds only while the slot is null, so a second logger never displaces the
  // first.
  if (!ms_pInstance.compare_exchange_strong(pExpected, this)) {
    BW_LOG_INFO(CLogger::PRINTF_SOURCE, "A CLogger instance already exists.");
  }
}

CLogger::~CLogger() {
  CLogger* pExpected = this;
  // Clears the slot only if it holds this object, so destroying a logger that was never installed
  // leaves the installed one in place.
  ms_pInstance.compare_exchange_strong(pExpected, nullptr);
}

void CLogger::Log(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
                  const char* szFormat, ...) {
  CLogger* pLogger = ms_pInstance.load();
  if (pLogger == nullptr) return;
  // Most lines fit the buffer on the stack; a longer one (a reason naming a long path) is
  // formatted again into one of its size, so that no reason is cut short.
  char buf[2048];
  va_list args;
  va_start(args, szFormat);
  va_list argsAgain;
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_copy(argsAgain, args);
  const int nLength = std::vsnprintf(buf, sizeof buf, szFormat, args);
  va_end(args);
  // nLength leaves out the terminator: 2047 characters just fit the 2048 bytes, while 2048
  // characters need the second pass.
  if (nLength < 0 || static_cast<size_t>(nLength) < sizeof buf) {
    va_end(argsAgain);
    buf[sizeof buf - 1] = '\0';
    pLogger->LogImpl(pSource, nLevel, szFunction, szFile, nLine, buf);
    return;
  }
  // One byte more than the text, because vsnprintf writes a terminator too.
  std::string strLong(static_cast<size_t>(nLength) + 1, '\0');
  std::vsnprintf(strLong.data(), strLong.size(), szFormat, argsAgain);
  va_end(argsAgain);
  pLogger->LogImpl(pSource, nLevel, szFunction, szFile, nLine, strLong.c_str());
}

void CLogger::LogMessage(const CLogSource* pSource, int nLevel, const char* szFunction, const char* szFile, int nLine,
                         const char* szMessage) {
  CLogger* pLogger = ms_pInstance.load();
  if (pLogger == nullptr) return;
  pLogger->LogImpl(pSource, nLevel, szFunction, szFile, nLine, szMessage);
}

bool CLogger::IsInstalled() { return ms_pInstance.load() != nullptr; }

bool CLogger::AddOutput(const CLogOutputPtr& spOutput) {
  CLogger* pLogger = ms_pInstance.load();
  return pLogger != nullptr && pLogger->AddOutputImpl(spOutput);
}

bool CLogger::RemoveOutput(const CLogOutputPtr& spOutput) {
  CLogger* pLogger = ms_pInstance.load();
  return pLogger != nullptr && pLogger->RemoveOutputImpl(spOutput);
}

void CLogger::ResetLogTime() {
  if (CLogger* pLogger = ms_pInstance.load()) pLogger->ResetLogTimeImpl();
}

void CLogger::FatalMessage(const char* szText) {
  if (CLogger* pLogger = ms_pInstance.load()) pLogger->FatalMessageImpl(szText);
}

const CBWString& CLogger::GetLevelString(int nLevel) {
  // A level takes the name of the nearest named level at or below it: 5 gives WARN, 14 gives INFO,
  // 15 and above give DEBUG.
  if (nLevel < 0) return STR_LVL_UNKNOWN;
  if (nLevel == 0) return STR_LVL_FAIL;
  if (nLevel <= 3) return STR_LVL_ERROR;
  if (nLevel <= 6) return STR_LVL_WARN;
  if (nLevel <= 14) return STR_LVL_INFO;
  return STR_LVL_DEBUG;
}

void CLogger::LogImpl(const CLogSource*, int, const char*, const char*, int, const char*) {}
void CLogger::ResetLogTimeImpl() {}
// False tells the caller of AddOutput that the output was not taken.
bool CLogger::AddOutputImpl(const CLogOutputPtr&) { return false; }
bool CLogger::RemoveOutputImpl(const CLogOutputPtr&) { return false; }
void CLogger::FatalMessageImpl(const char*) {}
