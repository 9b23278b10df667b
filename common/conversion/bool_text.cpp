/*
 * Matches a lower-cased copy of the text against the two constants, which must therefore stay
 * lower case themselves.
 */
#include "common/conversion/bool_text.h"

const CBWString CBool::STR_TRUE("true");
const CBWString CBool::STR_FALSE("false");

bool CBool::FromString(const CBWString& strValue) { return strValue.ToLower() == STR_TRUE; }

CBWString CBool::ToString(bool bValue) { return bValue ? STR_TRUE : STR_FALSE; }

int CBool::BeginsString(const CBWString& strValue) {
  CBWString strLower = strValue.ToLower();
  if (strLower.StartsWith(STR_TRUE)) return static_cast<int>(STR_TRUE.length());
  // A prefix is enough: "Falsehood" gives 5.
  if (strLower.StartsWith(STR_FALSE)) return static_cast<int>(STR_FALSE.length());
  return 0;
}
