// Verification reports: a failed check logs the expression, the caller's signature, file
// and line on the "Verification" source at level 1; the caller then fails in its own way.
//
// Each BW_* check below is one expression that is true exactly when the check failed:
//   if (BW_IS_NULL_ARG(pChunk)) return false;
//   if (BW_CALL_FAILED(obj.Load(path))) return false;
// The tested expression is evaluated exactly once.
#pragma once

#include "common/logging/log_source.h"

void ReportCallFailed(const char* szText, const char* szFunction, const char* szFile, int nLine);
void ReportCreateFailed(const char* szText, const char* szFunction, const char* szFile, int nLine);
void ReportIsNullArg(const char* szText, const char* szFunction, const char* szFile, int nLine);
void ReportIsNull(const char* szText, const char* szFunction, const char* szFile, int nLine);
void ReportCheckFailed(const char* szText, const char* szFunction, const char* szFile, int nLine);
void ReportAssertFailed(const char* szText, const char* szFunction, const char* szFile, int nLine);

namespace bw_verify_internal {
inline bool Report(void (*pfnReport)(const char*, const char*, const char*, int), const char* szText,
                   const char* szFunction, const char* szFile, int nLine) {
  if (VERIFY.GetMaxOutputLogLevel() >= LVL_ERROR) pfnReport(szText, szFunction, szFile, nLine);
  return true;
}
}  // namespace bw_verify_internal

#define BW_VERIFY_IMPL_(failed, report, text) \
  ((failed) ? ::bw_verify_internal::Report(&report, text, __PRETTY_FUNCTION__, __FILE__, __LINE__) : false)

// A call that must succeed returned false.
#define BW_CALL_FAILED(call) BW_VERIFY_IMPL_(!(call), ReportCallFailed, #call)
// A Create, new or allocation gave null.
#define BW_CREATE_FAILED(ptr) BW_VERIFY_IMPL_(!(ptr), ReportCreateFailed, #ptr)
// An argument that must not be null is null.
#define BW_IS_NULL_ARG(ptr) BW_VERIFY_IMPL_(!(ptr), ReportIsNullArg, #ptr)
// A pointer or result that must not be null is null.
#define BW_IS_NULL(ptr) BW_VERIFY_IMPL_(!(ptr), ReportIsNull, #ptr)
// A condition that must hold does not.
#define BW_CHECK_FAILED(cond) BW_VERIFY_IMPL_(!(cond), ReportCheckFailed, #cond)
// The same reports with an explicit text, for checks whose text differs from the code.
#define BW_REPORT(report, text) ::bw_verify_internal::Report(&report, text, __PRETTY_FUNCTION__, __FILE__, __LINE__)
