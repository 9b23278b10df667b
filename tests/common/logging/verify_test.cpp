/*
 * Checks the macros that test a condition, log a failure on the "Verification" source and return
 * true when the check failed, so that callers can write "if failed, return". Each report quotes
 * the checked expression as it stands in the source. The last test covers the separate list that
 * collects validation errors.
 */
#include "common/logging/verify.h"

#include <gtest/gtest.h>

#include "common/logging/validation_output.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// A function of its own gives the report a known function name and expression to look for.
bool UsesPool(const void* pPool) {
  if (BW_IS_NULL(pPool)) return false;
  return true;
}

TEST(VerificationReports, FailedNullCheckLogsOnVerificationSource) {
  LogCapture log;
  EXPECT_FALSE(UsesPool(nullptr));
  const auto lines = log.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("pPool is NULL", lines[0].message);
  EXPECT_EQ("Verification", lines[0].source);
  EXPECT_EQ(1, lines[0].level);
  EXPECT_NE(std::string::npos, lines[0].function.find("UsesPool"));
  EXPECT_NE(std::string::npos, lines[0].file.find("verify_test.cpp"));
  // Any positive number will do, so that edits above do not break the test.
  EXPECT_GT(lines[0].line, 0);
}

TEST(VerificationReports, PassingCheckEvaluatesOnceAndLogsNothing) {
  LogCapture log;
  int nCalls = 0;
  auto call = [&] {
    ++nCalls;
    return true;
  };
  EXPECT_FALSE(BW_CALL_FAILED(call()));
  // The expression must run exactly once, because real checks wrap calls that have side effects.
  EXPECT_EQ(1, nCalls);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(VerificationReports, MessageForms) {
  LogCapture log;
  bool bOk = false;
  const void* pNull = nullptr;
  EXPECT_TRUE(BW_CALL_FAILED(bOk));
  EXPECT_TRUE(BW_CREATE_FAILED(pNull));
  EXPECT_TRUE(BW_IS_NULL_ARG(pNull));
  EXPECT_TRUE(BW_CHECK_FAILED(1 + 1 == 3));
  // This reports and returns, so the test can go on to read the log.
  ReportAssertFailed("x > 0", "f", "file", 1);
  std::vector<std::string> messages;
  for (const auto& l : log.Lines()) messages.push_back(l.message);
  const std::vector<std::string> expected = {"Call bOk failed", "Creation of pNull failed", "Handed in NULL pNull",
                                             "1 + 1 == 3 is false", "Assert 'x > 0' failed"};
  EXPECT_EQ(expected, messages);
}

TEST(VerificationReports, NestedCheckQuotesInnerTextWhole) {
  LogCapture log;
  const void* pNull = nullptr;
  EXPECT_TRUE(BW_CHECK_FAILED(!BW_IS_NULL(pNull)));
  const auto lines = log.Lines();
  // The inner check runs and logs first. It returns true, the negation makes the outer condition
  // false, and so the outer check logs the second line.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("pNull is NULL", lines[0].message);
  // The outer report shows the inner macro's name, so the argument is quoted as written and not as
  // its expansion.
  EXPECT_NE(std::string::npos, lines[1].message.find("BW_IS_NULL(pNull)"));
}

TEST(ValidationOutput, ErrorsAccumulateInOrder) {
  CValidationOutput out;
  // Valid means that no error has been added yet; AddError itself returns true.
  EXPECT_TRUE(out.IsValid());
  EXPECT_TRUE(out.AddError("first"));
  EXPECT_TRUE(out.AddError("second"));
  EXPECT_FALSE(out.IsValid());
  ASSERT_EQ(2u, out.GetErrors().size());
  EXPECT_STREQ("first", out.GetErrors()[0].c_str());
  EXPECT_STREQ("second", out.GetErrors()[1].c_str());
}

}  // namespace
