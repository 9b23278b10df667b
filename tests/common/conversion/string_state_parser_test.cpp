/*
 * Runs CStringStateParser over the integer and float tables and over small tables built by hand. A
 * table holds character tests and states, and each state maps a test's index to an outcome: the
 * next state or FINISH, plus an accept flag. TestString returns the length of the match at the
 * start of the text, and 0 when there is none. The hand-built tables cover what the ready ones do
 * not: cycles, a character maximum and tables that cannot be run.
 */
#include "common/conversion/string_state_parser.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/conversion/string_state_table_float.h"
#include "common/conversion/string_state_table_int.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

struct Case {
  const char* text;
  int length;
};

TEST(StringStateParserTest, IntegerTableAcceptsOneSignAndDigits) {
  const CTableInt table;
  // "1-2" gives 1 because a sign is taken only in front, so the second one ends the match. The
  // byte 0xB9 is negative where char is signed, which a digit test has to cope with.
  const Case kCases[] = {
      {"-12", 3}, {"12abc", 2}, {"+", 0},  {"-", 0},   {"+-1", 0},  {"--1", 0},
      {"", 0},    {"0", 1},     {"x1", 0}, {"1-2", 1}, {"\xb9", 0},  // 0xB9 is no digit
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CStringStateParser(&table).TestString(c.text), c.length);
  }
}

TEST(StringStateParserTest, FloatTableNeedsAPointWithDigitsOrAnExponent) {
  const CTableFloat table;
  // Plain digits such as "12" give 0, which keeps integers apart from floats. A point needs a
  // digit after it even when an exponent follows, so "1.e5" fails while ".5" and "1e5" match.
  const Case kCases[] = {
      {"1.5", 3}, {".5", 2},       {"1e5", 3}, {"1.5e-3", 6}, {"12", 0},   {"12.", 0},   {"1.5x", 3},
      {"+.5", 3}, {"-1.25E+2", 8}, {".", 0},   {"1.e5", 0},   {"1ee5", 0}, {"1e+-5", 0}, {"", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CStringStateParser(&table).TestString(c.text), c.length);
  }
}

TEST(StringStateParserTest, StatesStartFromTheDefaultOutcome) {
  CStringState state("S", 2, -1, CStringStateOutcome(CStringStateOutcome::FINISH, true));
  EXPECT_TRUE(state.GetOutcome(0).IsFinish());
  EXPECT_TRUE(state.GetOutcome(1).m_bAccept);
  EXPECT_TRUE(state.SetOutcome(1, CStringStateOutcome(0, false)));
  EXPECT_EQ(state.GetOutcome(1).m_nNextState, 0);
  // Setting the outcome of test 1 must leave the default outcome as it was.
  EXPECT_TRUE(state.GetOutcome(CStringState::DEFAULT_TEST).IsFinish());

  LogCapture capture;
  // The state was built for two tests, so the valid indexes are 0 and 1, and 2 is the first one
  // refused.
  EXPECT_FALSE(state.SetOutcome(2, CStringStateOutcome(0, false)));
  EXPECT_FALSE(capture.Lines().empty());
}

bool IsA(char ch) { return ch == 'a'; }

// Two states that hand the same character to each other without consuming it: a faulty
// table must end in a report, not a hang.
TEST(StringStateParserTest, CycleWithoutConsumingIsRejected) {
  CStringStateTable table("cycle");
  table.AddTest("A", &IsA);
  auto upFirst = std::make_unique<CStringState>("First", 1, -1, CStringStateOutcome(CStringStateOutcome::FINISH, true));
  // Index 0 is the test "A", the first one added. The next state, 1, is the second state added to
  // the table, so the order of the AddState calls matters.
  upFirst->SetOutcome(0, CStringStateOutcome(1, false));
  auto upSecond =
      std::make_unique<CStringState>("Second", 1, -1, CStringStateOutcome(CStringStateOutcome::FINISH, true));
  upSecond->SetOutcome(0, CStringStateOutcome(0, false));
  // The outcomes have to be set before this point, because the moves give both pointers up.
  table.AddState(std::move(upFirst));
  table.AddState(std::move(upSecond));

  LogCapture capture;
  EXPECT_EQ(CStringStateParser(&table).TestString("a"), 0);
  EXPECT_FALSE(capture.Lines().empty());
}

TEST(StringStateParserTest, MaximumLimitsCharactersPerState) {
  // "a" at most twice, then anything else ends the match.
  CStringStateTable table("two");
  table.AddTest("A", &IsA);
  auto upState = std::make_unique<CStringState>("As", 1, 2, CStringStateOutcome(CStringStateOutcome::FINISH, true));
  upState->SetOutcome(0, CStringStateOutcome(0, false));
  table.AddState(std::move(upState));

  // With "aab" the "b" ends the match after two characters. With "aaa" the third "a" goes over the
  // maximum, and the whole match fails instead of stopping at 2.
  const Case kCases[] = {{"a", 1}, {"aa", 2}, {"aab", 2}, {"aaa", 0}, {"b", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CStringStateParser(&table).TestString(c.text), c.length);
  }
}

TEST(StringStateParserTest, EmptyTableIsReported) {
  CStringStateTable table("empty");
  LogCapture capture;
  EXPECT_EQ(CStringStateParser(&table).TestString("1"), 0);
  EXPECT_EQ(CStringStateParser(nullptr).TestString("1"), 0);
  // The capture covers both calls, so the table without states and the null table must yield two
  // lines together.
  EXPECT_EQ(capture.Lines().size(), 2u);
}

}  // namespace
