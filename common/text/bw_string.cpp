/*
 * Converts between UTF-8, UTF-16 and wide text, and adds formatting, trimming, splitting and
 * hashing to a byte string. DecodePrefix and DecodeUTF16 emit code points one at a time, and
 * AppendUTF8 and AppendUTF16 encode them again. Both decoders stop at the first bad sequence, so a
 * conversion keeps the good prefix and drops the rest. The searching and splitting operations work
 * on bytes, not on characters.
 */
#include "common/text/bw_string.h"

#include <utf8.h>

#include <boost/container_hash/hash.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/logging/log.h"
#include "common/text/bw_compact_string.h"
#include "platform/utf8_text.h"

const CBWString CBWString::STR_EMPTY;
const CBWString CBWString::STR_WHITESPACE_CHARS(" \n\t\r");

namespace {

// Returns the number of bytes decoded, so callers detect bad input by comparing it with n; empty
// input gives 0 and counts as complete.
template <typename Fn>
std::size_t DecodePrefix(const char* p, std::size_t n, Fn&& fnEmit) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    const std::size_t nLen = platform::DecodeUTF8(u + i, n - i, cp);
    if (nLen == 0) break;
    fnEmit(cp);
    i += nLen;
  }
  return i;
}

// The encoder does not check cp, so callers must pass encodable code points. The longest form
// takes 4 bytes, which sizes buf.
void AppendUTF8(CBWString::Base& out, uint32_t cp) {
  char buf[4];
  char* pEnd = utf8::unchecked::append(cp, buf);
  out.append(buf, pEnd);
}

// UTF-16 units up to count into code points; stops at the first unit that does not form
// an encodable code point.
template <typename Fn>
void DecodeUTF16(const uint16_t* p, std::size_t nCount, Fn&& fnEmit) {
  for (std::size_t i = 0; i < nCount; ++i) {
    uint32_t cp = p[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= nCount || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return;
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra increment then
      // skips the second unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    }
    if (!platform::IsEncodableCodePoint(cp)) return;
    fnEmit(cp);
  }
}

void AppendUTF16(std::vector<uint16_t>& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<uint16_t>(cp));
    return;
  }
  // 0x1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give
  // 0xDE00.
  cp -= 0x10000;
  out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
}

}  // namespace

CBWString::CBWString(const std::string& str) { assign(str.data(), str.size()); }

CBWString::CBWString(const std::wstring& str) {
  for (wchar_t wc : str) {
    const auto cp = static_cast<uint32_t>(wc);
    if (!platform::IsEncodableCodePoint(cp)) break;  // keep the encodable prefix, as every other conversion does
    AppendUTF8(*this, cp);
  }
}

CBWString::CBWString(const CBWCompactString& str) {
  if (!str.IsNull()) Base::assign(str.Get());
}

CBWString CBWString::FromUTF8(const char* sz) {
  if (sz == nullptr) {
    std::fputs("FromAscii - Handed in NULL ASCII string", stdout);
    return CBWString();
  }
  return CBWString(sz);
}

CBWString CBWString::FromAscii(const char* sz) { return FromUTF8(sz); }

CBWString CBWString::FromUTF8(const char* sz, size_type nLen) {
  if (sz == nullptr) {
    BW_LOG_ERROR(BWCOMMON, "CBWString::FromUTF8 - Handed in NULL UTF8 string");
    return CBWString();
  }
  if (nLen == 0) {
    BW_LOG_ERROR(BWCOMMON, "CBWString::FromUTF8 - Tried to convert an empty string.");
    return CBWString();
  }
  // Bad input is reported but still converted: the five bytes 61 62 FF 63 64 give a log entry and
  // the text "ab".
  if (FindInvalidUTF8(sz, nLen) != nLen) BW_LOG_ERROR(BWCOMMON, "Invalid UTF-8 encoding detected.");
  CBWString str;
  str.assign(sz, nLen);
  return str;
}

CBWString CBWString::FromUCS2(const uint16_t* pUnits) {
  if (pUnits == nullptr) {
    std::fputs("FromUCS2 - Handed in NULL ASCII string", stdout);
    return CBWString();
  }
  std::size_t nCount = 0;
  while (pUnits[nCount] != 0) ++nCount;
  CBWString str;
  DecodeUTF16(pUnits, nCount, [&](uint32_t cp) { AppendUTF8(str, cp); });
  return str;
}

