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
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

void WriteLine(const std::string& line) {
  // One fputs of the whole line keeps lines of different threads apart.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ConsoleLog(std::string_view text) {
  std::string line = TimeStamp() + " " + ProgramName() + "[" + std::to_string(getpid()) + "] ";
  line.append(text);
  line.push_back('\n');
  WriteLine(line);
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

void DisplayFatalNotice(std::string_view header, std::string_view message) {
  std::string line = TimeStamp() + " " + ProgramName() + "[" + std::to_string(getpid()) + "] ";
  line.append(header).append(": ").append(message).push_back('\n');
  WriteLine(line);
  syslog(LOG_CRIT, "%.*s: %.*s", static_cast<int>(header.size()), header.data(), static_cast<int>(message.size()),
         message.data());
}

}  // namespace platform
