/*
 * Converts ints the way of the 64-bit class, and builds port reading on top of FromString, so a
 * port text follows the same syntax and logs the same error when it is no number.
 */
#include "common/conversion/int_text.h"

#include <charconv>
#include <climits>

#include "common/conversion/internal/decimal_integer.h"
#include "common/conversion/string_state_parser.h"
#include "common/logging/log.h"

const CBWString CInt::STR_INT_MIN("INT_MIN");
const CBWString CInt::STR_INT_MAX("INT_MAX");
const CTableInt CInt::ms_objIntStateTable;

bool CInt::FromString(const CBWString& strValue, int& nValue) {
  if (strValue == STR_INT_MIN) {
    nValue = INT_MIN;
    return true;
  }
  if (strValue == STR_INT_MAX) {
    nValue = INT_MAX;
    return true;
  }
  if (bw_conversion_internal::ParseDecimalInteger(strValue, nValue)) return true;
  BW_LOG_ERROR(BWCOMMON, "Couldn't cast '%s' to an int", strValue.c_str());
  // ParseDecimalInteger leaves the value alone when it fails, so the promised 0 is stored here.
  nValue = 0;
  return false;
}

int CInt::PortFromString(const CBWString& strValue) {
  int nPort = 0;
  if (!FromString(strValue, nPort)) return 0;
  // 0 stands for failure, which works because it is not an accepted port. "70000" parses but gives
  // 0, without a log line.
  return nPort > 0 && nPort <= 65535 ? nPort : 0;
}

bool CInt::ToString(int nValue, CBWString& strOut) {
  // Room for the longest result, "-2147483648", at 11 characters; no terminator is written.
  char buffer[16];
  std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), nValue);
  if (result.ec != std::errc()) {
    BW_LOG_ERROR(BWCOMMON, "Couldn't convert %d to a string.", nValue);
    strOut = CBWString::STR_EMPTY;
    return false;
  }
  strOut = CBWString(buffer, result.ptr);
  return true;
}

int CInt::BeginsString(const CBWString& strValue) {
  if (strValue.empty()) return 0;
  if (strValue.StartsWith(STR_INT_MIN) || strValue.StartsWith(STR_INT_MAX))
    return static_cast<int>(STR_INT_MIN.length());
  return CStringStateParser(&ms_objIntStateTable).TestString(strValue);
}

CBWString CInt::MakeSuffix(int n) {
  int nLastTwo = n % 100;
  // The teens are caught before the last digit is looked at: 112 leaves 12 and gives "th", while
  // 122 leaves 22 and goes on to "nd".
  if (nLastTwo >= 10 && nLastTwo <= 19) return "th";
  switch (n % 10) {
    case 1:
      return "st";
    case 2:
      return "nd";
    case 3:
      return "rd";
    default:
      return "th";
  }
}
