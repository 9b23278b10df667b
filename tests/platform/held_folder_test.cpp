// Names in a held folder: only single names are taken, renames between held folders move
// whatever the name holds and the new name tells what that was, a document is replaced in
// the folder held whatever its path names by then, and a tree is removed without following
// a link, however deep it goes.
#include "platform/held_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/file_replace.h"
#include "tests/support/helper_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) n += entry.path().empty() ? 0 : 1;
  return n;
}

class HeldFolderTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root() / "held" / "sub");
    fs::create_directories(root() / "outside");
    std::ofstream(root() / "outside" / "victim.txt") << "keep me";
    int nError = 0;
    ASSERT_TRUE(m_held.Open((root() / "held").string(), nError)) << nError;
  }
  platform::HeldFolder m_held;
};

// A name that is not a single name of the folder leads elsewhere: every call refuses it
// before it reaches the system, and a link or a file is never opened as a folder.
TEST_F(HeldFolderTest, OnlySingleNamesOfFoldersAreOpened) {
  fs::create_directory_symlink(root() / "outside", root() / "held" / "link");
  std::ofstream(root() / "held" / "file.txt") << "x";
  struct Case {
    const char* szName;
    int nWanted;
  };
  const Case kCases[] = {{"", EINVAL},     {".", EINVAL},   {"..", EINVAL},        {"sub/..", EINVAL},
                         {"sub", 0},       {"link", ELOOP}, {"file.txt", ENOTDIR}, {"missing", ENOENT},
                         {"/tmp", EINVAL}, {"sub/", EINVAL}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    platform::HeldFolder child;
    platform::FolderIdentity identity;
    int nError = 0;
    EXPECT_EQ(c.nWanted == 0, child.OpenChild(m_held, c.szName, identity, nError));
    EXPECT_EQ(c.nWanted, nError);
    platform::FolderEntry entry;
    if (c.nWanted == EINVAL) {
      EXPECT_FALSE(m_held.ReadEntry(c.szName, entry, nError));
      EXPECT_EQ(EINVAL, nError);
      EXPECT_FALSE(child.MakeChild(m_held, c.szName, identity, nError));
      EXPECT_EQ(EINVAL, nError);
    }
  }
}

// A path below a held folder is walked one name at a time: a link anywhere on the way, or a
// ".." that would climb out, stops the walk with nothing opened.
TEST_F(HeldFolderTest, APathBelowIsWalkedThroughNoLink) {
  fs::create_directories(root() / "held" / "sub" / "deeper");
  fs::create_directory_symlink(root() / "outside", root() / "held" / "sub" / "link");
  struct Case {
    const char* szPath;
    int nWanted;
  };
  const Case kCases[] = {{"sub/deeper", 0},      {"./sub//deeper/", 0}, {"", 0},
                         {"sub/link", ELOOP},    {"sub/link/x", ELOOP}, {"sub/../..", EINVAL},
                         {"sub/missing", ENOENT}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szPath);
    platform::HeldFolder below;
    int nError = 0;
    EXPECT_EQ(c.nWanted == 0, below.OpenBelow(m_held, c.szPath, nError));
    EXPECT_EQ(c.nWanted, nError);
    EXPECT_EQ(c.nWanted == 0, below.IsOpen());
  }
}

// A folder opened where it is, made where nothing has the name; a link there is not made over.
TEST_F(HeldFolderTest, AFolderIsOpenedOrMadeButNeverThroughALink) {
  fs::create_directory_symlink(root() / "outside", root() / "held" / "link");
  platform::HeldFolder child;
  platform::FolderIdentity identity;
  bool bMade = true;
  int nError = 0;
  EXPECT_TRUE(child.OpenOrMakeChild(m_held, "sub", identity, bMade, nError));
  EXPECT_FALSE(bMade);
  EXPECT_TRUE(child.OpenOrMakeChild(m_held, "new", identity, bMade, nError));
  EXPECT_TRUE(bMade);
  EXPECT_TRUE(fs::is_directory(root() / "held" / "new"));
  EXPECT_FALSE(child.OpenOrMakeChild(m_held, "link", identity, bMade, nError));
  EXPECT_EQ(ELOOP, nError);
  EXPECT_FALSE(bMade);
  EXPECT_EQ(1u, std::distance(fs::directory_iterator(root() / "outside"), fs::directory_iterator()));
}

