/*
 * Writes a property list to a temporary directory and reads it back, then feeds the reader
 * malformed, missing and too deeply nested files. Both directions go through PropertyListDict,
 * whose entries map a key to a tree of nodes. Failed reads return false with a reason in strError,
 * which the tests match by substring, so the rest of the wording may vary.
 */
#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(PropertyListTest, WrittenListsReadBack) {
  velmora_test::TempDir dir;
  const std::string strPath = (dir.path() / "Test.plist").string();
  platform::PropertyListDict dict;
  // b goes in before a, yet the expected file lists a first: the output follows key order, not
  // insertion order.
  dict.SetString("b", "two");
  dict.SetString("a", "one & <more>");
  // A node is built from its element name, its text and its child nodes; the true child has
  // neither text nor children and is written as a self-closing tag.
  dict.Entries()["n"] = platform::PropertyListNode{"array", "", {{"integer", "7", {}}, {"true", "", {}}}};
  std::string strError;
  ASSERT_TRUE(platform::WritePropertyListFile(strPath, dict, strError)) << strError;
  EXPECT_EQ(velmora_test::ReadFile(strPath),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>a</key>\n\t<string>one &amp; &lt;more&gt;</string>\n"
            "\t<key>b</key>\n\t<string>two</string>\n"
            "\t<key>n</key>\n\t<array>\n\t\t<integer>7</integer>\n\t\t<true/>\n\t</array>\n"
            "</dict>\n</plist>\n");

  platform::PropertyListDict read;
  ASSERT_TRUE(platform::ReadPropertyListFile(strPath, read, strError)) << strError;
  std::string strValue;
  ASSERT_TRUE(read.GetString("a", strValue));
  EXPECT_EQ(strValue, "one & <more>");
  EXPECT_FALSE(read.GetString("n", strValue));  // not a string entry
  ASSERT_EQ(read.Entries().at("n").vecChildren.size(), 2u);
}

TEST(PropertyListTest, DocumentsThatAreNotAListOfEntriesAreRefused) {
  struct Case {
    const char* szText;
    const char* szReason;
  };
  const Case kCases[] = {
      {"", "XML error at line 1"},
      {"<plist><dict><key>a</key>", "XML error"},
      {"<notplist/>", "the root element is not plist"},
      {"<plist><array/></plist>", "the property list does not hold one dict"},
      {"<plist><dict><key>a</key></dict></plist>", "the dict has a key without a value"},
      {"<plist><dict><string>a</string><string>b</string></dict></plist>", "key expected but found string"},
  };
  velmora_test::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szText);
    const std::string strPath = dir.WriteFile("Bad.plist", c.szText).string();
    platform::PropertyListDict dict;
    // An entry put in beforehand shows whether a failed read touches the caller's dict: the size
    // must stay 1, neither cleared nor joined by entries parsed before the error.
    dict.SetString("kept", "yes");
    std::string strError;
    EXPECT_FALSE(platform::ReadPropertyListFile(strPath, dict, strError));
    EXPECT_NE(strError.find(c.szReason), std::string::npos) << strError;
    EXPECT_EQ(dict.Entries().size(), 1u);
  }
  platform::PropertyListDict dict;
  std::string strError;
  EXPECT_FALSE(platform::ReadPropertyListFile((dir.path() / "missing.plist").string(), dict, strError));
  EXPECT_NE(strError.find("cannot open"), std::string::npos) << strError;
}

TEST(PropertyListTest, ValuesNestedBeyondTheLimitAreRefusedWithoutRecursing) {
  // A value nested as deep as a list may go reads; one nested 50,000 levels, whose tree
  // would overflow the stack when it is copied or freed, is refused with its reason.
  const auto Nested = [](int nArrays) {
    std::string str = "<plist><dict><key>k</key>";
    for (int i = 0; i < nArrays; ++i) str += "<array>";
    for (int i = 0; i < nArrays; ++i) str += "</array>";
    return str + "</dict></plist>";
  };
  velmora_test::TempDir dir;
  platform::PropertyListDict dict;
  std::string strError;
  // The plist and dict elements count as levels too: 62 arrays make 64, the deepest accepted, and
  // 63 make 65.
  EXPECT_TRUE(platform::ReadPropertyListFile(dir.WriteFile("Deep.plist", Nested(62)).string(), dict, strError))
      << strError;
  EXPECT_FALSE(platform::ReadPropertyListFile(dir.WriteFile("Deeper.plist", Nested(63)).string(), dict, strError));
  EXPECT_NE(strError.find("nest deeper than 64 levels"), std::string::npos) << strError;
  // Without this, the text left by the 63-array read would satisfy the last check even if the next
  // read gave no reason.
  strError.clear();
  EXPECT_FALSE(platform::ReadPropertyListFile(dir.WriteFile("Deepest.plist", Nested(50000)).string(), dict, strError));
  EXPECT_NE(strError.find("nest deeper than 64 levels"), std::string::npos) << strError;
}

}  // namespace
