// CBWCompactString: one owned, NUL-terminated character buffer for strings stored
// compactly; null means the empty string. A value type, one thread at a time.
#pragma once

#include <cstring>

class CBWCompactString {
 public:
  CBWCompactString() = default;
  explicit CBWCompactString(const char* sz) { Assign(sz); }
  CBWCompactString(const CBWCompactString& other) { Assign(other.m_sz); }
  CBWCompactString& operator=(const CBWCompactString& other) {
    if (this != &other) Assign(other.m_sz);
    return *this;
  }
  ~CBWCompactString() { Clear(); }

  // A null text clears; a negative length means strlen; 0 clears. On allocation failure
  // the string keeps its old value (with a report).
  void Assign(const char* szText, int nLength = -1);
  void Clear();
  // The text, or null for the empty string.
  const char* Get() const { return m_sz; }
  const char* c_str() const { return m_sz != nullptr ? m_sz : ""; }
  bool IsNull() const { return m_sz == nullptr; }

  friend void swap(CBWCompactString& a, CBWCompactString& b) noexcept {
    char* t = a.m_sz;
    a.m_sz = b.m_sz;
    b.m_sz = t;
  }

  friend bool operator==(const CBWCompactString& a, const CBWCompactString& b) {
    return std::strcmp(a.c_str(), b.c_str()) == 0;
  }
  friend bool operator!=(const CBWCompactString& a, const CBWCompactString& b) { return !(a == b); }
  friend bool operator==(const CBWCompactString& a, const char* sz) {
    if (sz == nullptr) return a.m_sz == nullptr || a.m_sz[0] == '\0';
    return std::strcmp(a.c_str(), sz) == 0;
  }
  friend bool operator!=(const CBWCompactString& a, const char* sz) { return !(a == sz); }
  friend bool operator==(const char* sz, const CBWCompactString& a) { return a == sz; }
  friend bool operator!=(const char* sz, const CBWCompactString& a) { return !(a == sz); }

 private:
  char* m_sz = nullptr;
};
