/*
 * Converts whole texts through ParseDecimalInteger and std::to_chars, with two named limits
 * checked ahead of the digits, and measures a leading integer with the shared kind of state table.
 */
#include "common/conversion/int64_text.h"

#include <charconv>

#include "common/conversion/internal/decimal_integer.h"
#include "common/conversion/string_state_parser.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

const CBWString CInt64::STR_I64_MIN("I64_MIN");
const CBWString CInt64::STR_I64_MAX("I64_MAX");
const CBWString CInt64::STR_LITERAL_SUFFIX("i64");
const CTableInt CInt64::ms_objIntStateTable;

bool CInt64::FromString(const CBWString& rStrValue, int64_t& n64Value) {
  // Cleared first because ParseDecimalInteger writes its result only on success; both failure
  // returns below rely on this 0.
  n64Value = 0;
  if (BW_CHECK_FAILED(rStrValue.length())) return false;
  if (rStrValue == STR_I64_MIN) {
    n64Value = ms_n64Min;
    return true;
  }
  if (rStrValue == STR_I64_MAX) {
    n64Value = ms_n64Max;
    return true;
  }
  if (bw_conversion_internal::ParseDecimalInteger(rStrValue, n64Value)) return true;
  BW_LOG_ERROR(BWCOMMON, "Couldn't cast '%s' to an int64", rStrValue.c_str());
  return false;
}

bool CInt64::ToString(int64_t n64Value, CBWString& strOut) {
  // The longest result, "-9223372036854775808", takes 20 characters.
  char buffer[24];
  std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), n64Value);
  if (result.ec != std::errc()) {
    BW_LOG_ERROR(BWCOMMON, "Couldn't convert %lld to a string.", static_cast<long long>(n64Value));
    strOut = CBWString::STR_EMPTY;
    return false;
  }
  // to_chars writes no terminating zero, so the end pointer has to mark where the text stops.
  strOut = CBWString(buffer, result.ptr);
  return true;
}

int CInt64::BeginsString(const CBWString& strValue) {
  // One length serves both names because they are equally long; a name of another length would
  // need its own return.
  if (strValue.StartsWith(STR_I64_MIN) || strValue.StartsWith(STR_I64_MAX))
    return static_cast<int>(STR_I64_MIN.length());
  return CStringStateParser(&ms_objIntStateTable).TestString(strValue);
}
