// The product folder held from the last look to the record, through the service program as a
// local process meets it: a folder the service has written (a save's new folder, a layer's
// "-new" folder, a folder inside either) swapped for a link to a user's folder, for an empty
// folder or for another real folder, at the rename that puts it in place (held there by the
// system-call recorder) or by a process that watches for it. The service records only what
// it wrote: the save or the layer is refused, what the rename put in place is taken back out
// without being followed, nothing outside the product folder is written, renamed or deleted,
// the installed release plays and the game's folder is as it was; the same run again then
// ends whole and leaves nothing behind. A repair on an overlay whose lower layer holds the
// installed product (content baked into an image) mends it, in a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/apps/content_librarian/librarian_service_fixture.h"
#include "tests/support/deep_file.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/helper_process.h"
#include "tests/support/whole_second_mount.h"

namespace fs = std::filesystem;
using velmora_test::ServiceProcess;

namespace {

using Snapshot = velmora_test::FolderSnapshot;
using velmora_test::TakeSnapshot;

// The device and inode of what the name is, not followed; zeros when nothing is.
std::pair<dev_t, ino_t> IdentityOf(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {0, 0};
  return {info.st_dev, info.st_ino};
}

// How a local process swaps a folder the service has written.
enum class Swap {
  kLink,   // for a link to the user's folder, the folder itself moved out of the product folder
  kEmpty,  // for an empty folder, the same
  kInner,  // a folder inside it renamed beside itself and made again, empty
};

class HeldProductFolderTest : public velmora_test::LibrarianServiceTest {
 protected:
  // A user's folder the links lead to: it holds a chunk list and a save document of its
  // own, which a document written through a link would replace.
  fs::path UsersFolder() {
    const fs::path folder = home() / "Documents" / "work";
    if (!fs::exists(folder)) {
      m_dir->WriteFile(fs::relative(folder / "chunks.xml", root()).string(), "the user's own list\n");
      m_dir->WriteFile(fs::relative(folder / "product_save.xml", root()).string(), "the user's own notes\n");
      m_dir->WriteFile(fs::relative(folder / "levels" / "one.txt", root()).string(), "the user's level\n");
      m_dir->WriteFile(fs::relative(folder / "sub" / "inner.dat", root()).string(), "the user's data\n");
    }
    return folder;
  }

  // Swaps the folder as eSwap says (strInner: the folder inside it, for kInner); false with
  // the cause when the folder was no longer there to swap.
  bool SwapFolder(const fs::path& folder, Swap eSwap, const std::string& strInner, std::string& rStrWhy) {
    std::error_code ec;
    if (eSwap == Swap::kInner) {
      fs::rename(folder / strInner, folder / (strInner + "-moved"), ec);
      if (!ec) fs::create_directory(folder / strInner, ec);
    } else {
      fs::rename(folder, root() / ("taken-away-" + std::to_string(++m_nTaken)), ec);
      if (!ec && eSwap == Swap::kLink) fs::create_directory_symlink(UsersFolder(), folder, ec);
      if (!ec && eSwap == Swap::kEmpty) fs::create_directory(folder, ec);
    }
    rStrWhy = ec.message();
    return !ec;
  }

  // The new save folder the service is putting together, if any.
  fs::path NewSaveFolder() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ProductDir(), ec))
      if (entry.path().filename().string().rfind(".new-save-", 0) == 0 &&
          entry.path().string().find(".old-") == std::string::npos)
        return entry.path();
    return {};
  }

  // The folders of the product folder that a plan writes before it puts them in place (a
  // save's new folder, a layer's "-new" folder), once removals under way have ended.
  std::vector<fs::path> NewFolders() const {
    std::vector<fs::path> vecFolders;
    velmora_test::PollUntil(std::chrono::seconds(20), [&] {
      vecFolders.clear();
      for (const auto& entry : fs::directory_iterator(ProductDir())) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind(".new-save-", 0) == 0 || strName.find("-new") != std::string::npos)
          vecFolders.push_back(entry.path());
      }
      return vecFolders.empty();
    });
    return vecFolders;
  }

  // A game's folder as the game client writes it, with a folder inside.
  // 1.0 installed with one save keeping vecKept, the service stopped: the save's playable hash.
  std::string InstallWithASave(const std::vector<std::string>& vecKept) {
    Install("1.0");
    if (HasFatalFailure()) return std::string();
    std::unique_ptr<ServiceProcess> spService = Start();
    const std::string strSave = AddSave(*spService, "1.0", vecKept, "position=1\n");
    Stop(*spService);
    return strSave;
  }

  // The game's folder handed over again as a save of 1.0 keeping "Bin": its status once the
  // save has ended.
  CChangePlanStatus SaveAgain(ServiceProcess& rService, const fs::path& game) {
    CLibrarianUserPtr spAgain = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                       velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    CChangePlanStatus objStatus;
    EXPECT_TRUE(spAgain->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << rService.Log();
    PollWhileServing(rService, std::chrono::seconds(60), [&] { return HasEnded(*spAgain, nToken, objStatus); });
    spAgain->RequestPetitionForget(nToken);
    return objStatus;
  }

  // The save's folder, a real folder, holds the game's files as objGame shows them and its
  // own two documents, nothing else.
  void ExpectSaveHoldsTheGamesFiles(const std::string& strSave, const Snapshot& objGame) {
    Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
    EXPECT_EQ(1u, objInPlace.erase("chunks.xml"));
    EXPECT_EQ(1u, objInPlace.erase("product_save.xml"));
    EXPECT_EQ(objGame, objInPlace);
    EXPECT_FALSE(fs::is_symlink(SaveDir(strSave)));
  }

  fs::path GameFolder(const std::string& strName) {
    const fs::path folder = TempSaveLayers() / strName;
    m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=" + strName + "\n");
    m_dir->WriteFile(fs::relative(folder / "sub" / "inner.dat", root()).string(), "inner of " + strName + "\n");
    return folder;
  }

  // Puts a named pipe at the file's name in one step (made beside it, renamed over it), as a
  // local process may; false with the cause.
  static bool PutPipeAt(const fs::path& file, std::string& rStrWhy) {
    const fs::path pipe = file.parent_path() / ".a-pipe";
    if (mkfifo(pipe.c_str(), 0600) != 0) {
      rStrWhy = std::strerror(errno);
      return false;
    }
    std::error_code ec;
    fs::rename(pipe, file, ec);
    rStrWhy = ec.message();
    return !ec;
  }

  // A save of the game's folder (bSave) or the update to 2.0, filed at a service held at the
  // rename of strHeld until the test lets it go (VELMORA_HOLD_CALL): returns once it is held.
  struct HeldPetition {
    std::unique_ptr<ServiceProcess> spService;
    CLibrarianUserPtr spUser;
    int nToken = -1;
    OpenPetition objUpdate;
    bool bSave = false;
  };
  void FileHeldAtRename(const std::string& strHeld, const fs::path& hold, bool bSave, const fs::path& game,
                        HeldPetition& rOut) {
    rOut.bSave = bSave;
    rOut.spService = Start({"VELMORA_HOLD_CALL=rename|" + strHeld + "|" + hold.string()});
    rOut.spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                         velmora_test::HangBound(std::chrono::seconds(10)));
    if (bSave)
      ASSERT_TRUE(rOut.spUser->PetitionAddSavePlayable(&rOut.nToken, SaveIn(game, "1.0", {"Bin"})))
          << rOut.spService->Log();
    else
      rOut.objUpdate = File(*rOut.spService, Kind::kInstall, ReleaseRef("2.0"));
    PollWhileServing(*rOut.spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << rOut.spService->Log();
  }
  // Lets the held petition go and waits for its end.
  CChangePlanStatus ReleaseAndAwaitEnd(HeldPetition& rHeld, const fs::path& hold) {
    std::ofstream(hold / "release").close();
    CChangePlanStatus objStatus;
    if (rHeld.bSave) {
      PollWhileServing(*rHeld.spService, std::chrono::seconds(60),
                       [&] { return HasEnded(*rHeld.spUser, rHeld.nToken, objStatus); });
      rHeld.spUser->RequestPetitionForget(rHeld.nToken);
    } else {
      objStatus = Await(*rHeld.spService, rHeld.objUpdate, Reaches(CHANGE_STATE_FINISHED));
      rHeld.objUpdate.spUser->RequestPetitionForget(rHeld.objUpdate.nToken);
    }
    return objStatus;
  }

  // How bytes are written in place into a file the service wrote
  // (ExpectBytesWrittenInPlaceNeverRecorded).
  enum class InPlace {
    kAppended,  // added at its end: its size tells them
    // over its first bytes, its size kept: on a file system whose times keep whole seconds,
    // within the second the file was written, nothing but its bytes tells them
    kAtItsSize,
  };
  // Bytes written in place, through the very file the service wrote (its inode kept), after
  // the service hashed it: into a save's new file and into a layer's "-new" file while held at
  // the rename into place, and into the file of a save already in place while held at the
  // rename of its document beside product.xml, before the game's files are removed. None is
  // recorded as written: the save or the update ends ERROR with the log saying which file, the
  // game's folder keeps its files, and an update refused is not recorded after a restart
  // either; run again, it ends whole.
  void ExpectBytesWrittenInPlaceNeverRecorded(InPlace eHow) {
    enum class When { kSaveBeforeItsCheck, kLayerBeforeItsCheck, kSaveBeforeTheGamesFilesGo };
    struct Case {
      const char* szName;
      When eWhen;
      const char* szFile;  // the file written into, in the save's or the layer's folder
    };
    const Case kCases[] = {
        {"a save's new file, held at the rename into place", When::kSaveBeforeItsCheck, "sub/inner.dat"},
        {"a layer's new file, held at the rename into place", When::kLayerBeforeItsCheck, "levels/one.txt"},
        {"a placed save's file, held before the game's files go", When::kSaveBeforeTheGamesFilesGo, "state.dat"},
    };
    int nRun = 0;
    // Runs the case once: whether the bytes were written within the second the file was (for
    // eHow kAtItsSize; else true).
    const auto fnRun = [&](const Case& c) {
      const int nCase = ++nRun;
      std::error_code ec;
      fs::remove_all(ProductDir(), ec);
      Install("1.0");
      if (HasFatalFailure()) return true;
      const bool bSave = c.eWhen != When::kLayerBeforeItsCheck;
      const fs::path game = GameFolder("written-" + std::to_string(nCase));
      const Snapshot objGame = TakeSnapshot(game);
      const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
      const fs::path hold = root() / ("hold-written-" + std::to_string(nCase));
      fs::create_directories(hold);
      const std::string strHeld = c.eWhen == When::kSaveBeforeItsCheck ? (ProductDir() / ".savelayers").string() + "/*"
                                  : c.eWhen == When::kLayerBeforeItsCheck
                                      ? LayerDir("2.0", "Data").string()
                                      : (ProductDir() / "save-playable-*.xml").string();
      HeldPetition objHeld;
      FileHeldAtRename(strHeld, hold, bSave, game, objHeld);
      if (HasFatalFailure()) return true;
      std::unique_ptr<ServiceProcess>& spService = objHeld.spService;
      // The folder the service wrote, before or after its rename into place: its chunk list
      // names the file with the hash of the bytes it wrote.
      fs::path written;
      if (c.eWhen == When::kSaveBeforeItsCheck) written = NewSaveFolder();
      if (c.eWhen == When::kLayerBeforeItsCheck) written = LayerDir("2.0", "Data").string() + "-new";
      if (c.eWhen == When::kSaveBeforeTheGamesFilesGo)
        for (const auto& entry : fs::directory_iterator(ProductDir() / ".savelayers")) written = entry.path();
      EXPECT_TRUE(fs::exists(written / "chunks.xml")) << written;
      EXPECT_NE(std::string::npos, velmora_test::ReadFile(written / "chunks.xml").find(c.szFile));
      const fs::path file = written / c.szFile;
      struct stat before {};
      EXPECT_EQ(0, lstat(file.c_str(), &before)) << file;
      if (eHow == InPlace::kAppended) {
        std::ofstream out(file, std::ios::app);
        out << "bytes nobody hashed\n";
      } else {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out << "###";
      }
      const bool bWithinItsSecond = eHow == InPlace::kAppended || velmora_test::TimesKeptTheirSecond(file, before);
      const CChangePlanStatus objStatus = ReleaseAndAwaitEnd(objHeld, hold);
      const std::string strLog = spService->Log();
      EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << strLog;
      EXPECT_NE(std::string::npos,
                strLog.find("'" + std::string(c.szFile) + "' in it was written to after its writer closed it"))
          << strLog;
      EXPECT_EQ(objGame, TakeSnapshot(game)) << "the game's folder changed\n" << strLog;
      if (c.eWhen != When::kSaveBeforeTheGamesFilesGo) {
        EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml")) << strLog;
      }
      if (c.eWhen == When::kSaveBeforeItsCheck) {
        EXPECT_TRUE(fs::is_empty(ProductDir() / ".savelayers")) << strLog;
      }
      if (c.eWhen == When::kLayerBeforeItsCheck) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(LayerDir("2.0", "Data"))));
        // Not recorded after a restart either: 1.0 plays, 2.0 is not installed.
        Stop(*spService);
        spService = Start();
        EXPECT_FALSE(NamesVersion("2.0"));
        EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
        EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED))
            << spService->Log();
        ExpectInstalled("2.0");
      }
      Stop(*spService);
      return bWithinItsSecond;
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.szName);
      // A write in the second after the file's gives it other times, which tell it anyway: the
      // case is run again until the write falls within the file's own second.
      bool bWithinItsSecond = false;
      for (int nTry = 0; nTry < 5 && !bWithinItsSecond && !HasFatalFailure(); ++nTry) bWithinItsSecond = fnRun(c);
      EXPECT_TRUE(bWithinItsSecond) << "the second turned at every try";
    }
  }

  int m_nTaken = 0;
};

