/*
 * Drives CContentLocator against real folders and files: it registers roots, asks for a product
 * folder or a file by name, and compares the returned path with the disk and the captured log. The
 * fixture supplies a locator that already holds two roots; tests that need none, or a copy, build
 * their own. Existing content is searched from the last root backwards, new folders go to the
 * first root that accepts them, and a per-product override decides what
 * GetOrCreateProductDirectory returns.
 */
#include "core/model/content_locator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

// Two roots, A added before B, both inside the test's folder.
class ContentLocatorTest : public velmora_test::TempDirTest {
 protected:
  // The folders are made before they are added because AddContentDirectory returns false for a
  // root that does not exist. The order of the two adds matters as well: the expected paths below
  // rely on A being first and B last.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(A());
    fs::create_directories(B());
    ASSERT_TRUE(m_objLocator.AddContentDirectory(Str(A())));
    ASSERT_TRUE(m_objLocator.AddContentDirectory(Str(B())));
  }
  fs::path A() const { return root() / "A"; }
  fs::path B() const { return root() / "B"; }
  static CBWString Str(const fs::path& path) { return CBWString(path.string()); }

  CContentLocator m_objLocator;
};

TEST_F(ContentLocatorTest, LookupPrefersTheLastRootAndCreationTheFirst) {
  CBWString strDir;
  EXPECT_FALSE(m_objLocator.GetExistingProductDirectory("Game", strDir));

  ASSERT_TRUE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(A() / "Game"), strDir);
  EXPECT_TRUE(fs::is_directory(A() / "Game"));
  EXPECT_FALSE(fs::exists(B() / "Game"));

  // With Game now below both roots, the answer shows the order of the search: B/Game wins.
  // GetOrCreateProductDirectory returns it too, although creation prefers A, because an existing
  // folder is taken before a new one is made.
  fs::create_directories(B() / "Game");
  ASSERT_TRUE(m_objLocator.GetExistingProductDirectory("Game", strDir));
  EXPECT_EQ(Str(B() / "Game"), strDir);
  ASSERT_TRUE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(B() / "Game"), strDir);
}

TEST_F(ContentLocatorTest, AFileInTheWayIsPassedOver) {
  m_dir->WriteFile("A/Game", "not a folder");
  LogCapture log;
  CBWString strDir;
  ASSERT_TRUE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(B() / "Game"), strDir);
  // The one blocked root yields two messages, that the path is not a directory and that creating
  // it failed, before B is used.
  EXPECT_TRUE(log.Contains("Expecting " + (A() / "Game").string() + " to be a directory but it is not."));
  // The system's reason follows the message.
  EXPECT_TRUE(log.ContainsSubstring("Failed to create directory '" + (A() / "Game").string() + "' ("));
  // The file in the way must still be there: creation moves on to the next root and does not
  // replace it.
  EXPECT_TRUE(fs::is_regular_file(A() / "Game"));
}

TEST_F(ContentLocatorTest, NoRootTakesTheProduct) {
  m_dir->WriteFile("A/Game", "x");
  m_dir->WriteFile("B/Game", "x");
  LogCapture log;
  // The preset text shows that a failed call leaves the output argument as it was.
  CBWString strDir = "untouched";
  EXPECT_FALSE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(CBWString("untouched"), strDir);
  EXPECT_TRUE(log.Contains("Unable to  create a content directory for product 'Game' in any of the specified paths."));
}

TEST_F(ContentLocatorTest, AddingAMissingRootChangesNothing) {
  LogCapture log;
  EXPECT_FALSE(m_objLocator.AddContentDirectory(Str(root() / "missing")));
  EXPECT_TRUE(log.Contains("fs_exists(pathContentDir) is false"));
  // The list also pins the order in which the roots were added, on which both searching and
  // creating depend.
  EXPECT_EQ((CBWString::StringList{Str(A()), Str(B())}), m_objLocator.GetContentDirectories());
}

