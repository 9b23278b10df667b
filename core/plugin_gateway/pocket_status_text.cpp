/*
 * Turns a gateway's state, blocked reason and fail code into the texts shown to the user.
 * GetStatusText gives the main line, GetErrorText yields a code and its name only for a failed
 * client, and WithErrorText joins the two. Nothing is kept between calls; the gateway is read
 * afresh each time.
 */
#include "core/plugin_gateway/pocket_status_text.h"

#include <array>

namespace {

// The position is the fail code, so the order must not change: entry 6 is CONNECT_TO_SERVER and
// entry 8 COMMUNICATE_TIMEOUT.
constexpr std::array<const char*, 18> kFailCodeNames = {
    "NONE",
    "UNKNOWN",
    "PARSE_XML",
    "FILE_OPEN",
    "DIRECTX",
    "OPENGL",
    "CONNECT_TO_SERVER",
    "COMMUNICATE",
    "COMMUNICATE_TIMEOUT",
    "REJECTED_BY_SERVER",
    "RECONNECT_FAILED",
    "PARSE_SCRIPT",
    "CREATE_CONTROLLER",
    "INIT_CONTROLLER",
    "INIT_CLIENT_MODULE",
    "INIT_NOTICE_CLIENT",
    "INIT_SERVER_MODULE",
    "INIT_NOTICE_SERVER",
};

}  // namespace

const CBWString CPocketStatusText::STR_DEFAULT_LOADING_TEXT = CBWString::FromAscii("Loading game.  Please wait...");
const CBWString CPocketStatusText::STR_CONTENT_MISSING_TEXT = CBWString::FromAscii(
    "Game failed to start.\r\nThe game's content is not installed.  Install the game, then "
    "open this page again.");

const char* CPocketStatusText::GetFailCodeName(int nFailCode) {
  // Codes 0 to 17 have a name; -1 and 18 both fall out here, before the index is used.
  if (nFailCode < 0 || nFailCode >= static_cast<int>(kFailCodeNames.size())) return "Unspecified";
  return kFailCodeNames[static_cast<size_t>(nFailCode)];
}

CBWString CPocketStatusText::GetStatusText(const CGameClientGateway* pGateway, const CBWString& rStrLoadingText) {
  if (pGateway == nullptr) return rStrLoadingText;
  switch (pGateway->GetClientState()) {
    case GAME_CLIENT_NOT_LAUNCHED:
    case GAME_CLIENT_LAUNCHED:
      return rStrLoadingText;
    case GAME_CLIENT_POCKET_STARTED:
      return CBWString::FromAscii("Game started.");
    case GAME_CLIENT_POCKET_FAILED:
      return CBWString::FromAscii("Game failed to start.");
    case GAME_CLIENT_POCKET_BLOCKED:
      // Content that is not there at all will not come by waiting: the user must install it.
      if (pGateway->GetBlockedReason() == BLOCKED_BY_MISSING_CONTENT) return STR_CONTENT_MISSING_TEXT;
      return CBWString::FromAscii("Game content is currently being updated.");
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new state is left out.
  return CBWString::FromAscii("Game is in an unknown state.");
}

bool CPocketStatusText::GetErrorText(const CGameClientGateway* pGateway, CBWString& rStrText, int& rCode) {
  rCode = 0;
  if (pGateway == nullptr) return false;
  // The code comes just before the failed state: never under another state's text.
  if (pGateway->GetClientState() != GAME_CLIENT_POCKET_FAILED) return false;
  rCode = pGateway->GetFailCode();
  // A failure without a code adds nothing to the status line; rStrText stays untouched.
  if (rCode == 0) return false;
  rStrText = CBWString::FromAscii(GetFailCodeName(rCode));
  return true;
}

CBWString CPocketStatusText::WithErrorText(const CBWString& rStrStatus, int nCode, const CBWString& rStrName) {
  // For code 8 the added line reads "Error 8 : COMMUNICATE_TIMEOUT".
  return CBWString::FormatString("%s\r\nError %d : %s", rStrStatus.c_str(), nCode, rStrName.c_str());
}
