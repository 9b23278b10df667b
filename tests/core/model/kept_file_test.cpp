// Keeping an installed file in a new layer folder: only the very file that was checked, only
// when it is a regular file reached without any link and holds the wanted bytes.
#include "core/model/kept_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/hash/sha256_hasher.h"
#include "core/model/file_hash_memo.h"
#include "platform/file_below_folder.h"
#include "platform/file_identity.h"
#include "platform/folder_writer.h"
#include "tests/support/settled_files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

CBWString Sha256(const std::string& strBytes) {
  CSHA256Hasher hasher;
  hasher.StartHashing();
  hasher.ConsumeData(strBytes.data(), strBytes.size());
  hasher.FinishHashing();
  return hasher.GetHash();
}

void Write(const fs::path& path, const std::string& strBytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << strBytes;
}

ino_t Inode(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class KeptFileTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(installed());
    fs::create_directories(staging());
    m_dir->WriteFile("outside/d/f.bin", kWanted);
  }
  fs::path installed() const { return root() / "product" / "installed"; }
  fs::path staging() const { return root() / "product" / "staging"; }
  fs::path outside() const { return root() / "outside"; }
  // The folder a file is kept from held open (from), and the tree of the new folder rooted
  // at staging(), as a layer's new folder is written.
  void HoldSourceAndStaging(const fs::path& from, platform::HeldFolder& rSource, platform::WrittenTree& rTree) {
    int nError = 0;
    ASSERT_TRUE(rSource.Open(from.string(), nError)) << nError;
    ASSERT_TRUE(rTree.OpenRoot(staging().string(), nError)) << nError;
  }
  // A file there cannot be hard-linked into the test folder: keeping it takes a copy.
  bool ShmIsAnotherFileSystem() const {
    struct stat objShm {};
    struct stat objRoot {};
    return stat("/dev/shm", &objShm) == 0 && access("/dev/shm", W_OK) == 0 && stat(root().c_str(), &objRoot) == 0 &&
           objShm.st_dev != objRoot.st_dev;
  }

  static constexpr const char* kWanted = "the wanted bytes";
};

// Each case lays out installed/d/f.bin (or what stands for it) and says whether it is kept.
TEST_F(KeptFileTest, OnlyARegularFileReachedWithoutLinksAndHoldingTheWantedBytesIsKept) {
  struct Case {
    const char* szWhat;
    std::function<void(const fs::path& installed, const fs::path& outside)> fnLayOut;
    KeptFileResult eExpected;
  };
  const Case kCases[] = {
      {"the wanted file", [](const fs::path& in, const fs::path&) { Write(in / "d/f.bin", kWanted); },
       KeptFileResult::KEPT},
      {"damaged at the same size",
       [](const fs::path& in, const fs::path&) { Write(in / "d/f.bin", "the wanted bytez"); }, KeptFileResult::CHANGED},
      {"another size", [](const fs::path& in, const fs::path&) { Write(in / "d/f.bin", "short"); },
       KeptFileResult::CHANGED},
      {"missing", [](const fs::path& in, const fs::path&) { fs::create_directories(in / "d"); },
       KeptFileResult::CHANGED},
      {"a link to an outside file with the wanted bytes",
       [](const fs::path& in, const fs::path& out) {
         fs::create_directories(in / "d");
         fs::create_symlink(out / "d/f.bin", in / "d/f.bin");
       },
       KeptFileResult::CHANGED},
      {"a link to a file inside with the wanted bytes",
       [](const fs::path& in, const fs::path&) {
         Write(in / "other.bin", kWanted);
         fs::create_directories(in / "d");
         fs::create_symlink("../other.bin", in / "d/f.bin");
       },
       KeptFileResult::CHANGED},
      {"below a folder that is a link to an outside folder",
       [](const fs::path& in, const fs::path& out) { fs::create_directory_symlink(out / "d", in / "d"); },
       KeptFileResult::CHANGED},
      {"a named pipe",
       [](const fs::path& in, const fs::path&) {
         fs::create_directories(in / "d");
         ASSERT_EQ(0, mkfifo((in / "d/f.bin").c_str(), 0600));
       },
       KeptFileResult::CHANGED},
      {"a folder", [](const fs::path& in, const fs::path&) { fs::create_directories(in / "d/f.bin"); },
       KeptFileResult::CHANGED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(installed());
    fs::remove_all(staging());
    fs::create_directories(installed());
    fs::create_directories(staging() / "d");
    c.fnLayOut(installed(), outside());
    platform::HeldFolder source;
    platform::WrittenTree tree;
    ASSERT_NO_FATAL_FAILURE(HoldSourceAndStaging(installed(), source, tree));
    platform::FolderWriter writer(tree);
    const fs::path target = staging() / "d/f.bin";
    EXPECT_EQ(c.eExpected, KeepCheckedFile(source, "d/f.bin", 16, Sha256(kWanted), writer));
    if (c.eExpected == KeptFileResult::KEPT) {
      // The checked file itself, not a copy of it.
      EXPECT_EQ(Inode(installed() / "d/f.bin"), Inode(target));
    } else {
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(target, ec)));
    }
    EXPECT_EQ(kWanted, velmora_test::ReadFile(outside() / "d/f.bin"));
  }
}

