// Writing below a held folder: folders made and held on the way, files created exclusively
// in them, no link ever followed below the root, and a tree that tells whether its names
// still lead to what was written.
#include "platform/folder_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bytes_fingerprint.h"
#include "platform/file_identity.h"
#include "tests/support/helper_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whole_second_mount.h"

namespace fs = std::filesystem;

namespace {

// Writes the text into a new file at strRel below the writer's root.
int WriteNew(platform::FolderWriter& rWriter, const std::string& strRel, const std::string& strText,
             bool bReplace = false) {
  int fd = -1;
  int nError = 0;
  if (!rWriter.CreateFile(strRel, bReplace, fd, nError)) return nError;
  EXPECT_EQ(static_cast<ssize_t>(strText.size()), write(fd, strText.data(), strText.size()));
  return rWriter.CloseFile(strRel, fd, nError) ? 0 : nError;
}

// The file open as rFile as a caller that checks its bytes counts it for LinkFile: its
// identity, and where its modification time has no part of a second, its bytes' fingerprint.
platform::WrittenTree::LeftFile AsChecked(const platform::ReadOnlyFile& rFile) {
  platform::WrittenTree::LeftFile objLeft;
  int nError = 0;
  EXPECT_TRUE(rFile.ReadIdentity(objLeft.objIdentity));
  if (platform::HasWholeSecondTime(objLeft.objIdentity, true)) {
    EXPECT_TRUE(platform::FingerprintOpenFile(rFile.Descriptor(), objLeft.uBytes, nError)) << nError;
  }
  return objLeft;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) n += entry.path().empty() ? 0 : 1;
  return n;
}

class FolderWriterTest : public velmora_test::TempDirTest {
 protected:
  // The file where a helper that cannot mount writes why, named by its parent.
  static constexpr const char* kNoMountFileVar = "VELMORA_TEST_NO_MOUNT_FILE";

  void SetUp() override {
    TempDirTest::SetUp();
    m_outside = root() / "outside";
    m_layer = root() / "layer";
    fs::create_directories(m_outside);
    int nError = 0;
    ASSERT_TRUE(m_root.Open(root().string(), nError)) << nError;
  }
  // The folder that holds the layer, held as the writers' callers hold it.
  platform::HeldFolder m_root;
  fs::path m_outside;
  fs::path m_layer;
};

// The same tests in a mount namespace of their own (SpawnHelperTestWithMountRights), where a
// file system whose times keep whole seconds is mounted below the test's folder.
class FolderWriterWholeSecondsHelper : public FolderWriterTest {
 protected:
  // Mounts it on m_mounted; false (with the reason written for the parent) where it cannot.
  bool MountWholeSeconds() {
    const fs::path mounted = root() / "whole-seconds";
    fs::create_directories(mounted);
    std::string strWhyNot;
    if (velmora_test::MountWholeSecondFileSystem(root() / "whole-seconds.img", mounted, strWhyNot)) {
      m_mounted = mounted;
      return true;
    }
    const char* szFile = std::getenv(kNoMountFileVar);
    if (szFile != nullptr) std::ofstream(szFile) << strWhyNot;
    return false;
  }
  void TearDown() override {
    if (!m_mounted.empty()) umount2(m_mounted.c_str(), MNT_DETACH);
    FolderWriterTest::TearDown();
  }
  fs::path m_mounted;
};

