/*
 * Pins down how CFloat reads, writes and measures numbers as text, and its limits. Reading is
 * lenient and takes a leading number, while measuring is strict about what counts as a float.
 */
#include "common/conversion/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(FloatTextTest, FromStringReadsConstantsAndLeadingNumbers) {
  struct Case {
    const char* text;
    float value;
  };
  // Text without a number gives 0, so a caller can't tell it from a real zero.
  const Case kCases[] =
      {
          {"E", 2.7182817f},  {"PI", 3.1415927f}, {"2.5e3", 2500.0f}, {"-0.25", -0.25f},
          {"  1.5xyz", 1.5f}, {"42", 42.0f},      {"e", 0.0f},        {"pi", 0.0f},
          {"abc", 0.0f},      {"", 0.0f},         {"E ", 0.0f},  // only the exact text names the constant
      };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CFloat::FromString(c.text), c.value);
  }
}

TEST(FloatTextTest, ToStringKeepsAPointForWholeNumbers) {
  struct Case {
    float value;
    const char* text;
  };
  // The expected texts carry up to 12 significant digits without trailing zeros, so 0.1f shows its
  // true value, 0.10000000149.
  const Case kCases[] = {
      {3.0f, "3.0"}, {2.5f, "2.5"},           {-4.0f, "-4.0"},
      {0.0f, "0.0"}, {0.1f, "0.10000000149"}, {1e-7f, "1.00000001169e-07"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CFloat::ToString(c.value), CBWString(c.text));
  }
  CBWString strNaN = CFloat::ToString(std::numeric_limits<float>::quiet_NaN());
  EXPECT_NE(strNaN.GetUTF8().find("nan"), std::string::npos) << strNaN;
}

TEST(FloatTextTest, ToStringReadsBackToTheSameValue) {
  // Nine significant digits are enough to restore any float exactly, hence the exact comparison.
  const float kValues[] = {0.1f, 1e-7f, 123456.79f, CFloat::GetMax(), CFloat::GetMin(), CFloat::PI, -3.0f};
  for (float f : kValues) {
    SCOPED_TRACE(f);
    EXPECT_EQ(CFloat::FromString(CFloat::ToString(f)), f);
  }
}

TEST(FloatTextTest, BeginsStringMeasuresConstantsAndDecimalNumbers) {
  struct Case {
    const char* text;
    int length;
  };
  // A number needs a digit after its point or a complete exponent: "1e5" gives 3, but "12", "12."
  // and "1e" give 0.
  const Case kCases[] = {
      {"E", 1},   {"Ex", 1},     {"PI", 2},       {"PIE", 2},  {"1.5", 3}, {".5", 2},
      {"1e5", 3}, {"1.5e-3", 6}, {"-2.0E+10", 8}, {"12", 0},   {"12.", 0}, {"1.5x", 3},
      {"1e", 0},  {"1e-", 0},    {"--1.5", 0},    {"1..5", 0}, {"", 0},    {"e5", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CFloat::BeginsString(c.text), c.length);
  }
}

TEST(FloatTextTest, LimitsAndNaN) {
  EXPECT_EQ(CFloat::GetMax(), 3.4028235e38f);
  // The most negative float, not the smallest positive one that std::numeric_limits<float>::min()
  // gives.
  EXPECT_EQ(CFloat::GetMin(), -3.4028235e38f);
  EXPECT_TRUE(CFloat::IsNaN(std::nanf("")));
  EXPECT_FALSE(CFloat::IsNaN(CFloat::GetMax()));
  EXPECT_FALSE(CFloat::IsNaN(std::numeric_limits<float>::infinity()));
}

}  // namespace
