/*
 * Checks UTF-8 one sequence at a time: the lead byte fixes the length and the smallest value
 * allowed, each continuation byte adds six bits, and the result must pass the code point rule.
 * FindInvalidUTF8 repeats this until a sequence fails or the bytes end.
 */
#include "platform/utf8_text.h"

namespace platform {

bool IsEncodableCodePoint(uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp > 0x10FFFF) return false;
  return cp != 0xFFFE && cp != 0xFFFF;
}

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t DecodeUTF8(const unsigned char* p, std::size_t n, uint32_t& cp) {
  const unsigned char b0 = p[0];
  std::size_t nLen;
  uint32_t nMin;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    nLen = 2, cp = b0 & 0x1F, nMin = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    nLen = 3, cp = b0 & 0x0F, nMin = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    nLen = 4, cp = b0 & 0x07, nMin = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (n < nLen) return 0;
  for (std::size_t i = 1; i < nLen; ++i) {
    if (!IsContinuation(p[i])) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < nMin || !IsEncodableCodePoint(cp)) return 0;
  return nLen;
}

std::size_t FindInvalidUTF8(const char* p, std::size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    const std::size_t nLen = DecodeUTF8(u + i, n - i, cp);
    if (nLen == 0) break;
    i += nLen;
  }
  // Equals n when all the bytes are valid.
  return i;
}

}  // namespace platform
