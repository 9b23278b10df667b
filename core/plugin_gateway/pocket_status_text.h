// The texts a game page shows over its area until the game has started: the loading text,
// the text of each game-client state and the names of the pocket's fail codes.
#pragma once

#include "common/text/bw_string.h"
#include "core/plugin_gateway/game_client_gateway.h"

class CPocketStatusText {
 public:
  // "Loading game.  Please wait..."
  static const CBWString STR_DEFAULT_LOADING_TEXT;
  // The text of a play blocked because the game's content is not installed at all.
  static const CBWString STR_CONTENT_MISSING_TEXT;

  // The name of a fail code: "NONE" for 0, the table's name for 1 to 17, "Unspecified"
  // for any other code.
  static const char* GetFailCodeName(int nFailCode);
  // The text for a state; rStrLoadingText while the game is loading (also without a gateway).
  static CBWString GetStatusText(const CGameClientGateway* pGateway, const CBWString& rStrLoadingText);
  // True with the fail code's name when the gateway reports a failure with a non-zero fail
  // code; rCode is 0 otherwise and rStrText unchanged.
  static bool GetErrorText(const CGameClientGateway* pGateway, CBWString& rStrText, int& rCode);
  // The status text, a carriage return and line feed, then "Error <code> : <name>".
  static CBWString WithErrorText(const CBWString& rStrStatus, int nCode, const CBWString& rStrName);
};
