// The folder a layer's downloads go to ("<layer>-archives" beside its folder) as an update
// finds it, through the service program: a link to a user's folder that holds a file named
// like a chunk the update fetches, and a plain file, are moved aside (never followed) and the
// update finishes into a folder of its own; a mount there (a user's folder bound on the name,
// or a file system of its own) refuses the update, in a private mount namespace. In each
// case nothing outside the product folder is written, renamed or deleted: the user's folder
// is exactly as it was, down to its files' inodes and times. An archive is made only as a new
// file (a link or a second name of a user's file put at its name just before is never written
// through), and a download that fails leaves no file behind. The service is the build whose
// warehouse tries are 300 ms apart.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/apps/content_librarian/librarian_service_fixture.h"
#include "tests/support/helper_process.h"

namespace fs = std::filesystem;
using velmora_test::ServiceProcess;

namespace {

// Everything below a folder and the folder itself, no link followed: per relative path its
// kind, inode, link count, size, modification and change times, and a file's bytes. A file
// written, renamed, linked or removed there, or made in it, changes the picture.
std::map<std::string, std::string> Picture(const fs::path& folder) {
  std::map<std::string, std::string> mapPicture;
  const auto fnAdd = [&](const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;
    std::string strWhat = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
                          std::to_string(info.st_nlink) + " " + std::to_string(info.st_size) + " " +
                          std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                          std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
    if (S_ISREG(info.st_mode)) strWhat += " " + velmora_test::ReadFile(path);
    mapPicture[fs::relative(path, folder).string()] = strWhat;
  };
  fnAdd(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) fnAdd(it->path());
  return mapPicture;
}

class DownloadFolderTest : public velmora_test::LibrarianServiceTest {
 protected:
  // The downloads folder of 2.0's "Data", which the update from 1.0 fetches into.
  fs::path Archives() const { return LayerDir("2.0", "Data").string() + "-archives"; }
  // The hash of the chunk of 2.0's "Data" that holds its changed level: the update fetches
  // its archive (the warehouse's manifest names it).
  std::string FetchedChunk() const {
    for (const Json& layer : m_built.at("2.0")["layers"])
      for (const Json& chunk : layer["chunks"])
        for (const Json& file : chunk["files"])
          if (layer["name"] == "Data" && file == "levels/one.txt") return chunk["hash"].get<std::string>();
    ADD_FAILURE() << "no chunk of 2.0 holds Data/levels/one.txt";
    return std::string();
  }
  // A user's folder holding a file named like that chunk (not an archive, nor its size) and
  // another file.
  fs::path UsersFolder() {
    const fs::path folder = home() / "Documents" / "downloads";
    m_dir->WriteFile(fs::relative(folder / FetchedChunk(), root()).string(), "the user's notes, named oddly\n");
    m_dir->WriteFile(fs::relative(folder / "thesis.txt", root()).string(), "chapter one\n");
    return folder;
  }
  // The update to 2.0 on a service started now, and its last state.
  ChangeState Update(std::unique_ptr<ServiceProcess>& rspService) {
    rspService = Start();
    return Run(*rspService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED);
  }
};

// A "-archives" name that is not a folder of the librarian's own: a link to a user's folder
// with a file named like the chunk fetched, and a plain file. Either is moved aside, not
// followed, and the update finishes: 2.0 plays with all its files, nothing is left behind,
// and the user's folder is exactly as it was.
TEST_F(DownloadFolderTest, AnArchivesNameThatIsALinkOrAFileIsMovedAsideAndNothingOutsideChanges) {
  const struct Case {
    const char* szWhat;
    bool bLink;
  } kCases[] = {{"a link to a user's folder", true}, {"a plain file", false}};
  const fs::path users = UsersFolder();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    if (c.bLink)
      fs::create_directory_symlink(users, Archives());
    else
      std::ofstream(Archives()) << "not a folder\n";
    const std::map<std::string, std::string> mapBefore = Picture(users);

    std::unique_ptr<ServiceProcess> spService;
    EXPECT_EQ(CHANGE_STATE_FINISHED, Update(spService)) << spService->Log();
    EXPECT_TRUE(NamesVersion("2.0"));
    ExpectInstalled("2.0");
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "2.0").GetState()) << spService->Log();
    EXPECT_EQ(std::vector<std::string>(), Leftovers());
    Stop(*spService);
    EXPECT_EQ(mapBefore, Picture(users)) << "the user's folder changed\n" << spService->Log();
  }
}

