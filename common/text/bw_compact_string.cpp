/*
 * Keeps text in a private heap block that is replaced only once the new copy is complete; empty
 * text is held as null.
 */
#include "common/text/bw_compact_string.h"

#include "common/logging/verify.h"
#include "common/text/bw_char_allocator.h"

void CBWCompactString::Assign(const char* szText, int nLength) {
  if (szText == nullptr) {
    Clear();
    return;
  }
  const std::size_t nLen = nLength < 0 ? std::strlen(szText) : static_cast<std::size_t>(nLength);
  if (nLen == 0) {
    Clear();
    return;
  }
  char* szNewString = static_cast<char*>(BWCompactCharHeapAlloc(nLen + 1));
  if (BW_CREATE_FAILED(szNewString)) return;
  std::memcpy(szNewString, szText, nLen);
  szNewString[nLen] = '\0';
  // The old buffer is freed last, because szText may point into it.
  Clear();
  m_sz = szNewString;
}

void CBWCompactString::Clear() {
  if (m_sz != nullptr) BWCompactCharHeapFree(m_sz);
  m_sz = nullptr;
}
