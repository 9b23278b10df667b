#include "common/fs/replacement_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/held_folder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::ReadFile;

CBWString Text(const fs::path& path) { return CBWString(path.native().data(), path.native().size()); }

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ReplacementFileTest : public velmora_test::TempDirTest {
 protected:
  fs::path Folder() const { return root() / "docs"; }
  fs::path Target() const { return Folder() / "doc.xml"; }

  void SetUp() override {
    TempDirTest::SetUp();
    m_dir->WriteFile("docs/doc.xml", "old");
  }

  // Every name in the folder but the document's.
  std::vector<std::string> Others() const {
    std::vector<std::string> vecNames;
    for (const fs::directory_entry& entry : fs::directory_iterator(Folder()))
      if (entry.path() != Target()) vecNames.push_back(entry.path().filename().string());
    return vecNames;
  }

  static void Append(const CBWString& strPath, const std::string& strText) {
    std::ofstream(strPath.GetUTF8(), std::ios::app) << strText;
  }
};

TEST_F(ReplacementFileTest, TemporaryNamesFollowTheDocumentsPattern) {
  struct Case {
    const char* szPattern;
    bool bBeside;
    const char* szExpected;
  };
  const Case kCases[] = {{"product-%lld.xml", false, "product-[0-9]+\\.xml"},
                         {"chunks-%lld.xml", false, "chunks-[0-9]+\\.xml"},
                         {"-%016llx.tmp", true, "doc\\.xml-[0-9a-f]{16}\\.tmp"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szPattern);
    CReplacementFile objTemp(Text(Target()));
    ASSERT_TRUE(c.bBeside ? objTemp.CreateTempBeside(c.szPattern) : objTemp.CreateTemp(c.szPattern));
    const fs::path pathTemp(objTemp.GetTempPath().GetUTF8());
    EXPECT_EQ(pathTemp.parent_path(), Folder());
    EXPECT_TRUE(std::regex_match(pathTemp.filename().string(), std::regex(c.szExpected))) << pathTemp;
    EXPECT_TRUE(fs::is_regular_file(pathTemp));
    // The name made is the one a search for the writer's leftovers recognises.
    if (!c.bBeside) {
      EXPECT_TRUE(CReplacementFile::IsTempName(c.szPattern, pathTemp.filename().string()));
    }
  }
  // Each object removed its file when it went away uncommitted.
  EXPECT_TRUE(Others().empty());
}

