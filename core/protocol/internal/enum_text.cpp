/*
 * Maps enumeration values to text and back through a caller's name table, with decimal text
 * carrying the values that have no name.
 */
#include "core/protocol/internal/enum_text.h"

#include "common/conversion/int_text.h"
#include "common/logging/verify.h"

namespace enum_text {

CBWString ToString(const CNames& rNames, int32_t nValue) {
  if (nValue >= 0 && nValue < rNames.nCount && rNames.apszNames[nValue] != nullptr) {
    return CBWString(rNames.apszNames[nValue]);
  }
  CBWString strValue;
  if (BW_CALL_FAILED(CInt::ToString(nValue, strValue))) return CBWString();
  return strValue;
}

int32_t FromString(const CNames& rNames, const CBWString& rStrText) {
  for (int32_t n = 0; n < rNames.nCount; ++n) {
    if (rNames.apszNames[n] != nullptr && rStrText == rNames.apszNames[n]) return n;
  }
  // The integer must span the whole text, so "5x" yields the count and not 5.
  const bool bWholeInteger =
      !rStrText.empty() && static_cast<size_t>(CInt::BeginsString(rStrText)) == rStrText.length();
  if (BW_CHECK_FAILED(bWholeInteger)) return rNames.nCount;
  int nValue = 0;
  if (BW_CALL_FAILED(CInt::FromString(rStrText, nValue))) return rNames.nCount;
  // The number can lie outside the table, such as 99, so it is no index into apszNames.
  return nValue;
}

}  // namespace enum_text
