/*
 * Checks the string class and its compact counterpart at byte level: which UTF-8 is accepted,
 * where conversions cut bad input, and what formatting, trimming, splitting, pooling and hashing
 * give. Results are mostly turned into std::string by Bytes before comparison. Complaints reach
 * the tests by two routes, so some tests hold a LogCapture for log lines and others capture
 * standard output for notices printed directly. Whichever is used has to be in place before the
 * call it observes.
 */
#include "common/text/bw_string.h"

#include <gtest/gtest.h>

#include "common/text/bw_compact_string.h"
#include "common/text/mem_pool.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// Copies by pointer and size, so a NUL inside the text can't shorten the copy and hide a
// difference.
std::string Bytes(const CBWString& s) { return std::string(s.data(), s.size()); }

// The rows sit on boundaries. F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 is one
// past it. U+FFFE and U+FFFF are well-formed UTF-8 but still count as invalid here, while their
// neighbour U+FFFD passes.
TEST(BWStringValidity, FollowsTheSystemRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case kCases[] = {
      {"ascii", "abc", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"max code point", "\xF4\x8F\xBF\xBF", true},
      {"U+FFFD", "\xEF\xBF\xBD", true},
      {"U+FFFE", "\xEF\xBF\xBE", false},
      {"U+FFFF", "\xEF\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"cut short", "\xE2\x82", false},
      {"0xFF", "\xFF", false},
      {"embedded NUL", std::string("a\0b", 3), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The length comes from the std::string, so the embedded NUL row is checked over all three
    // bytes.
    EXPECT_EQ(c.valid, CBWString::IsValidUTF8(c.bytes.data(), c.bytes.size()));
  }
}

TEST(BWStringFromUTF8, ValidatingConversionKeepsTheValidPrefix) {
  LogCapture log;
  // 0xC3 opens a two-byte sequence and 'c' can't continue it, so two of the five bytes survive and
  // the error is logged.
  const char kBad[] = {'a', 'b', '\xC3', 'c', 'd'};
  EXPECT_EQ("ab", Bytes(CBWString::FromUTF8(kBad, 5)));
  EXPECT_TRUE(log.Contains("Invalid UTF-8 encoding detected."));

  // Emptied so that the check for no lines covers the NUL case alone: a NUL ends the text quietly,
  // a bad byte does not.
  log.Clear();
  const char kNul[] = {'a', 'b', '\0', 'c', 'd'};
  EXPECT_EQ("ab", Bytes(CBWString::FromUTF8(kNul, 5)));
  EXPECT_TRUE(log.Lines().empty());

  // A null pointer and a zero length both give empty text but log different messages, even though
  // the null comes with a length of 3.
  EXPECT_EQ("", Bytes(CBWString::FromUTF8(nullptr, 3)));
  EXPECT_TRUE(log.Contains("CBWString::FromUTF8 - Handed in NULL UTF8 string"));
  EXPECT_EQ("", Bytes(CBWString::FromUTF8("x", 0)));
  EXPECT_TRUE(log.Contains("CBWString::FromUTF8 - Tried to convert an empty string."));
}

TEST(BWStringFromUTF8, NullPointerPrintsNoticeAndGivesEmpty) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CBWString::FromUTF8(static_cast<const char*>(nullptr)).empty());
  // Compared whole, so the notice carries no newline and nothing else may be printed.
  EXPECT_EQ("FromAscii - Handed in NULL ASCII string", testing::internal::GetCapturedStdout());
}

TEST(BWStringConversions, StdStringConstructorDropsInvalidTail) {
  // EF BF BF is U+FFFF. Everything from it onwards goes, including the valid "more".
  EXPECT_EQ("ok", Bytes(CBWString(std::string("ok\xEF\xBF\xBFmore"))));
}

