/*
 * Pins down how version texts split at dots into atoms and how they sort, and how playable types
 * map to text and back. V() builds a version from a literal; the version tests then compare such
 * values through the operators, a sorted map, or the text and atom count they give back. Where a
 * log line is expected, the capture is set up before the call that should log it.
 */
#include "core/model/vl_version.h"

#include <gtest/gtest.h>

#include <map>

#include "core/model/playable_type.h"
#include "tests/support/log_capture.h"

namespace {

CVLVersion V(const char* sz) { return CVLVersion(CBWString(sz)); }

TEST(VLVersionTest, OrderingTable) {
  // Each pair is strictly ascending.
  struct Case {
    const char* lower;
    const char* higher;
  };
  // A text atom sorts below a numeric one, so "a" < "1" and "1.a" < "1.0". A version that is the
  // start of a longer one sorts first, so "1.2" < "1.2.0". The dot in "1." adds an empty text
  // atom, which puts it above "1" and below "1.0". 99999999999 does not fit an int, becomes text
  // and so lands below 0.
  const Case kCases[] = {
      {"", "a"},
      {"a", "1"},
      {"1.a", "1.0"},
      {"1.9", "1.10"},
      {"1.beta", "1.rc"},
      {"2", "10"},
      {"1.2", "1.2.1"},
      {"1", "1.0"},
      {"1", "1."},
      {"1.", "1.0"},
      {"1.2", "1.2.0"},
      {"2.7", "2.7.0.0"},
      {"2.7.0.0", "2.7.0.1"},
      {"-1", "0"},
      {"INT_MIN", "0"},
      {"99999999999", "0"},
      {"1.B", "1.a"},
      {"ab", "abc"},
      {"1.\xc3\xa9", "1.\xc3\xa9z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
    const CVLVersion a = V(c.lower);
    const CVLVersion b = V(c.higher);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(a != b);
  }
}

TEST(VLVersionTest, EqualityIsStricterThanOrdering) {
  const CVLVersion a = V("1.01");
  const CVLVersion b = V("1.1");
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  // Both parse to the numbers 1 and 1, so neither is less, yet == still tells "01" from "1".
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a <= b && a >= b);
  EXPECT_TRUE(V("") == CVLVersion());
  EXPECT_TRUE(V("2.7b") == V("2.7b"));
  // A sorted map treats such versions as one key.
  std::map<CVLVersion, int> map;
  map[a] = 1;
  map[b] = 2;
  EXPECT_EQ(map.size(), 1u);
}

TEST(VLVersionTest, AtomsAndText) {
  struct Case {
    const char* text;
    uint32_t atoms;
  };
  // The count is the number of dots plus one, so "1..2" gives 3 with an empty atom in the middle;
  // the empty text is the exception with 0.
  const Case kCases[] = {{"", 0}, {"1", 1}, {"1.", 2}, {"1..2", 3}, {".", 2}, {"2.7.0.0", 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const CVLVersion v = V(c.text);
    EXPECT_EQ(v.GetAtomCount(), c.atoms);
    EXPECT_EQ(v.ToString(), CBWString(c.text));
  }
  // Numeric atoms compare by value: +5 is 5, INT_MAX is the largest.
  EXPECT_FALSE(V("+5") < V("5"));
  EXPECT_FALSE(V("5") < V("+5"));
  EXPECT_TRUE(V("2147483646") < V("INT_MAX"));
  EXPECT_FALSE(V("INT_MAX") < V("2147483647"));
}

TEST(VLVersionTest, OverlongNumberIsTextAtomAndLogs) {
  velmora_test::LogCapture capture;
  const CVLVersion v = V("99999999999");
  EXPECT_TRUE(v < V("0"));
  EXPECT_TRUE(capture.ContainsSubstring("CInt::FromString(rStrAtom, nNumericValue)"));
}

TEST(VLVersionTest, CopyAndAssign) {
  CVLVersion a = V("1.2.3");
  CVLVersion b(a);
  EXPECT_TRUE(a == b);
  CVLVersion c;
  c = a;
  EXPECT_TRUE(c == a);
  CVLVersion& rc = c;
  c = rc;  // self-assignment keeps the value
  EXPECT_EQ(c.ToString(), CBWString("1.2.3"));
  c = CVLVersion();
  EXPECT_EQ(c.GetAtomCount(), 0u);
  EXPECT_TRUE(c < a);
}

TEST(VLVersionTest, LibraryVersion) {
  const CVLVersion lib = CVLVersion::GetVelmoraLibVersion();
  EXPECT_EQ(lib.ToString(), CBWString("2.7.0.0"));
  EXPECT_TRUE(lib > V("2.7"));
  EXPECT_TRUE(lib < V("2.7.0.1"));
}

TEST(PlayableTypeTest, TextRoundTrip) {
  // Must follow the order of the enum, because the index is cast to the type; a new type needs its
  // text at the matching position.
  const char* const kTexts[] = {"standard", "mod", "save", "autosave", "developer", "editor", "demo"};
  for (int n = 0; n < PLAYABLE_TYPE_COUNT; ++n) {
    SCOPED_TRACE(kTexts[n]);
    EXPECT_EQ(ToString(static_cast<PlayableType>(n)), CBWString(kTexts[n]));
    EXPECT_EQ(FromString(CBWString(kTexts[n])), static_cast<PlayableType>(n));
  }
  EXPECT_EQ(ToString(PLAYABLE_TYPE_COUNT), CBWString("UNKNOWN"));
  EXPECT_EQ(ToString(static_cast<PlayableType>(-1)), CBWString("UNKNOWN"));
}

TEST(PlayableTypeTest, UnrecognisedTextLogsAndGivesSentinel) {
  velmora_test::LogCapture capture;
  // Matching is exact: a capital, a leading blank or a hyphen is enough to miss.
  for (const char* sz : {"Save", " save", "", "auto-save"}) {
    SCOPED_TRACE(sz);
    EXPECT_EQ(FromString(CBWString(sz)), PLAYABLE_TYPE_COUNT);
  }
  EXPECT_TRUE(capture.Contains("Unrecognized playable type 'Save'"));
}

}  // namespace
