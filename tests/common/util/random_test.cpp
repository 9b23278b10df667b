/*
 * Checks the random generator and the UUIDs by properties that hold for any draw: form, range,
 * uniqueness and repeatability. A generator's whole position is a short decimal text that
 * SaveState gives out and LoadState takes back, so several tests compare that text instead of
 * drawn numbers. Exact sequences are compared only between generators in the same state.
 */
#include "common/util/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "common/util/uuid.h"
#include "tests/support/log_capture.h"

namespace {

TEST(GenerateUUID4Test, IsVersion4TextAndNeverRepeats) {
  // The fixed 4 is the version digit, and the group after it starts with 8, 9, A or B because its
  // top two bits are the variant, binary 10.
  const std::regex kForm("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  // All made within the same second: the time must not decide them.
  for (int n = 0; n < 1000; ++n) {
    const std::string strUUID = GenerateUUID4().GetUTF8();
    SCOPED_TRACE(strUUID);
    EXPECT_TRUE(std::regex_match(strUUID, kForm));
    // insert reports false in second when the text was already in the set.
    EXPECT_TRUE(seen.insert(strUUID).second);
  }
}

TEST(CRandomTest, RangesStayInside) {
  CRandom random;
  ASSERT_TRUE(random.SeedFromSystem());
  // A range of one value must return it, for negative bounds as well.
  EXPECT_EQ(random.GenerateIntRange(7, 7), 7);
  EXPECT_EQ(random.GenerateInt64Range(-3, -3), -3);
  std::set<int> seen;
  for (int n = 0; n < 2000; ++n) {
    const int nValue = random.GenerateIntRange(-2, 2);
    ASSERT_GE(nValue, -2);
    ASSERT_LE(nValue, 2);
    seen.insert(nValue);
    const int64_t n64 = random.GenerateInt64();
    ASSERT_GE(n64, 0);
    const float f = random.GenerateFloat();
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    // The upper bound is allowed here, unlike in GenerateFloat, which stays below 1.
    const float fRange = random.GenerateFloatRange(2.0f, 4.0f);
    ASSERT_GE(fRange, 2.0f);
    ASSERT_LE(fRange, 4.0f);
  }
  // -2 to 2 holds five values, both ends included. With 2000 draws, missing one by chance is
  // practically impossible.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(CRandomTest, ReversedRangeIsReportedAndGivesMin) {
  velmora_test::LogCapture capture;
  CRandom random;
  EXPECT_EQ(random.GenerateIntRange(0, -1), 0);
  EXPECT_EQ(random.GenerateInt64Range(5, 4), 5);
  EXPECT_TRUE(capture.Contains("min_arg <= max_arg is false"));
}

TEST(CRandomTest, SavedStateReplaysTheSequence) {
  CRandom random;
  random.Seed(12345);
  // Moves the state off the seed, so the saved text describes a point within the sequence.
  random.GenerateInt64();
  std::string strState;
  ASSERT_TRUE(random.SaveState(strState));
  EXPECT_EQ(strState.find_first_not_of("0123456789"), std::string::npos) << strState;
  const int64_t nFirst = random.GenerateInt64();
  const int nSecond = random.GenerateIntRange(0, 1000000);

  CRandom replay;
  ASSERT_TRUE(replay.LoadState(strState));
  EXPECT_EQ(replay.GenerateInt64(), nFirst);
  EXPECT_EQ(replay.GenerateIntRange(0, 1000000), nSecond);
}

TEST(CRandomTest, NewGeneratorsStartFromOne) {
  CRandom a, b;
  std::string strA;
  a.SaveState(strA);
  EXPECT_EQ(strA, "1");
  EXPECT_EQ(a.GenerateInt64(), b.GenerateInt64());
}

TEST(CRandomTest, LoadStateRefusesWhatSaveStateNeverWrites) {
  velmora_test::LogCapture capture;
  // Refused are empty text, signs, spaces, trailing letters and numbers out of range: 0,
  // 2147483647 (2^31 - 1) and one too large for 64 bits.
  for (const char* szState : {"", "abc", "0", "-5", "2147483647", "12 34", "99999999999999999999", " 7x"}) {
    SCOPED_TRACE(szState);
    CRandom random;
    // Differs from the starting state of 1, so a failed load that reset the generator would be
    // noticed.
    random.Seed(99);
    std::string strBefore, strAfter;
    random.SaveState(strBefore);
    EXPECT_FALSE(random.LoadState(szState));
    random.SaveState(strAfter);
    EXPECT_EQ(strAfter, strBefore);
  }
}

TEST(CRandomTest, SystemSeedsDiffer) {
  CRandom a, b;
  ASSERT_TRUE(a.SeedFromSystem());
  ASSERT_TRUE(b.SeedFromSystem());
  std::string strA, strB;
  a.SaveState(strA);
  b.SaveState(strB);
  // One chance in two thousand million of a false alarm.
  EXPECT_NE(strA, strB);
}

}  // namespace