// A file the plan's last look hashed is kept with the look's hash, unread, only while it is
// the very file the look saw, unwritten since; otherwise its bytes are read and checked.
TEST_F(KeptFileTest, AFileIsTakenAsTheLastLookFoundItOnlyWhileItIsUnwrittenSince) {
  struct Case {
    const char* szWhat;
    std::function<void(const fs::path& file)> fnAfterLook;
    std::string strLookWanted;  // the bytes whose hash the listing wants, as the look is told
    KeptFileResult eExpected;
    uint64_t uBytesRead;
  };
  const Case kCases[] = {
      {"unwritten since the look", [](const fs::path&) {}, kWanted, KeptFileResult::KEPT, 0},
      {"damaged in place at the same size, its modification time put back",
       [](const fs::path& file) {
         const fs::file_time_type timeWritten = fs::last_write_time(file);
         Write(file, "the wanted bytez");
         fs::last_write_time(file, timeWritten);
       },
       kWanted, KeptFileResult::CHANGED, 16},
      {"replaced by another file with the same bytes",
       [](const fs::path& file) {
         Write(file.parent_path() / "new.bin", kWanted);
         fs::rename(file.parent_path() / "new.bin", file);
       },
       kWanted, KeptFileResult::KEPT, 16},
      {"the look found other bytes than the listing wants", [](const fs::path&) {}, "the other bytes!",
       KeptFileResult::CHANGED, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(installed());
    fs::remove_all(staging());
    fs::create_directories(staging() / "d");
    const fs::path file = installed() / "d/f.bin";
    Write(file, kWanted);
    // A file written within a clock tick of the look is not remembered by it.
    ASSERT_TRUE(velmora_test::WaitUntilSettled(installed()));
    CFileHashMemo memo;
    platform::FileIdentity objIdentity;
    bool bSettled = false;
    ASSERT_TRUE(platform::ReadFileIdentity(file, objIdentity, bSettled));
    ASSERT_TRUE(bSettled);
    CBWString strLooked;
    uint64_t uLooked = 0;
    platform::HeldFolder lookedAt;
    int nError = 0;
    ASSERT_TRUE(lookedAt.Open(installed().string(), nError)) << nError;
    ASSERT_TRUE(memo.HashFile(lookedAt, "d/f.bin", file, objIdentity, bSettled, strLooked, uLooked));
    memo.EndLook();
    c.fnAfterLook(file);

    platform::HeldFolder source;
    platform::WrittenTree tree;
    ASSERT_NO_FATAL_FAILURE(HoldSourceAndStaging(installed(), source, tree));
    LookedFolder looked;
    looked.pMemo = &memo;
    looked.path = installed();
    platform::FolderWriter writer(tree);
    const fs::path target = staging() / "d/f.bin";
    EXPECT_EQ(c.eExpected, KeepCheckedFile(source, "d/f.bin", 16, Sha256(c.strLookWanted), writer, nullptr, &looked));
    EXPECT_EQ(c.uBytesRead, looked.uBytesRead);
    EXPECT_EQ(c.uBytesRead == 0 ? 1u : 0u, looked.uFilesAsLooked);
    if (c.eExpected == KeptFileResult::KEPT) {
      EXPECT_EQ(Inode(file), Inode(target));
    }
  }
}

// Where no hard link can be made (the installed folder on another file system than the new
// one), the file is kept as a copy that is the file as it is: its bytes, and its permission
// bits, as a link would have kept them (a program stays a program, a private file private).
TEST_F(KeptFileTest, AFileThatCannotBeLinkedIsCopiedWithItsMode) {
  if (!ShmIsAnotherFileSystem()) GTEST_SKIP() << "no writable /dev/shm on another file system than the test folder's";
  const fs::path other = fs::path("/dev/shm") / ("velmora-kept-" + std::to_string(getpid()));
  for (const mode_t nMode : {mode_t{0700}, mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(nMode);
    fs::remove_all(other);
    Write(other / "d/f.bin", kWanted);
    ASSERT_EQ(0, chmod((other / "d/f.bin").c_str(), nMode));
    fs::remove_all(staging());
    fs::create_directories(staging() / "d");
    platform::HeldFolder source;
    platform::WrittenTree tree;
    ASSERT_NO_FATAL_FAILURE(HoldSourceAndStaging(other, source, tree));
    platform::FolderWriter writer(tree);
    const fs::path target = staging() / "d/f.bin";
    EXPECT_EQ(KeptFileResult::KEPT, KeepCheckedFile(source, "d/f.bin", 16, Sha256(kWanted), writer));
    struct stat objCopy {};
    ASSERT_EQ(0, lstat(target.c_str(), &objCopy));
    EXPECT_EQ(nMode, objCopy.st_mode & 07777);
    EXPECT_EQ(kWanted, velmora_test::ReadFile(target));
  }
  fs::remove_all(other);
}

// Where the file must be copied, a stop (a quit) ends the copy inside the file and the check
// of the copy between its pieces, not only the check of the file: STOPPED, and nothing is
// left under the name.
TEST_F(KeptFileTest, AStopEndsTheCopyOfAFileThatCannotBeLinkedInsideIt) {
  if (!ShmIsAnotherFileSystem()) GTEST_SKIP() << "no writable /dev/shm on another file system than the test folder's";
  const fs::path other = fs::path("/dev/shm") / ("velmora-kept-stop-" + std::to_string(getpid()));
  // Many steps of the copy and pieces of its check.
  std::string strLarge;
  for (int i = 0; strLarge.size() < (32u << 20); ++i) strLarge += "piece " + std::to_string(i) + "\n";
  Write(other / "d/large.bin", strLarge);
  struct Case {
    const char* szWhen;
    std::function<bool(uint64_t uCopied)> fnStopsAt;  // given the bytes the copy holds
  };
  const uint64_t uSize = strLarge.size();
  const Case kCases[] = {
      {"while its bytes are copied", [uSize](uint64_t uCopied) { return uCopied > 0 && uCopied < uSize; }},
      {"while the copy is checked", [uSize](uint64_t uCopied) { return uCopied == uSize; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhen);
    fs::remove_all(staging());
    fs::create_directories(staging() / "d");
    platform::HeldFolder source;
    platform::WrittenTree tree;
    ASSERT_NO_FATAL_FAILURE(HoldSourceAndStaging(other, source, tree));
    platform::FolderWriter writer(tree);
    const fs::path target = staging() / "d/large.bin";
    bool bStopped = false;
    const auto fnGoOn = [&] {
      struct stat objCopy {};
      bStopped = bStopped || (lstat(target.c_str(), &objCopy) == 0 && c.fnStopsAt(objCopy.st_size));
      return !bStopped;
    };
    EXPECT_EQ(KeptFileResult::STOPPED,
              KeepCheckedFile(source, "d/large.bin", uSize, Sha256(strLarge), writer, nullptr, nullptr, fnGoOn));
    EXPECT_TRUE(bStopped);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target, ec)));
  }
  fs::remove_all(other);
}

// A layer folder that is itself a link is not held: nothing below it can be kept.
TEST_F(KeptFileTest, AFolderThatIsALinkIsNotHeld) {
  fs::create_directory_symlink(outside(), root() / "product" / "linked");
  platform::HeldFolder source;
  int nError = 0;
  EXPECT_FALSE(source.Open((root() / "product" / "linked").string(), nError));
  EXPECT_EQ(ELOOP, nError);
  EXPECT_TRUE(source.Open(installed().string(), nError));
}

}  // namespace
