#include "core/model/content_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

CBWString Bytes(const std::string& str) { return CBWString(str.data(), str.size()); }

TEST(ContentPathTest, RelativePathTable) {
  struct Case {
    std::string path;
    bool bAllowedWithFolder;  // default rules
    bool bAllowedBelow;       // {.bAllowFolderItself = false}
    const char* why;          // reason when refused (either way), else ""
    const char* normal;       // the normal form when allowed with the folder, else ""
  };
  const Case kCases[] = {
      {"a", true, true, "", "a"},
      {"a/b/c.txt", true, true, "", "a/b/c.txt"},
      {"./a", true, true, "", "a"},
      {".\\a", true, true, "", "a"},
      {"a//b", true, true, "", "a/b"},
      {"a\\b\\c", true, true, "", "a/b/c"},
      {"dirsu\\.\\fbtxt", true, true, "", "dirsu/fbtxt"},
      {"a/./b/./", true, true, "", "a/b"},
      {"a\\/\\b", true, true, "", "a/b"},
      {"..a/b..", true, true, "", "..a/b.."},
      {"a/.b/...", true, true, "", "a/.b/..."},
      {".", true, false, "the path names the folder itself", "."},
      {"./.", true, false, "the path names the folder itself", "."},
      {".//\\.", true, false, "the path names the folder itself", "."},
      {"", false, false, "the path is empty", ""},
      {"/etc/passwd", false, false, "the path is absolute", ""},
      {"\\share", false, false, "the path is absolute", ""},
      {"..", false, false, "the path leads out of its folder (\"..\")", ""},
      {"a/../../b", false, false, "the path leads out of its folder (\"..\")", ""},
      {"a\\..\\b", false, false, "the path leads out of its folder (\"..\")", ""},
      {"a/..", false, false, "the path leads out of its folder (\"..\")", ""},
      {"./a/./../b", false, false, "the path leads out of its folder (\"..\")", ""},
      {std::string("a\0b", 3), false, false, "the path holds a NUL byte", ""},
      {"a/\xff.txt", false, false, "the path is not valid UTF-8", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    CBWString strWhy;
    EXPECT_EQ(c.bAllowedWithFolder, IsSafeRelativeContentPath(Bytes(c.path), &strWhy));
    if (!c.bAllowedWithFolder) {
      EXPECT_EQ(c.why, strWhy);
    }
    strWhy.clear();
    EXPECT_EQ(c.bAllowedBelow, IsSafeRelativeContentPath(Bytes(c.path), &strWhy, {.bAllowFolderItself = false}));
    if (!c.bAllowedBelow) {
      EXPECT_EQ(c.why, strWhy);
    }
    // The normal form is given exactly when the path is safe, for the same reason otherwise,
    // and is its own normal form.
    CBWString strNormal("unchanged");
    strWhy.clear();
    EXPECT_EQ(c.bAllowedWithFolder, NormalizeRelativeContentPath(Bytes(c.path), strNormal, &strWhy));
    if (!c.bAllowedWithFolder) {
      EXPECT_EQ(c.why, strWhy);
      EXPECT_EQ(strNormal, CBWString("unchanged"));
      continue;
    }
    EXPECT_EQ(strNormal, CBWString(c.normal));
    CBWString strAgain;
    ASSERT_TRUE(NormalizeRelativeContentPath(strNormal, strAgain));
    EXPECT_EQ(strAgain, strNormal);
    EXPECT_EQ(c.bAllowedBelow,
              NormalizeRelativeContentPath(Bytes(c.path), strNormal, nullptr, {.bAllowFolderItself = false}));
  }
}

// An absolute path a request names: the plain checks come first and allow ".." (a folder's
// own spelling may hold it); the safe folder path refuses it too.
TEST(ContentPathTest, AbsolutePathTable) {
  struct Case {
    std::string path;
    const char* whyPlain;  // why IsPlainAbsolutePath refuses it, else ""
    const char* whySafe;   // why IsSafeAbsoluteFolderPath refuses it, else ""
  };
  const char* const kDotDot = "the path leads out of its folder (\"..\")";
  const Case kCases[] = {
      {"/a/b", "", ""},
      {"//a/./b/", "", ""},
      {"/a/x/../b", "", kDotDot},
      {"/..", "", kDotDot},
      {"a/b", "the path is not absolute", "the path is not absolute"},
      {"", "the path is not absolute", "the path is not absolute"},
      {"//", "the path names the root folder", "the path names the root folder"},
      {std::string("/a\0b", 4), "the path holds a NUL byte", "the path holds a NUL byte"},
      {"/a/\xff.txt", "the path is not valid UTF-8", "the path is not valid UTF-8"},
      {"/a/\xef\xbf\xbf", "the path is not valid UTF-8", "the path is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    CBWString strWhy;
    EXPECT_EQ(*c.whyPlain == '\0', IsPlainAbsolutePath(Bytes(c.path), &strWhy));
    EXPECT_EQ(c.whyPlain, strWhy);
    strWhy.clear();
    EXPECT_EQ(*c.whySafe == '\0', IsSafeAbsoluteFolderPath(Bytes(c.path), &strWhy));
    EXPECT_EQ(c.whySafe, strWhy);
  }
}

TEST(ContentPathTest, FolderNameTable) {
  struct Case {
    std::string name;
    const char* why;  // "" when allowed
  };
  const Case kCases[] = {
      {"Game", ""},
      {"My Game 2.0", ""},
      {"...", ""},
      {"", "the name is empty"},
      {".", "the name is \".\" or \"..\""},
      {"..", "the name is \".\" or \"..\""},
      {"a/b", "the name holds a separator"},
      {"a\\b", "the name holds a separator"},
      {std::string("a\0b", 3), "the name holds a NUL byte"},
      {"caf\xc3", "the name is not valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CBWString strWhy;
    EXPECT_EQ(*c.why == '\0', IsSafeFolderName(Bytes(c.name), &strWhy));
    EXPECT_EQ(c.why, strWhy);
  }
}

// The rule for a name the disk gave reaches each of its reasons, each named for what the
// name holds: a noncharacter is valid UTF-8 the chunk list cannot hold, not invalid UTF-8,
// also after other characters and at the very end; one cut short is invalid UTF-8.
TEST(ContentPathTest, EachReasonAChunkListCannotCarryANameIsReached) {
  const std::string kNotXml = ", which a chunk list (XML) cannot hold";
  struct Case {
    std::string name;
    std::string why;  // "" when carried
  };
  const Case kCases[] = {
      {"plain.dat", ""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xb2\tand\r\n", ""},
      {"non\xef\xbf\xbe.dat", "holds the noncharacter U+FFFE" + kNotXml},
      {"\xc3\xa9\xef\xbf\xbf", "holds the noncharacter U+FFFF" + kNotXml},
      {"cut\xef\xbf", "is not valid UTF-8"},
      {"bad\xff.dat", "is not valid UTF-8"},
      {"half\xed\xa0\x80", "is not valid UTF-8"},
      {"over\xc0\xaflong", "is not valid UTF-8"},
      {"saves\\slot1.sav", "holds a backslash, which a chunk list reads as a folder separator"},
      {"one\x01.dat", "holds the control character 0x01" + kNotXml},
      {"esc\x1b[1m", "holds the control character 0x1b" + kNotXml},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Bytes(c.name).ToPrintable(256).c_str());
    EXPECT_EQ(CBWString(c.why), WhyChunkListCannotCarry(c.name));
  }
}

TEST(ContentPathTest, NamesFromTheDiskMayKeepTheirBytes) {
  const CBWString strName = Bytes("dir/\xff.txt");
  EXPECT_FALSE(IsSafeRelativeContentPath(strName));
  EXPECT_TRUE(IsSafeRelativeContentPath(strName, nullptr, {.bRequireUTF8 = false}));
  EXPECT_FALSE(IsSafeRelativeContentPath(Bytes("../\xff.txt"), nullptr, {.bRequireUTF8 = false}));
  CBWString strNormal;
  ASSERT_TRUE(NormalizeRelativeContentPath(Bytes(".\\dir//\xff.txt"), strNormal, nullptr, {.bRequireUTF8 = false}));
  EXPECT_EQ(strNormal, strName);
}

}  // namespace
