/*
 * Exercises the fs_ functions on real files in a temporary folder, and the purely textual path
 * functions without one. Many of them take a CBWString as well as a native path, and the two
 * differ: text must be valid UTF-8 without NUL, while a native path may hold other bytes. Failures
 * come back as false, 0 or FAILED, not as exceptions, so the tests look at the disk, the captured
 * log or fs_last_error() to tell the cases apart. The changing calls are checked for what they
 * leave alone as much as for what they do.
 */
#include "common/fs/bw_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

// Passes the length along with the pointer, so the path's bytes are taken over without looking for
// a terminator.
CBWString Text(const fs::path& path) { return CBWString(path.native().data(), path.native().size()); }

class BwFsTest : public velmora_test::TempDirTest {
 protected:
  // Tests rely on missing parent folders being made here: "dir/file.txt" is written before
  // anything else creates dir.
  fs::path Write(const std::string& relative, const std::string& content) {
    return m_dir->WriteFile(relative, content);
  }
};

TEST_F(BwFsTest, QueriesOnFilesFoldersAndMissingPaths) {
  fs::path file = Write("dir/file.txt", "hello");
  fs::path emptyFile = Write("dir/empty.txt", "");
  fs::path dir = root() / "dir";
  fs::path emptyDir = root() / "emptydir";
  fs::create_directory(emptyDir);
  fs::path missing = root() / "missing";

  // The same question goes in as CBWString, fs::path and const char*, so that each overload is
  // called.
  EXPECT_TRUE(fs_exists(Text(file)));
  EXPECT_TRUE(fs_exists(file));
  EXPECT_TRUE(fs_exists(file.c_str()));
  EXPECT_FALSE(fs_exists(Text(missing)));
  EXPECT_FALSE(fs_exists(missing.c_str()));

  EXPECT_TRUE(fs_is_directory(Text(dir)));
  EXPECT_TRUE(fs_is_directory(dir.c_str()));
  EXPECT_FALSE(fs_is_directory(Text(file)));
  EXPECT_FALSE(fs_is_directory(Text(missing)));

  EXPECT_TRUE(fs_is_regular_file(Text(file)));
  EXPECT_FALSE(fs_is_regular_file(Text(dir)));
  EXPECT_FALSE(fs_is_regular_file(missing));

  EXPECT_TRUE(fs_is_empty(Text(emptyFile)));
  EXPECT_TRUE(fs_is_empty(Text(emptyDir)));
  EXPECT_FALSE(fs_is_empty(Text(file)));
  EXPECT_FALSE(fs_is_empty(Text(dir)));
  // A missing path is not "empty", so false does not prove that there is content.
  EXPECT_FALSE(fs_is_empty(Text(missing)));

  EXPECT_EQ(fs_file_size(Text(file)), 5u);
  EXPECT_EQ(fs_file_size(Text(emptyFile)), 0u);
  // A folder and a missing path also give 0, so a size of 0 alone does not show that an empty file
  // exists.
  EXPECT_EQ(fs_file_size(Text(dir)), 0u);
  EXPECT_EQ(fs_file_size(Text(missing)), 0u);
}

TEST_F(BwFsTest, EquivalentNeedsTheSameExistingObject) {
  fs::path file = Write("a/file", "x");
  fs::path other = Write("a/other", "x");
  fs::path link = root() / "hard";
  // A hard link is a second name for the same file, so it must compare equal, while the other file
  // with the same content must not.
  fs::create_hard_link(file, link);

  EXPECT_TRUE(fs_equivalent(Text(file), Text(root() / "a" / "." / "file")));
  EXPECT_TRUE(fs_equivalent(Text(file), Text(link)));
  EXPECT_FALSE(fs_equivalent(Text(file), Text(other)));
  EXPECT_FALSE(fs_equivalent(Text(file), Text(root() / "missing")));
  // Two missing paths are not equivalent either: without an existing object there is nothing to be
  // the same.
  EXPECT_FALSE(fs_equivalent(Text(root() / "missing1"), Text(root() / "missing2")));
}

TEST_F(BwFsTest, RemoveTakesFilesEmptyFoldersAndLinksButNotFullFolders) {
  fs::path file = Write("full/file", "x");
  fs::path emptyDir = root() / "empty";
  fs::create_directory(emptyDir);
  fs::path link = root() / "link";
  fs::create_directory_symlink(root() / "full", link);

  EXPECT_FALSE(fs_remove(Text(root() / "full")));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs_remove(Text(link)));
  // symlink_status looks at the link itself; a plain exists() would follow it to the folder behind
  // it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(file));  // the link was not followed
  EXPECT_TRUE(fs_remove(Text(emptyDir)));
  EXPECT_TRUE(fs_remove(Text(file)));
  EXPECT_FALSE(fs_remove(Text(file)));  // nothing there any more
}