TEST(ReplacementFileNameTest, TellsTheTemporaryNamesOfAPatternFromOtherFiles) {
  struct Case {
    const char* szName;
    bool bTemp;
  };
  const Case kCases[] = {{"product-0.xml", true},   {"product-4611686018427387903.xml", true},
                         {"product-.xml", false},   {"product-1a.xml", false},
                         {"product--1.xml", false}, {"product-12.xml.bak", false},
                         {"product.xml", false},    {"chunks-12.xml", false},
                         {"xproduct-12.xml", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(CReplacementFile::IsTempName("product-%lld.xml", c.szName), c.bTemp);
  }
  // A pattern without a number makes no temporary names to recognise.
  EXPECT_FALSE(CReplacementFile::IsTempName("product.xml", "product.xml"));
}

TEST_F(ReplacementFileTest, AFailedWriteLeavesTheOldDocumentAndNoTemporaryFile) {
  {
    CReplacementFile objTemp(Text(Target()));
    ASSERT_TRUE(objTemp.CreateTemp("doc-%lld.xml"));
    Append(objTemp.GetTempPath(), "half a docu");
    // The writer failed: the object goes away without a commit.
  }
  EXPECT_EQ(ReadFile(Target()), "old");
  EXPECT_TRUE(Others().empty());

  // A name the writer creates itself goes the same way.
  {
    CReplacementFile objTemp(Text(Target()));
    ASSERT_TRUE(objTemp.ChooseTempName("doc-%lld.xml"));
    EXPECT_FALSE(fs::exists(objTemp.GetTempPath().GetUTF8()));
    Append(objTemp.GetTempPath(), "half");
    objTemp.Discard();
    EXPECT_TRUE(objTemp.GetTempPath().empty());
  }
  EXPECT_EQ(ReadFile(Target()), "old");
  EXPECT_TRUE(Others().empty());

  // A folder that is not there: nothing is created anywhere.
  CReplacementFile objMissing(Text(root() / "missing" / "doc.xml"));
  EXPECT_FALSE(objMissing.CreateTemp("doc-%lld.xml"));
  EXPECT_EQ(objMissing.GetErrorText(), CBWString(std::strerror(ENOENT)));
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(ReplacementFileTest, CommitReplacesTheDocumentInOneRename) {
  CReplacementFile objTemp(Text(Target()));
  ASSERT_TRUE(objTemp.CreateTemp("doc-%lld.xml"));
  Append(objTemp.GetTempPath(), "new");
  // The document becomes the very file that was written, not a copy of it.
  const ino_t inodeTemp = InodeOf(objTemp.GetTempPath().GetUTF8());
  ASSERT_TRUE(objTemp.CommitReplacing());
  EXPECT_EQ(ReadFile(Target()), "new");
  EXPECT_EQ(InodeOf(Target()), inodeTemp);
  EXPECT_TRUE(Others().empty());

  // A target that cannot be replaced (a folder holding something) stays, and so does
  // nothing else.
  fs::create_directories(Folder() / "sub" / "inner");
  CReplacementFile objOnFolder(Text(Folder() / "sub"));
  ASSERT_TRUE(objOnFolder.CreateTemp("sub-%lld.xml"));
  EXPECT_FALSE(objOnFolder.CommitReplacing());
  EXPECT_TRUE(fs::is_directory(Folder() / "sub" / "inner"));
  EXPECT_EQ(Others(), std::vector<std::string>{"sub"});
}

TEST_F(ReplacementFileTest, CommitNewRefusesAnExistingDocument) {
  CReplacementFile objTemp(Text(Target()));
  ASSERT_TRUE(objTemp.CreateTempBeside("-%016llx.tmp"));
  Append(objTemp.GetTempPath(), "new");
  EXPECT_FALSE(objTemp.CommitNew());
  EXPECT_EQ(objTemp.GetErrorText(), CBWString(std::strerror(EEXIST)));
  EXPECT_EQ(ReadFile(Target()), "old");
  EXPECT_TRUE(Others().empty());

  // Where no document is yet, the same commit puts it in place.
  const fs::path pathNew = Folder() / "new.xml";
  CReplacementFile objNew(Text(pathNew));
  ASSERT_TRUE(objNew.CreateTempBeside("-%016llx.tmp"));
  Append(objNew.GetTempPath(), "fresh");
  ASSERT_TRUE(objNew.CommitNew());
  EXPECT_EQ(ReadFile(pathNew), "fresh");
  EXPECT_EQ(Others(), std::vector<std::string>{"new.xml"});
}

// In a held folder the temporary file is made, written through its descriptor and put in
// place in the folder held, whatever its path names meanwhile: a folder swapped for a link to
// a user's folder gets nothing, and the user's document of the same name stays.
TEST_F(ReplacementFileTest, InAHeldFolderTheDocumentGoesIntoThatFolderWhateverItsPathNamesNow) {
  struct Case {
    const char* szTarget;
    bool bBeside;
    bool bNew;
  };
  const Case kCases[] = {{"doc.xml", false, false}, {"doc.xml", true, false}, {"fresh.xml", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szTarget) + (c.bBeside ? " beside" : " pattern"));
    fs::remove_all(root() / "moved");
    fs::remove_all(Folder());
    m_dir->WriteFile("docs/doc.xml", "old");
    m_dir->WriteFile("user/doc.xml", "the user's");
    m_dir->WriteFile("user/fresh.xml", "the user's");
    platform::HeldFolder objFolder;
    int nError = 0;
    ASSERT_TRUE(objFolder.Open(Folder().string(), nError)) << std::strerror(nError);

    CReplacementFile objTemp(objFolder, CBWString(c.szTarget));
    ASSERT_TRUE(c.bBeside ? objTemp.CreateTempBeside("-%016llx.tmp") : objTemp.CreateTemp("doc-%lld.xml"));
    const std::string strTempName = objTemp.GetTempPath().GetUTF8();
    EXPECT_EQ(fs::path(strTempName).filename().string(), strTempName) << "a name in the folder, not a path";
    if (!c.bBeside) {
      EXPECT_TRUE(CReplacementFile::IsTempName("doc-%lld.xml", strTempName));
    }
    ASSERT_GE(objTemp.GetDescriptor(), 0);
    ASSERT_EQ(3, write(objTemp.GetDescriptor(), "new", 3));
    // The folder's path now leads to the user's folder.
    fs::rename(Folder(), root() / "moved");
    fs::create_directory_symlink(root() / "user", Folder());

    ASSERT_TRUE(c.bNew ? objTemp.CommitNew() : objTemp.CommitReplacing()) << objTemp.GetErrorText().c_str();
    EXPECT_EQ(objTemp.GetDescriptor(), -1);
    EXPECT_EQ(ReadFile(root() / "moved" / c.szTarget), "new");
    EXPECT_EQ(ReadFile(root() / "user" / "doc.xml"), "the user's");
    EXPECT_EQ(ReadFile(root() / "user" / "fresh.xml"), "the user's");
    std::vector<std::string> vecUser;
    for (const fs::directory_entry& entry : fs::directory_iterator(root() / "user"))
      vecUser.push_back(entry.path().filename().string());
    std::sort(vecUser.begin(), vecUser.end());
    EXPECT_EQ(vecUser, (std::vector<std::string>{"doc.xml", "fresh.xml"}));
    EXPECT_FALSE(fs::exists(root() / "moved" / strTempName));
    fs::remove(Folder());
  }
}

TEST_F(ReplacementFileTest, InAHeldFolderAFailureLeavesTheOldDocumentAndNoTemporaryFile) {
  platform::HeldFolder objFolder;
  int nError = 0;
  ASSERT_TRUE(objFolder.Open(Folder().string(), nError)) << std::strerror(nError);
  {
    // Given up half way: the temporary file goes from the folder held, though its path
    // leads elsewhere by then.
    CReplacementFile objTemp(objFolder, CBWString("doc.xml"));
    ASSERT_TRUE(objTemp.CreateTemp("doc-%lld.xml"));
    ASSERT_EQ(4, write(objTemp.GetDescriptor(), "half", 4));
    fs::rename(Folder(), root() / "moved");
    fs::create_directory_symlink(root() / "elsewhere", Folder());
  }
  EXPECT_EQ(ReadFile(root() / "moved" / "doc.xml"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "moved"), fs::directory_iterator()), 1);

  // A new document where one is: refused, the old one kept.
  CReplacementFile objNew(objFolder, CBWString("doc.xml"));
  ASSERT_TRUE(objNew.CreateTempBeside("-%016llx.tmp"));
  EXPECT_FALSE(objNew.CommitNew());
  EXPECT_EQ(objNew.GetErrorText(), CBWString(std::strerror(EEXIST)));
  EXPECT_EQ(ReadFile(root() / "moved" / "doc.xml"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "moved"), fs::directory_iterator()), 1);

  // A target that is no single name in the folder, or a name chosen without its file: nothing
  // is made.
  for (const char* szTarget : {"", ".", "..", "sub/doc.xml", "/abs.xml"}) {
    SCOPED_TRACE(szTarget);
    CReplacementFile objBad(objFolder, CBWString(szTarget));
    EXPECT_FALSE(objBad.CreateTemp("doc-%lld.xml"));
    EXPECT_EQ(objBad.GetErrorText(), CBWString(std::strerror(EINVAL)));
  }
  CReplacementFile objChosen(objFolder, CBWString("doc.xml"));
  EXPECT_FALSE(objChosen.ChooseTempName("doc-%lld.xml"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "moved"), fs::directory_iterator()), 1);
}

}  // namespace