CBWString CBWString::FromWide(const wchar_t* pWide) {
  if (pWide == nullptr) return CBWString();
  return CBWString(std::wstring(pWide));
}

CBWString& CBWString::assign(const char* p, size_type nLen) {
  if (p == nullptr) {
    clear();
    return *this;
  }
  // The valid prefix re-encodes to the same bytes, so copying it is the same as decoding
  // and encoding it again; the result ends at the first NUL.
  size_type nValid = FindInvalidUTF8(p, nLen);
  const void* pNul = std::memchr(p, '\0', nValid);
  if (pNul != nullptr) nValid = static_cast<size_type>(static_cast<const char*>(pNul) - p);
  // Must name Base: an unqualified call would pick this same method and never end.
  Base::assign(p, nValid);
  return *this;
}

CBWString& CBWString::assign(const uint16_t* pUnits, size_type nCount) {
  std::vector<uint16_t> vec(pUnits, pUnits + nCount);
  // FromUCS2 needs a 0 unit to find the end, and the caller's array need not have one.
  vec.push_back(0);
  *this = FromUCS2(vec.data());
  return *this;
}

std::string CBWString::GetUTF8() const {
  const size_type nNul = find('\0');
  return std::string(data(), nNul == npos ? size() : nNul);
}

std::wstring CBWString::GetWide() const {
  std::wstring out;
  if (DecodePrefix(data(), size(), [&](uint32_t cp) { out.push_back(static_cast<wchar_t>(cp)); }) != size()) {
    // The prefix is already decoded; the notice only says something was left out.
    std::fputs("Couldn't convert string.", stdout);
  }
  return out;
}

std::vector<uint16_t> CBWString::GetUCS2() const {
  std::vector<uint16_t> out;
  if (DecodePrefix(data(), size(), [&](uint32_t cp) { AppendUTF16(out, cp); }) != size())
    std::fputs("Couldn't convert string.", stdout);
  // Added even for empty text, so the vector is never empty and its size is one more than the unit
  // count.
  out.push_back(0);
  return out;
}

bool CBWString::IsValidUTF8() const { return IsValidUTF8(data(), size()); }

bool CBWString::IsValidUTF8(const char* p, size_type nLen) { return FindInvalidUTF8(p, nLen) == nLen; }

CBWString::size_type CBWString::FindInvalidUTF8(const char* p, size_type nLen) {
  if (p == nullptr) return 0;
  return platform::FindInvalidUTF8(p, nLen);
}

CBWString CBWString::FormatString(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  CBWString str = FormatString(szFormat, args);
  va_end(args);
  return str;
}

CBWString CBWString::FormatString(const char* szFormat, va_list args) {
  static const int nSize = 2048;
  char buf[nSize];
  // Output over 2047 bytes is cut there. This call uses up args, so the caller must not read from
  // it again.
  std::vsnprintf(buf, nSize, szFormat, args);
  buf[nSize - 1] = '\0';
  return CBWString(buf);
}

CBWString FormatString(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  CBWString str = CBWString::FormatString(szFormat, args);
  va_end(args);
  return str;
}

CBWString FormatString(const char* szFormat, va_list args) { return CBWString::FormatString(szFormat, args); }

CBWString FormatBytes(uint64_t nBytes) {
  // Single precision, as the sizes were always shown.
  const float fBytes = static_cast<float>(nBytes);
  // The exact integer picks the unit and the float just the digits: 1536 gives 1.50KB, while
  // 1048575 is still shown in KB and rounds to 1024.00KB.
  if (nBytes < 1024ULL) return FormatString("%lluB", static_cast<unsigned long long>(nBytes));
  if (nBytes < (1ULL << 20)) return FormatString("%.2fKB", static_cast<double>(fBytes / 1024.0f));
  if (nBytes < (1ULL << 30)) return FormatString("%.2fMB", static_cast<double>(fBytes / 1048576.0f));
  return FormatString("%.2fGB", static_cast<double>(fBytes / 1073741824.0f));
}