TEST_F(BwFsTest, RemoveAllCountsWhatItRemovedAndDoesNotFollowLinks) {
  Write("tree/a", "1");
  Write("tree/b", "2");
  Write("tree/sub/c", "3");
  fs::path outside = Write("outside/keep", "4");
  fs::create_directory_symlink(root() / "outside", root() / "tree" / "sub" / "link");

  // tree, a, b, sub, c and the link
  EXPECT_EQ(fs_remove_all(Text(root() / "tree")), 6u);
  EXPECT_FALSE(fs::exists(root() / "tree"));
  EXPECT_EQ(ReadFile(outside), "4");
  // Removing a tree that is already gone counts 0 and is not told apart from a refusal by the
  // result alone.
  EXPECT_EQ(fs_remove_all(Text(root() / "tree")), 0u);
  // The folder itself counts too: outside and keep make 2.
  EXPECT_EQ(fs_remove_all((root() / "outside").c_str()), 2u);
}

// A text path must never be cut short at an invalid byte: "root/\xFFname" cut there would
// be "root/", and removing that would take everything beside the folder meant.
TEST_F(BwFsTest, InvalidUtf8TextPathIsRefusedNotShortened) {
  fs::path keep = Write("root/keep", "precious");
  fs::path bad = root() / "root" / "\xFFname";
  fs::create_directory(bad);
  // The hex escape ends at "n", which is no hex digit, so the name starts with the single byte
  // 0xFF.
  Write("root/\xFFname/inner", "x");
  CBWString strBad = Text(root() / "root") + "/\xFFname";
  // If the text were valid, the refusals below would prove nothing, so the test stops here.
  ASSERT_FALSE(strBad.IsValidUTF8());

  LogCapture capture;
  EXPECT_EQ(fs_remove_all(strBad), 0u);
  // A count of 0 would also fit a folder that is not there; the logged check shows that the path
  // was refused.
  EXPECT_TRUE(capture.ContainsSubstring("strPath.IsValidUTF8() is false"));
  EXPECT_FALSE(fs_remove(strBad + "/inner"));
  // The folder does exist on disk, so false here means "refused" as well as "not there".
  EXPECT_FALSE(fs_exists(strBad));
  EXPECT_FALSE(fs_is_directory(strBad));
  EXPECT_FALSE(fs_create_directories(strBad + "/new"));
  EXPECT_FALSE(fs_rename(Text(keep), strBad + "/moved"));
  EXPECT_EQ(ReadFile(keep), "precious");
  EXPECT_TRUE(fs::exists(bad / "inner"));
  EXPECT_FALSE(fs::exists(bad / "new"));

  // The byte path names exactly the folder meant.
  EXPECT_EQ(fs_remove_all(bad), 2u);
  EXPECT_EQ(ReadFile(keep), "precious");
}

TEST_F(BwFsTest, TextPathWithNulIsRefused) {
  fs::path keep = Write("root/keep", "precious");
  // The explicit length of 6 covers the NUL and the five characters of "/keep"; read as a C
  // string, the literal would be empty.
  CBWString strText = Text(root() / "root") + CBWString("\0/keep", 6);
  LogCapture capture;
  EXPECT_EQ(fs_remove_all(strText), 0u);
  EXPECT_TRUE(capture.ContainsSubstring("HasNoNul(strPath) is false"));
  // Cut at the NUL the text would name the existing folder: refused, not "exists".
  EXPECT_EQ(fs_create_new_file(strText), FsCreateResult::FAILED);
  EXPECT_EQ(ReadFile(keep), "precious");
}

TEST_F(BwFsTest, RenameNeverReplacesAnExistingTarget) {
  fs::path from = Write("from.txt", "new");
  fs::path to = Write("to.txt", "old");
  EXPECT_FALSE(fs_rename(Text(from), Text(to)));
  EXPECT_EQ(ReadFile(from), "new");
  EXPECT_EQ(ReadFile(to), "old");

  // An empty target folder would be replaced by a plain rename(2).
  fs::create_directory(root() / "dirA");
  // dirA gets content while dirB stays empty, so a replaced dirB would show as a file missing from
  // dirA.
  Write("dirA/f", "a");
  fs::create_directory(root() / "dirB");
  EXPECT_FALSE(fs_rename(Text(root() / "dirA"), Text(root() / "dirB")));
  EXPECT_TRUE(fs::exists(root() / "dirA" / "f"));

  EXPECT_TRUE(fs_rename(Text(from), Text(root() / "moved.txt")));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(ReadFile(root() / "moved.txt"), "new");
  EXPECT_TRUE(fs_rename(Text(root() / "dirA"), Text(root() / "dirC")));
  EXPECT_EQ(ReadFile(root() / "dirC" / "f"), "a");
  EXPECT_FALSE(fs_rename(Text(root() / "missing"), Text(root() / "any")));
}