TEST(BWStringConversions, WideAndUCS2RoundTrip) {
  // Seven code points in eleven bytes. One wchar_t for the emoji needs a 32-bit wchar_t, as on
  // Linux.
  const CBWString str(std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  const std::wstring wide = str.GetWide();
  ASSERT_EQ(7u, wide.size());
  EXPECT_EQ(static_cast<wchar_t>(0x1F600), wide[6]);
  EXPECT_EQ(Bytes(str), Bytes(CBWString(wide)));

  const std::vector<uint16_t> units = str.GetUCS2();
  ASSERT_EQ(9u, units.size());  // the emoji takes a surrogate pair, plus the terminator
  // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give 0xD83D; its lower
  // ten, 0x200, added to 0xDC00 give 0xDE00.
  EXPECT_EQ(0xD83D, units[6]);
  EXPECT_EQ(0xDE00, units[7]);
  EXPECT_EQ(0, units[8]);
  EXPECT_EQ(Bytes(str), Bytes(CBWString::FromUCS2(units.data())));

  CBWString::ToUCS2 scoped(str);
  // Length leaves out the terminator that the vector above includes, hence 8 and not 9.
  EXPECT_EQ(8u, scoped.Length());
  EXPECT_EQ(Bytes(str), Bytes(CBWString::FromUCS2(scoped.Get())));
}

TEST(BWStringConversions, CutOffSequencePrintsNoticeAndKeepsPrefix) {
  CBWString str("ab\xE2\x82");
  // Capturing starts after construction, so the notice can only come from GetWide.
  testing::internal::CaptureStdout();
  EXPECT_EQ(L"ab", str.GetWide());
  EXPECT_EQ("Couldn't convert string.", testing::internal::GetCapturedStdout());
}

TEST(BWStringConversions, UnpairedSurrogateEndsUCS2Input) {
  // 0xD800 needs a low surrogate after it. 'b' is none, so the text ends before the pair and 'b'
  // is lost as well.
  const uint16_t kUnits[] = {'a', 0xD800, 'b', 0};
  EXPECT_EQ("a", Bytes(CBWString::FromUCS2(kUnits)));
  const uint16_t kEmpty[] = {0};
  EXPECT_TRUE(CBWString::FromUCS2(kEmpty).empty());
}

TEST(BWStringFormat, CutsAt2047Bytes) {
  const std::string big(3000, 'x');
  EXPECT_EQ(2047u, CBWString::FormatString("%s", big.c_str()).size());
  EXPECT_EQ("7 of 9", Bytes(FormatString("%d of %d", 7, 9)));
}

TEST(BWStringFormat, FormatBytes) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  // A unit begins exactly at its power of 1024: 1023 stays in bytes without decimals, 1024 turns
  // into 1.00KB. The last row, 5 * 1024^3, does not fit in 32 bits.
  const Case kCases[] = {{0, "0B"},           {1023, "1023B"},        {1024, "1.00KB"},      {1536, "1.50KB"},
                         {1048576, "1.00MB"}, {1073741824, "1.00GB"}, {5368709120, "5.00GB"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(c.text, Bytes(FormatBytes(c.n)));
  }
}

TEST(BWStringText, TrimCaseAndAffixes) {
  EXPECT_EQ("", Bytes(CBWString(" \t\r\n ").TrimWhitespace()));
  EXPECT_EQ("a b", Bytes(CBWString(" a b ").TrimWhitespace()));
  // Only ASCII letters change case; a Unicode mapping would have turned C3 A9 into C3 89.
  EXPECT_EQ("ABC\xC3\xA9", Bytes(CBWString("aBc\xC3\xA9").ToUpper()));
  EXPECT_EQ("abc", Bytes(CBWString("ABC").ToLower()));
  EXPECT_TRUE(CBWString("abc").StartsWith(""));
  EXPECT_TRUE(CBWString("abc").EndsWith(""));
  EXPECT_TRUE(CBWString("abc").StartsWith("ab"));
  EXPECT_TRUE(CBWString("abc").EndsWith("bc"));
  // The affix is longer than the text though its tail matches, so the lengths have to count too.
  EXPECT_FALSE(CBWString("ab").EndsWith("xab"));
  EXPECT_FALSE(CBWString("ab").StartsWith("abc"));
}

// Split gives one piece more than there are separators, so empty text yields one empty piece and a
// trailing separator adds another. That is what lets Join restore the text.
TEST(BWStringText, SplitKeepsEmptyPiecesAndJoinInverts) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {
      {"", "\n", {""}},
      {"a\n", "\n", {"a", ""}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a::b::c", "::", {"a", "b", "c"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const CBWString::StringList pieces = CBWString(c.text).Split(c.sep);
    // Stops the test on a wrong count, before the loop could index past the expected pieces.
    ASSERT_EQ(c.pieces.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(c.pieces[i], Bytes(pieces[i]));
    EXPECT_EQ(c.text, Bytes(CBWString::Join(c.sep, pieces)));
  }
  EXPECT_EQ("a.b.c", Bytes(CBWString::Join(".", {"a", "b", "c"})));
  // No pieces and one empty piece both join to empty text, so Split can't tell afterwards which it
  // was.
  EXPECT_EQ("", Bytes(CBWString::Join(".", {})));
}

TEST(BWStringScopedCopies, ToUTF8StopsAtFirstNul) {
  CBWString str(std::string("ab\0cd", 5).c_str(), 5);
  CBWString::ToUTF8 copy(str);
  EXPECT_STREQ("ab", copy.Get());
}

TEST(BWCompactString, AssignCompareAndSwap) {
  // Empty and null are one state in this class: a fresh object equals both, and assigning zero
  // bytes leads back to IsNull.
  CBWCompactString empty;
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(empty == static_cast<const char*>(nullptr));

  CBWCompactString a("hello");
  EXPECT_TRUE(a == "hello");
  EXPECT_TRUE(a != static_cast<const char*>(nullptr));
  a.Assign("hello world", 5);
  EXPECT_STREQ("hello", a.Get());
  a.Assign("", 0);
  EXPECT_TRUE(a.IsNull());

  CBWCompactString b("b");
  swap(a, b);
  EXPECT_STREQ("b", a.Get());
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ("b", Bytes(CBWString(a)));
  CBWCompactString c(a);
  const CBWCompactString& sameAsC = c;  // through a reference, as self-assignment happens in real code
  c = sameAsC;                          // self-assignment keeps the text
  EXPECT_TRUE(c == a);
}

TEST(MemPool, BothPoolsAreRegistered) {
  CBWString forceAllocation(100, 'x');
  CBWCompactString compact("x");
  std::vector<std::string> names;
  // Copied into std::string so that std::find compares text and not pointers.
  for (const char* n : CMemPool::GetPoolNames()) names.emplace_back(n);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "CBWString"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Compact Str"));
}

TEST(BWStringHash, EqualStringsHashAlike) {
  EXPECT_EQ(hash_value(CBWString("abc")), hash_value(CBWString(std::string("abc"))));
  EXPECT_EQ(std::hash<CBWString>()(CBWString("key")), hash_value(CBWString("key")));
}

}  // namespace