CBWString CBWString::ToPrintable(size_type nMaxBytes) const {
  const auto* u = reinterpret_cast<const unsigned char*>(data());
  CBWString str;
  size_type i = 0;
  // The limit is tested before each piece, so the last one can pass it: with a limit of 4, "abc"
  // and a newline give the 7 bytes abc\x0A.
  while (i < size() && str.size() < nMaxBytes) {
    uint32_t cp = 0;
    const std::size_t nLen = platform::DecodeUTF8(u + i, size() - i, cp);
    if (nLen == 0 || cp < 0x20 || cp == 0x7f) {
      char szHex[5];
      std::snprintf(szHex, sizeof szHex, "\\x%02X", u[i]);
      str.append(szHex);
      // Steps one byte only, so decoding starts afresh at the next byte and a valid character
      // after a bad byte is not lost.
      ++i;
      continue;
    }
    str.append(data() + i, nLen);
    i += nLen;
  }
  if (i < size()) str.append("...");
  return str;
}

CBWString CBWString::TrimWhitespace() const {
  const size_type nFirst = find_first_not_of(STR_WHITESPACE_CHARS);
  const size_type nLast = find_last_not_of(STR_WHITESPACE_CHARS);
  // Empty or all-whitespace text has no such position. Otherwise " ab\n" gives 1 and 2, and
  // substr(1, 2) is "ab".
  if (nFirst == npos || nLast == npos) return CBWString();
  return CBWString(substr(nFirst, nLast - nFirst + 1));
}

CBWString CBWString::ToUpper() const {
  CBWString str(*this);
  // The cast matters because toupper is undefined for negative values other than EOF. In the C
  // locale just ASCII letters change, so multi-byte characters keep their bytes.
  for (char& c : str) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return str;
}

CBWString CBWString::ToLower() const {
  CBWString str(*this);
  for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return str;
}

bool CBWString::StartsWith(const CBWString& strPrefix) const {
  if (strPrefix.size() > size()) return false;
  return compare(0, strPrefix.size(), strPrefix) == 0;
}

bool CBWString::EndsWith(const CBWString& strSuffix) const {
  // Without this test the subtraction below would wrap and compare would throw.
  if (strSuffix.size() > size()) return false;
  return compare(size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0;
}

CBWString::StringList CBWString::Split(const CBWString& strSeparator) const {
  StringList vec;
  if (strSeparator.empty()) {
    // An empty separator would match everywhere; treat the text as one piece.
    vec.push_back(*this);
    return vec;
  }
  size_type nStart = 0;
  size_type nHit;
  // Each hit ends a piece, so there is one more piece than hits: "a,,b" split at "," gives "a", ""
  // and "b", and empty text gives one empty piece.
  while ((nHit = find(strSeparator, nStart)) != npos) {
    vec.emplace_back(substr(nStart, nHit - nStart));
    nStart = nHit + strSeparator.size();
  }
  vec.emplace_back(substr(nStart));
  return vec;
}

CBWString CBWString::Join(const CBWString& strSeparator, const StringList& vecPieces) {
  CBWString str;
  for (size_type i = 0; i < vecPieces.size(); ++i) {
    // With no separator before the first piece, joining what Split returned with the same
    // separator restores the text. An empty list gives an empty string.
    if (i > 0) str.append(strSeparator);
    str.append(vecPieces[i]);
  }
  return str;
}

CBWString::ToUTF8::ToUTF8(const CBWString& str) : m_pBuffer(new char[str.size() + 1]) {
  const size_type nNul = str.find('\0');
  const size_type nLen = nNul == npos ? str.size() : nNul;
  std::memcpy(m_pBuffer, str.data(), nLen);
  m_pBuffer[nLen] = '\0';
}

CBWString::ToUTF8::~ToUTF8() {
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
}

CBWString::ToUCS2::ToUCS2(const CBWString& str) : m_pBuffer(nullptr), m_nLength(0) {
  std::vector<uint16_t> vec;
  if (DecodePrefix(str.data(), str.size(), [&](uint32_t cp) { AppendUTF16(vec, cp); }) != str.size())
    BW_LOG_ERROR(BWCOMMON, "Couldn't convert entire string");
  // Counts units without the final 0: U+1F600 alone gives 2.
  m_nLength = vec.size();
  m_pBuffer = new uint16_t[m_nLength + 1];
  std::copy(vec.begin(), vec.end(), m_pBuffer);
  m_pBuffer[m_nLength] = 0;
}

CBWString::ToUCS2::~ToUCS2() {
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
}

// Covers every byte, even those after a NUL, as the string's operator== does, so equal strings get
// equal hashes.
std::size_t hash_value(const CBWString& str) { return boost::hash_range(str.begin(), str.end()); }
