/*
 * Splits a version text at the dots into atoms, each holding its own text and, where the whole
 * atom is a non-negative number, its value. The ordering walks two atom arrays side by side and
 * lets the first difference decide, while equality also demands the same count and the same atom
 * texts. The text, the count and the array have to change together, so copy construction and
 * assignment both go through Copy.
 */
#include "core/model/vl_version.h"

#include <algorithm>

#include "common/conversion/int_text.h"
#include "common/logging/verify.h"

const CBWString CVLVersion::ATOM_SEP(".");

CVLVersion::CVLVersion(const CBWString& strVersion) {
  // No atoms are made for an empty text, so it equals a default-constructed version and sorts
  // before one that has atoms.
  if (strVersion.empty()) return;
  m_strVersion = strVersion;
  // Split keeps the piece after the last separator, so "1." has two atoms.
  CBWString::StringList vecPieces = strVersion.Split(ATOM_SEP);
  m_uAtomCount = static_cast<uint32_t>(vecPieces.size());
  m_pAtoms = std::make_unique<Atom[]>(m_uAtomCount);
  for (uint32_t i = 0; i < m_uAtomCount; ++i) ParseAtom(vecPieces[i], m_pAtoms[i]);
}

CVLVersion::CVLVersion(const CVLVersion& other) { Copy(other); }

CVLVersion& CVLVersion::operator=(const CVLVersion& other) {
  // Destroy would free the very atoms that Copy is about to read.
  if (this == &other) return *this;
  Destroy();
  Copy(other);
  return *this;
}

CVLVersion::~CVLVersion() { Destroy(); }

CVLVersion CVLVersion::GetVelmoraLibVersion() { return CVLVersion(CBWString("2.7.0.0")); }

void CVLVersion::Destroy() {
  m_pAtoms.reset();
  m_uAtomCount = 0;
}

void CVLVersion::Copy(const CVLVersion& other) {
  m_strVersion = other.m_strVersion;
  m_uAtomCount = other.m_uAtomCount;
  m_pAtoms.reset();
  if (m_uAtomCount == 0) return;
  m_pAtoms = std::make_unique<Atom[]>(m_uAtomCount);
  for (uint32_t i = 0; i < m_uAtomCount; ++i) m_pAtoms[i] = other.m_pAtoms[i];
}

void CVLVersion::ParseAtom(const CBWString& rStrAtom, Atom& atom) {
  atom.m_strText = rStrAtom;
  atom.m_nValue = -1;
  if (rStrAtom.empty()) return;
  // The returned length must cover the whole atom; a shorter match leaves the value at -1.
  if (CInt::BeginsString(rStrAtom) != static_cast<int>(rStrAtom.length())) return;
  int nNumericValue = 0;
  if (BW_CALL_FAILED(CInt::FromString(rStrAtom, nNumericValue))) return;
  // A negative number stays a text atom.
  if (nNumericValue >= 0) atom.m_nValue = nNumericValue;
}

namespace {

// Byte-wise comparison as unsigned values, a proper prefix first.
int CompareBytes(const CBWString& a, const CBWString& b) {
  const size_t n = std::min(a.length(), b.length());
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed, which would put bytes above 127 before ASCII.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.length() == b.length()) return 0;
  return a.length() < b.length() ? -1 : 1;
}

}  // namespace

bool operator<(const CVLVersion& a, const CVLVersion& b) {
  const uint32_t n = std::min(a.m_uAtomCount, b.m_uAtomCount);
  for (uint32_t i = 0; i < n; ++i) {
    const CVLVersion::Atom& atomA = a.m_pAtoms[i];
    const CVLVersion::Atom& atomB = b.m_pAtoms[i];
    const bool bNumA = atomA.m_nValue >= 0;
    const bool bNumB = atomB.m_nValue >= 0;
    // A numeric atom sorts after any text atom.
    if (bNumA != bNumB) return bNumB;
    if (bNumA) {
      // Values decide here, not digits: 1.2 comes before 1.10 because 2 < 10.
      if (atomA.m_nValue != atomB.m_nValue) return atomA.m_nValue < atomB.m_nValue;
      continue;
    }
    const int nCmp = CompareBytes(atomA.m_strText, atomB.m_strText);
    if (nCmp != 0) return nCmp < 0;
  }
  // With equal shared atoms the shorter version comes first: 1.2 (two atoms) before 1.2.0 (three).
  return a.m_uAtomCount < b.m_uAtomCount;
}

bool operator==(const CVLVersion& a, const CVLVersion& b) {
  if (a.m_uAtomCount != b.m_uAtomCount) return false;
  for (uint32_t i = 0; i < a.m_uAtomCount; ++i) {
    if (a.m_pAtoms[i].m_nValue != b.m_pAtoms[i].m_nValue) return false;
    if (a.m_pAtoms[i].m_strText != b.m_pAtoms[i].m_strText) return false;
  }
  return true;
}
