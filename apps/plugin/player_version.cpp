/*
 * Checks a required version against the player's own by comparing version objects, not text; an
 * equal version counts as supported.
 */
#include "apps/plugin/player_version.h"

#include "common/text/bw_string.h"
#include "core/model/vl_version.h"

const char* const g_szPlayerVersion = "2.7.49938.245";

bool IsPlayerVersionSupported(const std::string& strRequired) {
  const CVLVersion objRequired(CBWString(strRequired.data(), strRequired.size()));
  const CVLVersion objPlayer{CBWString(g_szPlayerVersion)};
  return objPlayer >= objRequired;
}
