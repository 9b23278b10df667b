/*
 * Tries the exact, case-sensitive names "E" and "PI" first, then leaves numbers to sscanf for
 * reading and to the state table for measuring a prefix.
 */
#include "common/conversion/float_text.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/conversion/string_state_parser.h"

const CBWString CFloat::STR_E("E");
const CBWString CFloat::STR_PI("PI");
const CTableFloat CFloat::ms_objFloatStateTable;

float CFloat::FromString(const CBWString& strValue) {
  if (strValue == STR_E) return E;
  if (strValue == STR_PI) return PI;
  float fValue = 0.0f;
  // A text that does not begin with a number reads nothing: the value stays 0.
  if (std::sscanf(strValue.c_str(), "%g", &fValue) != 1) return 0.0f;
  return fValue;
}

CBWString CFloat::ToString(float fValue) {
  // The longest text is that of the lowest float under "%.1f": a sign, 39 digits and ".0", 42
  // characters.
  char buffer[128];
  double dValue = static_cast<double>(fValue);
  // The float is printed as a double, so 0.1f comes out as "0.10000000149".
  if (IsNaN(fValue) || std::floor(fValue) != fValue)
    std::snprintf(buffer, sizeof(buffer), "%.12g", dValue);
  else
    std::snprintf(buffer, sizeof(buffer), "%.1f", dValue);
  return CBWString(buffer);
}

int CFloat::BeginsString(const CBWString& strValue) {
  if (strValue.StartsWith(STR_E)) return static_cast<int>(STR_E.length());
  if (strValue.StartsWith(STR_PI)) return static_cast<int>(STR_PI.length());
  return CStringStateParser(&ms_objFloatStateTable).TestString(strValue);
}

float CFloat::GetMax() { return std::numeric_limits<float>::max(); }

// The most negative value; numeric_limits<float>::min() would be the smallest positive normal one.
float CFloat::GetMin() { return -std::numeric_limits<float>::max(); }

bool CFloat::IsNaN(float fValue) { return fValue != fValue; }
