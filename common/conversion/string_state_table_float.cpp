/*
 * Builds the recognizer for the leading decimal number of a text. Characters are sorted into four
 * tests, and seven states follow the number from an optional operator through digits, point and
 * exponent. Acceptance is possible just in PostDecimal and ExpDigits, so a number needs digits
 * after a point or an exponent. "1.5e3" passes through PreDecimal, Decimal, PostDecimal, Exponent
 * and ExpDigits and gives 5.
 */
#include "common/conversion/string_state_table_float.h"

#include "common/conversion/string_state_table_int.h"

namespace {
// The accept flag does not matter here: the parser reads it from finishing outcomes and, at the
// end of the text, from defaults.
constexpr CStringStateOutcome GoTo(int nState) { return CStringStateOutcome(nState, false); }
}  // namespace

CTableFloat::CTableFloat() : CStringStateTable("float") {
  // The TEST_ constants must match the order of these calls, as the STATE_ constants must match
  // the AddState calls.
  AddTest("Operator", &CTableInt::IsOperator);
  AddTest("Decimal", &IsDecimal);
  AddTest("Exponent", &IsExponent);
  AddTest("Digit", &CTableInt::IsDigit);

  // Tests left unset in a state take the state's default outcome.
  auto upOperator = std::make_unique<CStringState>("Operator", 4, 1, kStringStateReject);
  upOperator->SetOutcome(TEST_OPERATOR, GoTo(STATE_OPERATOR));
  upOperator->SetOutcome(TEST_DECIMAL, GoTo(STATE_DECIMAL));
  // A digit or point moves on without being consumed here, which makes the operator optional.
  upOperator->SetOutcome(TEST_DIGIT, GoTo(STATE_PRE_DECIMAL));
  AddState(std::move(upOperator));

  // Rejects by default, so a plain "12" gives 0.
  auto upPreDecimal = std::make_unique<CStringState>("PreDecimal", 4, CStringState::NO_LIMIT, kStringStateReject);
  upPreDecimal->SetOutcome(TEST_DECIMAL, GoTo(STATE_DECIMAL));
  upPreDecimal->SetOutcome(TEST_EXPONENT, GoTo(STATE_EXPONENT));
  upPreDecimal->SetOutcome(TEST_DIGIT, GoTo(STATE_PRE_DECIMAL));
  AddState(std::move(upPreDecimal));

  // The limit of 1 refuses "1..2", and the default refuses "5." for want of a digit.
  auto upDecimal = std::make_unique<CStringState>("Decimal", 4, 1, kStringStateReject);
  upDecimal->SetOutcome(TEST_DECIMAL, GoTo(STATE_DECIMAL));
  upDecimal->SetOutcome(TEST_DIGIT, GoTo(STATE_POST_DECIMAL));
  AddState(std::move(upDecimal));

  // Accepts by default: "1.5.2" ends at the second point and gives 3.
  auto upPostDecimal = std::make_unique<CStringState>("PostDecimal", 4, CStringState::NO_LIMIT, kStringStateAccept);
  upPostDecimal->SetOutcome(TEST_EXPONENT, GoTo(STATE_EXPONENT));
  upPostDecimal->SetOutcome(TEST_DIGIT, GoTo(STATE_POST_DECIMAL));
  AddState(std::move(upPostDecimal));

  // Once an exponent letter is consumed, digits must follow: "1.5e" gives 0, not 3.
  auto upExponent = std::make_unique<CStringState>("Exponent", 4, 1, kStringStateReject);
  upExponent->SetOutcome(TEST_OPERATOR, GoTo(STATE_EXP_OPERATOR));
  upExponent->SetOutcome(TEST_EXPONENT, GoTo(STATE_EXPONENT));
  upExponent->SetOutcome(TEST_DIGIT, GoTo(STATE_EXP_DIGITS));
  AddState(std::move(upExponent));

  auto upExpOperator = std::make_unique<CStringState>("ExpOperator", 4, 1, kStringStateReject);
  upExpOperator->SetOutcome(TEST_OPERATOR, GoTo(STATE_EXP_OPERATOR));
  upExpOperator->SetOutcome(TEST_DIGIT, GoTo(STATE_EXP_DIGITS));
  AddState(std::move(upExpOperator));

  auto upExpDigits = std::make_unique<CStringState>("ExpDigits", 4, CStringState::NO_LIMIT, kStringStateAccept);
  upExpDigits->SetOutcome(TEST_DIGIT, GoTo(STATE_EXP_DIGITS));
  AddState(std::move(upExpDigits));
}

bool CTableFloat::IsDecimal(char ch) { return ch == '.'; }

bool CTableFloat::IsExponent(char ch) { return ch == 'e' || ch == 'E'; }
