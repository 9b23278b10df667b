/*
 * Checks CInt64's conversions between text and 64-bit integers from both sides: texts it must
 * take, texts it must refuse, and values that must survive a trip to text and back. The conversion
 * tests preload the output with a value that is not expected, so a call that leaves it untouched
 * is noticed. Refusals are also checked through LogCapture, which must be in place before the call
 * whose log lines it reads.
 */
#include "common/conversion/int64_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

TEST(Int64TextTest, FromStringAcceptsTheWholeRangeAndTheLimitNames) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case kCases[] = {
      {"9223372036854775807", CInt64::ms_n64Max},
      {"-9223372036854775808", CInt64::ms_n64Min},
      {"I64_MAX", INT64_MAX},
      {"I64_MIN", INT64_MIN},
      {"+4294967296", 4294967296LL},
      {"-1", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int64_t n64Value = 99;
    EXPECT_TRUE(CInt64::FromString(c.text, n64Value));
    EXPECT_EQ(n64Value, c.value);
  }
}

TEST(Int64TextTest, FromStringRejectsOtherTextsWithALogLine) {
  // The first two texts lie one past either limit, so an overflow must be refused rather than
  // wrapped or clamped.
  const char* kTexts[] = {"9223372036854775808", "-9223372036854775809", " 1", "1 ", "12i64", "0x1", "+-1", "-"};
  for (const char* szText : kTexts) {
    SCOPED_TRACE(szText);
    LogCapture capture;
    int64_t n64Value = 99;
    EXPECT_FALSE(CInt64::FromString(szText, n64Value));
    EXPECT_EQ(n64Value, 0);
    EXPECT_TRUE(capture.Contains("Couldn't cast '" + std::string(szText) + "' to an int64"));
  }
}

TEST(Int64TextTest, EmptyTextIsAFailedCheck) {
  LogCapture capture;
  int64_t n64Value = 99;
  EXPECT_FALSE(CInt64::FromString("", n64Value));
  EXPECT_EQ(n64Value, 0);
  EXPECT_TRUE(capture.ContainsSubstring("rStrValue.length()"));
  // The missing cast message tells this path from the one for unreadable text: empty input stops
  // at the length check.
  EXPECT_FALSE(capture.ContainsSubstring("Couldn't cast"));
}

TEST(Int64TextTest, ToStringRoundTrips) {
  const int64_t kValues[] = {0, -5, CInt64::ms_n64Max, CInt64::ms_n64Min, 1234567890123LL};
  for (int64_t n64 : kValues) {
    SCOPED_TRACE(n64);
    CBWString strOut;
    EXPECT_TRUE(CInt64::ToString(n64, strOut));
    EXPECT_EQ(strOut.GetUTF8(), std::to_string(n64));
    int64_t n64Back = 0;
    EXPECT_TRUE(CInt64::FromString(strOut, n64Back));
    EXPECT_EQ(n64Back, n64);
  }
}

TEST(Int64TextTest, BeginsStringMeasuresTheLeadingInteger) {
  struct Case {
    const char* text;
    int length;
  };
  // "-12i64" gives 3, the sign and two digits without the suffix. A limit name counts as a prefix
  // too, so "I64_MINus" gives 7.
  const Case kCases[] = {
      {"", 0}, {"-12i64", 3}, {"I64_MAX", 7}, {"I64_MINus", 7}, {"--1", 0}, {"x1", 0}, {"123", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CInt64::BeginsString(c.text), c.length);
  }
  EXPECT_EQ(CInt64::STR_LITERAL_SUFFIX, CBWString("i64"));
}

}  // namespace