// A save's new folder swapped once its own document is written: held at the rename into the
// saves folder (for a link to a user's folder, for an empty folder, or with a folder inside
// swapped for an empty one), or by a process watching the product folder with no hold, for a
// link and for an empty folder. A save that is refused leaves the game's folder as it was,
// product.xml as it was and nothing in the saves folder; one the watcher missed is whole. The
// same save handed over again is then taken whole, plays, and nothing is left behind.
TEST_F(HeldProductFolderTest, ASaveIsRecordedOnlyAsItsNewFolderWasWritten) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  struct Case {
    const char* szName;
    Swap eSwap;
    bool bHeld;  // held at the rename into place; else swapped by a watcher
  };
  const Case kCases[] = {
      {"held at the rename, swapped for a link to a user's folder", Swap::kLink, true},
      {"held at the rename, swapped for an empty folder", Swap::kEmpty, true},
      {"held at the rename, a folder inside swapped for an empty one", Swap::kInner, true},
      {"watched, swapped for a link once its document is written", Swap::kLink, false},
      {"watched, swapped for an empty folder once its document is written", Swap::kEmpty, false},
  };
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  std::set<std::string> setAllowed = {".savelayers"};
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    const fs::path game = GameFolder("game-" + std::to_string(++nCase));
    const Snapshot objGame = TakeSnapshot(game);
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
    const Snapshot objSaves = TakeSnapshot(ProductDir() / ".savelayers");
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    fs::create_directories(hold);
    std::vector<std::string> vecSettings;
    if (c.bHeld)
      vecSettings.push_back("VELMORA_HOLD_CALL=rename|" + (ProductDir() / ".savelayers").string() + "/*|" +
                            hold.string());
    std::unique_ptr<ServiceProcess> spService = Start(vecSettings);
    // The watcher swaps the new folder as soon as the save's own document is in it.
    std::atomic<bool> bStop{false};
    std::atomic<bool> bSwapped{false};
    std::thread watcher;
    if (!c.bHeld)
      watcher = std::thread([&] {
        while (!bStop) {
          const fs::path newSave = NewSaveFolder();
          std::string strWhy;
          if (!newSave.empty() && fs::exists(newSave / "product_save.xml") &&
              SwapFolder(newSave, c.eSwap, "sub", strWhy)) {
            bSwapped = true;
            return;
          }
          std::this_thread::yield();
        }
      });
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
    if (c.bHeld) {
      PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
      ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
      std::string strWhy;
      EXPECT_TRUE(SwapFolder(NewSaveFolder(), c.eSwap, "sub", strWhy)) << strWhy;
      std::ofstream(hold / "release").close();
    }
    CChangePlanStatus objSaved;
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
    spUser->RequestPetitionForget(nToken);
    bStop = true;
    if (watcher.joinable()) watcher.join();

    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed\n" << spService->Log();
    const std::string strLog = spService->Log();
    if (objSaved.GetState() == CHANGE_STATE_FINISHED) {
      // Only a watcher that came too late lets the save through, and then it is whole.
      EXPECT_FALSE(c.bHeld || bSwapped) << strLog;
      const std::string strSave(objSaved.GetNewPlayableHash().c_str());
      setAllowed.insert("save-playable-" + strSave + ".xml");
      ExpectSaveHoldsTheGamesFiles(strSave, objGame);
    } else {
      EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << strLog;
      EXPECT_EQ(objGame, TakeSnapshot(game)) << "the game's folder changed";
      EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
      EXPECT_EQ(objSaves, TakeSnapshot(ProductDir() / ".savelayers")) << strLog;
      // Refused at the rename's new name; a watcher may also have come before the look
      // that precedes the rename.
      EXPECT_TRUE(strLog.find("is not the folder written") != std::string::npos ||
                  (!c.bHeld && strLog.find("is no longer the one written") != std::string::npos))
          << strLog;
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS)) << strLog;
      // Handed over again, the same save is taken whole, and the run leaves nothing behind.
      objSaved = SaveAgain(*spService, game);
      ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << spService->Log();
      const std::string strSave(objSaved.GetNewPlayableHash().c_str());
      setAllowed.insert("save-playable-" + strSave + ".xml");
      ExpectSaveHoldsTheGamesFiles(strSave, objGame);
    }
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
    EXPECT_EQ(std::vector<std::string>(), Leftovers(setAllowed)) << spService->Log();
    Stop(*spService);
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
  }
}