TEST_F(ContentLocatorTest, WithoutRootsOnlyAnOverrideHelps) {
  CContentLocator objEmpty;
  LogCapture log;
  CBWString strDir;
  EXPECT_FALSE(objEmpty.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_TRUE(log.Contains("!m_vecContentDirs.empty() is false"));
  EXPECT_FALSE(objEmpty.GetFileInContentDirectory("ca-cert.pem", strDir));

  // Neither own nor own/Game exists at this point, so an override may name a folder that is not
  // there yet.
  ASSERT_TRUE(objEmpty.SetProductDirectory("Game", Str(root() / "own" / "Game")));
  EXPECT_TRUE(log.Contains("Overriding content directory for product 'Game' to be '" +
                           (root() / "own" / "Game").string() + "'"));
  ASSERT_TRUE(objEmpty.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(root() / "own" / "Game"), strDir);
  // Look-ups by root never consult overrides.
  EXPECT_FALSE(objEmpty.GetExistingProductDirectory("Game", strDir));

  // A removed override folder is made again on demand.
  fs::remove_all(root() / "own");
  ASSERT_TRUE(objEmpty.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_TRUE(fs::is_directory(root() / "own" / "Game"));

  // Once the override is gone the locator has neither roots nor an override, so the same request
  // fails again as it did at the start.
  ASSERT_TRUE(objEmpty.UnSetProductDirectory("Game", CBWString()));
  EXPECT_FALSE(objEmpty.GetOrCreateProductDirectory("Game", strDir));
}

TEST_F(ContentLocatorTest, OverridesThatArePlainFilesAreRefused) {
  m_dir->WriteFile("file", "x");
  LogCapture log;
  EXPECT_FALSE(m_objLocator.SetProductDirectory("Game", Str(root() / "file")));
  const std::string strExpected =
      "Specified path '" + (root() / "file").string() + "' for product 'Game' exists but is NOT a directory";
  EXPECT_TRUE(log.Contains(strExpected));

  // An override that turned into a file after it was set.
  ASSERT_TRUE(m_objLocator.SetProductDirectory("Game", Str(root() / "own")));
  // The path has to be free before a plain file can take its name. remove_all does not fail when
  // there is nothing to remove, so this step works whether or not setting the override made the
  // folder.
  fs::remove_all(root() / "own");
  m_dir->WriteFile("own", "x");
  log.Clear();
  CBWString strDir;
  EXPECT_FALSE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_TRUE(log.Contains("Specified path '" + (root() / "own").string() +
                           "' for product 'Game' exists but is NOT a directory"));
}

TEST_F(ContentLocatorTest, OverrideToTheDefaultFolderIsNotRecorded) {
  // A/Game has to exist first, so that it is already the folder a look-up of Game gives and the
  // override below would add nothing to it.
  fs::create_directories(A() / "Game");
  LogCapture log;
  // The same folder spelled another way is still the same folder.
  ASSERT_TRUE(m_objLocator.SetProductDirectory("Game", Str(A() / "." / "Game")));
  EXPECT_FALSE(log.ContainsSubstring("Overriding content directory"));
  // So a later removal of A/Game makes creation pick the roots again, not an override.
  fs::remove_all(A() / "Game");
  CBWString strDir;
  ASSERT_TRUE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(A() / "Game"), strDir);
}

TEST_F(ContentLocatorTest, OldDirLinksAreRemovedFromEveryRoot) {
  m_dir->WriteFile("A/Game.dir", "link");
  m_dir->WriteFile("B/Game.dir", "link");
  m_dir->WriteFile("B/Other.dir", "link");
  LogCapture log;
  ASSERT_TRUE(m_objLocator.RemoveOldDirLinks("Game", CBWString()));
  EXPECT_FALSE(fs::exists(A() / "Game.dir"));
  EXPECT_FALSE(fs::exists(B() / "Game.dir"));
  // Only the link named after the product goes; a .dir file of another product in the same root
  // stays.
  EXPECT_TRUE(fs::exists(B() / "Other.dir"));
  EXPECT_TRUE(log.Contains("Removing '" + (A() / "Game.dir").string() + "'"));
}

TEST_F(ContentLocatorTest, FilesAreFoundInTheLastRootFirst) {
  m_dir->WriteFile("A/ca-cert.pem", "a");
  CBWString strPath;
  ASSERT_TRUE(m_objLocator.GetFileInContentDirectory("ca-cert.pem", strPath));
  EXPECT_EQ(Str(A() / "ca-cert.pem"), strPath);
  // The second file appears after a successful look-up, so this also shows that the earlier answer
  // is not kept: the next call sees B's copy and prefers it.
  m_dir->WriteFile("B/ca-cert.pem", "b");
  ASSERT_TRUE(m_objLocator.GetFileInContentDirectory("ca-cert.pem", strPath));
  EXPECT_EQ(Str(B() / "ca-cert.pem"), strPath);
  EXPECT_FALSE(m_objLocator.GetFileInContentDirectory("missing.pem", strPath));
}

// A product name becomes a folder name below a root: anything but one plain component
// could reach outside the roots.
TEST_F(ContentLocatorTest, NamesThatAreNotOneFolderNameAreRefused) {
  // These are what the name "../outside" would reach from a root: A/../outside is this folder, and
  // A/../outside.dir is the file that RemoveOldDirLinks would delete if it joined the name
  // unchecked.
  fs::create_directories(root() / "outside");
  m_dir->WriteFile("outside.dir", "must survive");
  // The last two names carry an explicit length. Without it "Ga\0me" would end at the NUL and be
  // tested as the harmless name "Ga"; the other holds two bytes that are not valid UTF-8.
  const CBWString kNames[] = {
      "", ".", "..", "../outside", "Game/Sub", "/abs", CBWString("Ga\0me", 5), CBWString("\xff\xfe", 2)};
  for (const CBWString& strName : kNames) {
    SCOPED_TRACE(std::string(strName.data(), strName.size()));
    LogCapture log;
    CBWString strDir = "untouched";
    EXPECT_FALSE(m_objLocator.GetOrCreateProductDirectory(strName, strDir));
    EXPECT_FALSE(m_objLocator.GetExistingProductDirectory(strName, strDir));
    EXPECT_FALSE(CContentLocator::GetProductDirectory(Str(A()), strName, strDir));
    EXPECT_FALSE(m_objLocator.SetProductDirectory(strName, Str(root() / "own")));
    EXPECT_FALSE(m_objLocator.RemoveOldDirLinks(strName, CBWString()));
    // One comparison covers the three calls above that take strDir, since none of them may write
    // to it on refusal.
    EXPECT_EQ(CBWString("untouched"), strDir);
    EXPECT_TRUE(log.ContainsSubstring("a product name must be a single folder name"));
  }
  // Nothing was made or removed anywhere.
  EXPECT_TRUE(fs::is_empty(A()));
  EXPECT_TRUE(fs::is_empty(B()));
  EXPECT_FALSE(fs::exists(root() / "own"));
  EXPECT_TRUE(fs::exists(root() / "outside.dir"));
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

TEST_F(ContentLocatorTest, CopiesAreIndependent) {
  CContentLocator objCopy = m_objLocator;
  ASSERT_TRUE(objCopy.SetProductDirectory("Game", Str(root() / "own")));
  CBWString strDir;
  ASSERT_TRUE(m_objLocator.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(A() / "Game"), strDir);
  // A/Game exists by now, made through the original locator, yet the copy still answers with its
  // override: an override wins over a folder found below a root.
  ASSERT_TRUE(objCopy.GetOrCreateProductDirectory("Game", strDir));
  EXPECT_EQ(Str(root() / "own"), strDir);

  // Unlike AddContentDirectory, the constructor takes a root without looking at the disk, so a
  // folder that does not exist is still listed.
  const CContentLocator objOne(Str(root() / "never-checked"));
  EXPECT_EQ(1u, objOne.GetContentDirectories().size());
}

}  // namespace
