// The one UTF-8 validity rule of the system, below everything that reads text: no overlong
// forms, no surrogates, nothing above U+10FFFF, and not the non-characters U+FFFE and
// U+FFFF. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Whether a code point may be encoded under the rule above (for UTF-16 and UTF-32 text too).
bool IsEncodableCodePoint(uint32_t cp);

// Decodes the sequence at p (n bytes left, n > 0): its length with the code point in cp,
// or 0 when it is invalid or cut short.
std::size_t DecodeUTF8(const unsigned char* p, std::size_t n, uint32_t& cp);

// The length of the longest valid prefix of the n bytes at p.
std::size_t FindInvalidUTF8(const char* p, std::size_t n);

}  // namespace platform