// A file inside a save's new folder or a layer's "-new" folder swapped once the chunk list
// names it, with the service held at the rename into place: for a link to a user's file, a
// named pipe, or other bytes renamed over it. The chunk list and the folders are as written,
// but a file is not: the save or the update ends in ERROR, what the rename put in place is
// taken back out, product.xml is as it was, the user's file and the game's folder are as
// they were (the game's file is not removed), and the installed release plays. The same save
// or update again then ends whole and leaves nothing behind.
TEST_F(HeldProductFolderTest, AFileSwappedInsideIsNeverRecorded) {
  enum class FileSwap { kLink, kNamedPipe, kOtherBytes };
  struct Case {
    const char* szName;
    bool bSave;          // a save's new folder; else the "-new" folder of 2.0's "Data"
    const char* szFile;  // the file swapped, in that folder
    FileSwap eSwap;
    const char* szWhy;  // how the log says it is not as written
  };
  const Case kCases[] = {
      {"a save's file swapped for a link to a user's file", true, "state.dat", FileSwap::kLink, "is a symbolic link"},
      {"a save's file swapped for a named pipe", true, "sub/inner.dat", FileSwap::kNamedPipe, "is not of the kind"},
      {"other bytes renamed over a save's file", true, "state.dat", FileSwap::kOtherBytes, "is another file"},
      {"a layer's file swapped for a link to a user's file", false, "levels/one.txt", FileSwap::kLink,
       "is a symbolic link"},
      {"a layer's kept file swapped for a named pipe", false, "readme.txt", FileSwap::kNamedPipe, "is not of the kind"},
      {"other bytes renamed over a layer's file", false, "levels/one.txt", FileSwap::kOtherBytes, "is another file"},
  };
  const fs::path users = UsersFolder();
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    const Snapshot objUsers = TakeSnapshot(users);
    const fs::path game = GameFolder("game-" + std::to_string(++nCase));
    const Snapshot objGame = TakeSnapshot(game);
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
    const auto objInstalledData = IdentityOf(LayerDir("1.0", "Data"));
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    fs::create_directories(hold);
    const std::string strHeld =
        c.bSave ? (ProductDir() / ".savelayers").string() + "/*" : LayerDir("2.0", "Data").string();
    HeldPetition objHeld;
    ASSERT_NO_FATAL_FAILURE(FileHeldAtRename(strHeld, hold, c.bSave, game, objHeld));
    std::unique_ptr<ServiceProcess>& spService = objHeld.spService;
    // The folder about to be renamed into place: its chunk list is written and names the file.
    const fs::path written = c.bSave ? NewSaveFolder() : fs::path(LayerDir("2.0", "Data").string() + "-new");
    ASSERT_TRUE(fs::exists(written / "chunks.xml")) << written;
    ASSERT_NE(std::string::npos, velmora_test::ReadFile(written / "chunks.xml").find(c.szFile));
    const fs::path made = root() / ("swapped-in-" + std::to_string(nCase));
    if (c.eSwap == FileSwap::kLink) fs::create_symlink(users / "levels" / "one.txt", made);
    if (c.eSwap == FileSwap::kNamedPipe) {
      ASSERT_EQ(0, mkfifo(made.c_str(), 0600)) << std::strerror(errno);
    }
    if (c.eSwap == FileSwap::kOtherBytes) std::ofstream(made) << "other bytes\n";
    fs::rename(made, written / c.szFile);
    CChangePlanStatus objStatus = ReleaseAndAwaitEnd(objHeld, hold);
    const std::string strLog = spService->Log();
    EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << strLog;
    EXPECT_NE(std::string::npos,
              strLog.find("is not the folder written: '" + std::string(c.szFile) + "' in it " + c.szWhy))
        << strLog;
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed\n" << strLog;
    EXPECT_EQ(objGame, TakeSnapshot(game)) << "the game's folder changed\n" << strLog;
    EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
    EXPECT_EQ(objInstalledData, IdentityOf(LayerDir("1.0", "Data"))) << strLog;
    EXPECT_FALSE(fs::exists(fs::symlink_status(LayerDir("2.0", "Data"))));
    if (c.bSave) {
      EXPECT_TRUE(fs::is_empty(ProductDir() / ".savelayers")) << strLog;
    }
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << strLog;

    // The same again ends whole, and nothing is left behind.
    std::set<std::string> setAllowed = {".savelayers"};
    if (c.bSave) {
      objStatus = SaveAgain(*spService, game);
      ASSERT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState()) << spService->Log();
      const std::string strSave(objStatus.GetNewPlayableHash().c_str());
      setAllowed.insert("save-playable-" + strSave + ".xml");
      ExpectSaveHoldsTheGamesFiles(strSave, objGame);
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
    } else {
      EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED))
          << spService->Log();
      ExpectInstalled("2.0");
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "2.0").GetState()) << spService->Log();
    }
    EXPECT_EQ(std::vector<std::string>(), Leftovers(setAllowed)) << spService->Log();
    Stop(*spService);
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
  }
}

// Bytes added in place to a file the service wrote, after it hashed it, are never recorded
// (ExpectBytesWrittenInPlaceNeverRecorded).
TEST_F(HeldProductFolderTest, BytesWrittenInPlaceAfterTheHashAreNeverRecorded) {
  ExpectBytesWrittenInPlaceNeverRecorded(InPlace::kAppended);
}

// A file of the installed layer that the update to 2.0 keeps (1.0's "Data/readme.txt", which
// 2.0 does not change) written in place, at its own size, while the update hashes it: held at
// the read that finds its end, once every byte was read and matched the listing. The new
// folder counts with the file as it was before it was read, so the look at its new name sees
// the write: the update ends ERROR naming the file and records nothing, not after a restart
// either; with the file's bytes back as they were, the same update ends whole.
TEST_F(HeldProductFolderTest, AKeptFileWrittenWhileItIsHashedIsNeverRecorded) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path kept = LayerDir("1.0", "Data") / "readme.txt";
  const std::string strKept = velmora_test::ReadFile(kept);
  const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
  const fs::path hold = root() / "hold-kept";
  fs::create_directories(hold);
  std::unique_ptr<ServiceProcess> spService =
      Start({"VELMORA_HOLD_CALL=read|" + kept.string() + "|" + hold.string() + "|2"});
  OpenPetition objUpdate = File(*spService, Kind::kInstall, ReleaseRef("2.0"));
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
  ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
  {
    std::fstream out(kept, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(strKept.size(), '#');
  }
  std::ofstream(hold / "release").close();
  const CChangePlanStatus objStatus = Await(*spService, objUpdate, Reaches(CHANGE_STATE_FINISHED));
  objUpdate.spUser->RequestPetitionForget(objUpdate.nToken);
  EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << spService->Log();
  EXPECT_NE(std::string::npos, spService->Log().find("'readme.txt' in it was written to after its writer closed it"))
      << spService->Log();
  EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
  Stop(*spService);
  spService = Start();
  EXPECT_FALSE(NamesVersion("2.0")) << spService->Log();
  std::ofstream(kept, std::ios::trunc | std::ios::binary) << strKept;
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectInstalled("2.0");
  Stop(*spService);
}

// The saves folder swapped for a link to a user's folder: nothing is put through it, the
// save is refused with the user's folder and the game's as they were, and once the saves
// folder is a folder again the same save is taken whole.
TEST_F(HeldProductFolderTest, ASavesFolderThatIsALinkRefusesTheSave) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  fs::create_directory_symlink(users, ProductDir() / ".savelayers");
  const fs::path game = GameFolder("linked-saves");
  const Snapshot objGame = TakeSnapshot(game);
  std::unique_ptr<ServiceProcess> spService = Start();
  CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                    velmora_test::HangBound(std::chrono::seconds(10)));
  int nToken = -1;
  ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
  CChangePlanStatus objSaved;
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
  spUser->RequestPetitionForget(nToken);
  EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << spService->Log();
  EXPECT_NE(std::string::npos, spService->Log().find("is a symbolic link, which is not followed")) << spService->Log();
  EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
  EXPECT_EQ(objGame, TakeSnapshot(game)) << "the game's folder changed";
  fs::remove(ProductDir() / ".savelayers");
  const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
  ASSERT_EQ(64u, strSave.size());
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", "save-playable-" + strSave + ".xml"}));
  Stop(*spService);
  EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
}

