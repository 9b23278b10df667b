// CTableFloat: the recognizer table of a decimal number: an optional sign, digits, and
// either a point followed by at least one digit or an exponent with at least one digit.
// Built once as a static and read-only afterwards; any thread.
#pragma once

#include "common/conversion/string_state_table.h"

class CTableFloat : public CStringStateTable {
 public:
  enum Test : int { TEST_OPERATOR = 0, TEST_DECIMAL = 1, TEST_EXPONENT = 2, TEST_DIGIT = 3 };
  enum State : int {
    STATE_OPERATOR = 0,
    STATE_PRE_DECIMAL = 1,
    STATE_DECIMAL = 2,
    STATE_POST_DECIMAL = 3,
    STATE_EXPONENT = 4,
    STATE_EXP_OPERATOR = 5,
    STATE_EXP_DIGITS = 6,
  };

  CTableFloat();

  // A full stop.
  static bool IsDecimal(char ch);
  // 'e' or 'E'.
  static bool IsExponent(char ch);
};