// Files written one after another, as an archive is unpacked: a link anywhere below the
// root is refused whether the writer has been through its neighbours or not, also one that
// stays inside, and nothing is made behind it; plain and missing folders are fine.
TEST_F(FolderWriterTest, NoLinkBelowTheRootIsFollowedWhateverTheWriterSawBefore) {
  struct Case {
    const char* szWhat;
    std::vector<std::pair<std::string, int>> vecTargets;  // written in turn, with the error wanted
  } kCases[] = {
      {"new folders", {{"a/b/one.dat", 0}, {"a/c/two.dat", 0}, {"three.dat", 0}}},
      {"a link out, first", {{"out/x/one.dat", ELOOP}, {"plain/two.dat", 0}}},
      {"a link out, after its neighbours",
       {{"plain/one.dat", 0},
        {"plain/deep/two.dat", 0},
        {"out/x/three.dat", ELOOP},
        {"plain/out/four.dat", ELOOP},
        {"plain/deep/out/five.dat", ELOOP}}},
      {"a link that stays inside", {{"plain/one.dat", 0}, {"inside/two.dat", ELOOP}}},
      {"a file on the way", {{"plain/one.dat", 0}, {"plain/one.dat/two.dat", ENOTDIR}}},
      {"a name no folder has", {{"a/../b.dat", EINVAL}, {"a//b.dat", EINVAL}, {"./b.dat", EINVAL}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(m_layer);
    fs::create_directories(m_layer / "plain" / "deep");
    fs::create_directory_symlink(m_outside, m_layer / "out");
    fs::create_directory_symlink(m_outside, m_layer / "plain" / "out");
    fs::create_directory_symlink(m_outside, m_layer / "plain" / "deep" / "out");
    fs::create_directory_symlink(m_layer / "plain", m_layer / "inside");
    platform::WrittenTree tree;
    int nError = 0;
    ASSERT_TRUE(tree.OpenRootIn(m_root, "layer", nError)) << nError;
    platform::FolderWriter writer(tree);
    for (const auto& [strTarget, nWanted] : c.vecTargets) {
      SCOPED_TRACE(strTarget);
      EXPECT_EQ(nWanted, WriteNew(writer, strTarget, "x"));
      if (nWanted == 0) {
        EXPECT_EQ("x", velmora_test::ReadFile(m_layer / strTarget));
      }
    }
    EXPECT_TRUE(fs::is_empty(m_outside)) << "nothing is made behind a link";
    std::string strWhere;
    EXPECT_TRUE(tree.IsAsWrittenAt(m_root, "layer", strWhere, nError)) << strWhere;
  }
}

// A folder swapped for a link once it was made: the writes that follow go on into the
// folder held (wherever it now is), never through the link; a writer that comes later is
// refused; and the tree says which name no longer leads to what was written. A folder
// removed and replaced takes no file.
TEST_F(FolderWriterTest, AFolderSwappedForALinkTakesNothingOutsideAndTheTreeSaysSo) {
  platform::WrittenTree tree;
  int nError = 0;
  ASSERT_TRUE(tree.MakeRootIn(m_root, "layer", nError)) << nError;
  platform::FolderWriter writer(tree);
  ASSERT_EQ(0, WriteNew(writer, "d/one.dat", "1"));
  ASSERT_EQ(0, WriteNew(writer, "e/one.dat", "1"));
  std::string strWhere;
  EXPECT_TRUE(tree.IsAsWrittenAt(m_root, "layer", strWhere, nError));

  fs::rename(m_layer / "d", m_layer / "moved");
  fs::create_directory_symlink(m_outside, m_layer / "d");
  EXPECT_EQ(0, WriteNew(writer, "d/two.dat", "2"));
  EXPECT_EQ(0, WriteNew(writer, "d/sub/three.dat", "3"));
  EXPECT_EQ("2", velmora_test::ReadFile(m_layer / "moved" / "two.dat"));
  EXPECT_EQ("3", velmora_test::ReadFile(m_layer / "moved" / "sub" / "three.dat"));
  platform::FolderWriter later(tree);
  EXPECT_EQ(ELOOP, WriteNew(later, "d/four.dat", "4"));
  EXPECT_FALSE(tree.IsAsWrittenAt(m_root, "layer", strWhere, nError));
  EXPECT_EQ("d", strWhere);
  EXPECT_EQ(ELOOP, nError);

  // An empty folder removed and its name given to a link: the folder held is gone.
  ASSERT_EQ(0, WriteNew(writer, "e/f/one.dat", "1"));
  fs::remove(m_layer / "e" / "f" / "one.dat");
  fs::remove(m_layer / "e" / "f");
  fs::create_directory_symlink(m_outside, m_layer / "e" / "f");
  EXPECT_EQ(ENOENT, WriteNew(writer, "e/f/two.dat", "2"));
  EXPECT_TRUE(fs::is_empty(m_outside));

  // The root itself swapped for another folder under its name.
  fs::remove(m_layer / "d");
  fs::rename(m_layer / "moved", m_layer / "d");
  fs::remove(m_layer / "e" / "f");
  fs::create_directory(m_layer / "e" / "f");
  EXPECT_FALSE(tree.IsAsWrittenAt(m_root, "layer", strWhere, nError));
  EXPECT_EQ("e/f", strWhere) << "a folder made again under the name is another folder";
  fs::rename(m_layer, root() / "layer-old");
  fs::create_directory(m_layer);
  EXPECT_FALSE(tree.IsAsWrittenAt(m_root, "layer", strWhere, nError));
  EXPECT_EQ(".", strWhere);
  EXPECT_EQ(ESTALE, nError);
}

// Many folders in turn, back and forth: every file lands where its path says, while the
// writer holds no more than its bound of folders open; a name already there is replaced
// only when asked, a link under it removed rather than written through; a copy and a link
// of an open file are made in the folder held.
TEST_F(FolderWriterTest, ManyFoldersAreWrittenWithinTheBoundAndNamesReplacedOnlyWhenAsked) {
  platform::WrittenTree tree;
  int nError = 0;
  ASSERT_TRUE(tree.MakeRootIn(m_root, "layer", nError));
  platform::FolderWriter writer(tree);
  const size_t nBefore = OpenDescriptors();
  size_t nMost = 0;
  for (int nRound = 0; nRound < 2; ++nRound)
    for (int n = 0; n < 40; ++n) {
      const std::string strRel = "f" + std::to_string(n % 7) + "/g" + std::to_string(n) + "/r" + std::to_string(nRound);
      ASSERT_EQ(0, WriteNew(writer, strRel, strRel));
      nMost = std::max(nMost, OpenDescriptors());
    }
  EXPECT_LE(nMost, nBefore + platform::FolderWriter::kMostHeld);
  for (int n = 0; n < 40; ++n) {
    const std::string strRel = "f" + std::to_string(n % 7) + "/g" + std::to_string(n) + "/r1";
    EXPECT_EQ(strRel, velmora_test::ReadFile(m_layer / strRel));
  }
  std::string strWhere;
  EXPECT_TRUE(tree.IsWhollyAsWrittenAt(m_root, "layer", strWhere, nError)) << strWhere;

  EXPECT_EQ(EEXIST, WriteNew(writer, "f0/g0/r0", "again"));
  std::ofstream(m_outside / "victim.txt") << "keep me";
  fs::create_symlink(m_outside / "victim.txt", m_layer / "f0" / "link.txt");
  EXPECT_EQ(EEXIST, WriteNew(writer, "f0/link.txt", "new"));
  EXPECT_EQ(0, WriteNew(writer, "f0/link.txt", "new", true));
  EXPECT_EQ("keep me", velmora_test::ReadFile(m_outside / "victim.txt"));
  EXPECT_FALSE(fs::is_symlink(m_layer / "f0" / "link.txt"));

  platform::HeldFolder outside;
  ASSERT_TRUE(outside.Open(m_outside.string(), nError));
  platform::ReadOnlyFile victim;
  ASSERT_TRUE(victim.OpenBelow(outside, "victim.txt", nError));
  ASSERT_TRUE(writer.LinkFile(victim, "f1/linked.txt", AsChecked(victim), false, nError)) << nError;
  EXPECT_TRUE(fs::equivalent(m_outside / "victim.txt", m_layer / "f1" / "linked.txt"));
  ASSERT_TRUE(writer.CopyFile(victim, "new/copied.txt", false, nError)) << nError;
  EXPECT_EQ("keep me", velmora_test::ReadFile(m_layer / "new" / "copied.txt"));
  EXPECT_FALSE(fs::equivalent(m_outside / "victim.txt", m_layer / "new" / "copied.txt"));
}

// The files too, as the tree is checked at its new name: every file a writer created,
// copied or linked, and a document noted after it was written through the root, must still
// be the very file written under its name, and nothing else may be there. Each case changes
// one thing in a freshly written tree after a rename: the tree says which entry and how.
TEST_F(FolderWriterTest, EveryFileWrittenIsCheckedAndNothingElseIsTaken) {
  std::ofstream(m_outside / "users.txt") << "the user's";
  const auto fnReplaceWith = [this](const fs::path& target, const std::function<void(const fs::path&)>& fnMake) {
    const fs::path made = root() / "made";
    fnMake(made);
    fs::rename(made, target);
  };
  // Writes szText into the file itself, at its start or, with bAppend, at its end.
  static const auto fnWriteInPlace = [](const fs::path& file, const char* szText, bool bAppend) {
    const int fd = open(file.c_str(), O_WRONLY | (bAppend ? O_APPEND : 0));
    ASSERT_LE(0, fd) << file;
    EXPECT_EQ(static_cast<ssize_t>(std::strlen(szText)), write(fd, szText, std::strlen(szText)));
    close(fd);
  };
  struct Case {
    const char* szWhat;
    std::function<void(const fs::path&)> fnChange;  // given the tree's folder at its new name
    std::string strWhere;                           // empty: as written
    int nError;
  };
  const Case kCases[] = {
      {"nothing changed", [](const fs::path&) {}, "", 0},
      {"a file swapped for a link to a user's file",
       [&](const fs::path& tree) {
         fnReplaceWith(tree / "d" / "b.dat",
                       [&](const fs::path& p) { fs::create_symlink(m_outside / "users.txt", p); });
       },
       "d/b.dat", ELOOP},
      {"a file swapped for a named pipe",
       [&](const fs::path& tree) {
         fnReplaceWith(tree / "d" / "b.dat", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); });
       },
       "d/b.dat", EINVAL},
      {"other bytes renamed over a file",
       [&](const fs::path& tree) {
         fnReplaceWith(tree / "d" / "e" / "c.dat", [](const fs::path& p) { std::ofstream(p) << "other"; });
       },
       "d/e/c.dat", ESTALE},
      {"a file swapped for a folder",
       [](const fs::path& tree) {
         fs::remove(tree / "a.dat");
         fs::create_directory(tree / "a.dat");
       },
       "a.dat", EINVAL},
      {"the document noted swapped for other bytes",
       [&](const fs::path& tree) {
         fnReplaceWith(tree / "doc.xml", [](const fs::path& p) { std::ofstream(p) << "<other/>"; });
       },
       "doc.xml", ESTALE},
      {"a linked file swapped for other bytes",
       [&](const fs::path& tree) {
         fnReplaceWith(tree / "d" / "linked.txt", [](const fs::path& p) { std::ofstream(p) << "other"; });
       },
       "d/linked.txt", ESTALE},
      {"two files written swapped with each other",
       [](const fs::path& tree) {
         fs::rename(tree / "a.dat", tree / "d" / "swap");
         fs::rename(tree / "d" / "b.dat", tree / "a.dat");
         fs::rename(tree / "d" / "swap", tree / "d" / "b.dat");
       },
       "a.dat", ESTALE},
      {"a file removed", [](const fs::path& tree) { fs::remove(tree / "d" / "copied.txt"); }, "d/copied.txt", ENOENT},
      {"a file no writer made, beside the others",
       [](const fs::path& tree) { std::ofstream(tree / "d" / "e" / "extra.dat") << "extra"; }, "d/e/extra.dat", EEXIST},
      // A new name stamps the file's change time, which the root's listing meets first.
      {"a second name of a file written",
       [](const fs::path& tree) { fs::create_hard_link(tree / "a.dat", tree / "d" / "again.dat"); }, "a.dat",
       platform::WrittenTree::kWrittenSince},
      {"a second name of a file written, removed again",
       [](const fs::path& tree) {
         fs::create_hard_link(tree / "d" / "b.dat", tree / "d" / "again.dat");
         fs::remove(tree / "d" / "again.dat");
       },
       "d/b.dat", platform::WrittenTree::kWrittenSince},
      // Bytes written in place, through the very file: nobody hashed them.
      {"bytes added to a file created",
       [](const fs::path& tree) { fnWriteInPlace(tree / "d" / "b.dat", "more", true); }, "d/b.dat",
       platform::WrittenTree::kWrittenSince},
      {"a copy's bytes overwritten, its size kept",
       [](const fs::path& tree) { fnWriteInPlace(tree / "d" / "copied.txt", "THE", false); }, "d/copied.txt",
       platform::WrittenTree::kWrittenSince},
      {"the document noted written in place",
       [](const fs::path& tree) { fnWriteInPlace(tree / "doc.xml", "x", false); }, "doc.xml",
       platform::WrittenTree::kWrittenSince},
      {"a folder no writer made", [](const fs::path& tree) { fs::create_directory(tree / "d" / "e" / "new"); },
       "d/e/new", EEXIST},
      {"a link where the writer removed its file",
       [&](const fs::path& tree) { fs::create_symlink(m_outside / "users.txt", tree / "gone.dat"); }, "gone.dat",
       EEXIST},
  };
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    const std::string strWritten = "written-" + std::to_string(++nCase);
    const std::string strPlaced = "placed-" + std::to_string(nCase);
    platform::WrittenTree tree;
    int nError = 0;
    ASSERT_TRUE(tree.MakeRootIn(m_root, strWritten, nError)) << nError;
    platform::FolderWriter writer(tree);
    ASSERT_EQ(0, WriteNew(writer, "a.dat", "a"));
    ASSERT_EQ(0, WriteNew(writer, "d/b.dat", "b"));
    ASSERT_EQ(0, WriteNew(writer, "d/e/c.dat", "c"));
    // Written again in its place, and one written and then removed: the last one counts.
    ASSERT_EQ(0, WriteNew(writer, "d/e/c.dat", "c again", true));
    ASSERT_EQ(0, WriteNew(writer, "gone.dat", "gone"));
    ASSERT_TRUE(writer.RemoveFile("gone.dat", nError)) << nError;
    platform::HeldFolder outside;
    ASSERT_TRUE(outside.Open(m_outside.string(), nError));
    platform::ReadOnlyFile users;
    ASSERT_TRUE(users.OpenBelow(outside, "users.txt", nError));
    ASSERT_TRUE(writer.LinkFile(users, "d/linked.txt", AsChecked(users), false, nError)) << nError;
    ASSERT_TRUE(writer.CopyFile(users, "d/copied.txt", false, nError)) << nError;
    // A document written through the root under a temporary name, noted, then renamed.
    const fs::path written = root() / strWritten;
    {
      const int fd = open((written / "doc.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_LE(0, fd);
      const auto fnRename = [&] {
        close(fd);
        return std::rename((written / "doc.tmp").c_str(), (written / "doc.xml").c_str()) == 0;
      };
      ASSERT_TRUE(tree.NoteRenamedFile("doc.xml", fd, fnRename, nError)) << nError;
    }
    std::string strWhere;
    ASSERT_TRUE(tree.IsWhollyAsWrittenAt(m_root, strWritten, strWhere, nError)) << strWhere << " " << nError;
    fs::rename(written, root() / strPlaced);
    c.fnChange(root() / strPlaced);
    EXPECT_TRUE(tree.IsAsWrittenAt(m_root, strPlaced, strWhere, nError)) << "its folders are as written";
    EXPECT_EQ(c.strWhere.empty(), tree.IsWhollyAsWrittenAt(m_root, strPlaced, strWhere, nError));
    EXPECT_EQ(c.strWhere, strWhere);
    if (!c.strWhere.empty()) {
      EXPECT_EQ(c.nError, nError) << std::strerror(nError);
    }
  }
  EXPECT_EQ("the user's", velmora_test::ReadFile(m_outside / "users.txt"));
}

// On a file system whose times keep whole seconds, bytes written into a file in place, at its
// own size, within the second it was written leave its size and its times as they were. Each
// kind of file the tree counts (one created, a copy, a file linked in, a document noted) so
// written is still told, by its bytes, in a private mount namespace where such a file system
// can be mounted (skipped elsewhere); each one left as written passes, its bytes read again.
TEST_F(FolderWriterTest, OnWholeSecondTimesBytesWrittenInPlaceAtTheirSizeAreTold) {
  const fs::path noMount = root() / "no-mount";
  pid_t pid = -1;
  std::string strNoNamespace;
  const int nStarted = velmora_test::SpawnHelperTestWithMountRights(
      "FolderWriterWholeSecondsHelper.DISABLED_BytesWrittenInPlaceAtTheirSizeAreTold",
      {std::string(kNoMountFileVar) + "=" + noMount.string()}, pid, strNoNamespace);
  if (!strNoNamespace.empty()) GTEST_SKIP() << strNoNamespace;
  ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
  const bool bPassed = velmora_test::WaitForSuccess(pid);
  if (fs::exists(noMount)) GTEST_SKIP() << velmora_test::ReadFile(noMount);
  EXPECT_TRUE(bPassed) << "the helper failed (its output is above)";
}

TEST_F(FolderWriterWholeSecondsHelper, DISABLED_BytesWrittenInPlaceAtTheirSizeAreTold) {
  if (!MountWholeSeconds()) GTEST_SKIP();
  platform::HeldFolder held;
  int nError = 0;
  ASSERT_TRUE(held.Open(m_mounted.string(), nError)) << nError;
  // Each kind of file the tree counts, made as strName in the tree written in folder, of the
  // bytes given; a copy and a link are made of a file written just before on the same file
  // system, so that its times are of this second too.
  using Make = std::function<void(platform::FolderWriter&, platform::WrittenTree&, const fs::path& folder,
                                  const std::string& strName, const std::string& strBytes)>;
  const auto fnSource = [&](const std::string& strBytes, platform::ReadOnlyFile& rOut) {
    const fs::path source = m_mounted / "source.dat";
    fs::remove(source);
    std::ofstream(source) << strBytes;
    ASSERT_TRUE(rOut.OpenBelow(held, "source.dat", nError)) << nError;
  };
  const std::pair<const char*, Make> kKinds[] = {
      {"a file created",
       [](platform::FolderWriter& rWriter, platform::WrittenTree&, const fs::path&, const std::string& strName,
          const std::string& strBytes) { ASSERT_EQ(0, WriteNew(rWriter, strName, strBytes)); }},
      {"a copy",
       [&](platform::FolderWriter& rWriter, platform::WrittenTree&, const fs::path&, const std::string& strName,
           const std::string& strBytes) {
         platform::ReadOnlyFile source;
         ASSERT_NO_FATAL_FAILURE(fnSource(strBytes, source));
         ASSERT_TRUE(rWriter.CopyFile(source, strName, false, nError)) << nError;
       }},
      {"a file linked in",
       [&](platform::FolderWriter& rWriter, platform::WrittenTree&, const fs::path&, const std::string& strName,
           const std::string& strBytes) {
         platform::ReadOnlyFile source;
         ASSERT_NO_FATAL_FAILURE(fnSource(strBytes, source));
         ASSERT_TRUE(rWriter.LinkFile(source, strName, AsChecked(source), false, nError)) << nError;
       }},
      {"a document noted",
       [&](platform::FolderWriter&, platform::WrittenTree& rTree, const fs::path& folder, const std::string& strName,
           const std::string& strBytes) {
         const int fd = open((folder / "doc.tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_LE(0, fd);
         EXPECT_EQ(static_cast<ssize_t>(strBytes.size()), write(fd, strBytes.data(), strBytes.size()));
         const auto fnRename = [&] {
           close(fd);
           return std::rename((folder / "doc.tmp").c_str(), (folder / strName).c_str()) == 0;
         };
         ASSERT_TRUE(rTree.NoteRenamedFile(strName, fd, fnRename, nError)) << nError;
       }},
  };
  int nTree = 0;
  for (const auto& [szKind, fnMake] : kKinds) {
    SCOPED_TRACE(szKind);
    for (const bool bWritten : {false, true}) {
      SCOPED_TRACE(bWritten ? "written in place at its size" : "left as written");
      // A write in the second after the file's gives it other times, which tell it anyway:
      // the case is made again until the write falls within the file's own second.
      bool bWithinItsSecond = false;
      for (int nTry = 0; nTry < 10 && !bWithinItsSecond; ++nTry) {
        const std::string strTree = "written-" + std::to_string(++nTree);
        platform::WrittenTree tree;
        ASSERT_TRUE(tree.MakeRootIn(held, strTree, nError)) << nError;
        platform::FolderWriter writer(tree);
        ASSERT_NO_FATAL_FAILURE(fnMake(writer, tree, m_mounted / strTree, "f.dat", "the bytes written"));
        const fs::path file = m_mounted / strTree / "f.dat";
        struct stat before {};
        ASSERT_EQ(0, lstat(file.c_str(), &before));
        ASSERT_EQ(0, before.st_ctim.tv_nsec);
        if (bWritten) {
          const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_LE(0, fd);
          EXPECT_EQ(3, pwrite(fd, "THE", 3, 0));
          close(fd);
        }
        bWithinItsSecond = velmora_test::TimesKeptTheirSecond(file, before);
        if (!bWithinItsSecond) continue;
        std::string strWhere;
        EXPECT_EQ(!bWritten, tree.IsWhollyAsWrittenAt(held, strTree, strWhere, nError)) << strWhere;
        if (bWritten) {
          EXPECT_EQ("f.dat", strWhere);
          EXPECT_EQ(platform::WrittenTree::kWrittenSince, nError) << std::strerror(nError);
        }
      }
      EXPECT_TRUE(bWithinItsSecond) << "the second turned at every try";
    }
  }
}

// Writers on several lanes share one tree and make the same folders at the same moment.
TEST_F(FolderWriterTest, WritersOfOneTreeMakeTheSameFoldersSideBySide) {
  platform::WrittenTree tree;
  int nError = 0;
  ASSERT_TRUE(tree.MakeRootIn(m_root, "layer", nError));
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < 3; ++t)
    vecThreads.emplace_back([&tree, t] {
      platform::FolderWriter writer(tree);
      for (int n = 0; n < 50; ++n)
        EXPECT_EQ(0,
                  WriteNew(writer, "a/b" + std::to_string(n % 5) + "/c/t" + std::to_string(t) + "-" + std::to_string(n),
                           "x"));
    });
  for (std::thread& thread : vecThreads) thread.join();
  size_t nFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(m_layer)) nFiles += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(150u, nFiles);
  std::string strWhere;
  EXPECT_TRUE(tree.IsWhollyAsWrittenAt(m_root, "layer", strWhere, nError)) << strWhere;
}

}  // namespace
