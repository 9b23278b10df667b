// Fuzzes the UTF-8 conversions of CBWString: validation, the validating constructors and
// the round trips through wide and UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/text/bw_string.h"
#include "fuzz/fuzz_support.h"

namespace {

// What every conversion promises: valid UTF-8 that is a prefix of the input bytes.
void CheckValidPrefix(const CBWString& str, const char* p, size_t n) {
  FUZZ_CHECK(str.IsValidUTF8());
  FUZZ_CHECK(str.size() <= n);
  FUZZ_CHECK(std::memcmp(str.data(), p, str.size()) == 0);
  FUZZ_CHECK(str.find('\0') == CBWString::npos);
}

void CheckRoundTrips(const CBWString& str) {
  const std::wstring wide = str.GetWide();
  FUZZ_CHECK(CBWString(wide) == str);
  std::vector<uint16_t> units = str.GetUCS2();
  FUZZ_CHECK(!units.empty() && units.back() == 0);
  FUZZ_CHECK(CBWString::FromUCS2(units.data()) == str);
  FUZZ_CHECK(str.GetUTF8() == std::string(str.data(), str.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const size_t nInvalid = CBWString::FindInvalidUTF8(p, size);
  FUZZ_CHECK(nInvalid <= size);
  FUZZ_CHECK(CBWString::IsValidUTF8(p, size) == (nInvalid == size));

  if (size > 0) {
    const CBWString strChecked = CBWString::FromUTF8(p, size);
    CheckValidPrefix(strChecked, p, size);
    CheckRoundTrips(strChecked);
    if (nInvalid == size && std::memchr(p, '\0', size) == nullptr) FUZZ_CHECK(strChecked.size() == size);
  }
  const CBWString strFromStd{std::string(p, size)};
  CheckValidPrefix(strFromStd, p, size);

  // Unchecked bytes, as documents and archives hand them over: converting them must stop
  // at the first invalid sequence, never read past the end.
  const CBWString strRaw(p, size);
  const std::wstring wide = strRaw.GetWide();
  const CBWString strBack(wide);
  FUZZ_CHECK(strBack.IsValidUTF8());
  const std::vector<uint16_t> rawUnits = strRaw.GetUCS2();
  FUZZ_CHECK(!rawUnits.empty() && rawUnits.back() == 0);

  // The same bytes read as UTF-16 units (lone surrogates included) and as UTF-32 values.
  std::vector<uint16_t> units(size / 2 + 1, 0);
  if (size >= 2) std::memcpy(units.data(), data, (size / 2) * 2);
  for (size_t i = 0; i + 1 < units.size(); ++i)
    if (units[i] == 0) units[i] = 0xFFFD;
  const CBWString strFromUnits = CBWString::FromUCS2(units.data());
  FUZZ_CHECK(strFromUnits.IsValidUTF8());
  CBWString strAssigned;
  strAssigned.assign(units.data(), units.size() - 1);
  FUZZ_CHECK(strAssigned == strFromUnits);

  std::wstring wideIn(size / sizeof(wchar_t), L'\0');
  if (!wideIn.empty()) std::memcpy(wideIn.data(), data, wideIn.size() * sizeof(wchar_t));
  const CBWString strFromWide(wideIn);
  FUZZ_CHECK(strFromWide.IsValidUTF8());
  return 0;
}
