/*
 * Checks named values kept as entries in property list files, one file per folder, with the
 * folders held in a list. Writing tries the folders from the first on and reading searches from
 * the last back, so with machine before user, the user's copy wins. The tests set up folders or
 * files, write or read through CBWRegistryValue, then look at the files directly to see which
 * folder was touched. They also hold the class to its care for existing data: other entries
 * survive a write, and a refused write changes nothing.
 */
#include "common/util/registry_value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/bundle_id.h"
#include "platform/property_list.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::ReadFile;

// Two folders standing for the machine's and the user's, in the order flags 7 adds them.
class RegistryValueTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    // The fixture's own set-up has to run first, because the paths used below come from it.
    TempDirTest::SetUp();
    fs::create_directories(Machine());
    fs::create_directories(User());
  }
  // Has to name the folder that FLAG_LOCAL_DOMAIN leads to under this fixture, which a later test
  // compares.
  fs::path Machine() const { return root() / "machine" / "Brackwater Software"; }
  fs::path User() const { return userAppSupport() / "Brackwater Software"; }
  // Passes the folders explicitly, machine first. That order decides both where a write lands and
  // which copy a read prefers.
  CBWRegistryValue Value(const char* szName = "User Data Directory") const {
    return CBWRegistryValue(CBWString::StringList{CBWString(Machine().c_str()), CBWString(User().c_str())}, "Velmora",
                            szName);
  }
  // Reads one file without going through CBWRegistryValue, so a test can tell which folder holds
  // the value. Failures come back as marked texts, which makes a failed comparison show the cause.
  static std::string ReadEntry(const fs::path& file, const std::string& strKey) {
    platform::PropertyListDict dict;
    std::string strError, strValue;
    if (!platform::ReadPropertyListFile(file.string(), dict, strError)) return "<unreadable: " + strError + ">";
    if (!dict.GetString(strKey, strValue)) return "<missing>";
    return strValue;
  }
};

TEST_F(RegistryValueTest, UserFlagRoundTripsThroughAPropertyListFile) {
  CBWRegistryValue value("Velmora", "User Data Directory", CBWRegistryValue::FLAG_USER_DOMAIN);
  ASSERT_EQ(value.GetFolders().size(), 1u);
  EXPECT_EQ(value.GetFolders()[0], CBWString(User().string()));

  // Starts with a known text to show that a failed read leaves the caller's variable as it was.
  CBWString strRead = "untouched";
  EXPECT_FALSE(value.ReadValue(strRead));
  EXPECT_EQ(strRead, CBWString("untouched"));

  ASSERT_TRUE(value.WriteValue("/home/someone/Velmora Data"));
  const std::string strFile = ReadFile(User() / "Velmora.plist");
  // The file's raw text is checked too, because a reader and writer sharing the same mistake would
  // still agree with each other.
  EXPECT_NE(strFile.find("<plist version=\"1.0\">"), std::string::npos) << strFile;
  EXPECT_NE(strFile.find("<key>User Data Directory</key>\n\t<string>/home/someone/Velmora Data</string>"),
            std::string::npos)
      << strFile;

  // A fresh object, as another process would read it.
  CBWRegistryValue again("Velmora", "User Data Directory", CBWRegistryValue::FLAG_USER_DOMAIN);
  ASSERT_TRUE(again.ReadValue(strRead));
  EXPECT_EQ(strRead, CBWString("/home/someone/Velmora Data"));
}