// A chunk server that answers 404 for every archive: the update ends in ERROR once its tries
// are spent and 1.0 plays on, and no try leaves a file in the downloads folder, which stays
// for a retry: neither under the chunk's name nor under any other. The retry, once the server
// serves again, finishes with nothing left behind.
TEST_F(DownloadFolderTest, AFailedDownloadLeavesNoFileBehind) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"fail_count", 1000}, {"fail_status", 404}, {"fail_server", "chunks"}}));
  std::unique_ptr<ServiceProcess> spService;
  EXPECT_EQ(CHANGE_STATE_ERROR, Update(spService)) << spService->Log();
  EXPECT_NE(std::string::npos, spService->Log().find("Got response 404")) << spService->Log();
  std::vector<std::string> vecLeft;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Archives(), ec)) vecLeft.push_back(entry.path().filename());
  EXPECT_EQ(std::vector<std::string>(), vecLeft) << "the chunk fetched is " << FetchedChunk() << "\n"
                                                 << spService->Log();
  EXPECT_TRUE(NamesVersion("1.0"));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();

  ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectInstalled("2.0");
  EXPECT_EQ(std::vector<std::string>(), Leftovers());
  Stop(*spService);
}

// The archive's name taken between its clearing and the archive's creation (the service held
// at its open): by a link to a user's file, or by a second name of a user's file. The archive
// is made only as a new file, never through the name: the update ends in ERROR saying so,
// 1.0 plays on, the user's file keeps its bytes and times, and the update filed again
// finishes.
TEST_F(DownloadFolderTest, AnArchiveIsMadeOnlyAsANewFileNeverThroughANameTakenMeanwhile) {
  const struct Case {
    const char* szWhat;
    bool bSymbolic;
  } kCases[] = {{"a link to a user's file", true}, {"another name of a user's file", false}};
  const fs::path users = UsersFolder();
  const fs::path thesis = users / "thesis.txt";
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    const fs::path archive = Archives() / FetchedChunk();
    const fs::path hold = root() / ("hold-" + std::to_string(++nCase));
    fs::create_directories(hold);
    const std::string strBytes = velmora_test::ReadFile(thesis);
    const fs::file_time_type timeWritten = fs::last_write_time(thesis);

    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_HOLD_CALL=create|" + archive.string() + "|" + hold.string()});
    OpenPetition objUpdate = File(*spService, Kind::kInstall, ReleaseRef("2.0"));
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    if (c.bSymbolic)
      fs::create_symlink(thesis, archive);
    else
      fs::create_hard_link(thesis, archive);
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objStatus = Await(*spService, objUpdate, Reaches(CHANGE_STATE_FINISHED));
    objUpdate.spUser->RequestPetitionForget(objUpdate.nToken);
    EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << spService->Log();
    EXPECT_NE(std::string::npos, spService->Log().find("its archive could not be written: File exists"))
        << spService->Log();
    EXPECT_EQ(strBytes, velmora_test::ReadFile(thesis)) << "the user's file was written\n" << spService->Log();
    EXPECT_TRUE(fs::last_write_time(thesis) == timeWritten) << "the user's file was written";
    EXPECT_TRUE(NamesVersion("1.0"));
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();

    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    ExpectInstalled("2.0");
    EXPECT_EQ(std::vector<std::string>(), Leftovers());
    Stop(*spService);
    EXPECT_EQ(strBytes, velmora_test::ReadFile(thesis));
    EXPECT_TRUE(fs::last_write_time(thesis) == timeWritten);
  }
}

// The mounts of the next test are made in a helper: this test binary run again in a mount
// namespace of its own (as root the plain way, otherwise inside a user namespace of its
// own), made private so that nothing mounted there reaches the rest of the machine; the
// service it starts sees them too.
class DownloadFolderMountHelper : public DownloadFolderTest {
 public:
  // The file where the helper writes why it could not mount (a sandbox that forbids it),
  // named to it by the parent through this variable.
  static constexpr const char* kNoMountFileVar = "VELMORA_TEST_NO_MOUNT_FILE";

