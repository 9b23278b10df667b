// CBWString: the UTF-8 string type of every interface in the system.
//
// A value type: one string is used by one thread at a time. Bytes are UTF-8 by
// convention; the plain constructors copy bytes, the conversion functions validate.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text/bw_char_allocator.h"

class CBWCompactString;

class CBWString : public std::basic_string<char, std::char_traits<char>, CBWCharAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, CBWCharAllocator<char>>;
  using StringList = std::vector<CBWString>;

  static constexpr size_type npos = static_cast<size_type>(-1);
  static const CBWString STR_EMPTY;
  static const CBWString STR_WHITESPACE_CHARS;

  CBWString() = default;
  CBWString(const char* sz) : Base(sz) {}  // NOLINT: byte copy up to the first NUL, unchecked
  CBWString(const char* pBegin, const char* pEnd) : Base(pBegin, pEnd) {}
  // Byte copy of nLen bytes, unchecked (use FromUTF8 to validate).
  CBWString(const char* p, size_type nLen) : Base(p, nLen) {}
  CBWString(const Base& str) : Base(str) {}        // NOLINT
  CBWString(Base&& str) : Base(std::move(str)) {}  // NOLINT
  CBWString(size_type nCount, char ch) : Base(nCount, ch) {}
  // The valid UTF-8 prefix of the bytes (as assign()): lossy, so never implicit. Paths use
  // fs_from_native (refuses invalid text), other byte copies CBWString(s.data(), s.size()).
  explicit CBWString(const std::string& str);
  // Each wide character is a UTF-32 code point, appended in UTF-8.
  CBWString(const std::wstring& str);      // NOLINT
  CBWString(const CBWCompactString& str);  // NOLINT

  using Base::operator=;
  using Base::assign;

  // NUL-terminated bytes, copied without validation; null prints a notice and gives "".
  static CBWString FromUTF8(const char* sz);
  static CBWString FromAscii(const char* sz);
  // Validating conversion: logs invalid input, keeps the valid prefix (cut at NUL).
  static CBWString FromUTF8(const char* sz, size_type nLen);
  static CBWString FromUCS2(const uint16_t* pUnits);
  static CBWString FromWide(const wchar_t* pWide);

  // Replaces the text with the longest valid UTF-8 prefix of the bytes, cut at the first NUL.
  CBWString& assign(const char* p, size_type nLen);
  CBWString& assign(const uint16_t* pUnits, size_type nCount);

  std::string GetUTF8() const;
  std::wstring GetWide() const;
  std::vector<uint16_t> GetUCS2() const;

  // True when every byte forms valid UTF-8 under the system's rules
  // (no surrogates, nothing above U+10FFFF, no U+FFFE / U+FFFF, no overlong forms).
  bool IsValidUTF8() const;
  static bool IsValidUTF8(const char* p, size_type nLen);
  // Offset of the first invalid sequence, or nLen when all bytes are valid.
  static size_type FindInvalidUTF8(const char* p, size_type nLen);

  static CBWString FormatString(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
  static CBWString FormatString(const char* szFormat, va_list args) __attribute__((format(printf, 1, 0)));

  // The text for a report: controls and bytes that are not valid UTF-8 written as \xNN, so
  // that a report names a value exactly; longer texts end after nMaxBytes with "...".
  CBWString ToPrintable(size_type nMaxBytes = 256) const;

  CBWString TrimWhitespace() const;
  CBWString ToUpper() const;
  CBWString ToLower() const;
  bool StartsWith(const CBWString& strPrefix) const;
  bool EndsWith(const CBWString& strSuffix) const;
  StringList Split(const CBWString& strSeparator) const;
  static CBWString Join(const CBWString& strSeparator, const StringList& vecPieces);

  // Scoped NUL-terminated byte copy for interfaces that take plain arrays.
  class ToUTF8 {
   public:
    explicit ToUTF8(const CBWString& str);
    ~ToUTF8();
    ToUTF8(const ToUTF8&) = delete;
    ToUTF8& operator=(const ToUTF8&) = delete;
    const char* Get() const { return m_pBuffer; }
    operator const char*() const { return m_pBuffer; }  // NOLINT

   private:
    char* m_pBuffer;
  };
  using ToAscii = ToUTF8;

  // Scoped UTF-16 copy of the valid prefix, 0-terminated.
  class ToUCS2 {
   public:
    explicit ToUCS2(const CBWString& str);
    ~ToUCS2();
    ToUCS2(const ToUCS2&) = delete;
    ToUCS2& operator=(const ToUCS2&) = delete;
    const uint16_t* Get() const { return m_pBuffer; }
    size_t Length() const { return m_nLength; }

   private:
    uint16_t* m_pBuffer;
    size_t m_nLength;
  };
};

CBWString FormatString(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
CBWString FormatString(const char* szFormat, va_list args) __attribute__((format(printf, 1, 0)));
CBWString FormatBytes(uint64_t nBytes);

std::size_t hash_value(const CBWString& str);

inline CBWString operator+(const CBWString& a, const CBWString& b) {
  CBWString r(a);
  r.append(b);
  return r;
}
inline CBWString operator+(const CBWString& a, const char* b) {
  CBWString r(a);
  r.append(b);
  return r;
}
inline CBWString operator+(const char* a, const CBWString& b) {
  CBWString r(a);
  r.append(b);
  return r;
}
inline CBWString operator+(const CBWString& a, char b) {
  CBWString r(a);
  r.push_back(b);
  return r;
}

template <>
struct std::hash<CBWString> {
  std::size_t operator()(const CBWString& str) const noexcept { return hash_value(str); }
};