TEST_F(BwFsTest, CreateDirectoriesMakesEveryLevelOnce) {
  fs::path nested = root() / "a" / "b" / "c";
  EXPECT_TRUE(fs_create_directories(Text(nested)));
  EXPECT_TRUE(fs::is_directory(nested));
  // True means that something was created. A folder already there gives false, so a caller that
  // only needs it to exist must check separately.
  EXPECT_FALSE(fs_create_directories(Text(nested)));
  Write("file", "x");
  EXPECT_FALSE(fs_create_directories(Text(root() / "file" / "sub")));
  EXPECT_FALSE(fs_create_directories(Text(root() / "file")));
}

// A failed change keeps the system's reason for the log line that follows; a success clears it.
TEST_F(BwFsTest, LastErrorTellsWhyAChangeFailed) {
  // Builds the expected wording from the error number, so the test does not depend on the system's
  // own phrasing.
  const auto Why = [](int nError) { return std::error_code(nError, std::generic_category()).message(); };
  Write("file", "x");
  Write("other", "y");
  EXPECT_FALSE(fs_create_directories(Text(root() / "file" / "sub")));
  EXPECT_EQ(Why(ENOTDIR), fs_last_error());
  EXPECT_TRUE(fs_create_directories(Text(root() / "dir")));
  // Both sides are C strings here, so EXPECT_STREQ is needed to compare characters; EXPECT_EQ
  // would compare pointers. Above, the std::string on one side makes EXPECT_EQ compare content.
  EXPECT_STREQ("", fs_last_error());
  EXPECT_FALSE(fs_rename(Text(root() / "file"), Text(root() / "other")));
  // The reason has to be read before the next changing call, which sets or clears it again.
  EXPECT_EQ(Why(EEXIST), fs_last_error());
  EXPECT_FALSE(fs_rename(Text(root() / "missing"), Text(root() / "any")));
  EXPECT_EQ(Why(ENOENT), fs_last_error());
  EXPECT_EQ(fs_create_new_file(Text(root() / "file")), FsCreateResult::EXISTS);
  EXPECT_EQ(Why(EEXIST), fs_last_error());
  EXPECT_FALSE(fs_remove(Text(root() / "missing")));
  EXPECT_EQ(Why(ENOENT), fs_last_error());
  EXPECT_FALSE(fs_create_directories(CBWString("bad\xff", 4)));
  // The refusal happens before any system call could supply a reason, so the text is the
  // function's own.
  EXPECT_STREQ("the path is not valid UTF-8", fs_last_error());
}

TEST(BwFsLexicalTest, NormalizeWorksElementByElement) {
  struct Case {
    const char* path;
    const char* normal;
  };
  // Each ".." removes the element before it: "a/b/c/../../d" loses c, then b, and leaves "a/d". A
  // ".." with nothing left to remove is dropped, so "a/../../b" becomes "b" and "../a" becomes
  // "a".
  const Case kCases[] = {
      {"a/./b/../d", "a/d"},    {"../a", "a"},     {"a/../../b", "b"}, {"a/b/", "a/b"}, {"./a", "a"},
      {"a/b/c/../../d", "a/d"}, {"/a/../b", "/b"}, {"/../a", "/a"},    {"a//b", "a/b"}, {".", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs_normalize(CBWString(c.path)), CBWString(c.normal));
    // fs::path compares element by element, so "a//b" would already equal "a/b" here; the text
    // comparison above is the one that checks the exact spelling.
    EXPECT_EQ(fs_normalize(fs::path(c.path)), fs::path(c.normal));
  }
}

TEST_F(BwFsTest, NormalizeKeepsDotDotAfterASymbolicLink) {
  fs::create_directories(root() / "real" / "inner");
  fs::create_directory_symlink(root() / "real" / "inner", root() / "link");
  // link/.. is real, not root(): the ".." must stay.
  EXPECT_EQ(fs_normalize(root() / "link" / ".." / "x"), root() / "link" / ".." / "x");
  // inner is a real folder, so its ".." leads back to real and can be collapsed.
  EXPECT_EQ(fs_normalize(root() / "real" / "inner" / ".." / "x"), root() / "real" / "x");
}

