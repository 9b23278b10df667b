/*
 * Checks calendar fields and adds them up into a microsecond UTC time point, and splits such a
 * point again into day and time of day to print it as ISO basic text.
 */
#include "core/pocket/pocket_resume_time.h"

#include <cinttypes>
#include <cstdio>

#include "common/logging/log.h"

bool PocketResumeTimeFromExt(const ExtDateTime& rDateTime, PocketResumeTime& rTimeOut) {
  using namespace std::chrono;
  const year_month_day ymd{year{rDateTime.m_nYear}, month{static_cast<unsigned>(rDateTime.m_nMonth)},
                           day{static_cast<unsigned>(rDateTime.m_nDay)}};
  const bool bDateOk = rDateTime.m_nYear >= 1400 && rDateTime.m_nYear <= 10000 && rDateTime.m_nMonth >= 1 &&
                       rDateTime.m_nMonth <= 12 && rDateTime.m_nDay >= 1 && ymd.ok();
  const bool bTimeOk = rDateTime.m_nHour >= 0 && rDateTime.m_nHour <= 23 && rDateTime.m_nMinute >= 0 &&
                       rDateTime.m_nMinute <= 59 && rDateTime.m_nSecond >= 0 && rDateTime.m_nSecond <= 59;
  if (!bDateOk || !bTimeOk) {
    // A refused value leaves rTimeOut as it was.
    BW_LOG_ERROR(VELMORA, "Refused resume time %d-%d-%d %d:%d:%d: out of range.", rDateTime.m_nYear, rDateTime.m_nMonth,
                 rDateTime.m_nDay, rDateTime.m_nHour, rDateTime.m_nMinute, rDateTime.m_nSecond);
    return false;
  }
  rTimeOut = sys_days(ymd) + hours(rDateTime.m_nHour) + minutes(rDateTime.m_nMinute) + seconds(rDateTime.m_nSecond);
  return true;
}

CBWString ToISOBasicText(PocketResumeTime tpTime) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the time of day is never negative: one hour before the start
  // of 1970 gives 31 December 1969 and 23:00, where truncation would give 1 January and minus one
  // hour.
  const sys_days tpDay = floor<days>(tpTime);
  const year_month_day ymd(tpDay);
  const hh_mm_ss<microseconds> hms(tpTime - tpDay);
  char szText[64];
  std::snprintf(szText, sizeof(szText), "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  CBWString strText(szText);
  const int64_t nMicro = static_cast<int64_t>(hms.subseconds().count());
  // Padding to six digits keeps the place value: 5 microseconds print as ".000005", and a whole
  // second gets no fraction.
  if (nMicro != 0) strText += CBWString::FormatString(".%06" PRId64, nMicro);
  return strText;
}
