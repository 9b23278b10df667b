/*
 * Turns playable types into their one-word texts and back through one shared table, so both
 * directions agree on the spelling.
 */
#include "core/model/playable_type.h"

#include "common/logging/log.h"

namespace {

// Indexed by the enum's numeric value, so the order must follow PlayableType: entry 3, "autosave",
// is PLAYABLE_TYPE_AUTO_SAVE.
const char* const kTypeTexts[PLAYABLE_TYPE_COUNT] = {"standard",  "mod",    "save", "autosave",
                                                     "developer", "editor", "demo"};

}  // namespace

CBWString ToString(PlayableType eType) {
  const auto nType = static_cast<int32_t>(eType);
  if (nType < 0 || nType >= PLAYABLE_TYPE_COUNT) return CBWString("UNKNOWN");
  return CBWString(kTypeTexts[nType]);
}

PlayableType FromString(const CBWString& strType) {
  for (int32_t n = 0; n < PLAYABLE_TYPE_COUNT; ++n) {
    if (strType == kTypeTexts[n]) return static_cast<PlayableType>(n);
  }
  BW_LOG_ERROR(VELMORA, "Unrecognized playable type '%s'", strType.c_str());
  return PLAYABLE_TYPE_COUNT;
}
