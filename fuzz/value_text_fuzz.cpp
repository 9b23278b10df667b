// Fuzzes the value text conversions (bool, int, 64-bit int, float): any text is read
// without a fault, and what a value writes reads back as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/conversion/bool_text.h"
#include "common/conversion/float_text.h"
#include "common/conversion/int64_text.h"
#include "common/conversion/int_text.h"
#include "common/text/bw_string.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte copies: the conversions see whatever a document attribute may hold.
  const CBWString strText(reinterpret_cast<const char*>(data), size);

  (void)CBool::FromString(strText);
  const int nBoolLen = CBool::BeginsString(strText);
  FUZZ_CHECK(nBoolLen >= 0 && static_cast<size_t>(nBoolLen) <= size);

  int nValue = 0;
  if (CInt::FromString(strText, nValue)) {
    CBWString strOut;
    FUZZ_CHECK(CInt::ToString(nValue, strOut));
    int nBack = 0;
    FUZZ_CHECK(CInt::FromString(strOut, nBack) && nBack == nValue);
  }
  const int nIntLen = CInt::BeginsString(strText);
  FUZZ_CHECK(nIntLen >= 0 && static_cast<size_t>(nIntLen) <= size);
  (void)CInt::MakeSuffix(nValue);

  int64_t n64Value = 0;
  if (CInt64::FromString(strText, n64Value)) {
    CBWString strOut;
    FUZZ_CHECK(CInt64::ToString(n64Value, strOut));
    int64_t n64Back = 0;
    FUZZ_CHECK(CInt64::FromString(strOut, n64Back) && n64Back == n64Value);
  }
  const int nInt64Len = CInt64::BeginsString(strText);
  FUZZ_CHECK(nInt64Len >= 0 && static_cast<size_t>(nInt64Len) <= size);

  const float fValue = CFloat::FromString(strText);
  const CBWString strFloat = CFloat::ToString(fValue);
  FUZZ_CHECK(strFloat.IsValidUTF8());
  const float fBack = CFloat::FromString(strFloat);
  // "%.12g" keeps every float exactly; NaN and infinities need not come back as numbers.
  if (std::isfinite(fValue)) FUZZ_CHECK(fBack == fValue);
  const int nFloatLen = CFloat::BeginsString(strText);
  FUZZ_CHECK(nFloatLen >= 0 && static_cast<size_t>(nFloatLen) <= size);
  return 0;
}
