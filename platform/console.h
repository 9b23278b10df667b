// The console: log lines and fatal notices for the user and the system log.
// Thread-safe: each call writes one whole line.
//
// Log texts carry outside input (names, hosts, messages from peers), so a line's text never
// holds a control character: each one is written as an escape, and nothing a peer sends
// can end a line early or forge the next one.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// One line on standard error, "YYYY-MM-DD HH:MM:SS.mmm program[pid] text", and the
// same text to syslog at LOG_NOTICE. Line ends at the end of the text are dropped; the
// text's other control characters are escaped.
void ConsoleLog(std::string_view text);

// A notice that needs the user's attention: standard error and syslog at LOG_CRIT.
// Never waits for the user. Escaped as ConsoleLog does.
void DisplayFatalNotice(std::string_view header, std::string_view message);

// The text as the body of one log line: line ends at its end dropped, every other control
// character (below 0x20, and 0x7f) written as "\n", "\r", "\t" or "\xNN"; other bytes stay
// as they are. Every log line's text goes through this.
std::string LogLineText(std::string_view text);

}  // namespace platform