// A save's folder swapped after the look at its new name, before the save is recorded (held
// at the rename of the save's document beside product.xml): for a real folder holding another
// save's own document, for an empty folder, or for a link to a user's folder. The record is
// made of what was checked, never of what the name holds by then: the save's document beside
// product.xml names the save the game handed over and the layer it keeps, nothing is written
// into what was put at the save's name nor where the link leads, and the service serves on:
// the release and the earlier save play.
TEST_F(HeldProductFolderTest, ASaveFolderSwappedAfterItsCheckIsRecordedAsChecked) {
  const std::string strEarlier = InstallWithASave({"Data"});
  ASSERT_EQ(64u, strEarlier.size());
  std::unique_ptr<ServiceProcess> spService;
  enum class Put { kOtherSave, kEmpty, kLink };
  const struct Case {
    const char* szName;
    Put ePut;
  } kCases[] = {{"a real folder holding another save's document", Put::kOtherSave},
                {"an empty folder", Put::kEmpty},
                {"a link to a user's folder", Put::kLink}};
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  const fs::path saves = ProductDir() / ".savelayers";
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    const fs::path hold = root() / ("hold-" + std::to_string(++nCase));
    fs::create_directories(hold);
    spService =
        Start({"VELMORA_HOLD_CALL=rename|" + (ProductDir() / "save-playable-*.xml").string() + "|" + hold.string()});
    std::set<fs::path> setBefore;
    for (const auto& entry : fs::directory_iterator(saves)) setBefore.insert(entry.path());
    const fs::path game = GameFolder("swapped-" + std::to_string(nCase));
    const Snapshot objGame = TakeSnapshot(game);
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    // The save's folder, in place and checked, is taken away and something else put there.
    fs::path placed;
    for (const auto& entry : fs::directory_iterator(saves))
      if (setBefore.count(entry.path()) == 0) placed = entry.path();
    ASSERT_FALSE(placed.empty()) << spService->Log();
    fs::rename(placed, root() / ("taken-away-" + std::to_string(nCase)));
    if (c.ePut == Put::kOtherSave) fs::copy(SaveDir(strEarlier), placed, fs::copy_options::recursive);
    if (c.ePut == Put::kEmpty) fs::create_directory(placed);
    if (c.ePut == Put::kLink) fs::create_directory_symlink(users, placed);
    const fs::file_type ePut = fs::symlink_status(placed).type();
    const Snapshot objPut = c.ePut == Put::kLink ? Snapshot() : TakeSnapshot(placed);
    std::ofstream(hold / "release").close();
    CChangePlanStatus objSaved;
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
    spUser->RequestPetitionForget(nToken);

    const std::string strLog = spService->Log();
    ASSERT_FALSE(spService->WaitForExit(std::chrono::milliseconds(0)).has_value()) << "the service ended\n" << strLog;
    EXPECT_EQ(std::string::npos, strLog.find("Fatal librarian error")) << strLog;
    EXPECT_EQ(ePut, fs::symlink_status(placed).type()) << strLog;
    if (c.ePut != Put::kLink) {
      EXPECT_EQ(objPut, TakeSnapshot(placed)) << "what was put at the save's name changed";
    }
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed\n" << strLog;
    if (objSaved.GetState() == CHANGE_STATE_FINISHED) {
      // Recorded as checked: the save the game handed over, of 1.0 keeping "Bin" alone.
      const std::string strSave(objSaved.GetNewPlayableHash().c_str());
      const std::string strDocument = velmora_test::ReadFile(ProductDir() / ("save-playable-" + strSave + ".xml"));
      EXPECT_NE(std::string::npos, strDocument.find("<release version=\"1.0\">")) << strDocument;
      EXPECT_NE(std::string::npos, strDocument.find("name=\"Bin\"")) << strDocument;
      EXPECT_EQ(std::string::npos, strDocument.find("name=\"Data\"")) << strDocument;
    } else {
      EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << strLog;
      EXPECT_EQ(objGame, TakeSnapshot(game)) << "the game's folder changed";
    }
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strEarlier).GetState()) << spService->Log();
    Stop(*spService);
    // What was put there goes, for the next case.
    fs::remove_all(placed);
  }
  EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
}

// A save's folder, in place and checked, swapped for another folder of the user's before a
// record that then fails (product.xml cannot be flushed: the disk is full). The failure
// takes back only the folder the save put in place: the folder now at the save's name is
// not moved under the new save's name, where the give-up would delete it, but stays as it
// was. The service ends, as a product file that cannot be written ends it.
TEST_F(HeldProductFolderTest, AFailedRecordTakesBackOnlyTheSavesOwnFolder) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path saves = ProductDir() / ".savelayers";
  const fs::path hold = root() / "hold";
  fs::create_directories(hold);
  std::unique_ptr<ServiceProcess> spService = Start(
      {"VELMORA_HOLD_CALL=rename|" + (velmora_test::KernelPath(ProductDir()) / "save-playable-*.xml").string() + "|" +
           hold.string(),
       "VELMORA_FAIL_CALL=fsync|" + (velmora_test::KernelPath(ProductDir()) / "product-*.xml").string() + "|1|ENOSPC"});
  const fs::path game = GameFolder("swapped-before-a-failed-record");
  CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                    velmora_test::HangBound(std::chrono::seconds(10)));
  int nToken = -1;
  ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
  ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
  fs::path placed;
  for (const auto& entry : fs::directory_iterator(saves))
    if (entry.path().filename().string().front() != '.') placed = entry.path();
  ASSERT_FALSE(placed.empty()) << spService->Log();
  fs::rename(placed, root() / "taken-away");
  m_dir->WriteFile(fs::relative(placed / "notes.txt", root()).string(), "the user's own notes\n");
  const Snapshot objPut = TakeSnapshot(placed);
  const auto identityPut = IdentityOf(placed);
  std::ofstream(hold / "release").close();
  ASSERT_TRUE(spService->WaitForExit(velmora_test::HangBound(std::chrono::seconds(60))).has_value())
      << "the service serves on\n"
      << spService->Log();
  const std::string strLog = spService->Log();
  EXPECT_NE(std::string::npos, strLog.find("Fatal librarian error reported: Failed to write product file")) << strLog;
  EXPECT_EQ(identityPut, IdentityOf(placed)) << strLog;
  EXPECT_EQ(objPut, TakeSnapshot(placed)) << "what was put at the save's name changed\n" << strLog;
  EXPECT_NE(std::string::npos, strLog.find("it no longer holds the folder put there")) << strLog;
}

// The whole product folder renamed away while an update is at work (held at the rename of its
// new "Data" into place) and a link put at its name to a user's folder: one with a
// product.xml and a saves folder of its own, and one with neither. The service goes on with
// the folder it holds: the update ends FINISHED, reading product.xml and the saves' own
// documents through that folder, so it keeps the layer a save keeps ("Extra", which 2.0
// drops) and knows what no longer serves; nothing where the link leads is written or
// removed. Once the folder is back under its name, 2.0 and the save play and nothing is left.
TEST_F(HeldProductFolderTest, AProductFolderRenamedAwayDuringAnUpdateIsReadThroughTheFolderHeld) {
  const struct Case {
    const char* szName;
    bool bDocuments;  // the user's folder has a product.xml and a saves folder
  } kCases[] = {{"a link to a folder with documents of its own", true}, {"a link to a folder with none", false}};
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    const fs::path users = root() / ("users-" + std::to_string(++nCase));
    m_dir->WriteFile(fs::relative(users / "notes.txt", root()).string(), "the user's notes\n");
    if (c.bDocuments) {
      m_dir->WriteFile(fs::relative(users / "product.xml", root()).string(), "the user's product notes\n");
      m_dir->WriteFile(fs::relative(users / ".savelayers" / "notes" / "product_save.xml", root()).string(),
                       "the user's save notes\n");
    }
    const Snapshot objUsers = TakeSnapshot(users);
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    fs::create_directories(hold);
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_HOLD_CALL=rename|" + LayerDir("2.0", "Data").string() + "|" + hold.string()});
    const std::string strSave = AddSave(*spService, "1.0", {"Extra"}, "position=1\n");
    ASSERT_EQ(64u, strSave.size());
    const OpenPetition objUpdate = File(*spService, Kind::kInstall, ReleaseRef("2.0"));
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    const fs::path moved = root() / ("moved-product-" + std::to_string(nCase));
    fs::rename(ProductDir(), moved);
    fs::create_directory_symlink(users, ProductDir());
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objStatus = Await(*spService, objUpdate, Reaches(CHANGE_STATE_FINISHED));
    objUpdate.spUser->RequestPetitionForget(objUpdate.nToken);
    const std::string strLog = spService->Log();
    EXPECT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState()) << strLog;
    EXPECT_EQ(std::string::npos, strLog.find("its product file cannot be read")) << strLog;
    Stop(*spService);
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";

    fs::remove(ProductDir());
    fs::rename(moved, ProductDir());
    spService = Start();
    EXPECT_TRUE(NamesVersion("2.0"));
    ExpectInstalled("2.0");
    EXPECT_TRUE(fs::is_directory(LayerDir("1.0", "Extra"))) << "the layer the save keeps went";
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "2.0").GetState()) << spService->Log();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", "save-playable-" + strSave + ".xml"}))
        << spService->Log();
    Stop(*spService);
  }
}

