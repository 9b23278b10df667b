// CBool: conversion of booleans to and from their text forms "true" and "false".
// Static functions without state; any thread.
#pragma once

#include "common/text/bw_string.h"

class CBool {
 public:
  static const CBWString STR_TRUE;   // "true"
  static const CBWString STR_FALSE;  // "false"

  // True exactly when the text is "true" in any mix of case; every other text is false.
  static bool FromString(const CBWString& strValue);
  static CBWString ToString(bool bValue);
  // Length of a leading "true" (4) or "false" (5), in any case; 0 when there is none.
  static int BeginsString(const CBWString& strValue);
};
