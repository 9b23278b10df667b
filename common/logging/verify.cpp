/*
 * Turns a failed check into one log line: each public function supplies its wording, and the
 * shared helper sends it to the VERIFY source at error level. The header's macros test the
 * source's level before they call in, so no level is tested here.
 */
#include "common/logging/verify.h"

#include "common/logging/logger.h"

namespace {
void Report(const char* szFormat, const char* szText, const char* szFunction, const char* szFile, int nLine) {
  // The expression text is passed as an argument, not as the format, so a percent sign in it
  // prints as it stands. Null becomes an empty text because %s must not be given null.
  CLogger::Log(&VERIFY, LVL_ERROR, szFunction, szFile, nLine, szFormat, szText != nullptr ? szText : "");
}
}  // namespace

void ReportCallFailed(const char* szText, const char* szFunction, const char* szFile, int nLine) {
  Report("Call %s failed", szText, szFunction, szFile, nLine);
}
void ReportCreateFailed(const char* szText, const char* szFunction, const char* szFile, int nLine) {
  Report("Creation of %s failed", szText, szFunction, szFile, nLine);
}
void ReportIsNullArg(const char* szText, const char* szFunction, const char* szFile, int nLine) {
  Report("Handed in NULL %s", szText, szFunction, szFile, nLine);
}
void ReportIsNull(const char* szText, const char* szFunction, const char* szFile, int nLine) {
  Report("%s is NULL", szText, szFunction, szFile, nLine);
}
void ReportCheckFailed(const char* szText, const char* szFunction, const char* szFile, int nLine) {
  Report("%s is false", szText, szFunction, szFile, nLine);
}
void ReportAssertFailed(const char* szText, const char* szFunction, const char* szFile, int nLine) {
  Report("Assert '%s' failed", szText, szFunction, szFile, nLine);
}