// A layer's "-new" folder swapped by a local process: at the rename that puts it in place in
// an install, an update and a repair (where the rename swaps it with the damaged folder, also
// on a file system without the swap), for a link to a user's folder, for an empty folder or
// with a folder inside swapped for an empty one; and swapped for a link while its files are
// unpacked, before its chunk list is written. Each ends in ERROR with product.xml as it was,
// the installed folders the same real folders, and the user's folder (with a chunk list of
// its own) untouched; the same run again then ends whole and leaves nothing behind.
TEST_F(HeldProductFolderTest, ALayerIsRecordedOnlyAsItsNewFolderWasWritten) {
  struct Case {
    const char* szName;
    Kind eKind;
    const char* szVersion;  // the release installed or repaired
    const char* szHeldAt;   // what is held: "rename" into the layer folder, or "mkdir" of one in it
    Swap eSwap;
    const char* szLogged;  // why the layer is refused
    bool bNoExchange = false;
  };
  // Refused at the rename's new name, or before the rename where the swap came earlier.
  const char* const kAtItsNewName = "is not the folder written";
  const char* const kBeforeTheRename = "is no longer the one written";
  const Case kCases[] = {
      {"an install, held at the rename, swapped for a link", Kind::kInstall, "1.0", "rename", Swap::kLink,
       kAtItsNewName},
      {"an update, held at the rename, swapped for a link", Kind::kInstall, "2.0", "rename", Swap::kLink,
       kAtItsNewName},
      {"an update, held at the rename, swapped for an empty folder", Kind::kInstall, "2.0", "rename", Swap::kEmpty,
       kAtItsNewName},
      {"an update, held at the rename, a folder inside swapped for an empty one", Kind::kInstall, "2.0", "rename",
       Swap::kInner, kAtItsNewName},
      {"an update, swapped for a link while its files are unpacked", Kind::kInstall, "2.0", "mkdir", Swap::kLink,
       kBeforeTheRename},
      {"a repair, held at the rename, swapped for a link", Kind::kRepair, "1.0", "rename", Swap::kLink, kAtItsNewName},
      {"a repair without the swap, held at the rename, swapped for a link", Kind::kRepair, "1.0", "rename", Swap::kLink,
       kAtItsNewName, true},
  };
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    const bool bInstalled = c.eKind == Kind::kRepair || std::string(c.szVersion) != "1.0";
    if (bInstalled) {
      ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    }
    if (c.eKind == Kind::kRepair) DamageData();
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
    const auto objInstalledData = IdentityOf(LayerDir("1.0", "Data"));
    const fs::path data = LayerDir(c.szVersion, "Data");
    const fs::path staging = data.string() + "-new";
    const fs::path hold = root() / ("hold-" + std::to_string(++nCase));
    fs::create_directories(hold);
    const fs::path held = std::string(c.szHeldAt) == "rename" ? data : staging / "levels";
    std::vector<std::string> vecSettings = {"VELMORA_HOLD_CALL=" + std::string(c.szHeldAt) + "|" + held.string() + "|" +
                                            hold.string()};
    if (c.bNoExchange) vecSettings.push_back("VELMORA_REFUSE_EXCHANGE=1");
    std::unique_ptr<ServiceProcess> spService = Start(vecSettings);
    OpenPetition objPetition = File(*spService, c.eKind, ReleaseRef(c.szVersion));
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    std::string strWhy;
    EXPECT_TRUE(SwapFolder(staging, c.eSwap, "levels", strWhy)) << strWhy;
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objStatus = Await(*spService, objPetition, Reaches(CHANGE_STATE_FINISHED));
    objPetition.spUser->RequestPetitionForget(objPetition.nToken);
    const std::string strLog = spService->Log();
    EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << strLog;
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed\n" << strLog;
    EXPECT_NE(std::string::npos, strLog.find(c.szLogged)) << strLog;
    if (!bInstalled) {
      EXPECT_FALSE(NamesVersion("1.0"));
    } else {
      // product.xml as it was, the installed folders the very ones installed, and the
      // release plays.
      EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
      EXPECT_EQ(objInstalledData, IdentityOf(LayerDir("1.0", "Data"))) << strLog;
      for (const Json& layer : m_built.at("1.0")["layers"])
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(LayerDir("1.0", layer["name"])))) << layer["name"];
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << strLog;
    }
    // The same run again ends whole.
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, c.eKind, c.szVersion, CHANGE_STATE_FINISHED)) << spService->Log();
    EXPECT_TRUE(NamesVersion(c.szVersion));
    ExpectInstalled(c.szVersion);
    for (const auto& entry : fs::recursive_directory_iterator(LayerDir(c.szVersion, "Data")))
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
    Stop(*spService);
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
  }
}

// A repair's "-new" folder swapped for a link at the rename into place, and the swap back
// failing: the old folder steps aside only as the folder looked at. Another folder a local
// process puts at the old folder's name just before it steps aside is not moved for it, and
// never takes the layer's name; the link is still taken out, product.xml and the user's
// folder as they were.
TEST_F(HeldProductFolderTest, TheOldFolderStepsAsideOnlyAsTheFolderLookedAt) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  DamageData();
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
  const fs::path data = LayerDir("1.0", "Data");
  const fs::path staging = data.string() + "-new";
  const fs::path holdRename = root() / "hold-rename";
  const fs::path holdAside = root() / "hold-aside";
  fs::create_directories(holdRename);
  fs::create_directories(holdAside);
  std::unique_ptr<ServiceProcess> spService =
      Start({"VELMORA_HOLD_CALL=rename|" + data.string() + "|" + holdRename.string(),
             "VELMORA_HOLD_CALL_2=rename|" + data.string() + "-new.old|" + holdAside.string(),
             "VELMORA_FAIL_CALL=exchange|" + staging.string() + "|1|EIO"});
  OpenPetition objPetition = File(*spService, Kind::kRepair, ReleaseRef("1.0"));
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(holdRename / "held"); });
  ASSERT_TRUE(fs::exists(holdRename / "held")) << spService->Log();
  std::string strWhy;
  ASSERT_TRUE(SwapFolder(staging, Swap::kLink, "levels", strWhy)) << strWhy;
  std::ofstream(holdRename / "release").close();
  // The rename swapped the link in and the old folder out to the "-new" name; the swap back
  // failed, and the old folder is about to step aside: another folder takes its name first.
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(holdAside / "held"); });
  ASSERT_TRUE(fs::exists(holdAside / "held")) << spService->Log();
  ASSERT_TRUE(fs::is_symlink(data)) << spService->Log();
  fs::rename(staging, root() / "old-data-taken");
  fs::create_directory(staging);
  std::ofstream(staging / "another.txt") << "another folder\n";
  const auto objAnother = IdentityOf(staging);
  std::ofstream(holdAside / "release").close();
  const CChangePlanStatus objStatus = Await(*spService, objPetition, Reaches(CHANGE_STATE_FINISHED));
  objPetition.spUser->RequestPetitionForget(objPetition.nToken);
  const std::string strLog = spService->Log();
  EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << strLog;
  EXPECT_NE(std::string::npos, strLog.find("another entry came in there meanwhile")) << strLog;
  // The other folder never took the layer's name (left under the service's own "-new" name,
  // it goes as any leftover there); nothing is at the layer's name, not the link either.
  EXPECT_NE(objAnother, IdentityOf(data)) << strLog;
  EXPECT_FALSE(fs::exists(fs::symlink_status(data))) << strLog;
  EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
  EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed\n" << strLog;
  Stop(*spService);
}

// The last rename the service made before it was killed, from its call log: "<from> <to>".
std::string LastRename(const fs::path& callLog) {
  std::ifstream in(callLog);
  std::string strLast;
  for (std::string strLine; std::getline(in, strLine);)
    if (strLine.rfind("rename\t", 0) == 0) strLast = strLine.substr(7);
  for (char& c : strLast)
    if (c == '\t') c = ' ';
  return strLast;
}

