// PlayableType: the kind of a playable, with its one-word text form used in documents,
// JSON descriptors and look-ups. Free functions without state; any thread.
#pragma once

#include <cstdint>

#include "common/text/bw_string.h"

enum PlayableType : int32_t {
  PLAYABLE_TYPE_STANDARD = 0,
  PLAYABLE_TYPE_MOD = 1,
  PLAYABLE_TYPE_SAVE = 2,
  PLAYABLE_TYPE_AUTO_SAVE = 3,
  PLAYABLE_TYPE_DEVELOPER = 4,
  PLAYABLE_TYPE_EDITOR = 5,
  PLAYABLE_TYPE_DEMO = 6,
  // Sentinel for unrecognised text; name references take it to match any type.
  PLAYABLE_TYPE_COUNT = 7,
};

// "standard", "mod", "save", "autosave", "developer", "editor", "demo"; "UNKNOWN" otherwise.
CBWString ToString(PlayableType eType);
// The type whose text equals the argument exactly (case and white space count); any other
// text logs "Unrecognized playable type '%s'" and gives PLAYABLE_TYPE_COUNT.
PlayableType FromString(const CBWString& strType);
// True for the two kinds of saved game: PLAYABLE_TYPE_SAVE and PLAYABLE_TYPE_AUTO_SAVE.
inline bool IsSaveType(PlayableType eType) { return eType == PLAYABLE_TYPE_SAVE || eType == PLAYABLE_TYPE_AUTO_SAVE; }
