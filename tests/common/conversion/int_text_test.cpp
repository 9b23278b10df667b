/*
 * Pins down CInt's text handling: strict whole-text parsing, writing, measuring an integer at the
 * start of a longer text, port numbers and ordinal suffixes. Each test walks a table of cases
 * under SCOPED_TRACE, so a failure names its input. FromString must use up the whole text or fail
 * with 0 and a log line, while BeginsString takes the leading part and ignores the rest.
 */
#include "common/conversion/int_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

TEST(IntTextTest, FromStringAcceptsSignedDecimalsAndTheLimitNames) {
  struct Case {
    const char* text;
    int value;
  };
  const Case kCases[] = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"-12", -12},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"INT_MAX", INT_MAX},
      {"INT_MIN", INT_MIN},
  };
  // One capture spans the whole loop, so a log line from a single accepted text fails the check
  // after it.
  LogCapture capture;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int nValue = 99;
    EXPECT_TRUE(CInt::FromString(c.text, nValue));
    EXPECT_EQ(nValue, c.value);
  }
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(IntTextTest, FromStringRejectsEverythingElseWithALogLine) {
  // The empty text gets the ordinary cast message here, whereas CInt64 reports a failed check for
  // it. Limit names must match exactly: lower case or a trailing space is refused.
  const char* kTexts[] = {
      "",    " 5",  "5 ",  "0x10", "2147483648", "-2147483649", "+",       "-",        "+-5",
      "-+5", "++5", "--5", "5a",   "1e3",        "1.0",         "int_max", "INT_MAX ", "\t7",
  };
  for (const char* szText : kTexts) {
    SCOPED_TRACE(szText);
    LogCapture capture;
    int nValue = 99;
    EXPECT_FALSE(CInt::FromString(szText, nValue));
    EXPECT_EQ(nValue, 0);
    EXPECT_TRUE(capture.Contains("Couldn't cast '" + std::string(szText) + "' to an int"));
    // Stops the test when nothing was logged, because front() on an empty container is undefined.
    ASSERT_FALSE(capture.Lines().empty());
    EXPECT_EQ(capture.Lines().front().source, "BW Common");
    EXPECT_EQ(capture.Lines().front().level, 1);
  }
}

TEST(IntTextTest, ToStringWritesDecimalText) {
  struct Case {
    int value;
    const char* text;
  };
  const Case kCases[] = {{0, "0"}, {-7, "-7"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The old content shows whether the text is replaced: appending would give "old0" for the
    // first case.
    CBWString strOut("old");
    EXPECT_TRUE(CInt::ToString(c.value, strOut));
    EXPECT_EQ(strOut, CBWString(c.text));
    int nBack = 0;
    EXPECT_TRUE(CInt::FromString(strOut, nBack));
    EXPECT_EQ(nBack, c.value);
  }
}

TEST(IntTextTest, BeginsStringMeasuresTheLeadingInteger) {
  struct Case {
    const char* text;
    int length;
  };
  // "+0.5" gives 2, the sign and the 0, since the point ends the integer. A sign without a digit
  // after it counts as nothing, not as length 1.
  const Case kCases[] = {
      {"", 0},           {"-12", 3},       {"12abc", 2},    {"-", 0},    {"+", 0},  {"+-5", 0},
      {"--5", 0},        {"abc", 0},       {"7", 1},        {"+0.5", 2}, {" 5", 0}, {"INT_MIN", 7},
      {"INT_MINxyz", 7}, {"INT_MAX.1", 7}, {"\xd9\xa3", 0},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CInt::BeginsString(c.text), c.length);
  }
}

TEST(IntTextTest, PortFromStringTakesOnlyDecimalsFrom1To65535) {
  struct Case {
    const char* text;
    int port;
  };
  // 0 stands for every refusal, so "0" and "80x" look alike to a caller. "INT_MAX" is refused here
  // although FromString accepts it.
  const Case kCases[] = {
      {"1", 1}, {"11112", 11112}, {"65535", 65535}, {"0", 0},       {"65536", 0},       {"-80", 0},
      {"", 0},  {"80x", 0},       {" 80", 0},       {"INT_MAX", 0}, {"99999999999", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CInt::PortFromString(c.text), c.port);
  }
}

TEST(IntTextTest, MakeSuffixGivesEnglishOrdinals) {
  struct Case {
    int n;
    const char* suffix;
  };
  // The last two digits decide before the last one: 111 ends in 11 and gets "th", while 101 gets
  // "st". Negative numbers get "th" whatever their digits, so -22 differs from 22.
  const Case kCases[] = {
      {1, "st"},  {2, "nd"},  {3, "rd"},   {4, "th"},   {0, "th"},   {11, "th"},   {12, "th"}, {13, "th"},  {21, "st"},
      {22, "nd"}, {23, "rd"}, {101, "st"}, {111, "th"}, {112, "th"}, {1003, "rd"}, {-1, "th"}, {-22, "th"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(CInt::MakeSuffix(c.n), CBWString(c.suffix));
  }
}

}  // namespace
