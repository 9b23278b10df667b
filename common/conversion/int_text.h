// CInt: conversion of 32-bit ints to and from decimal text, and ordinal suffixes.
// Static functions over a read-only table; any thread. Failures log and return false.
#pragma once

#include "common/conversion/string_state_table_int.h"
#include "common/text/bw_string.h"

class CInt {
 public:
  static const CBWString STR_INT_MIN;  // "INT_MIN"
  static const CBWString STR_INT_MAX;  // "INT_MAX"
  static const CTableInt ms_objIntStateTable;

  // The whole text as a decimal int (optional sign, digits, nothing else) or INT_MIN /
  // INT_MAX; any other text logs, stores 0 and returns false.
  static bool FromString(const CBWString& strValue, int& nValue);
  // The whole text as a TCP port, a decimal number from 1 to 65535; 0 for any other text.
  static int PortFromString(const CBWString& strValue);
  static bool ToString(int nValue, CBWString& strOut);
  // Length of the leading integer (7 for a leading INT_MIN / INT_MAX); 0 when there is none.
  static int BeginsString(const CBWString& strValue);
  // The English ordinal suffix of n: "st", "nd", "rd" or "th".
  static CBWString MakeSuffix(int n);
};
