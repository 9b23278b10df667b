// CTableInt: the recognizer table of an integer: an optional single sign, then one or more
// ASCII digits. Built once as a static and read-only afterwards; any thread.
#pragma once

#include "common/conversion/string_state_table.h"

class CTableInt : public CStringStateTable {
 public:
  enum Test : int { TEST_OPERATOR = 0, TEST_DIGIT = 1 };
  enum State : int { STATE_OPERATOR = 0, STATE_DIGITS = 1 };

  CTableInt();

  // '+' or '-'.
  static bool IsOperator(char ch);
  // An ASCII digit; bytes of 0x80 and above never are.
  static bool IsDigit(char ch);
};