// A layer's "-new" folder swapped for a link at the rename into place, on a file system
// without the swap, in a repair (the rename takes the damaged folder's place) and in an update
// (the new layer's name is free): at its new name the link is found and taken back out, while
// a damaged folder it replaces waits under the layer's stepped-aside name; the service is
// killed right after each step of that: the link moved out of the layer's name, and the old
// folder back under it. The next start keeps (or puts back) every folder of the installed
// release, the very ones with the bytes they had, and the release plays; the user's folder is
// untouched, and the same run again ends whole with nothing left behind.
TEST_F(HeldProductFolderTest, AKillWhileALayerIsTakenBackOutWithoutTheSwapLeavesTheInstalledFolders) {
  struct Case {
    const char* szName;
    Kind eKind;
    const char* szVersion;  // the release repaired, or updated to
    bool bKillAtPutBack;    // killed once the old folder is back; else once the link is out
  };
  const Case kCases[] = {
      {"a repair, killed once the link is out", Kind::kRepair, "1.0", false},
      {"a repair, killed once the old folder is back", Kind::kRepair, "1.0", true},
      {"an update, killed once the link is out", Kind::kInstall, "2.0", false},
  };
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    fs::remove(CallLog(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    if (c.eKind == Kind::kRepair) DamageData();
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
    std::map<std::string, std::pair<std::pair<dev_t, ino_t>, Snapshot>> mapInstalled;
    for (const Json& layer : m_built.at("1.0")["layers"])
      mapInstalled[layer["name"]] = {IdentityOf(LayerDir("1.0", layer["name"])),
                                     TakeSnapshot(LayerDir("1.0", layer["name"]))};
    const fs::path data = LayerDir(c.szVersion, "Data");
    const fs::path hold = root() / ("hold-kill-" + std::to_string(++nCase));
    fs::create_directories(hold);
    const std::string strKill = c.bKillAtPutBack
                                    ? "VELMORA_KILL_AFTER_RENAME_FROM=" + data.string() + "-new.old"
                                    : "VELMORA_KILL_AFTER_RENAME_MATCHING=" + (ProductDir() / ".removing-*").string();
    {
      std::unique_ptr<ServiceProcess> spService = Start(
          {"VELMORA_REFUSE_EXCHANGE=1", strKill, "VELMORA_HOLD_CALL=rename|" + data.string() + "|" + hold.string()});
      OpenPetition objPetition = File(*spService, c.eKind, ReleaseRef(c.szVersion));
      PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
      ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
      std::string strWhy;
      EXPECT_TRUE(SwapFolder(data.string() + "-new", Swap::kLink, "", strWhy)) << strWhy;
      std::ofstream(hold / "release").close();
      Await(*spService, objPetition, Reaches(CHANGE_STATE_FINISHED));
      ASSERT_TRUE(spService->WaitForExit(std::chrono::seconds(10)).has_value()) << "the service was not killed\n"
                                                                                << spService->Log();
      // Killed right after the step meant.
      const std::string strLast = LastRename(CallLog());
      const std::string strData = velmora_test::KernelPath(data).string();
      if (c.bKillAtPutBack)
        EXPECT_EQ(strData + "-new.old " + strData, strLast) << spService->Log();
      else
        EXPECT_EQ(0u,
                  strLast.rfind(strData + " " + (velmora_test::KernelPath(ProductDir()) / ".removing-").string(), 0))
            << strLast << "\n"
            << spService->Log();
    }
    // The next start takes the product up (and puts back what it must) before the play is
    // answered.
    std::unique_ptr<ServiceProcess> spService = Start();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
    EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
    for (const auto& [strLayer, installed] : mapInstalled) {
      EXPECT_EQ(installed.first, IdentityOf(LayerDir("1.0", strLayer))) << strLayer << "\n" << spService->Log();
      EXPECT_EQ(installed.second, TakeSnapshot(LayerDir("1.0", strLayer))) << strLayer;
    }
    EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed\n" << spService->Log();
    // The same run again ends whole.
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, c.eKind, c.szVersion, CHANGE_STATE_FINISHED)) << spService->Log();
    ExpectInstalled(c.szVersion);
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, c.szVersion).GetState()) << spService->Log();
    EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
    Stop(*spService);
    EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
  }
}

// A named pipe put at a file's name in a folder the service has written (a save's new folder,
// a layer's "-new" folder of an install and of an update), once the folder's flush has
// listed it and before the flush opens it (held there): the flush does not wait for a writer
// that never comes. The save or the layer ends in ERROR naming the file, with product.xml
// and the game's folder as they were and nothing left behind; the service answers a play
// meanwhile and ends at a Quit.
TEST_F(HeldProductFolderTest, ANamedPipeAtAFileBeingFlushedEndsItsPlanAndTheServiceServes) {
  struct Case {
    const char* szName;
    const char* szVersion;  // the release installed; a save is of 1.0
    bool bSave;
    const char* szFile;        // the file of the new folder the pipe is put at
    const char* szOccurrence;  // which open of it is the flush's (a save's copy is hashed first)
  };
  const Case kCases[] = {
      {"a save", "1.0", true, "state.dat", "2"},
      {"an install", "1.0", false, "levels/one.txt", "1"},
      {"an update", "2.0", false, "levels/one.txt", "1"},
  };
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    const bool bInstalled = c.bSave || std::string(c.szVersion) != "1.0";
    if (bInstalled) {
      ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    }
    const std::string strProduct = bInstalled ? velmora_test::ReadFile(ProductDir() / "product.xml") : "";
    const fs::path game = GameFolder("pipe-" + std::to_string(++nCase));
    const Snapshot objGame = TakeSnapshot(game);
    const fs::path hold = root() / ("hold-pipe-" + std::to_string(nCase));
    fs::create_directories(hold);
    const std::string strFolder =
        c.bSave ? (ProductDir() / ".new-save-*").string() : LayerDir(c.szVersion, "Data").string() + "-new";
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_HOLD_CALL=open|" + strFolder + "/" + c.szFile + "|" + hold.string() + "|" + c.szOccurrence});
    OpenPetition objPetition;
    if (c.bSave) {
      objPetition.spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                  velmora_test::HangBound(std::chrono::seconds(10)));
      ASSERT_TRUE(objPetition.spUser->PetitionAddSavePlayable(&objPetition.nToken, SaveIn(game, "1.0", {"Bin"})))
          << spService->Log();
    } else {
      objPetition = File(*spService, Kind::kInstall, ReleaseRef(c.szVersion));
    }
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    std::vector<fs::path> vecHeld;
    for (const auto& entry : fs::directory_iterator(ProductDir()))
      if (fs::exists(entry.path() / c.szFile) &&
          entry.path().string().find(c.bSave ? ".new-save-" : "-new") != std::string::npos)
        vecHeld.push_back(entry.path() / c.szFile);
    ASSERT_EQ(1u, vecHeld.size());
    std::string strWhy;
    ASSERT_TRUE(PutPipeAt(vecHeld.front(), strWhy)) << strWhy;
    std::ofstream(hold / "release").close();

    const CChangePlanStatus objStatus = Await(*spService, objPetition, Reaches(CHANGE_STATE_FINISHED));
    objPetition.spUser->RequestPetitionForget(objPetition.nToken);
    const std::string strLog = spService->Log();
    EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("'" + std::string(c.szFile) + "': it is not a regular file")) << strLog;
    EXPECT_FALSE(fs::exists(hold / "gave-up"));
    if (bInstalled) {
      EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << strLog;
    } else {
      EXPECT_FALSE(NamesVersion("1.0"));
      EXPECT_NE(CHANGE_STATE_UNKNOWN, Ask(*spService, Kind::kStatus, "1.0").GetState()) << strLog;
    }
    EXPECT_EQ(objGame, TakeSnapshot(game)) << "the game's folder changed";
    // The folder written, pipe and all, is gone (a failed install keeps its downloads, and
    // the layers it has put in place, for its next try).
    EXPECT_EQ(std::vector<fs::path>(), NewFolders()) << spService->Log();
    Stop(*spService);
  }
}