TEST_F(RegistryValueTest, FolderFlags) {
  // Removes what SetUp made, so the folders found further down must have been created by the
  // constructor.
  fs::remove_all(userAppSupport());
  // Without flags the object has no folders; reading and writing then fail.
  CBWRegistryValue none("Velmora", "Name", 0);
  EXPECT_TRUE(none.GetFolders().empty());
  CBWString strValue;
  EXPECT_FALSE(none.ReadValue(strValue));
  EXPECT_FALSE(none.WriteValue("x"));

  // The user's folders are made when missing.
  CBWRegistryValue both("Velmora", "Name", CBWRegistryValue::FLAG_USER_DOMAIN | CBWRegistryValue::FLAG_USER_BUNDLE);
  const fs::path bundle = userAppSupport() / platform::MainBundleIdentifier();
  ASSERT_EQ(both.GetFolders().size(), 2u);
  EXPECT_EQ(both.GetFolders()[0], CBWString(User().string()));
  EXPECT_EQ(both.GetFolders()[1], CBWString(bundle.string()));
  EXPECT_TRUE(fs::is_directory(User()));
  EXPECT_TRUE(fs::is_directory(bundle));
  // Written to the first, so found there even though the bundle folder is searched first.
  ASSERT_TRUE(both.WriteValue("v"));
  EXPECT_TRUE(fs::exists(User() / "Velmora.plist"));
  EXPECT_FALSE(fs::exists(bundle / "Velmora.plist"));
  ASSERT_TRUE(both.ReadValue(strValue));
  EXPECT_EQ(strValue, CBWString("v"));
}

TEST_F(RegistryValueTest, SubKeyNamesTheEntry) {
  // The sub key becomes part of the entry's name, joined by a slash, and not a nested dictionary.
  CBWRegistryValue value("Velmora", "Paths", "Saves", CBWRegistryValue::FLAG_USER_DOMAIN);
  EXPECT_EQ(value.GetValueName(), CBWString("Paths/Saves"));
  ASSERT_TRUE(value.WriteValue("s"));
  EXPECT_EQ(ReadEntry(User() / "Velmora.plist", "Paths/Saves"), "s");
}

TEST_F(RegistryValueTest, ReadingPrefersTheUsersFolder) {
  // Single-folder objects put a different value into each file, so the text that is read tells
  // where it came from.
  ASSERT_TRUE(CBWRegistryValue({CBWString(Machine().c_str())}, "Velmora", "User Data Directory").WriteValue("machine"));
  ASSERT_TRUE(CBWRegistryValue({CBWString(User().c_str())}, "Velmora", "User Data Directory").WriteValue("user"));
  CBWString strValue;
  ASSERT_TRUE(Value().ReadValue(strValue));
  EXPECT_EQ(strValue, CBWString("user"));
  // Without a user copy the machine's is found.
  fs::remove(User() / "Velmora.plist");
  ASSERT_TRUE(Value().ReadValue(strValue));
  EXPECT_EQ(strValue, CBWString("machine"));
}

TEST_F(RegistryValueTest, AValueReadAfterWritingIsTheWrittenOne) {
  ASSERT_TRUE(CBWRegistryValue({CBWString(User().c_str())}, "Velmora", "User Data Directory").WriteValue("old"));
  // Lists both folders, but only the user's has the entry so far.
  CBWRegistryValue value = Value();
  ASSERT_TRUE(value.WriteValue("new"));
  // Written to the machine's folder first; the user's older copy would hide it, so it follows.
  EXPECT_EQ(ReadEntry(Machine() / "Velmora.plist", "User Data Directory"), "new");
  EXPECT_EQ(ReadEntry(User() / "Velmora.plist", "User Data Directory"), "new");
  CBWString strValue;
  // Reading starts at the user's folder. Had the write stopped after the machine's file, "old"
  // would come back here.
  ASSERT_TRUE(value.ReadValue(strValue));
  EXPECT_EQ(strValue, CBWString("new"));
}

