// The time at which a suspended pocket asks to be resumed: the module's calendar fields
// checked and turned into a UTC time point, and the ISO basic text the controller reads
// ("20120315T143000", with ".250000" only when there are microseconds).
#pragma once

#include <chrono>

#include "common/text/bw_string.h"
#include "core/extension/ext_pocket.h"

using PocketResumeTime = std::chrono::sys_time<std::chrono::microseconds>;

// False (logged) for a date outside the Gregorian years 1400 to 10000, a month outside 1 to
// 12, a day outside its month, or a time of day outside 00:00:00 to 23:59:59.
bool PocketResumeTimeFromExt(const ExtDateTime& rDateTime, PocketResumeTime& rTimeOut);

CBWString ToISOBasicText(PocketResumeTime tpTime);
