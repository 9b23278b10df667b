// CFloat: conversion of single-precision floats to and from text, with the named constants
// "E" and "PI". Static functions over a read-only table; any thread.
#pragma once

#include "common/conversion/string_state_table_float.h"
#include "common/text/bw_string.h"

class CFloat {
 public:
  static const CBWString STR_E;   // "E"
  static const CBWString STR_PI;  // "PI"
  static constexpr float E = 2.7182817f;
  static constexpr float PI = 3.1415927f;
  static const CTableFloat ms_objFloatStateTable;

  // "E" and "PI" (exactly) give the constants; any other text is read as a number from its
  // start (leading white space skipped, trailing characters ignored); 0 when none is there.
  static float FromString(const CBWString& strValue);
  // "%.12g" for a value with a fractional part (or NaN), else "%.1f" (3 gives "3.0").
  static CBWString ToString(float fValue);
  // 1 for a leading "E", 2 for a leading "PI", else the length of the leading decimal
  // number (which needs a point with digits or an exponent); 0 when there is none.
  static int BeginsString(const CBWString& strValue);

  static float GetMax();
  static float GetMin();
  static bool IsNaN(float fValue);
};