// A write that fails in one folder moves on to the next and still counts as a success, as long as
// one folder takes the value.
TEST_F(RegistryValueTest, UnusableMachineFolderFallsBackToTheUsers) {
  struct Case {
    const char* szWhat;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*pfBreak)(const fs::path& machine);
  };
  const Case kCases[] = {
      {"missing", [](const fs::path& machine) { fs::remove_all(machine); }},
      // A folder where the file should be: it can be neither read nor replaced.
      {"not writable", [](const fs::path& machine) { fs::create_directories(machine / "Velmora.plist"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    // Each case starts from two empty folders; otherwise the value written by the case before
    // could satisfy the read.
    fs::remove_all(Machine());
    fs::remove_all(User());
    fs::create_directories(Machine());
    fs::create_directories(User());
    c.pfBreak(Machine());
    velmora_test::LogCapture capture;
    CBWRegistryValue value = Value();
    ASSERT_TRUE(value.WriteValue("fallback"));
    // Checked in the user's file itself, since ReadValue alone would not show which folder took
    // the value.
    EXPECT_EQ(ReadEntry(User() / "Velmora.plist", "User Data Directory"), "fallback");
    CBWString strValue;
    ASSERT_TRUE(value.ReadValue(strValue));
    EXPECT_EQ(strValue, CBWString("fallback"));
  }
}

TEST_F(RegistryValueTest, AMissingMachineFolderIsPassedByAndNeverMade) {
  fs::remove_all(Machine());
  CBWRegistryValue value("Velmora", "User Data Directory",
                         CBWRegistryValue::FLAG_LOCAL_DOMAIN | CBWRegistryValue::FLAG_USER_DOMAIN);
  // The missing folder stays in the list and is passed over when writing. The user's folders are
  // treated differently: they are created when missing.
  ASSERT_EQ(value.GetFolders().size(), 2u);
  EXPECT_EQ(value.GetFolders()[0], CBWString(Machine().string()));
  EXPECT_FALSE(fs::exists(Machine()));
  ASSERT_TRUE(value.WriteValue("user only"));
  // Checked again after the write, because a write could create the folder just as the constructor
  // could.
  EXPECT_FALSE(fs::exists(Machine()));
  EXPECT_EQ(ReadEntry(User() / "Velmora.plist", "User Data Directory"), "user only");
}

TEST_F(RegistryValueTest, WritingKeepsTheFilesOtherEntries) {
  // Mixes element types and nesting, and indents differently from the class's own output, so it
  // stands for a file written by another program.
  const std::string strOriginal =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>Count</key><integer>42</integer>\n"
      "  <key>Enabled</key><true/>\n"
      "  <key>Nested</key><dict><key>A</key><array><string>x &amp; y</string><real>1.5</real></array></dict>\n"
      "  <key>Other</key><string>kept</string>\n"
      "  <key>User Data Directory</key><string>old</string>\n"
      "</dict>\n</plist>\n";
  // The same file as User() / "Velmora.plist", given relative to the temporary folder.
  m_dir->WriteFile("home/.local/share/Brackwater Software/Velmora.plist", strOriginal);
  CBWRegistryValue value({CBWString(User().c_str())}, "Velmora", "User Data Directory");
  ASSERT_TRUE(value.WriteValue("new"));

  platform::PropertyListDict dict;
  std::string strError, strText;
  ASSERT_TRUE(platform::ReadPropertyListFile((User() / "Velmora.plist").string(), dict, strError)) << strError;
  // Five entries at the top level; the key A belongs to Nested and isn't counted. A replaced value
  // must not add a sixth.
  ASSERT_EQ(dict.Entries().size(), 5u);
  EXPECT_EQ(dict.Entries().at("Count").strElement, "integer");
  EXPECT_EQ(dict.Entries().at("Count").strText, "42");
  EXPECT_EQ(dict.Entries().at("Enabled").strElement, "true");
  const platform::PropertyListNode& nested = dict.Entries().at("Nested");
  // A dictionary node keeps its keys as children of their own: here the key A and its array make
  // two, and the array in turn holds a string and a real.
  ASSERT_EQ(nested.vecChildren.size(), 2u);
  ASSERT_EQ(nested.vecChildren[1].vecChildren.size(), 2u);
  // The file has &amp;amp; at this place. Writing it back must neither lose the escape nor apply
  // it twice.
  EXPECT_EQ(nested.vecChildren[1].vecChildren[0].strText, "x & y");
  EXPECT_EQ(nested.vecChildren[1].vecChildren[1].strElement, "real");
  ASSERT_TRUE(dict.GetString("Other", strText));
  EXPECT_EQ(strText, "kept");
  ASSERT_TRUE(dict.GetString("User Data Directory", strText));
  EXPECT_EQ(strText, "new");
  // Replaced by rename: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(User()), fs::directory_iterator()), 1);
}

TEST_F(RegistryValueTest, TextsRoundTripOrAreRefusedWithoutHarm) {
  struct Case {
    std::string strValue;
    bool bWritable;
    std::string strShown = "";  // how the refusal names the value
  };
  // Line ends are the delicate rows, as XML readers turn a raw CR LF into a single LF. The two
  // refused rows hold what XML 1.0 can't carry: a control character, and a byte that is never
  // valid UTF-8.
  const Case kCases[] = {
      {"plain", true},
      {"", true},
      {"<&>\"' quotes and markup", true},
      {"tab\tline\nreturn\r\nend", true},
      {"  spaces kept  ", true},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", true},
      {std::string(5000, 'v'), true},
      {"bell\x07", false, "bell\\x07"},
      {"bad utf-8 \xff", false, "bad utf-8 \\xFF"},
  };
  CBWRegistryValue value({CBWString(User().c_str())}, "Velmora", "Text");
  // Gives each refused write an earlier value that it could damage.
  ASSERT_TRUE(value.WriteValue("before"));
  for (const Case& c : kCases) {
    // Shortened so that the row of 5000 characters doesn't flood a failure message.
    SCOPED_TRACE(c.strValue.substr(0, 40));
    // Built from pointer and size, which keeps the bad byte. Conversion from std::string would
    // drop it, and WriteValue would have nothing to refuse.
    const CBWString strValue(c.strValue.data(), c.strValue.size());
    velmora_test::LogCapture capture;
    EXPECT_EQ(value.WriteValue(strValue), c.bWritable);
    CBWString strRead;
    ASSERT_TRUE(value.ReadValue(strRead));
    if (c.bWritable) {
      EXPECT_EQ(strRead, strValue);
      // Puts the known value back, so a later refusal is compared with "before" and not with this
      // row's text.
      ASSERT_TRUE(value.WriteValue("before"));
    } else {
      EXPECT_EQ(strRead, CBWString("before"));
      EXPECT_TRUE(capture.ContainsSubstring("cannot be written as XML: \"" + c.strShown + "\""));
    }
  }
}

TEST_F(RegistryValueTest, BrokenFileIsSkippedAndNeverReplaced) {
  const std::string strBroken = "<plist><dict><key>Other</key><string>precious";
  m_dir->WriteFile("home/.local/share/Brackwater Software/Velmora.plist", strBroken);
  ASSERT_TRUE(CBWRegistryValue({CBWString(Machine().c_str())}, "Velmora", "User Data Directory").WriteValue("machine"));
  velmora_test::LogCapture capture;
  CBWRegistryValue value = Value();
  CBWString strValue;
  // The user's file is searched first and can't be parsed, so the search goes on to the machine's
  // copy instead of failing.
  ASSERT_TRUE(value.ReadValue(strValue));
  EXPECT_EQ(strValue, CBWString("machine"));
  // Replacing it would lose what it holds.
  EXPECT_FALSE(CBWRegistryValue({CBWString(User().c_str())}, "Velmora", "User Data Directory").WriteValue("x"));
  // Compared byte for byte: the refused write must not have repaired, cut or emptied the broken
  // file.
  EXPECT_EQ(ReadFile(User() / "Velmora.plist"), strBroken);
  EXPECT_TRUE(capture.ContainsSubstring("Cannot read preferences"));
}

}  // namespace
