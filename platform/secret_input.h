// Reading a secret (a password) that the user types or pipes in: from standard input,
// never from the command line, where every process could read it. Main thread of a
// command-line program only, before anything else reads standard input.
#pragma once

#include <string>

namespace platform {

// One line of standard input without its line end. When standard input is a terminal, the
// prompt is shown on it and what is typed is not echoed. False at the end of input before
// any line, or on a read error.
bool ReadSecretLine(const std::string& strPrompt, std::string& strLine);

}  // namespace platform
