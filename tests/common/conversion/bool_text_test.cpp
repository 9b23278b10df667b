/*
 * Pins down how CBool reads, writes and measures booleans as text; reading never reports an error,
 * so unknown text is simply false.
 */
#include "common/conversion/bool_text.h"

#include <gtest/gtest.h>

namespace {

TEST(BoolTextTest, FromStringIsTrueOnlyForTrueInAnyCase) {
  struct Case {
    const char* text;
    bool value;
  };
  // Spaces are not trimmed and the whole text must match, so "true " and "truex" are false.
  const Case kCases[] = {
      {"true", true}, {"TRUE", true}, {"TrUe", true},   {"false", false}, {"yes", false},
      {"1", false},   {"", false},    {" true", false}, {"true ", false}, {"truex", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CBool::FromString(c.text), c.value);
  }
}

TEST(BoolTextTest, ToStringGivesTheTextForms) {
  EXPECT_EQ(CBool::ToString(true), CBWString("true"));
  EXPECT_EQ(CBool::ToString(false), CBWString("false"));
  EXPECT_TRUE(CBool::FromString(CBool::ToString(true)));
  EXPECT_FALSE(CBool::FromString(CBool::ToString(false)));
}

TEST(BoolTextTest, BeginsStringMeasuresALeadingBoolean) {
  struct Case {
    const char* text;
    int length;
  };
  // Only the start counts here, unlike in FromString: "Falsey" gives 5 for its first five letters,
  // and 0 means no boolean.
  const Case kCases[] = {
      {"true", 4}, {"TRUE=1", 4}, {"false", 5}, {"Falsey", 5}, {"fals", 0}, {"", 0}, {" true", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CBool::BeginsString(c.text), c.length);
  }
}

}  // namespace
