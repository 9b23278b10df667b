/*
 * Converts stored values to the C++ type a caller asks for and prints them as text. A convert_cast
 * specialization tests the stored alternatives one by one and falls through to bad_variant_cast
 * when none fits; null matches no test and so throws for every type handled here. The narrower
 * integers build on the int64_t conversion, and wide text builds on the std::string one, so a rule
 * changed there changes them too. Text is held as UTF-8, and the two transcoding helpers work at
 * the border with wide strings.
 */
#include "platform/plugin/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace FB {

namespace {

// UTF-32 to UTF-8; code points outside Unicode or in the surrogate range are refused.
bool WideToUTF8(const std::wstring& wstr, std::string& strOut) {
  // Built aside and moved out at the end, so strOut keeps its old value when a character is
  // refused.
  std::string str;
  for (wchar_t wch : wstr) {
    const uint32_t c = static_cast<uint32_t>(wch);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x80) {
      str += static_cast<char>(c);
    } else if (c < 0x800) {
      str += static_cast<char>(0xC0 | (c >> 6));
      str += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      str += static_cast<char>(0xE0 | (c >> 12));
      str += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      str += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      str += static_cast<char>(0xF0 | (c >> 18));
      str += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      str += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      str += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  strOut = std::move(str);
  return true;
}

// UTF-8 to UTF-32; false at the first malformed sequence.
bool UTF8ToWide(const std::string& str, std::wstring& wstrOut) {
  std::wstring wstr;
  size_t i = 0;
  while (i < str.size()) {
    const unsigned char c0 = static_cast<unsigned char>(str[i]);
    // The lead byte gives the number of continuation bytes (nMore) and the top bits of the code
    // point. A stray continuation byte such as 0x80 matches no pattern and is refused.
    int nMore = 0;
    uint32_t cp = 0;
    if (c0 < 0x80) {
      cp = c0;
    } else if ((c0 & 0xE0) == 0xC0) {
      nMore = 1;
      cp = c0 & 0x1F;
    } else if ((c0 & 0xF0) == 0xE0) {
      nMore = 2;
      cp = c0 & 0x0F;
    } else if ((c0 & 0xF8) == 0xF0) {
      nMore = 3;
      cp = c0 & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence, at i + nMore, must lie inside the text: E2 82 at the very end
    // gives 0 + 2 >= 2 and is refused before the loop reads past it.
    if (nMore > 0 && i + nMore >= str.size()) return false;
    for (int k = 1; k <= nMore; ++k) {
      const unsigned char ck = static_cast<unsigned char>(str[i + k]);
      if ((ck & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (ck & 0x3F);
    }
    // The smallest code point that needs each length, indexed by nMore. It refuses overlong forms:
    // C0 80 decodes to 0, which is below 0x80.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[nMore] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    wstr += static_cast<wchar_t>(cp);
    i += static_cast<size_t>(nMore) + 1;
  }
  wstrOut = std::move(wstr);
  return true;
}

// Whole numbers below 2^53 in size print without a point or exponent, so 3.0 gives "3". The rest
// gets 17 significant digits, enough to read the same double back: 0.1 gives
// "0.10000000000000001".
std::string NumberText(double d) {
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char szBuf[64];
  std::snprintf(szBuf, sizeof(szBuf), "%.17g", d);
  return szBuf;
}

// The whole text must be one decimal number that fits: "12x", " 12", "+12" and
// "9223372036854775808" all fail. The end pointer check is what refuses trailing characters, as
// from_chars itself stops at them without an error.
bool ParseInteger(const std::string& str, int64_t& nOut) {
  if (str.empty()) return false;
  const char* pBegin = str.data();
  const char* pEnd = str.data() + str.size();
  const auto [pParsed, ec] = std::from_chars(pBegin, pEnd, nOut);
  return ec == std::errc() && pParsed == pEnd;
}

// The same whole-text rule as ParseInteger; a number out of range, such as "1e999", fails too.
// from_chars ignores the locale, so the decimal sign is a point everywhere.
bool ParseDouble(const std::string& str, double& dOut) {
  if (str.empty()) return false;
  const auto [pParsed, ec] = std::from_chars(str.data(), str.data() + str.size(), dOut);
  return ec == std::errc() && pParsed == str.data() + str.size();
}

void AppendQuoted(const std::string& str, std::string& strOut) {
  strOut += '"';
  for (char ch : str) {
    switch (ch) {
      case '"':
        strOut += "\\\"";
        break;
      case '\\':
        strOut += "\\\\";
        break;
      case '\n':
        strOut += "\\n";
        break;
      default:
        // Compared as unsigned, because where char is signed the bytes of multi-byte UTF-8 would
        // be negative and would be escaped one by one instead of being copied.
        if (static_cast<unsigned char>(ch) < 0x20) {
          char szBuf[8];
          std::snprintf(szBuf, sizeof(szBuf), "\\u%04x", static_cast<unsigned>(ch));
          strOut += szBuf;
        } else {
          strOut += ch;
        }
    }
  }
  strOut += '"';
}

}  // namespace

// Throws when a character has no UTF-8 form, so no variant with partly converted text comes into
// being.
variant::variant(const std::wstring& wstr) {
  std::string str;
  if (!WideToUTF8(wstr, str)) throw bad_variant_cast("wstring", "string");
  m_value = std::move(str);
}

std::string variant::get_type_name() const {
  // The numbers are the positions of the alternatives in m_value's declaration. Reordering or
  // inserting an alternative there means changing this switch and the one in ToDisplayText.
  switch (m_value.index()) {
    case 0:
      return "null";
    case 1:
      return "bool";
    case 2:
      return "integer";
    case 3:
      return "number";
    case 4:
      return "string";
    default:
      return "list";
  }
}

// Any number other than zero is true, but text must be one of four exact words: the integer 2
// gives true, while the texts "2" and "TRUE" throw.
template <>
bool variant::convert_cast<bool>() const {
  if (const bool* pb = std::get_if<bool>(&m_value)) return *pb;
  if (const int64_t* pn = std::get_if<int64_t>(&m_value)) return *pn != 0;
  if (const double* pd = std::get_if<double>(&m_value)) return *pd != 0.0;
  if (const std::string* ps = std::get_if<std::string>(&m_value)) {
    if (*ps == "true" || *ps == "1") return true;
    if (*ps == "false" || *ps == "0") return false;
  }
  throw bad_variant_cast(get_type_name(), "bool");
}

template <>
int64_t variant::convert_cast<int64_t>() const {
  if (const int64_t* pn = std::get_if<int64_t>(&m_value)) return *pn;
  if (const bool* pb = std::get_if<bool>(&m_value)) return *pb ? 1 : 0;
  if (const double* pd = std::get_if<double>(&m_value)) {
    // A double passes only when nothing is lost: 4.0 gives 4, while 4.5 and infinity throw. The
    // bound lies just below 2^63 (about 9.223e18), because casting a double beyond the range of
    // int64_t is undefined.
    if (std::isfinite(*pd) && std::trunc(*pd) == *pd && std::fabs(*pd) < 9.2e18) return static_cast<int64_t>(*pd);
  }
  if (const std::string* ps = std::get_if<std::string>(&m_value)) {
    int64_t n = 0;
    if (ParseInteger(*ps, n)) return n;
  }
  throw bad_variant_cast(get_type_name(), "integer");
}

template <>
int variant::convert_cast<int>() const {
  // Takes bools, whole doubles and numeric text by the int64_t rules and then checks the range:
  // the text "3000000000" parses but is too large for int, so it throws.
  const int64_t n = convert_cast<int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    throw bad_variant_cast(get_type_name(), "int");
  return static_cast<int>(n);
}

template <>
unsigned int variant::convert_cast<unsigned int>() const {
  const int64_t n = convert_cast<int64_t>();
  // The comparison is made in 64 bits, so -1 is seen as negative and refused rather than wrapping
  // to 4294967295.
  if (n < 0 || n > std::numeric_limits<unsigned int>::max()) throw bad_variant_cast(get_type_name(), "unsigned int");
  return static_cast<unsigned int>(n);
}

template <>
double variant::convert_cast<double>() const {
  if (const double* pd = std::get_if<double>(&m_value)) return *pd;
  if (const int64_t* pn = std::get_if<int64_t>(&m_value)) return static_cast<double>(*pn);
  if (const bool* pb = std::get_if<bool>(&m_value)) return *pb ? 1.0 : 0.0;
  // Text is parsed as a whole by ParseDouble, so "1.5" gives 1.5 and "1.5px" throws.
  if (const std::string* ps = std::get_if<std::string>(&m_value)) {
    double d = 0;
    if (ParseDouble(*ps, d)) return d;
  }
  throw bad_variant_cast(get_type_name(), "double");
}

template <>
std::string variant::convert_cast<std::string>() const {
  if (const std::string* ps = std::get_if<std::string>(&m_value)) return *ps;
  // Gives the words that the bool conversion accepts, so a bool survives the way to text and back.
  if (const bool* pb = std::get_if<bool>(&m_value)) return *pb ? "true" : "false";
  if (const int64_t* pn = std::get_if<int64_t>(&m_value)) return std::to_string(*pn);
  if (const double* pd = std::get_if<double>(&m_value)) return NumberText(*pd);
  throw bad_variant_cast(get_type_name(), "string");
}

template <>
std::wstring variant::convert_cast<std::wstring>() const {
  // Goes through the std::string conversion, so bools and numbers have a wide form as well. Stored
  // text may hold any bytes, hence the check that it is UTF-8.
  const std::string str = convert_cast<std::string>();
  std::wstring wstr;
  if (!UTF8ToWide(str, wstr)) throw bad_variant_cast("string (not UTF-8)", "wstring");
  return wstr;
}

template <>
VariantList variant::convert_cast<VariantList>() const {
  if (const VariantList* pl = std::get_if<VariantList>(&m_value)) return *pl;
  throw bad_variant_cast(get_type_name(), "list");
}

std::string variant::ToDisplayText() const {
  switch (m_value.index()) {
    case 0:
      return "null";
    case 1:
      return std::get<bool>(m_value) ? "true" : "false";
    case 2:
      return std::to_string(std::get<int64_t>(m_value));
    case 3:
      return NumberText(std::get<double>(m_value));
    case 4: {
      std::string str;
      AppendQuoted(std::get<std::string>(m_value), str);
      return str;
    }
    // Lists print their elements by recursion: a list of 1, "a" and an empty list gives
    // [1,"a",[]]. Text inside is quoted by case 4, which keeps the text "1" distinct from the
    // number 1.
    default: {
      std::string str = "[";
      const VariantList& list = std::get<VariantList>(m_value);
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) str += ",";
        str += list[i].ToDisplayText();
      }
      return str + "]";
    }
  }
}

}  // namespace FB
