// CVLVersion: a dotted version (2.7.0.0, 1.2b) that keys and orders releases.
//
// A plain value: one thread at a time per object; copies own their atoms. Ordering is
// total enough to key a sorted map; equality is stricter than the ordering (1.01 and 1.1
// are neither less nor greater than each other, yet not equal).
#pragma once

#include <cstdint>
#include <memory>

#include "common/text/bw_string.h"

class CVLVersion {
 public:
  // Separates the atoms of a version text.
  static const CBWString ATOM_SEP;

  CVLVersion() = default;
  explicit CVLVersion(const CBWString& strVersion);
  CVLVersion(const CVLVersion& other);
  CVLVersion& operator=(const CVLVersion& other);
  ~CVLVersion();

  // The version text exactly as given (leading zeros, signs and empty atoms kept).
  const CBWString& ToString() const { return m_strVersion; }
  // The core library's own version, 2.7.0.0, built on each call.
  static CVLVersion GetVelmoraLibVersion();

  uint32_t GetAtomCount() const { return m_uAtomCount; }

  friend bool operator<(const CVLVersion& a, const CVLVersion& b);
  friend bool operator==(const CVLVersion& a, const CVLVersion& b);

 private:
  struct Atom {
    int32_t m_nValue = -1;  // the number of a numeric atom; -1 marks a text atom
    CBWString m_strText;    // the atom as it stood in the version text
  };

  void Destroy();
  void Copy(const CVLVersion& other);
  static void ParseAtom(const CBWString& strAtom, Atom& atom);

  CBWString m_strVersion;
  uint32_t m_uAtomCount = 0;
  std::unique_ptr<Atom[]> m_pAtoms;
};

bool operator<(const CVLVersion& a, const CVLVersion& b);
bool operator==(const CVLVersion& a, const CVLVersion& b);
inline bool operator>(const CVLVersion& a, const CVLVersion& b) { return b < a; }
inline bool operator<=(const CVLVersion& a, const CVLVersion& b) { return !(b < a); }
inline bool operator>=(const CVLVersion& a, const CVLVersion& b) { return !(a < b); }
inline bool operator!=(const CVLVersion& a, const CVLVersion& b) { return !(a == b); }
