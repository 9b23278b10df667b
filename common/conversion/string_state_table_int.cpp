/*
 * Fills the integer table; tests and states are added in the order of the header's enums, whose
 * values refer to them in the outcomes.
 */
#include "common/conversion/string_state_table_int.h"

CTableInt::CTableInt() : CStringStateTable("int") {
  AddTest("Operator", &IsOperator);
  AddTest("Digit", &IsDigit);

  // This state ends in a reject, so a lone "-" is no integer, while "-7" has moved on to Digits.
  auto upOperator = std::make_unique<CStringState>("Operator", 2, 1, kStringStateReject);
  upOperator->SetOutcome(TEST_OPERATOR, CStringStateOutcome(STATE_OPERATOR, false));
  upOperator->SetOutcome(TEST_DIGIT, CStringStateOutcome(STATE_DIGITS, false));
  AddState(std::move(upOperator));

  auto upDigits = std::make_unique<CStringState>("Digits", 2, CStringState::NO_LIMIT, kStringStateAccept);
  upDigits->SetOutcome(TEST_DIGIT, CStringStateOutcome(STATE_DIGITS, false));
  AddState(std::move(upDigits));
}

bool CTableInt::IsOperator(char ch) { return ch == '+' || ch == '-'; }

bool CTableInt::IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
