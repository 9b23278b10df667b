// Asking the user for a user name and password: runs our small prompt program
// (velmora_proxy_prompt), hands it the texts on its standard input and reads the answer
// from its standard output. Blocks only the calling thread, until the user answers or the
// caller's cancel event is signalled (from any thread), which ends the program; the program
// answers Cancel at once when it cannot show a window.
//
// The exchange: the texts go to the program as NUL-terminated fields in this order:
// header, message, default button, alternate button, check box title, user name field
// title, password field title, pre-filled user name. The program answers "CANCEL\0", or
// "LOGIN\0" followed by "1\0" or "0\0" (check box ticked or not), the user name and "\0",
// the password and "\0".
#pragma once

#include <string>

class CWakeEvent;

namespace platform {

struct CredentialPromptTexts {
  std::string strHeader;
  std::string strMessage;
  std::string strDefaultButton;
  std::string strAlternateButton;
  std::string strCheckBox;
  std::string strUsernameTitle;
  std::string strPasswordTitle;
  std::string strUsername;
};

struct CredentialPromptAnswer {
  std::string strUsername;
  std::string strPassword;
  bool bRemember = false;
};

enum class PromptResult {
  kLogIn,      // the user chose the default button; rAnswer holds the texts
  kCancelled,  // any other answer, including no window at all, or the caller cancelled
  kFailed,     // the program could not be run or gave no readable answer; see strError
};

// pCancel (may be null): once it is signalled, the prompt ends as kCancelled: the program is
// killed and collected before the call returns. A prompt asked while it is signalled ends so
// at once.
PromptResult PromptForCredentials(const CredentialPromptTexts& texts, CredentialPromptAnswer& rAnswer,
                                  std::string& strError, const CWakeEvent* pCancel = nullptr);

// The prompt program: velmora_proxy_prompt beside the running executable, else in the
// machine's toolkit folder, else in the user's. Empty when none is there.
std::string FindPromptProgram();

// Runs the given program instead (tests only; empty restores the search).
void SetPromptProgramForTesting(const std::string& strPath);

}  // namespace platform
