#include "platform/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace platform {

namespace {

// Turns the terminal's echo off for its lifetime (nothing when input is no terminal).
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    m_bChanged = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!m_bChanged) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
    std::fputc('\n', stderr);  // the line end the user typed was not echoed
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios m_saved{};
  bool m_bChanged = false;
};

}  // namespace

bool ReadSecretLine(const std::string& strPrompt, std::string& strLine) {
  if (isatty(STDIN_FILENO)) {
    std::fputs(strPrompt.c_str(), stderr);
    std::fflush(stderr);
  }
  EchoOff echoOff;
  if (!std::getline(std::cin, strLine)) return false;
  if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
  return true;
}

}  // namespace platform