TEST(BwFsLexicalTest, RelativePathAgainstABase) {
  struct Case {
    const char* path;
    const char* base;
    const char* relative;
  };
  // The shared start is dropped, each remaining base element becomes "..", and the rest of the
  // path follows: "/x/y/z" from "/x/w" shares "/x", climbs out of w and gives "../y/z". A "." in
  // the base costs no "..", but one in the remaining path stays, as in "./b". A rooted path with
  // an unrooted base comes back unchanged.
  const Case kCases[] = {
      {"/x/y/z", "/x/w", "../y/z"}, {"/x/y", "/x/y", "."},   {"/x", "y", "/x"}, {"/x", "/x/y/z", "../.."},
      {"a/b/c", "a/d", "../b/c"},   {"a/./b", "a", "./b"},   {"a", "a/.", "."}, {"/x/y/z", "/x/w/", "../y/z"},
      {"a/b", "./a", "b"},          {"a", "b/c", "../../a"}, {"/", "/", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " from " + c.base);
    EXPECT_EQ(fs_get_relative_path(CBWString(c.path), CBWString(c.base)), CBWString(c.relative));
    EXPECT_EQ(fs_get_relative_path(fs::path(c.path), fs::path(c.base)), fs::path(c.relative));
  }
}

TEST(BwFsLexicalTest, RelativePathFromARootedBaseIsLogged) {
  LogCapture capture;
  // With no way to relate the two, the path comes back as given, so only the log line marks the
  // failure.
  EXPECT_EQ(fs_get_relative_path(CBWString("a/b"), CBWString("/x")), CBWString("a/b"));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].message, "Can't uncomplete a relative path from a rooted base");
  EXPECT_EQ(capture.Lines()[0].source, "BW Common");
  EXPECT_EQ(capture.Lines()[0].level, 1);
}

TEST(BwFsLexicalTest, MakeFilenameFriendlyReplacesTheNineCharacters) {
  // The slash is replaced as well, so the function suits a single name and would flatten a whole
  // path.
  CBWString strText("a/b:d?");
  EXPECT_TRUE(fs_make_filename_friendly(strText));
  EXPECT_EQ(strText, CBWString("a_b_d_"));

  CBWString strAll = STR_INVALID_FILENAME_CHARS + "x\xc3\xa9";
  EXPECT_EQ(STR_INVALID_FILENAME_CHARS.length(), 9u);
  EXPECT_TRUE(fs_make_filename_friendly(strAll));
  // Nine underscores for nine characters, and the two-byte "é" keeps both its bytes.
  EXPECT_EQ(strAll, CBWString("_________x\xc3\xa9"));
}

TEST(BwFsLexicalTest, JoinRefusesARootedRightHandPart) {
  CBWString strOut;
  EXPECT_TRUE(fs_join("folder", "name.xml", strOut));
  EXPECT_EQ(strOut, CBWString("folder/name.xml"));
  EXPECT_TRUE(fs_join("/folder/", "sub/name", strOut));
  EXPECT_EQ(strOut, CBWString("/folder/sub/name"));

  LogCapture capture;
  // Joining with std::filesystem's "/" would let the rooted right side replace the left one and
  // leave the folder altogether.
  EXPECT_FALSE(fs_join("/folder", "/etc/passwd", strOut));
  // strOut still held the previous result, so the refusal must clear it and not leave a usable
  // path behind.
  EXPECT_TRUE(strOut.empty());
  EXPECT_TRUE(capture.ContainsSubstring("!right.has_root_path() is false"));
  EXPECT_FALSE(fs_join("/folder", "\xFF", strOut));
}

TEST(BwFsLexicalTest, TextAndPathConvertBothWays) {
  fs::path path;
  EXPECT_TRUE(fs_to_path("/a/b \xc3\xa9", path));
  EXPECT_EQ(path, fs::path("/a/b \xc3\xa9"));
  EXPECT_EQ(fs_to_string(path), CBWString("/a/b \xc3\xa9"));
  LogCapture capture;
  // 0xC3 opens a two-byte sequence that never ends, so the text is invalid. The path filled above
  // must come back empty.
  EXPECT_FALSE(fs_to_path("/a/\xc3", path));
  EXPECT_TRUE(path.empty());
}

}  // namespace