// A rename between held folders moves whatever the name holds at that instant: a folder
// swapped for a link just before is moved as the link, and the new name says so; so does a
// folder swapped for another. A rename that may not replace leaves what is there; one that
// may replaces a link, never what the link names.
TEST_F(HeldFolderTest, TheNewNameOfARenameTellsWhatWasMoved) {
  platform::HeldFolder sub;
  platform::FolderIdentity written;
  int nError = 0;
  ASSERT_TRUE(sub.MakeChild(m_held, "made", written, nError)) << nError;
  EXPECT_FALSE(sub.MakeChild(m_held, "made", written, nError));
  EXPECT_EQ(EEXIST, nError);
  ASSERT_TRUE(sub.OpenChild(m_held, "made", written, nError));

  // The folder written is swapped for a link just before its rename into place.
  fs::rename(root() / "held" / "made", root() / "held" / "made-moved");
  fs::create_directory_symlink(root() / "outside", root() / "held" / "made");
  ASSERT_TRUE(m_held.RenameWithoutReplacing("made", m_held, "in-place", nError)) << nError;
  EXPECT_FALSE(m_held.HasFolder("in-place", written, nError));
  EXPECT_EQ(ELOOP, nError);
  EXPECT_TRUE(m_held.HasFolder("made-moved", written, nError)) << nError;
  // Taken back out as the link it is: what it names stays.
  EXPECT_TRUE(m_held.RemoveTree("in-place", nError)) << nError;
  EXPECT_EQ("keep me", velmora_test::ReadFile(root() / "outside" / "victim.txt"));

  // Another real folder in its place.
  fs::create_directory(root() / "held" / "other");
  ASSERT_TRUE(m_held.RenameWithoutReplacing("other", m_held, "in-place", nError)) << nError;
  EXPECT_FALSE(m_held.HasFolder("in-place", written, nError));
  EXPECT_EQ(ESTALE, nError);

  // No replacing: the name stays as it was; replacing: a link is replaced, not followed.
  EXPECT_FALSE(m_held.RenameWithoutReplacing("made-moved", m_held, "in-place", nError));
  EXPECT_EQ(EEXIST, nError);
  std::ofstream(root() / "held" / "doc.new") << "new";
  fs::create_symlink(root() / "outside" / "victim.txt", root() / "held" / "doc");
  EXPECT_TRUE(m_held.RenameReplacing("doc.new", m_held, "doc", nError)) << nError;
  EXPECT_EQ("new", velmora_test::ReadFile(root() / "held" / "doc"));
  EXPECT_EQ("keep me", velmora_test::ReadFile(root() / "outside" / "victim.txt"));

  // A swap between two held folders, where the file system has one.
  platform::HeldFolder outside;
  ASSERT_TRUE(outside.Open((root() / "outside").string(), nError));
  if (!m_held.Swap("made-moved", m_held, "sub", nError)) {
    if (platform::HeldFolder::CannotSwap(nError)) GTEST_SKIP() << "this file system cannot swap two names";
    FAIL() << nError;
  }
  EXPECT_TRUE(m_held.HasFolder("sub", written, nError)) << nError;
}

// A document replaced through the folder held lands there, also when the folder's path has
// been swapped for a link meanwhile; nothing is written where the link leads, and a failed
// or discarded replacement leaves no temporary file.
TEST_F(HeldFolderTest, ADocumentIsReplacedInTheFolderHeld) {
  std::ofstream(root() / "held" / "product.xml") << "old";
  fs::rename(root() / "held", root() / "held-moved");
  fs::create_directory_symlink(root() / "outside", root() / "held");
  platform::ReplacementFile document;
  int nError = 0;
  ASSERT_TRUE(document.CreateIn(
      m_held, [](uint64_t uRandom) { return "product-" + std::to_string(uRandom % 1000) + ".xml"; }, 0644, nError))
      << nError;
  ASSERT_EQ(3, write(document.GetDescriptor(), "new", 3));
  ASSERT_TRUE(document.CommitReplacing("product.xml", nError)) << nError;
  EXPECT_EQ("new", velmora_test::ReadFile(root() / "held-moved" / "product.xml"));
  EXPECT_FALSE(fs::exists(root() / "outside" / "product.xml"));

  ASSERT_TRUE(document.CreateIn(
      m_held, [](uint64_t) { return std::string("temp.xml"); }, 0644, nError));
  EXPECT_FALSE(document.CommitNew("product.xml", nError));
  EXPECT_EQ(EEXIST, nError);
  ASSERT_TRUE(document.CreateIn(
      m_held, [](uint64_t) { return std::string("temp.xml"); }, 0644, nError));
  document.Discard();
  EXPECT_EQ((std::set<std::string>{"product.xml", "sub"}), [&] {
    std::set<std::string> setNames;
    for (const auto& entry : fs::directory_iterator(root() / "held-moved"))
      setNames.insert(entry.path().filename().string());
    return setNames;
  }());
  EXPECT_FALSE(document.CreateIn(
      m_held, [](uint64_t) { return std::string("../escape.xml"); }, 0644, nError));
  EXPECT_EQ(EINVAL, nError);
}

