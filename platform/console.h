// The console: log lines and fatal notices for the user and the system log.
// Thread-safe: each call writes one whole line.
#pragma once

#include <string_view>

namespace platform {

// One line on standard error, "YYYY-MM-DD HH:MM:SS.mmm program[pid] text", and the
// same text to syslog at LOG_NOTICE.
void ConsoleLog(std::string_view text);

// A notice that needs the user's attention: standard error and syslog at LOG_CRIT.
// Never waits for the user.
void DisplayFatalNotice(std::string_view header, std::string_view message);

}  // namespace platform
