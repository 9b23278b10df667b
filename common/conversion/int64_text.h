// CInt64: conversion of 64-bit ints to and from decimal text.
// Static functions over a read-only table; any thread. Failures log and return false.
#pragma once

#include <cstdint>

#include "common/conversion/string_state_table_int.h"
#include "common/text/bw_string.h"

class CInt64 {
 public:
  static const CBWString STR_I64_MIN;         // "I64_MIN"
  static const CBWString STR_I64_MAX;         // "I64_MAX"
  static const CBWString STR_LITERAL_SUFFIX;  // "i64"
  static constexpr int64_t ms_n64Min = INT64_MIN;
  static constexpr int64_t ms_n64Max = INT64_MAX;
  static const CTableInt ms_objIntStateTable;

  // The whole text as a decimal int64 (optional sign, digits, nothing else) or I64_MIN /
  // I64_MAX; an empty text is reported, any other text logs; both store 0 and return false.
  static bool FromString(const CBWString& rStrValue, int64_t& n64Value);
  static bool ToString(int64_t n64Value, CBWString& strOut);
  // Length of the leading integer (7 for a leading I64_MIN / I64_MAX); 0 when there is none.
  static int BeginsString(const CBWString& strValue);
};
