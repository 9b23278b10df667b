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
#include "tests/support/folder_snapshot.h"
#include "tests/support/helper_process.h"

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

  // A game's folder as the game client writes it, with a folder inside.
  fs::path GameFolder(const std::string& strName) {
    const fs::path folder = TempSaveLayers() / strName;
    m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=" + strName + "\n");
    m_dir->WriteFile(fs::relative(folder / "sub" / "inner.dat", root()).string(), "inner of " + strName + "\n");
    return folder;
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
      Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
      EXPECT_EQ(1u, objInPlace.erase("chunks.xml"));
      EXPECT_EQ(1u, objInPlace.erase("product_save.xml"));
      EXPECT_EQ(objGame, objInPlace);
      EXPECT_FALSE(fs::is_symlink(SaveDir(strSave)));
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
      CLibrarianUserPtr spAgain = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                         velmora_test::HangBound(std::chrono::seconds(10)));
      ASSERT_TRUE(spAgain->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << strLog;
      PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spAgain, nToken, objSaved); });
      spAgain->RequestPetitionForget(nToken);
      ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << spService->Log();
      const std::string strSave(objSaved.GetNewPlayableHash().c_str());
      setAllowed.insert("save-playable-" + strSave + ".xml");
      Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
      objInPlace.erase("chunks.xml");
      objInPlace.erase("product_save.xml");
      EXPECT_EQ(objGame, objInPlace);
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
    std::unique_ptr<ServiceProcess> spService = Start({"VELMORA_HOLD_CALL=rename|" + strHeld + "|" + hold.string()});
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    OpenPetition objUpdate;
    if (c.bSave)
      ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << spService->Log();
    else
      objUpdate = File(*spService, Kind::kInstall, ReleaseRef("2.0"));
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
    // The folder about to be renamed into place: its chunk list is written and names the file.
    const fs::path written = c.bSave ? NewSaveFolder() : fs::path(LayerDir("2.0", "Data").string() + "-new");
    ASSERT_TRUE(fs::exists(written / "chunks.xml")) << written;
    ASSERT_NE(std::string::npos, velmora_test::ReadFile(written / "chunks.xml").find(c.szFile));
    const fs::path made = root() / ("swapped-in-" + std::to_string(nCase));
    if (c.eSwap == FileSwap::kLink) fs::create_symlink(users / "levels" / "one.txt", made);
    if (c.eSwap == FileSwap::kNamedPipe) ASSERT_EQ(0, mkfifo(made.c_str(), 0600)) << std::strerror(errno);
    if (c.eSwap == FileSwap::kOtherBytes) std::ofstream(made) << "other bytes\n";
    fs::rename(made, written / c.szFile);
    std::ofstream(hold / "release").close();
    CChangePlanStatus objStatus;
    if (c.bSave) {
      PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objStatus); });
      spUser->RequestPetitionForget(nToken);
    } else {
      objStatus = Await(*spService, objUpdate, Reaches(CHANGE_STATE_FINISHED));
      objUpdate.spUser->RequestPetitionForget(objUpdate.nToken);
    }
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
    if (c.bSave) EXPECT_TRUE(fs::is_empty(ProductDir() / ".savelayers")) << strLog;
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << strLog;

    // The same again ends whole, and nothing is left behind.
    std::set<std::string> setAllowed = {".savelayers"};
    if (c.bSave) {
      CLibrarianUserPtr spAgain = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                         velmora_test::HangBound(std::chrono::seconds(10)));
      ASSERT_TRUE(spAgain->PetitionAddSavePlayable(&nToken, SaveIn(game, "1.0", {"Bin"}))) << strLog;
      PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spAgain, nToken, objStatus); });
      spAgain->RequestPetitionForget(nToken);
      ASSERT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState()) << spService->Log();
      const std::string strSave(objStatus.GetNewPlayableHash().c_str());
      setAllowed.insert("save-playable-" + strSave + ".xml");
      Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
      objInPlace.erase("chunks.xml");
      objInPlace.erase("product_save.xml");
      EXPECT_EQ(objGame, objInPlace);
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

// The overlay of the next test is mounted in a helper: this test binary run again in a mount
// namespace of its own, made private, as the mount tests of the handed folder do.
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

// A folder of an overlay's lower layer cannot be renamed (EXDEV, without redirect_dir): a
// repair of a damaged layer baked in there removes the old folder where it stands once the
// new one is whole beside it, and the release is mended and plays; an update then replaces
// the layers it changes and removes the old folders where they stand. Nothing is left behind.
TEST_F(HeldProductFolderTest, ARepairMendsALayerBakedIntoAnOverlaysLowerLayer) {
  const fs::path noMount = root() / "no-mount";
  pid_t pid = -1;
  std::string strNoNamespace;
  const int nStarted = velmora_test::SpawnHelperTestWithMountRights(
      "HeldProductFolderOverlayHelper.DISABLED_RepairAndUpdateOnAnOverlay",
      {std::string(HeldProductFolderOverlayHelper::kNoMountFileVar) + "=" + noMount.string()}, pid, strNoNamespace);
  if (!strNoNamespace.empty()) GTEST_SKIP() << strNoNamespace;
  ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
  const bool bPassed = velmora_test::WaitForSuccess(pid);
  if (fs::exists(noMount)) GTEST_SKIP() << velmora_test::ReadFile(noMount);
  EXPECT_TRUE(bPassed) << "the helper failed (its output is above)";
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

}  // namespace