// A named pipe put at the name of a file the service reads, once it has looked at the name
// and before it opens the file (held there): a save's own document, read at a start and by a
// repair, and a layer's file, hashed by a repair. The open does not wait for a writer: the
// file is refused, named in the log, and the service goes on serving (the release plays,
// and a Quit ends it); a layer's file refused so is counted damaged and the repair mends it.
TEST_F(HeldProductFolderTest, ANamedPipeAtAFileTheServiceReadsIsRefusedWithItsName) {
  const std::string strSave = InstallWithASave({"Bin"});
  ASSERT_EQ(64u, strSave.size());
  const fs::path document = SaveDir(strSave) / "product_save.xml";
  const std::string strDocument = velmora_test::ReadFile(document);
  const fs::path layerFile = LayerDir("1.0", "Data") / "readme.txt";
  struct Case {
    const char* szName;
    fs::path file;
    bool bRepair;              // read by a repair (else at the start)
    const char* szOccurrence;  // which open of the file is held
    std::string strLogged;     // why it is refused
  };
  const Case kCases[] = {
      {"a save's document, read at a start", document, false, "1",
       "Failed to open file " + document.string() + " (it is not a regular file)"},
      {"a save's document, read by a repair", document, true, "2",
       "Failed to open file " + document.string() + " (it is not a regular file)"},
      {"a layer's file, hashed by a repair", layerFile, true, "1",
       "Unable to open '" + layerFile.string() + "' for hashing: it is not a regular file"},
  };
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    const fs::path hold = root() / ("hold-read-" + std::to_string(++nCase));
    fs::create_directories(hold);
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_HOLD_CALL=open|" + c.file.string() + "|" + hold.string() + "|" + c.szOccurrence});
    OpenPetition objRepair;
    if (c.bRepair) objRepair = File(*spService, Kind::kRepair, ReleaseRef("1.0"));
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    std::string strWhy;
    ASSERT_TRUE(PutPipeAt(c.file, strWhy)) << strWhy;
    std::ofstream(hold / "release").close();
    if (c.bRepair) {
      const CChangePlanStatus objStatus = Await(*spService, objRepair, Reaches(CHANGE_STATE_FINISHED));
      objRepair.spUser->RequestPetitionForget(objRepair.nToken);
      EXPECT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState()) << spService->Log();
    }
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
    const std::string strLog = spService->Log();
    EXPECT_NE(std::string::npos, strLog.find(c.strLogged)) << strLog;
    EXPECT_FALSE(fs::exists(hold / "gave-up"));
    Stop(*spService);
    // The document as it was, for the next case; the repair has mended the layer (read only
    // once it is a file again: a pipe would hold this test).
    if (c.file == document) {
      fs::remove(document);
      std::ofstream(document, std::ios::binary) << strDocument;
    } else if (fs::is_regular_file(fs::symlink_status(layerFile))) {
      ExpectInstalled("1.0");
    } else {
      ADD_FAILURE() << "the layer was not mended";
    }
  }
}

// A repair hashes every file through the folders held, never by its whole path: a file the
// unpacking wrote whose whole path passes the system's bound (4,096 bytes) is as intact as any
// other, and so is one whose path below its layer folder alone passes it, which no single
// call below the folder held opens. Repaired twice, across a restart, nothing is fetched
// again, the layer keeps its folder and files, and the release plays.
TEST_F(HeldProductFolderTest, ALayerFileWhoseWholePathPassesTheSystemsBoundIsRepairedAsIntact) {
  // 4.0: "Bin" and "Deep", whose first file's path is shorter than the bound below the layer
  // folder and longer below the product folder, and whose second file's path is longer than
  // the bound below the layer folder too.
  const fs::path layerPrefix = ProductDir() / std::string(32, '0');
  const size_t nRel = 4096 + 8 - (layerPrefix.string().size() + 1);
  ASSERT_LT(nRel, 4096u);
  const std::string kRels[] = {velmora_test::PathOfLength(nRel), "more/" + velmora_test::PathOfLength(4200)};
  m_dir->WriteFile("v4/Bin/game.bin", std::string(3000, 'g'));
  fs::create_directories(root() / "v4" / "Deep");
  std::string strWhy;
  for (const std::string& strRel : kRels)
    ASSERT_TRUE(velmora_test::WriteBelow(root() / "v4" / "Deep", strRel, "deep bytes\n", strWhy)) << strWhy;
  m_built["4.0"] = m_spWarehouse->Build(root() / "v4", kProduct, "4.0", "main", "", "", {}, 16);
  ASSERT_TRUE(m_built["4.0"].is_object());
  ASSERT_NO_FATAL_FAILURE(Install("4.0"));
  const fs::path deep = LayerDir("4.0", "Deep");
  ASSERT_EQ(layerPrefix.string().size(), deep.string().size());
  for (const std::string& strRel : kRels) {
    std::string strBytes;
    ASSERT_TRUE(velmora_test::ReadBelow(deep, strRel, strBytes, strWhy)) << strWhy;
    ASSERT_EQ("deep bytes\n", strBytes);
  }
  const auto objFolder = IdentityOf(deep);

  for (int nRepair = 1; nRepair <= 2; ++nRepair) {
    SCOPED_TRACE(nRepair);
    std::unique_ptr<ServiceProcess> spService = Start();
    const int64_t nFetched = m_spWarehouse->BytesSent("chunks");
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "4.0", CHANGE_STATE_FINISHED)) << spService->Log();
    EXPECT_EQ(nFetched, m_spWarehouse->BytesSent("chunks")) << "the repair fetched content again";
    EXPECT_EQ(std::string::npos, spService->Log().find("for hashing")) << spService->Log();
    EXPECT_EQ(objFolder, IdentityOf(deep)) << "the layer's folder was replaced";
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "4.0").GetState()) << spService->Log();
    Stop(*spService);
  }
}

// The same for a save: a file whose path below the game's folder the listing takes (under
// 4,096 bytes), and whose whole path in the save's folder, 19 bytes and more longer, passes
// the bound. A repair finds the save's own layer intact at each run, and the save plays.
TEST_F(HeldProductFolderTest, ASaveFileWhoseWholePathPassesTheSystemsBoundIsRepairedAsIntact) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path savePrefix = ProductDir() / ".savelayers" / std::string(32, '0');
  const size_t nRel = 4096 + 8 - (savePrefix.string().size() + 1);
  ASSERT_LT(nRel, 4096u);
  const std::string strRel = velmora_test::PathOfLength(nRel);
  const fs::path game = GameFolder("deep");
  std::string strWhy;
  ASSERT_TRUE(velmora_test::WriteBelow(game, strRel, "deep state\n", strWhy)) << strWhy;

  std::unique_ptr<ServiceProcess> spService = Start();
  const CChangePlanStatus objSaved = SaveAgain(*spService, game);
  ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << spService->Log();
  const std::string strSave(objSaved.GetNewPlayableHash().data(), objSaved.GetNewPlayableHash().size());
  std::string strBytes;
  ASSERT_TRUE(velmora_test::ReadBelow(SaveDir(strSave), strRel, strBytes, strWhy)) << strWhy;
  ASSERT_EQ("deep state\n", strBytes);

  for (int nRepair = 1; nRepair <= 2; ++nRepair) {
    SCOPED_TRACE(nRepair);
    if (nRepair > 1) spService = Start();
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
    EXPECT_EQ(std::string::npos, spService->Log().find("has a damaged layer of its own")) << spService->Log();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
    Stop(*spService);
  }
}

// The overlay of the next tests, and the file system of whole seconds, are mounted in a helper:
// this test binary run again in a mount namespace of its own, made private, as the mount
// tests of the handed folder do.
class HeldProductFolderOverlayHelper : public HeldProductFolderTest {
 public:
  // The file where the helper writes why it could not mount, named by the parent.
  static constexpr const char* kNoMountFileVar = "VELMORA_TEST_NO_MOUNT_FILE";

 protected:
  // Mounts an overlay on the content root whose lower layer is what the content root held:
  // the installed product as an image bakes it in. False (the reason written for the
  // parent) where this process may not.
  bool MountContentRootOnAnOverlay() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return NoMount("a private mount namespace");
    const fs::path lower = root() / "image";
    fs::rename(ContentRoot(), lower);
    fs::create_directories(ContentRoot());
    fs::create_directories(root() / "upper");
    fs::create_directories(root() / "work");
    const std::string strOptions = "lowerdir=" + lower.string() + ",upperdir=" + (root() / "upper").string() +
                                   ",workdir=" + (root() / "work").string();
    if (mount("overlay", ContentRoot().c_str(), "overlay", 0, strOptions.c_str()) != 0) return NoMount("overlay mount");
    m_bMounted = true;
    return true;
  }
  // Mounts a file system whose times keep whole seconds on the content root, holding what the
  // content root held (whole_second_mount.h). False (the reason written for the parent)
  // where this process may not.
  bool MountContentRootOnWholeSeconds() {
    const fs::path before = root() / "content-before";
    fs::rename(ContentRoot(), before);
    fs::create_directories(ContentRoot());
    std::string strWhyNot;
    if (!velmora_test::MountWholeSecondFileSystem(root() / "content.img", ContentRoot(), strWhyNot)) {
      const char* szFile = std::getenv(kNoMountFileVar);
      if (szFile != nullptr) std::ofstream(szFile) << strWhyNot;
      return false;
    }
    m_bMounted = true;
    fs::copy(before, ContentRoot(), fs::copy_options::recursive);
    return true;
  }
  void TearDown() override {
    if (m_bMounted) umount2(ContentRoot().c_str(), MNT_DETACH);
    HeldProductFolderTest::TearDown();
  }

 private:
  static bool NoMount(const char* szWhat) {
    const int nError = errno;
    const char* szFile = std::getenv(kNoMountFileVar);
    if (szFile != nullptr) std::ofstream(szFile) << "no " << szWhat << " here: " << std::strerror(nError);
    return false;
  }

  bool m_bMounted = false;
};

