/*
 * Turns a text into one stamped line on standard error and sends the same text to syslog.
 * ConsoleLog and DisplayFatalNotice both pass their input through LogLineText first, then build
 * the prefix and newline around the result, so the only line end written is the one added here.
 */
#include "platform/console.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {
namespace {

const char* ProgramName() {
  // glibc's short program name (declared in <errno.h> under _GNU_SOURCE).
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "velmora";
}

std::string TimeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tmLocal{};
  localtime_r(&t, &tmLocal);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmLocal);
  // Continues at strftime's terminator; 7 ms is padded to ".007".
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

void WriteLine(const std::string& line) {
  // One fputs of the whole line keeps lines of different threads apart.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Line ends are trimmed before escaping, so "done\r\n" becomes "done", while a line end inside the
// text is kept as an escape.
std::string LogLineText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string escaped;
  escaped.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped, spoiling
    // UTF-8 text.
    const auto uch = static_cast<unsigned char>(ch);
    if (uch >= 0x20 && uch != 0x7f) {
      escaped.push_back(ch);
    } else if (ch == '\n') {
      escaped.append("\\n");
    } else if (ch == '\r') {
      escaped.append("\\r");
    } else if (ch == '\t') {
      escaped.append("\\t");
    } else {
      char szHex[8];
      std::snprintf(szHex, sizeof(szHex), "\\x%02x", static_cast<unsigned>(uch));
      escaped.append(szHex);
    }
  }
  return escaped;
}

void ConsoleLog(std::string_view text) {
  // A zero byte becomes "\x00" here, so the c_str() calls further on do not cut the text short.
  const std::string escaped = LogLineText(text);
  std::string line = TimeStamp() + " " + ProgramName() + "[" + std::to_string(getpid()) + "] ";
  line.append(escaped);
  line.push_back('\n');
  WriteLine(line);
  // Passed as an argument, not as the format, so a percent sign in the text is printed as it is.
  syslog(LOG_NOTICE, "%s", escaped.c_str());
}

void DisplayFatalNotice(std::string_view header, std::string_view message) {
  // Each part is trimmed separately, so a header ending in a newline still joins the message as
  // "header: message".
  const std::string escapedHeader = LogLineText(header);
  const std::string escapedMessage = LogLineText(message);
  std::string line = TimeStamp() + " " + ProgramName() + "[" + std::to_string(getpid()) + "] ";
  line.append(escapedHeader).append(": ").append(escapedMessage).push_back('\n');
  WriteLine(line);
  syslog(LOG_CRIT, "%s: %s", escapedHeader.c_str(), escapedMessage.c_str());
}

}  // namespace platform