// A tree far deeper than the folders held at once, with links to a folder and a file
// outside in it, is removed whole; what the links name stays, and the descriptors held stay
// within their bound.
TEST_F(HeldFolderTest, ATreeIsRemovedThroughNoLinkHoweverDeep) {
  constexpr int kLevels = 100;
  fs::path deep = root() / "held" / "tree";
  for (int n = 0; n < kLevels; ++n) {
    deep /= "d";
    fs::create_directories(deep);
    std::ofstream(deep / ("f" + std::to_string(n))) << n;
    if (n % 10 == 0) {
      fs::create_directory_symlink(root() / "outside", deep / "out");
      fs::create_symlink(root() / "outside" / "victim.txt", deep / "victim");
    }
  }
  const size_t nBefore = OpenDescriptors();
  int nError = 0;
  EXPECT_TRUE(m_held.RemoveTree("tree", nError)) << nError;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "held" / "tree")));
  EXPECT_EQ("keep me", velmora_test::ReadFile(root() / "outside" / "victim.txt"));
  EXPECT_EQ(nBefore, OpenDescriptors());
  // Nothing there, a file, a link: each goes (or is gone) as itself.
  EXPECT_TRUE(m_held.RemoveTree("tree", nError));
  fs::create_directory_symlink(root() / "outside", root() / "held" / "link");
  EXPECT_TRUE(m_held.RemoveTree("link", nError));
  EXPECT_TRUE(fs::exists(root() / "outside" / "victim.txt"));
  EXPECT_FALSE(m_held.RemoveTree("..", nError));
  EXPECT_EQ(EINVAL, nError);
}

// A removal of the folder of one identity: another folder, a link or a file under its name
// is left as it is (ESTALE); the folder itself goes whole, and a name with nothing is done.
TEST_F(HeldFolderTest, OnlyTheFolderOfTheIdentityExpectedIsRemoved) {
  fs::create_directories(root() / "held" / "tree" / "inner");
  std::ofstream(root() / "held" / "tree" / "inner" / "file") << "mine";
  platform::FolderEntry objTree;
  int nError = 0;
  ASSERT_TRUE(m_held.ReadEntry("tree", objTree, nError));
  const platform::FolderIdentity objExpected{objTree.objIdentity.uDevice, objTree.objIdentity.uInode};
  fs::rename(root() / "held" / "tree", root() / "held" / "moved");
  struct Case {
    const char* szName;
    std::function<void()> fnPut;
  };
  const Case kCases[] = {
      {"another folder", [&] { fs::create_directories(root() / "held" / "tree" / "theirs"); }},
      {"a link to the folder expected",
       [&] { fs::create_directory_symlink(root() / "held" / "moved", root() / "held" / "tree"); }},
      {"a file", [&] { std::ofstream(root() / "held" / "tree") << "theirs"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    c.fnPut();
    EXPECT_FALSE(m_held.RemoveTree("tree", objExpected, nError));
    EXPECT_EQ(ESTALE, nError);
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / "held" / "tree")));
    EXPECT_EQ("mine", velmora_test::ReadFile(root() / "held" / "moved" / "inner" / "file"));
    fs::remove_all(root() / "held" / "tree");
  }
  fs::rename(root() / "held" / "moved", root() / "held" / "tree");
  EXPECT_TRUE(m_held.RemoveTree("tree", objExpected, nError)) << std::strerror(nError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "held" / "tree")));
  EXPECT_TRUE(m_held.RemoveTree("tree", objExpected, nError));
}

// Run in a process of its own: a tree 300 folders deep, with a file in each, is removed whole
// while the process may hold no more than 200 descriptors, climbing back out of it as well
// as going down.
TEST_F(HeldFolderTest, DISABLED_ADeepTreeIsRemovedUnderALowDescriptorLimit) {
  constexpr int kLevels = 300;
  fs::path deep = root() / "held" / "tree";
  for (int n = 0; n < kLevels; ++n) {
    deep /= "d";
    fs::create_directories(deep);
    std::ofstream(deep / ("f" + std::to_string(n))) << n;
  }
  ASSERT_LT(OpenDescriptors(), 100u);
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  limit.rlim_cur = 200;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  int nError = 0;
  EXPECT_TRUE(m_held.RemoveTree("tree", nError)) << std::strerror(nError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "held" / "tree")));
}

TEST_F(HeldFolderTest, ADeepTreeIsRemovedWithinItsBoundOfDescriptors) {
  pid_t pid = -1;
  ASSERT_EQ(0, velmora_test::SpawnHelperTest("HeldFolderTest.DISABLED_ADeepTreeIsRemovedUnderALowDescriptorLimit",
                                             nullptr, pid));
  EXPECT_TRUE(velmora_test::WaitForSuccess(pid)) << "the helper failed (its output is above)";
}

}  // namespace