 protected:
  void TearDown() override {
    if (m_bMounted) umount2(Archives().c_str(), MNT_DETACH);
    DownloadFolderTest::TearDown();
  }
  // This process's mounts, private to it from here on; false (with the reason written for
  // the parent) where it may not have them.
  static bool MakeMountsPrivate() {
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    const int nError = errno;
    if (const char* szFile = std::getenv(kNoMountFileVar))
      std::ofstream(szFile) << "no private mount namespace here: " << std::strerror(nError);
    return false;
  }
  // Mounts source (a folder to bind, or with szType a file system of that type) on the
  // downloads folder's name; a failure is the test's.
  void MountOnArchives(const fs::path& source, const char* szType) {
    fs::create_directories(Archives());
    const int nResult = szType == nullptr ? mount(source.c_str(), Archives().c_str(), nullptr, MS_BIND, nullptr)
                                          : mount(szType, Archives().c_str(), szType, 0, "size=1m");
    ASSERT_EQ(0, nResult) << "mounting on " << Archives() << ": " << std::strerror(errno);
    m_bMounted = true;
  }
  // The update meets the mount: it ends in ERROR saying so, 1.0 plays on, and what the
  // mount shows is as it was.
  void ExpectRefused(const fs::path& shown) {
    const std::map<std::string, std::string> mapBefore = Picture(shown);
    std::unique_ptr<ServiceProcess> spService;
    EXPECT_EQ(CHANGE_STATE_ERROR, Update(spService)) << spService->Log();
    EXPECT_NE(std::string::npos, spService->Log().find("something is mounted there")) << spService->Log();
    EXPECT_TRUE(NamesVersion("1.0"));
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
    Stop(*spService);
    ExpectInstalled("1.0");
    EXPECT_EQ(mapBefore, Picture(shown)) << "what the mount shows changed\n" << spService->Log();
  }

 private:
  bool m_bMounted = false;
};

// A mount on the downloads folder's name is never filled, moved or emptied, whatever it
// shows: a user's folder bound there (the same file system, so only the mount tells it
// apart), or a file system of its own.
TEST_F(DownloadFolderTest, AnArchivesFolderThatIsAMountRefusesTheUpdate) {
  for (const char* szHelper : {"DownloadFolderMountHelper.DISABLED_BindMountOfAUsersFolder",
                               "DownloadFolderMountHelper.DISABLED_FileSystemOfItsOwn"}) {
    SCOPED_TRACE(szHelper);
    const fs::path noMount = root() / "no-mount";
    pid_t pid = -1;
    std::string strNoNamespace;
    const int nStarted = velmora_test::SpawnHelperTestWithMountRights(
        szHelper, {std::string(DownloadFolderMountHelper::kNoMountFileVar) + "=" + noMount.string()}, pid,
        strNoNamespace);
    if (!strNoNamespace.empty()) GTEST_SKIP() << strNoNamespace;
    ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
    const bool bPassed = velmora_test::WaitForSuccess(pid);
    if (fs::exists(noMount)) GTEST_SKIP() << velmora_test::ReadFile(noMount);
    EXPECT_TRUE(bPassed) << "the helper failed (its output is above)";
  }
}

TEST_F(DownloadFolderMountHelper, DISABLED_BindMountOfAUsersFolder) {
  if (!MakeMountsPrivate()) GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path users = UsersFolder();
  ASSERT_NO_FATAL_FAILURE(MountOnArchives(users, nullptr));
  ExpectRefused(users);
}

TEST_F(DownloadFolderMountHelper, DISABLED_FileSystemOfItsOwn) {
  if (!MakeMountsPrivate()) GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  ASSERT_NO_FATAL_FAILURE(MountOnArchives(fs::path(), "tmpfs"));
  std::ofstream(Archives() / FetchedChunk()) << "on the mount\n";
  ExpectRefused(Archives());
}

}  // namespace
