// Reading a whole text as a decimal integer of type T, as boost::lexical_cast does: an
// optional '+' or '-', then decimal digits only (no white space, no base prefix), in range.
#pragma once

#include <charconv>
#include <system_error>

#include "common/text/bw_string.h"

namespace bw_conversion_internal {

template <typename T>
bool ParseDecimalInteger(const CBWString& strText, T& value) {
  const char* pBegin = strText.data();
  const char* pEnd = pBegin + strText.length();
  // std::from_chars takes '-' but not '+'; after a '+' only a digit may follow.
  if (pBegin != pEnd && *pBegin == '+') ++pBegin;
  if (pBegin == pEnd) return false;
  if (*pBegin == '-' && pBegin != strText.data()) return false;
  T parsed{};
  std::from_chars_result result = std::from_chars(pBegin, pEnd, parsed, 10);
  if (result.ec != std::errc() || result.ptr != pEnd) return false;
  value = parsed;
  return true;
}

}  // namespace bw_conversion_internal