// The same for a save handed over again over its damaged copy, on a file system without the
// swap: the new copy's folder swapped for a link at the rename into place, the service
// killed once the link is out of the save's name, while the damaged copy waits under its
// stepped-aside name. The next start gives the save's folder its copy back, the very one
// with its bytes, and the save plays; the game's folder still holds the save, and handed
// over again it mends the copy.
TEST_F(HeldProductFolderTest, AKillWhileASaveIsTakenBackOutWithoutTheSwapLeavesItsCopy) {
  const std::string strSave = InstallWithASave({"Bin"});
  ASSERT_EQ(64u, strSave.size());
  const fs::path save = SaveDir(strSave);
  std::ofstream(save / "state.dat", std::ios::trunc) << "positiom=1\n";
  const auto objCopy = IdentityOf(save);
  const Snapshot objCopyFiles = TakeSnapshot(save);
  const fs::path users = UsersFolder();
  const Snapshot objUsers = TakeSnapshot(users);
  const fs::path hold = root() / "hold-save";
  fs::create_directories(hold);
  const CSavePlayableDesc objAgain = NewSave("1.0", {"Bin"}, "position=1\n");
  const fs::path game(objAgain.GetSaveLayerDir().GetUTF8());
  {
    std::unique_ptr<ServiceProcess> spService = Start(
        {"VELMORA_REFUSE_EXCHANGE=1", "VELMORA_KILL_AFTER_RENAME_MATCHING=" + (ProductDir() / ".removing-*").string(),
         "VELMORA_HOLD_CALL=rename|" + save.string() + "|" + hold.string()});
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, objAgain)) << spService->Log();
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    std::string strWhy;
    EXPECT_TRUE(SwapFolder(NewSaveFolder(), Swap::kLink, "", strWhy)) << strWhy;
    std::ofstream(hold / "release").close();
    CChangePlanStatus objStatus;
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objStatus); });
    ASSERT_TRUE(spService->WaitForExit(std::chrono::seconds(10)).has_value()) << "the service was not killed\n"
                                                                              << spService->Log();
    EXPECT_EQ(0u, LastRename(CallLog()).rfind(velmora_test::KernelPath(save).string() + " " +
                                                  (velmora_test::KernelPath(ProductDir()) / ".removing-").string(),
                                              0))
        << LastRename(CallLog()) << "\n"
        << spService->Log();
  }
  std::unique_ptr<ServiceProcess> spService = Start();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
  EXPECT_EQ(objCopy, IdentityOf(save)) << spService->Log();
  EXPECT_EQ(objCopyFiles, TakeSnapshot(save));
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", "save-playable-" + strSave + ".xml"}))
      << spService->Log();
  EXPECT_EQ(objUsers, TakeSnapshot(users)) << "the user's folder changed";
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(game / "state.dat")) << "the game's folder still holds the save";
  CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                    velmora_test::HangBound(std::chrono::seconds(10)));
  int nToken = -1;
  ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
  CChangePlanStatus objSaved;
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
  spUser->RequestPetitionForget(nToken);
  ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << spService->Log();
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(save / "state.dat"));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", "save-playable-" + strSave + ".xml"}))
      << spService->Log();
  Stop(*spService);
}

// Runs the helper test szHelper (of HeldProductFolderOverlayHelper) in a mount namespace of
// its own; skips where none can be made or what it mounts cannot be mounted.
void RunOverlayHelper(const fs::path& root, const std::string& strHelper) {
  const fs::path noMount = root / "no-mount";
  pid_t pid = -1;
  std::string strNoNamespace;
  const int nStarted = velmora_test::SpawnHelperTestWithMountRights(
      ("HeldProductFolderOverlayHelper." + strHelper).c_str(),
      {std::string(HeldProductFolderOverlayHelper::kNoMountFileVar) + "=" + noMount.string()}, pid, strNoNamespace);
  if (!strNoNamespace.empty()) GTEST_SKIP() << strNoNamespace;
  ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
  const bool bPassed = velmora_test::WaitForSuccess(pid);
  if (fs::exists(noMount)) GTEST_SKIP() << velmora_test::ReadFile(noMount);
  EXPECT_TRUE(bPassed) << "the helper failed (its output is above)";
}

// A folder of an overlay's lower layer cannot be renamed (EXDEV, without redirect_dir): a
// repair of a damaged layer baked in there removes the old folder where it stands once the
// new one is whole beside it, and the release is mended and plays; an update then replaces
// the layers it changes and removes the old folders where they stand. Nothing is left behind.
TEST_F(HeldProductFolderTest, ARepairMendsALayerBakedIntoAnOverlaysLowerLayer) {
  RunOverlayHelper(root(), "DISABLED_RepairAndUpdateOnAnOverlay");
}

TEST_F(HeldProductFolderOverlayHelper, DISABLED_RepairAndUpdateOnAnOverlay) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  if (!MountContentRootOnAnOverlay()) GTEST_SKIP();
  DamageData();
  std::unique_ptr<ServiceProcess> spService = Start();
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectInstalled("1.0");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectInstalled("2.0");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "2.0").GetState()) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
  Stop(*spService);
}

// The same repair, with the damaged folder of the lower layer removed by a local process
// once the new one is whole beside it (held at that rename) and another folder made at its
// name: the removal where it stands removes only the folder it looked at, so the other
// folder and its file stay as they are, the repair ends in ERROR saying so, and the same
// repair again mends the layer and leaves nothing behind.
TEST_F(HeldProductFolderTest, ARemovalWhereAFolderStandsLeavesAnotherFolderPutAtItsName) {
  RunOverlayHelper(root(), "DISABLED_AnotherFolderAtTheNameOfOneRemovedWhereItStands");
}

TEST_F(HeldProductFolderOverlayHelper, DISABLED_AnotherFolderAtTheNameOfOneRemovedWhereItStands) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  if (!MountContentRootOnAnOverlay()) GTEST_SKIP();
  DamageData();
  const fs::path data = LayerDir("1.0", "Data");
  const fs::path hold = root() / "hold";
  fs::create_directories(hold);
  std::unique_ptr<ServiceProcess> spService =
      Start({"VELMORA_HOLD_CALL=rename|" + data.string() + "-new.old|" + hold.string()});
  OpenPetition objPetition = File(*spService, Kind::kRepair, ReleaseRef("1.0"));
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
  ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
  fs::remove_all(data);
  fs::create_directory(data);
  std::ofstream(data / "theirs.txt") << "another folder's file\n";
  std::ofstream(hold / "release").close();
  const CChangePlanStatus objStatus = Await(*spService, objPetition, Reaches(CHANGE_STATE_FINISHED));
  objPetition.spUser->RequestPetitionForget(objPetition.nToken);
  EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << spService->Log();
  EXPECT_NE(std::string::npos, spService->Log().find("another folder has its name now")) << spService->Log();
  EXPECT_EQ("another folder's file\n", velmora_test::ReadFile(data / "theirs.txt")) << spService->Log();
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectInstalled("1.0");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
  Stop(*spService);
}

// On a content root whose times keep whole seconds (ext4 of 128-byte inodes, as ext3), bytes
// written in place at the file's own size, within the second the service wrote the file,
// leave its size and times as they were: each case of BytesWrittenInPlaceAfterTheHashAreNever-
// Recorded so written is still refused, by the file's bytes, and nothing is recorded; a save
// left as written is taken and plays.
TEST_F(HeldProductFolderTest, OnWholeSecondTimesBytesWrittenInPlaceAtTheirSizeAreNeverRecorded) {
  RunOverlayHelper(root(), "DISABLED_BytesWrittenInPlaceAtTheirSizeOnWholeSeconds");
}

TEST_F(HeldProductFolderOverlayHelper, DISABLED_BytesWrittenInPlaceAtTheirSizeOnWholeSeconds) {
  if (!MountContentRootOnWholeSeconds()) GTEST_SKIP();
  ExpectBytesWrittenInPlaceNeverRecorded(InPlace::kAtItsSize);
  // Files left as written pass their looks there, bytes and all: a save is taken and plays.
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
  ASSERT_EQ(64u, strSave.size()) << spService->Log();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
  Stop(*spService);
}

}  // namespace
