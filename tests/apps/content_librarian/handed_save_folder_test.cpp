// The folder a game hands to the librarian service with a save, through the service program
// as a game meets it: anything that reaches the service's port can name any folder, and a
// save is taken only from below the ".TempSaveLayers" of the content root that holds the
// product, where the game client writes it, and only of the service's user. Each row of the
// table names one kind of folder and the words of its refusal; for each, the save's answer,
// what the folder (and the product folder) hold afterwards, that a play of the installed
// release filed meanwhile starts, and that Quit ends the service. A content root reached
// through the user's links, spelled through "..", or with a HOME ending in "/", gives its
// saves as any other. A mount inside the game's folder, on ".TempSaveLayers", or over a
// listed name after the listing, and another user's folder or file, refuse the save (in a
// private mount namespace). A save killed at the rename that puts it in place is found whole,
// with its documents, at the next start; a file a killed removal left under its private name
// goes back at the next hand-over. A folder whose parent is swapped for a link once its files
// are taken, and a game that goes on writing, lose nothing but what the save took; a quit
// while the game keeps rewriting a file ends the service without waiting out the save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/content_files/chunks_xml_parser.h"
#include "tests/apps/content_librarian/librarian_service_fixture.h"
#include "tests/support/folder_snapshot.h"
#include "tests/support/folder_watch.h"
#include "tests/support/helper_process.h"
#include "tests/support/swap_for_link.h"

namespace fs = std::filesystem;
using velmora_test::KernelPath;
using velmora_test::ServiceProcess;

namespace {

using Snapshot = velmora_test::FolderSnapshot;
using velmora_test::TakeSnapshot;

// The file where a helper run in a namespace of its own writes why it could not have what
// it needs (a sandbox that forbids mounts, no other user), named to it through this variable.
constexpr const char* kNoRightsFileVar = "VELMORA_TEST_NO_MOUNT_FILE";

class HandedSaveFolderTest : public velmora_test::LibrarianServiceTest {
 protected:
  // The refusal a row expects when its save is taken.
  static inline const std::string kTaken;
  // One row: the folder handed over (made by the row), the words its refusal gives (kTaken:
  // the save is taken), the release the save says it is of, and the folder whose content must
  // stay as it was.
  struct Row {
    Row(std::string strRowName, std::function<fs::path()> fnRowMake, std::string strRowRefusal,
        std::string strRowRelease = "", std::function<fs::path()> fnRowWatched = {})
        : strName(std::move(strRowName)),
          fnMake(std::move(fnRowMake)),
          strRefusal(std::move(strRowRefusal)),
          strRelease(std::move(strRowRelease)),
          fnWatched(std::move(fnRowWatched)) {}
    bool Taken() const { return strRefusal.empty(); }
    std::string strName;
    std::function<fs::path()> fnMake;
    // What the service's refusal says, in its own words: a row refused by another rule fails.
    std::string strRefusal;
    std::string strRelease;
    // The folder that must stay as it was; the handed folder when empty.
    std::function<fs::path()> fnWatched;
    // Settings of the service's environment ("NAME=value").
    std::vector<std::string> vecSettings;
    // How far the service's peak resident memory may grow from its start until the save is
    // answered; 0 when not checked.
    size_t uMostPeakGrowth = 0;
  };

  // A game's folder holding a save, where the game client writes it, and what the row adds
  // to it.
  fs::path GameFolder(const std::string& strName) {
    const fs::path folder = TempSaveLayers() / strName;
    m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=1\n");
    return folder;
  }

  // A save filed at a service started for it: the service, the client that filed it, and its
  // petition's token.
  struct FiledSave {
    std::unique_ptr<ServiceProcess> spService;
    CLibrarianUserPtr spUser;
    int nToken = -1;
  };
  // Starts the service with the settings and files the save from a client of its own; given
  // the folder a hold in the settings reports to, returns once the service is held there.
  void StartAndFileSave(FiledSave& rFiled, const std::vector<std::string>& vecSettings,
                        const CSavePlayableDesc& objSave, const fs::path& hold = fs::path()) {
    rFiled.spService = Start(vecSettings);
    rFiled.spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                           velmora_test::HangBound(std::chrono::seconds(10)));
    ASSERT_TRUE(rFiled.spUser->PetitionAddSavePlayable(&rFiled.nToken, objSave)) << rFiled.spService->Log();
    if (hold.empty()) return;
    PollWhileServing(*rFiled.spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
    ASSERT_TRUE(fs::exists(hold / "held")) << rFiled.spService->Log();
  }
  // Waits until the filed save has ended (FINISHED or ERROR), or the service has, and forgets
  // its petition; the last status read.
  CChangePlanStatus AwaitSave(FiledSave& rFiled, std::chrono::seconds tdBound = std::chrono::seconds(60)) {
    CChangePlanStatus objStatus;
    PollWhileServing(*rFiled.spService, tdBound, [&] { return HasEnded(*rFiled.spUser, rFiled.nToken, objStatus); });
    rFiled.spUser->RequestPetitionForget(rFiled.nToken);
    return objStatus;
  }

  // Files the add-save petition and a play of 1.0 right after; checks both answers, what the
  // folders hold, and that Quit ends the service. With a hold folder, the save is held on its
  // disk lane (its new folder's mkdir) while the play is filed.
  void RunRow(const Row& rRow, const fs::path& hold = fs::path()) {
    SCOPED_TRACE(rRow.strName);
    const fs::path folder = rRow.fnMake();
    const fs::path watched = rRow.fnWatched ? rRow.fnWatched() : folder;
    std::vector<std::string> vecSettings = rRow.vecSettings;
    if (!hold.empty()) {
      fs::create_directories(hold);
      vecSettings.push_back("VELMORA_HOLD_CALL=mkdir|" + KernelPath(ProductDir()).string() + "/.new-save-*|" +
                            hold.string());
    }
    std::unique_ptr<ServiceProcess> spService = Start(vecSettings);
    const size_t uPeakAtStart = spService->PeakMemory();
    const Snapshot objBefore = TakeSnapshot(watched);
    const std::string strBeforeProduct = velmora_test::ReadFile(ProductDir() / "product.xml");

    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(folder, "1.0", {"Bin"}, rRow.strRelease)))
        << spService->Log();
    if (!hold.empty()) {
      PollWhileServing(*spService, std::chrono::seconds(60), [&] { return fs::exists(hold / "held"); });
      ASSERT_TRUE(fs::exists(hold / "held")) << "the save was not put together on a lane\n" << spService->Log();
    }
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
        << "a play filed meanwhile\n"
        << spService->Log();
    if (!hold.empty()) {
      EXPECT_FALSE(fs::exists(hold / "gave-up")) << "the play was answered only once the save was no longer held";
    }
    if (!hold.empty()) std::ofstream(hold / "release").close();
    CChangePlanStatus objSaved;
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
    spUser->RequestPetitionForget(nToken);
    EXPECT_EQ(rRow.Taken() ? CHANGE_STATE_FINISHED : CHANGE_STATE_ERROR, objSaved.GetState()) << spService->Log();
    if (rRow.uMostPeakGrowth != 0) {
      const size_t uPeak = spService->PeakMemory();
      EXPECT_GT(uPeakAtStart, 0u) << "the service's peak memory cannot be read";
      EXPECT_LT(uPeak, uPeakAtStart + rRow.uMostPeakGrowth)
          << "the peak grew by " << (uPeak - uPeakAtStart) / 1024 << " KiB";
    }

    if (rRow.Taken()) {
      const std::string strSave(objSaved.GetNewPlayableHash().c_str());
      ASSERT_EQ(64u, strSave.size());
      // The save whole in its place, with its documents; the game's folder has served.
      Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
      EXPECT_EQ(1u, objInPlace.erase("chunks.xml"));
      EXPECT_EQ(1u, objInPlace.erase("product_save.xml"));
      EXPECT_EQ(objBefore, objInPlace);
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_TRUE(fs::exists(ProductDir() / ("save-playable-" + strSave + ".xml")));
      m_setAllowed.insert("save-playable-" + strSave + ".xml");
      const CChangePlanStatus objPlay = PlayByHash(*spService, strSave);
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objPlay.GetState()) << spService->Log();
      // A repair checks the save's folder against its chunk list: it holds what the list says.
      EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED))
          << spService->Log();
      EXPECT_EQ(std::string::npos, spService->Log().find("has a damaged layer of its own")) << spService->Log();
    } else {
      EXPECT_EQ(objBefore, TakeSnapshot(watched)) << "the folder changed";
      EXPECT_EQ(strBeforeProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
      EXPECT_TRUE(Refused(spService->Log(), rRow.strRefusal)) << "refused for: " << rRow.strRefusal << "\n"
                                                              << spService->Log();
    }
    EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
        << spService->Log();
    Stop(*spService);
  }

  // Runs the helper test szHelper (a case of HandedSaveFolderMountHelper, below) in a mount
  // namespace of its own; skips, with the reason, where the helper cannot have one, or not
  // what else it needs.
  void RunHelperWithMountRights(const char* szHelper) {
    const fs::path noRights = root() / "no-rights";
    pid_t pid = -1;
    std::string strNoNamespace;
    const int nStarted = velmora_test::SpawnHelperTestWithMountRights(
        szHelper, {std::string(kNoRightsFileVar) + "=" + noRights.string()}, pid, strNoNamespace);
    if (!strNoNamespace.empty()) GTEST_SKIP() << strNoNamespace;
    ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
    const bool bPassed = velmora_test::WaitForSuccess(pid);
    if (fs::exists(noRights)) GTEST_SKIP() << velmora_test::ReadFile(noRights);
    EXPECT_TRUE(bPassed) << "the helper failed (its output is above)";
  }

  // Whether the log holds a refusal of a save that gives the words strWhy.
  static bool Refused(const std::string& strLog, const std::string& strWhy) {
    for (size_t nAt = strLog.find("refusing the save"); nAt != std::string::npos;
         nAt = strLog.find("refusing the save", nAt + 1))
      if (strLog.substr(nAt, strLog.find('\n', nAt) - nAt).find(strWhy) != std::string::npos) return true;
    return false;
  }

  // Names the product folder may hold besides its layer folders: the saves made.
  std::set<std::string> m_setAllowed = {".savelayers"};
};

// Every kind of folder a local process could name: what is not regular files and folders
// inside, an entry named in invalid UTF-8, the librarian's own folders (also one lying below
// ".TempSaveLayers"), the user's folders and any other outside the ".TempSaveLayers" of the
// content root that holds the product (the machine's content root's included), an element
// that is no name below it, ".TempSaveLayers" itself, and a release the product does not
// have; each refused by its own rule. A save from the game client's folder is taken.
TEST_F(HandedSaveFolderTest, EachFolderIsRefusedOrTakenWholeAndOtherPetitionsAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::string strSave;
  {
    std::unique_ptr<ServiceProcess> spService = Start();
    strSave = AddSave(*spService, "1.0", {"Bin"}, "position=0\n");
    ASSERT_EQ(64u, strSave.size());
    Stop(*spService);
  }
  m_setAllowed.insert("save-playable-" + strSave + ".xml");
  // A folder of the user's, as a game's would look, outside the content root.
  const auto fnUsersFolder = [&](const fs::path& folder) {
    m_dir->WriteFile(fs::relative(folder / "chapter1.txt", root()).string(), "the user's thesis\n");
    m_dir->WriteFile(fs::relative(folder / "notes" / "n.txt", root()).string(), "notes\n");
    return folder;
  };
  const std::string kLink = " is a symbolic link, which is not followed";
  const std::string kOutside = "it lies outside the \".TempSaveLayers\" of the content root that holds its product";
  // The machine's content root (the test's machine folder, which the service takes over).
  const fs::path machineRoot = machineAppSupport() / "Brackwater Software";
  // The machine's content root moved below the user's ".TempSaveLayers", as a setting can put
  // it: the folder is the librarian's own, whatever path leads to it.
  Row objMachineRootBelow(
      "a content root lying in \".TempSaveLayers\"",
      [&] {
        const fs::path folder = TempSaveLayers() / "machine" / "Brackwater Software";
        m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=1\n");
        return folder;
      },
      "its element 'Brackwater Software' is the content root");
  objMachineRootBelow.vecSettings = {std::string(velmora_test::kMachineFolderVar) + "=" +
                                     (TempSaveLayers() / "machine").string()};
  const Row kRows[] = {
      {"a named pipe",
       [&] {
         const fs::path folder = GameFolder("fifo");
         EXPECT_EQ(0, mkfifo((folder / "pipe").c_str(), 0600));
         return folder;
       },
       "its entry 'pipe' is neither a regular file nor a folder"},
      {"a link to a device",
       [&] {
         const fs::path folder = GameFolder("device");
         fs::create_symlink("/dev/zero", folder / "zero");
         return folder;
       },
       "its entry 'zero'" + kLink},
      {"a link to a file outside",
       [&] {
         const fs::path folder = GameFolder("link-out");
         m_dir->WriteFile("outside.txt", "not the game's");
         fs::create_symlink(root() / "outside.txt", folder / "out");
         return folder;
       },
       "its entry 'out'" + kLink},
      {"a link to the folder above",
       [&] {
         const fs::path folder = GameFolder("link-up");
         fs::create_directory_symlink("..", folder / "up");
         return folder;
       },
       "its entry 'up'" + kLink},
      {"a dangling link",
       [&] {
         const fs::path folder = GameFolder("dangling");
         fs::create_symlink(root() / "gone", folder / "gone");
         return folder;
       },
       "its entry 'gone'" + kLink},
      {"an entry named in invalid UTF-8, in a folder inside",
       [&] {
         const fs::path folder = GameFolder("utf8");
         m_dir->WriteFile(fs::relative(folder / "maps" / "m.dat", root()).string(), "map\n");
         m_dir->WriteFile(fs::relative(folder / "maps" / "bad\xff.dat", root()).string(), "bad\n");
         return folder;
       },
       "its entry 'maps/bad\\xFF.dat' is not valid UTF-8"},
      {"a layer folder", [&] { return LayerDir("1.0", "Data"); }, kOutside},
      {"a save's folder", [&] { return SaveDir(strSave); }, kOutside},
      {"the saves folder", [&] { return ProductDir() / ".savelayers"; }, kOutside},
      {"the product folder", [&] { return ProductDir(); }, kOutside},
      {"the content root", [&] { return ContentRoot(); }, kOutside},
      {"a folder holding the content root", [&] { return userAppSupport(); }, kOutside, "",
       [&] { return ContentRoot(); }},
      {"a user's folder", [&] { return fnUsersFolder(home() / "Documents" / "thesis"); }, kOutside},
      {"a folder outside every content root", [&] { return fnUsersFolder(root() / "elsewhere" / "save"); }, kOutside},
      {"a game's folder in the machine's content root",
       [&] {
         const fs::path folder = machineRoot / ".TempSaveLayers" / "temp_save_layer_1";
         m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=3\n");
         return folder;
       },
       "of the content root " + machineRoot.string() +
           ", but a save comes only from the content root that holds its product"},
      objMachineRootBelow,
      {"\".TempSaveLayers\" itself",
       [&] {
         GameFolder("beside");
         return TempSaveLayers();
       },
       "itself, where a save may come only from a folder inside"},
      {"an element \"..\" below \".TempSaveLayers\"",
       [&] {
         GameFolder("up-and-back");
         return fs::path(TempSaveLayers().string() + "/x/../up-and-back");
       },
       "its element '..' is not a folder's name", "", [&] { return TempSaveLayers() / "up-and-back"; }},
      {"a link to a game's folder",
       [&] {
         const fs::path folder = TempSaveLayers() / "linked";
         fs::create_directory_symlink(GameFolder("target"), folder);
         return folder;
       },
       "its element 'linked'" + kLink, "", [&] { return TempSaveLayers() / "target"; }},
      {"a release neither installed nor kept for saves", [&] { return GameFolder("other-release"); },
       "the release 9.9 is neither installed nor kept for saves", "9.9"},
      {"the game client's folder",
       [&] {
         const fs::path folder = TempSaveLayers() / "temp_save_layer_1";
         m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=2\n");
         return folder;
       },
       kTaken},
      {"a nested game folder",
       [&] {
         const fs::path folder = GameFolder("nested");
         m_dir->WriteFile(fs::relative(folder / "deep/er/level.dat", root()).string(), "deep\n");
         return folder;
       },
       kTaken},
      {"a link in a parent element",
       [&] {
         GameFolder("parent/behind-link");
         fs::create_directory_symlink(TempSaveLayers() / "parent", TempSaveLayers() / "parent-link");
         return TempSaveLayers() / "parent-link" / "behind-link";
       },
       "its element 'parent-link'" + kLink, "", [&] { return TempSaveLayers() / "parent" / "behind-link"; }},
      {"a link to a game's folder named with \"/.\"",
       [&] {
         fs::create_directory_symlink(GameFolder("dot-target"), TempSaveLayers() / "dot-link");
         return fs::path((TempSaveLayers() / "dot-link").string() + "/.");
       },
       "its element '.' is not a folder's name", "", [&] { return TempSaveLayers() / "dot-target"; }},
      {"a link to a game's folder named with a trailing \"/\"",
       [&] {
         fs::create_directory_symlink(GameFolder("slash-target"), TempSaveLayers() / "slash-link");
         return fs::path((TempSaveLayers() / "slash-link").string() + "/");
       },
       "its element '' is not a folder's name", "", [&] { return TempSaveLayers() / "slash-target"; }},
      {"a game's folder named with \"/.\"", [&] { return fs::path(GameFolder("dot").string() + "/."); },
       "its element '.' is not a folder's name", "", [&] { return TempSaveLayers() / "dot"; }},
      {"a chunk list of the game's own",
       [&] {
         const fs::path folder = GameFolder("own-chunks");
         m_dir->WriteFile(fs::relative(folder / "chunks.xml", root()).string(), "the game's list\n");
         return folder;
       },
       "its entry 'chunks.xml' bears a name a save keeps for its own documents"},
      {"a save document of the game's own",
       [&] {
         const fs::path folder = GameFolder("own-document");
         m_dir->WriteFile(fs::relative(folder / "product_save.xml", root()).string(), "the game's document\n");
         return folder;
       },
       "its entry 'product_save.xml' bears a name a save keeps for its own documents"},
      // Last: the game client's folder in the content root becomes a link to the product
      // folder, and a layer folder is named through it.
      {"a layer folder through a linked game client's folder",
       [&] {
         const fs::path temp = TempSaveLayers();
         fs::remove_all(temp);
         fs::create_directory_symlink(ProductDir(), temp);
         return temp / LayerDir("1.0", "Data").filename();
       },
       "its \".TempSaveLayers\"" + kLink, "", [&] { return LayerDir("1.0", "Data"); }},
  };
  for (const Row& rRow : kRows) {
    RunRow(rRow);
    if (HasFatalFailure()) return;
  }
}

// The content root as users set it up: reached through a link (their data folder on a second
// disk, or the maker's folder there), spelled through ".." and "." (XDG_DATA_HOME or HOME),
// or with a HOME that ends in "/" (so the path holds "//"). The game client names its folder as the environment spells
// the content root, or a process names it by its real path: each save is taken whole, plays, and holds what its chunk
// list says.
TEST_F(HandedSaveFolderTest, ASaveIsTakenWhereverTheUsersLinksPutTheContentRoot) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path dataLink = root() / "data-link";
  fs::create_directory_symlink(userAppSupport(), dataLink);
  // The save in the game client's folder, named through the spelling given.
  int nFolder = 0;
  const auto fnGameFolderIn = [&](const std::string& strContentRoot) {
    const std::string strName = "temp_save_layer_" + std::to_string(++nFolder);
    m_dir->WriteFile(fs::relative(TempSaveLayers() / strName / "state.dat", root()).string(),
                     "position=" + std::to_string(nFolder) + "\n");
    m_dir->WriteFile(fs::relative(TempSaveLayers() / strName / "maps" / "m.dat", root()).string(), "map\n");
    return fs::path(strContentRoot + "/.TempSaveLayers/" + strName);
  };
  const Row kRows[] = {
      {"a data folder that is a link",
       [&] {
         setenv("XDG_DATA_HOME", dataLink.c_str(), 1);
         return fnGameFolderIn((dataLink / "Brackwater Software").string());
       },
       kTaken},
      {"the real path of a content root reached through a link",
       [&] {
         setenv("XDG_DATA_HOME", dataLink.c_str(), 1);
         return fnGameFolderIn(fs::canonical(ContentRoot()).string());
       },
       kTaken},
      {"a data folder spelled through \"..\"",
       [&] {
         fs::create_directories(root() / "x");
         const std::string strData = (root() / "x").string() + "/../home/.local/share";
         setenv("XDG_DATA_HOME", strData.c_str(), 1);
         return fnGameFolderIn(strData + "/Brackwater Software");
       },
       kTaken},
      {"a HOME spelled through \"..\" and \".\"",
       [&] {
         unsetenv("XDG_DATA_HOME");
         const std::string strHome = (root() / "x").string() + "/.././home";
         setenv("HOME", strHome.c_str(), 1);
         return fnGameFolderIn(strHome + "/.local/share/Brackwater Software");
       },
       kTaken},
      {"a HOME that ends in \"/\"",
       [&] {
         unsetenv("XDG_DATA_HOME");
         setenv("HOME", (home().string() + "/").c_str(), 1);
         return fnGameFolderIn(home().string() + "//.local/share/Brackwater Software");
       },
       kTaken},
      // Last: the content root moves to a second disk, and a link takes its place.
      {"a maker's folder that is a link",
       [&] {
         setenv("HOME", home().c_str(), 1);
         setenv("XDG_DATA_HOME", userAppSupport().c_str(), 1);
         fs::create_directories(root() / "second-disk");
         fs::rename(ContentRoot(), root() / "second-disk" / "Brackwater Software");
         fs::create_directory_symlink(root() / "second-disk" / "Brackwater Software", ContentRoot());
         return fnGameFolderIn(ContentRoot().string());
       },
       kTaken},
  };
  for (const Row& rRow : kRows) {
    RunRow(rRow);
    if (HasFatalFailure()) return;
  }
}

// A large save is read and hashed on a disk lane: a play filed while it is held there starts
// at once, and the save is then taken whole.
TEST_F(HandedSaveFolderTest, ALargeSaveIsReadOnALaneWhileOtherPetitionsAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const Row objRow = {"a large file",
                      [&] {
                        const fs::path folder = GameFolder("large");
                        std::ofstream(folder / "world.dat").close();
                        fs::resize_file(folder / "world.dat", uint64_t(256) << 20);
                        return folder;
                      },
                      kTaken};
  RunRow(objRow, root() / "hold");
}

// The mounts of the next tests are made in a helper: this test binary run again in a mount
// namespace of its own (as root the plain way, otherwise inside a user namespace of its
// own), made private so that nothing mounted there reaches the rest of the machine; the
// service it starts sees them too. Files are given to another user there as well: as root.
class HandedSaveFolderMountHelper : public HandedSaveFolderTest {
 protected:
  // Another user than the one running the tests (nobody's ID).
  static constexpr uid_t kOtherUser = 65534;

  // This process's mounts, private to it from here on; false (with the reason written for
  // the parent) where it may not have them.
  bool MakeMountsPrivate() {
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    NoRights("a private mount namespace");
    return false;
  }
  // Mounts source (a folder or file to bind, or with szType a file system of that type) on
  // target; a failure is the test's.
  void Mount(const fs::path& source, const fs::path& target, const char* szType = nullptr) {
    const int nResult = szType == nullptr ? mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)
                                          : mount(szType, target.c_str(), szType, 0, "size=1m");
    ASSERT_EQ(0, nResult) << "mounting on " << target << ": " << std::strerror(errno);
    m_vecMounted.push_back(target);
  }
  void Unmount(const fs::path& target) {
    EXPECT_EQ(0, umount2(target.c_str(), MNT_DETACH)) << target << ": " << std::strerror(errno);
    std::erase(m_vecMounted, target);
  }
  // Whether files can be given to another user here (root can; root of a user namespace that
  // maps no other user cannot); false with the reason written for the parent.
  bool MayGiveFilesAway() {
    const fs::path probe = m_dir->WriteFile("probe", "");
    if (chown(probe.c_str(), kOtherUser, kOtherUser) == 0) return true;
    NoRights("other user to give a file to (chown)");
    return false;
  }
  // Gives the file or folder, with everything in it, to the other user.
  void GiveAway(const fs::path& path) {
    EXPECT_EQ(0, lchown(path.c_str(), kOtherUser, kOtherUser)) << path << ": " << std::strerror(errno);
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
      EXPECT_EQ(0, lchown(entry.path().c_str(), kOtherUser, kOtherUser)) << entry.path();
  }
  void TearDown() override {
    for (auto it = m_vecMounted.rbegin(); it != m_vecMounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    HandedSaveFolderTest::TearDown();
  }

 private:
  static void NoRights(const char* szWhat) {
    const int nError = errno;
    const char* szFile = std::getenv(kNoRightsFileVar);
    if (szFile != nullptr) std::ofstream(szFile) << "no " << szWhat << " here: " << std::strerror(nError);
  }

  std::vector<fs::path> m_vecMounted;
};

// A mount inside the game's folder refuses the save whatever it mounts, though a bind mount
// shares the device (and the inodes) of what it shows: a layer folder, the saves folder, a
// user's folder, a single file of a layer, a tmpfs as the game's folder itself; and so does
// ".TempSaveLayers" that is a mount (the product folder bound there). Each is refused with
// nothing lost.
TEST_F(HandedSaveFolderTest, AMountInsideTheGamesFolderOrOnTempSaveLayersIsRefused) {
  RunHelperWithMountRights("HandedSaveFolderMountHelper.DISABLED_MountsAreRefused");
}

TEST_F(HandedSaveFolderMountHelper, DISABLED_MountsAreRefused) {
  if (!MakeMountsPrivate()) GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  {
    // An earlier save, in the saves folder that one row mounts.
    std::unique_ptr<ServiceProcess> spService = Start();
    const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=0\n");
    ASSERT_EQ(64u, strSave.size());
    m_setAllowed.insert("save-playable-" + strSave + ".xml");
    Stop(*spService);
  }
  // The game's folder with a save and an empty folder (or file) to mount on.
  const auto fnGameFolderWith = [&](const std::string& strName, const std::string& strOn, bool bFile = false) {
    const fs::path folder = GameFolder(strName);
    if (bFile)
      std::ofstream(folder / strOn).close();
    else
      fs::create_directories(folder / strOn);
    return folder;
  };
  const fs::path thesis = home() / "Documents" / "thesis";
  m_dir->WriteFile(fs::relative(thesis / "chapter1.txt", root()).string(), "the user's thesis\n");
  const Row kRows[] = {
      {"a bind mount of a layer folder",
       [&] {
         const fs::path folder = fnGameFolderWith("layer", "inner");
         Mount(LayerDir("1.0", "Data"), folder / "inner");
         return folder;
       },
       "its entry 'inner' is a mount", "", [&] { return LayerDir("1.0", "Data"); }},
      {"a bind mount of the saves folder",
       [&] {
         const fs::path folder = fnGameFolderWith("saves", "earlier");
         Mount(ProductDir() / ".savelayers", folder / "earlier");
         return folder;
       },
       "its entry 'earlier' is a mount", "", [&] { return ProductDir() / ".savelayers"; }},
      {"a bind mount of a user's folder",
       [&] {
         const fs::path folder = fnGameFolderWith("users", "thesis");
         Mount(thesis, folder / "thesis");
         return folder;
       },
       "its entry 'thesis' is a mount", "", [&] { return thesis; }},
      {"a bind mount of a layer's file",
       [&] {
         const fs::path folder = fnGameFolderWith("file", "game.bin", true);
         Mount(LayerDir("1.0", "Bin") / "game.bin", folder / "game.bin");
         return folder;
       },
       "its entry 'game.bin' is a mount", "", [&] { return LayerDir("1.0", "Bin"); }},
      {"a tmpfs as the game's folder",
       [&] {
         const fs::path folder = TempSaveLayers() / "tmpfs";
         fs::create_directories(folder);
         Mount("tmpfs", folder, "tmpfs");
         std::ofstream(folder / "state.dat") << "position=4\n";
         return folder;
       },
       "its element 'tmpfs' is a mount"},
      // Last: the product folder bound on ".TempSaveLayers", a layer folder named through it.
      {"the product folder on \".TempSaveLayers\"",
       [&] {
         Mount(ProductDir(), TempSaveLayers());
         return TempSaveLayers() / LayerDir("1.0", "Data").filename();
       },
       "its \".TempSaveLayers\" is a mount, not a folder of the content root", "",
       [&] { return LayerDir("1.0", "Data"); }},
  };
  for (const Row& rRow : kRows) {
    RunRow(rRow);
    if (HasFatalFailure()) return;
  }
}

// A file bind-mounted over a name of the game's folder after the listing, while the service
// is held at the making of the new save's folder (which follows the listing): the copy
// crosses no mount, so the save is refused, naming the file, with nothing taken, rather than
// saved with the bytes of the file mounted there (here a user's document).
TEST_F(HandedSaveFolderTest, AFileMountedOverAListedNameAfterTheListingIsRefused) {
  RunHelperWithMountRights("HandedSaveFolderMountHelper.DISABLED_AMountMadeAfterTheListingIsRefused");
}

TEST_F(HandedSaveFolderMountHelper, DISABLED_AMountMadeAfterTheListingIsRefused) {
  if (!MakeMountsPrivate()) GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path thesis = m_dir->WriteFile("home/Documents/chapter1.txt", "the user's thesis\n");
  int nCase = 0;
  for (const char* szMountedOn : {"state.dat", "maps/m.dat"}) {
    SCOPED_TRACE(szMountedOn);
    const fs::path folder = GameFolder("mounted-late-" + std::to_string(++nCase));
    m_dir->WriteFile(fs::relative(folder / "maps" / "m.dat", root()).string(), "map\n");
    const Snapshot objBefore = TakeSnapshot(folder);
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    fs::create_directories(hold);
    FiledSave filed;
    ASSERT_NO_FATAL_FAILURE(StartAndFileSave(
        filed, {"VELMORA_HOLD_CALL=mkdir|" + KernelPath(ProductDir()).string() + "/.new-save-*|" + hold.string()},
        SaveIn(folder, "1.0", {"Bin"}), hold));
    ASSERT_NO_FATAL_FAILURE(Mount(thesis, folder / szMountedOn));
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objSaved = AwaitSave(filed);
    EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << filed.spService->Log();
    EXPECT_TRUE(Refused(filed.spService->Log(), std::string("its file '") + szMountedOn + "' is now a mount"))
        << filed.spService->Log();
    Unmount(folder / szMountedOn);
    EXPECT_EQ(objBefore, TakeSnapshot(folder)) << "the game's folder changed";
    EXPECT_EQ("the user's thesis\n", velmora_test::ReadFile(thesis));
    EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
    Stop(*filed.spService);
  }
}

// Folders and files of another user of the machine, where the service's user could be handed
// them: a folder in the machine's content root's ".TempSaveLayers" (which every user of the
// machine writes), and in the user's own the folder handed over, a file in it and a folder in
// it. Each is refused, naming the entry and its owner, with nothing touched. Files are given
// to another user as root, in the helper; it skips where the tests run as another user, whose
// user namespace maps no second user.
TEST_F(HandedSaveFolderTest, AFolderOrFileOfAnotherUserIsRefused) {
  RunHelperWithMountRights("HandedSaveFolderMountHelper.DISABLED_AnotherUsersFilesAreRefused");
}

TEST_F(HandedSaveFolderMountHelper, DISABLED_AnotherUsersFilesAreRefused) {
  if (!MayGiveFilesAway()) GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const std::string kOwned = " belongs to user " + std::to_string(kOtherUser) + ", not to the user the service runs as";
  const Row kRows[] = {
      {"another user's folder in the machine's content root",
       [&] {
         const fs::path folder = machineAppSupport() / "Brackwater Software" / ".TempSaveLayers" / "temp_save_layer_1";
         m_dir->WriteFile(fs::relative(folder / "state.dat", root()).string(), "position=1\n");
         GiveAway(folder);
         return folder;
       },
       "but a save comes only from the content root that holds its product"},
      {"another user's folder",
       [&] {
         const fs::path folder = GameFolder("theirs");
         GiveAway(folder);
         return folder;
       },
       "the folder handed over" + kOwned},
      {"another user's file in the game's folder",
       [&] {
         const fs::path folder = GameFolder("their-file");
         GiveAway(m_dir->WriteFile(fs::relative(folder / "theirs.dat", root()).string(), "theirs\n"));
         return folder;
       },
       "its entry 'theirs.dat'" + kOwned},
      {"another user's folder in the game's folder",
       [&] {
         const fs::path folder = GameFolder("their-folder");
         m_dir->WriteFile(fs::relative(folder / "sub" / "mine.dat", root()).string(), "mine\n");
         EXPECT_EQ(0, chown((folder / "sub").c_str(), kOtherUser, kOtherUser));
         return folder;
       },
       "its entry 'sub'" + kOwned},
  };
  for (const Row& rRow : kRows) {
    RunRow(rRow);
    if (HasFatalFailure()) return;
  }
}

// A file of the game's folder swapped for another user's file of the same name after the
// listing, while the service is held at the making of the new save's folder (which follows
// the listing): the owner is looked at again on the file opened for its copy, so the save is
// refused, naming the file and its owner, and nothing of the other user's file is saved.
TEST_F(HandedSaveFolderTest, AFileSwappedForAnotherUsersAfterTheListingIsRefused) {
  RunHelperWithMountRights("HandedSaveFolderMountHelper.DISABLED_AnotherUsersFileSwappedInAfterTheListingIsRefused");
}

TEST_F(HandedSaveFolderMountHelper, DISABLED_AnotherUsersFileSwappedInAfterTheListingIsRefused) {
  if (!MayGiveFilesAway()) GTEST_SKIP();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  int nCase = 0;
  for (const std::string strSwapped : {"state.dat", "maps/m.dat"}) {
    SCOPED_TRACE(strSwapped);
    const fs::path folder = GameFolder("swapped-late-" + std::to_string(++nCase));
    m_dir->WriteFile(fs::relative(folder / "maps" / "m.dat", root()).string(), "map\n");
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    fs::create_directories(hold);
    FiledSave filed;
    ASSERT_NO_FATAL_FAILURE(
        StartAndFileSave(filed, {"VELMORA_HOLD_CALL=mkdir|" + ProductDir().string() + "/.new-save-*|" + hold.string()},
                         SaveIn(folder, "1.0", {"Bin"}), hold));
    const fs::path theirs =
        m_dir->WriteFile(fs::relative(folder / (strSwapped + ".theirs"), root()).string(), "theirs\n");
    GiveAway(theirs);
    fs::rename(theirs, folder / strSwapped);
    const Snapshot objBefore = TakeSnapshot(folder);
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objSaved = AwaitSave(filed);
    EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << filed.spService->Log();
    EXPECT_TRUE(Refused(filed.spService->Log(), "its file '" + strSwapped + "' belongs to user " +
                                                    std::to_string(kOtherUser) +
                                                    ", not to the user the service runs as"))
        << filed.spService->Log();
    EXPECT_EQ(objBefore, TakeSnapshot(folder)) << "the game's folder changed";
    EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*filed.spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
        << filed.spService->Log();
    Stop(*filed.spService);
  }
}

// A removal from the game's folder cut short: the service killed right after it moved a file
// the save took to its private name. At the next hand-over of the folder the file goes back
// under its name before the folder is listed, or, where the game has written a newer file
// under the name meanwhile, stays where it is with both names in the log; a private name is
// never taken into a save, nor one of the older form, which names no file. A file whose name
// is too long to carry stays in the game's folder. Each save is taken, holds the game's files
// under their names, and plays.
TEST_F(HandedSaveFolderTest, AFileLeftUnderAPrivateNameGoesBackAndNoPrivateNameIsSaved) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const std::string strLong(230, 'n');
  struct Case {
    const char* szName;
    Snapshot objFiles;           // besides "state.dat", as Take gives them
    bool bKilled;                // a hand-over before, killed right after its first move aside
    const char* szWrittenAfter;  // what the game then writes under that file's name, if anything
    Snapshot objSaved;           // the files of the save
    Snapshot objLeft;            // what stays in the game's folder (random digits as <random>)
    std::string strLogged;
  };
  const Case kCases[] = {
      {"killed after the move aside",
       {{"notes.txt", "file: first notes\n"}},
       true,
       nullptr,
       {{"notes.txt", "file: first notes\n"}, {"state.dat", "file: position=1\n"}},
       {},
       "is back under its name"},
      {"killed after the move aside, a newer file written under the name since",
       {{"notes.txt", "file: first notes\n"}},
       true,
       "newer notes\n",
       {{"notes.txt", "file: newer notes\n"}, {"state.dat", "file: position=1\n"}},
       {{".velmora-removing-<random>-notes.txt", "file: first notes\n"}},
       "its name holds another file, the newer one"},
      {"a private name of the older form",
       {{".velmora-removing-0123456789abcdef", "file: left before\n"}},
       false,
       nullptr,
       {{"state.dat", "file: position=1\n"}},
       {{".velmora-removing-0123456789abcdef", "file: left before\n"}},
       "names no file: it stays, and no save takes it"},
      {"a name too long to carry",
       {{strLong, "file: long\n"}},
       false,
       nullptr,
       {{strLong, "file: long\n"}, {"state.dat", "file: position=1\n"}},
       {{strLong, "file: long\n"}},
       "its name is too long to be moved aside"},
  };
  // The game's folder as a snapshot with the random digits of a private name hidden.
  const auto fnLeftIn = [](const fs::path& folder) {
    Snapshot objLeft;
    for (const auto& [strName, strWhat] : TakeSnapshot(folder)) {
      const size_t nPrefix = std::string(".velmora-removing-").size();
      const bool bCarries =
          strName.rfind(".velmora-removing-", 0) == 0 && strName.size() > nPrefix + 17 && strName[nPrefix + 16] == '-';
      objLeft[bCarries ? ".velmora-removing-<random>" + strName.substr(nPrefix + 16) : strName] = strWhat;
    }
    return objLeft;
  };
  int nCase = 0;
  for (const Case& rCase : kCases) {
    SCOPED_TRACE(rCase.szName);
    const fs::path folder = GameFolder("aside-" + std::to_string(++nCase));
    for (const auto& [strName, strWhat] : rCase.objFiles)
      m_dir->WriteFile(fs::relative(folder / strName, root()).string(), strWhat.substr(std::string("file: ").size()));
    const CSavePlayableDesc objSave = SaveIn(folder, "1.0", {"Bin"});
    if (rCase.bKilled) {
      FiledSave killed;
      ASSERT_NO_FATAL_FAILURE(StartAndFileSave(
          killed, {"VELMORA_KILL_AFTER_RENAME_MATCHING=" + KernelPath(folder).string() + "/.velmora-removing-*"},
          objSave));
      CChangePlanStatus objStatus;
      PollWhileServing(*killed.spService, std::chrono::seconds(60),
                       [&] { return HasEnded(*killed.spUser, killed.nToken, objStatus); });
      ASSERT_TRUE(killed.spService->WaitForExit(std::chrono::milliseconds(0)).has_value())
          << "the service was not killed\n"
          << killed.spService->Log();
      ASSERT_EQ(1u, fnLeftIn(folder).count(".velmora-removing-<random>-notes.txt")) << "not killed at the move aside";
      if (rCase.szWrittenAfter != nullptr)
        m_dir->WriteFile(fs::relative(folder / "notes.txt", root()).string(), rCase.szWrittenAfter);
    }
    FiledSave filed;
    ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {}, objSave));
    const CChangePlanStatus objSaved = AwaitSave(filed);
    ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << filed.spService->Log();
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    m_setAllowed.insert("save-playable-" + strSave + ".xml");
    Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
    EXPECT_EQ(1u, objInPlace.erase("chunks.xml"));
    EXPECT_EQ(1u, objInPlace.erase("product_save.xml"));
    EXPECT_EQ(rCase.objSaved, objInPlace);
    EXPECT_EQ(rCase.objLeft, fnLeftIn(folder));
    EXPECT_NE(std::string::npos, filed.spService->Log().find(rCase.strLogged)) << filed.spService->Log();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*filed.spService, strSave).GetState()) << filed.spService->Log();
    EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
    Stop(*filed.spService);
  }
}

// Every name a game writes is saved as itself, or the save is refused at the listing, naming
// the file and the rule, before anything is copied (no new name in the product folder), the
// game's folder as it was. A name with a backslash would be read back from the save's chunk
// list as a path (beside its twin, two files as one entry; alone, a file that is not there),
// and a control character XML cannot hold or U+FFFE would not be read back at all. Tab,
// newline, return, DEL and the noncharacters XML holds are saved, each file named once in
// the chunk list, and play after a restart; so is a game's file whose name begins as a
// removal's private name but is not one. Then each folder is handed over again with new
// bytes in one file: a new save holds them, or the refusal leaves them in the game's folder.
TEST_F(HandedSaveFolderTest, EveryNameIsSavedAsItselfOrRefusedAtTheListing) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  struct Case {
    const char* szName;
    // The game's files by their paths in its folder ('/' between folders) and their bytes.
    std::map<std::string, std::string> mapFiles;
    // The refusal's words; empty where the save is taken.
    std::string strRefusal;
    // The file given new bytes for the second hand-over.
    std::string strChanged;
  };
  const std::string kBackslash = " holds a backslash, which a chunk list reads as a folder separator";
  const std::string kNotXml = ", which a chunk list (XML) cannot hold";
  const Case kCases[] = {
      {"a backslash name beside its twin",
       {{"sub/file.dat", "slash\n"}, {"sub\\file.dat", "backslash\n"}},
       "its entry 'sub\\file.dat'" + kBackslash,
       "sub\\file.dat"},
      {"a backslash name alone",
       {{"saves\\slot1.sav", "slot\n"}},
       "its entry 'saves\\slot1.sav'" + kBackslash,
       "saves\\slot1.sav"},
      {"a leading backslash", {{"\\lead.dat", "lead\n"}}, "its entry '\\lead.dat'" + kBackslash, "\\lead.dat"},
      {"\".\\\" beside its twin",
       {{".\\state.dat", "dot\n"}, {"state.dat", "position=1\n"}},
       "its entry '.\\state.dat'" + kBackslash,
       ".\\state.dat"},
      {"a trailing backslash beside its twin",
       {{"x.dat\\", "trailing\n"}, {"x.dat", "plain\n"}},
       "its entry 'x.dat\\'" + kBackslash,
       "x.dat\\"},
      {"a backslash path beside its twin",
       {{"a\\b\\c.dat", "backslashes\n"}, {"a/b/c.dat", "slashes\n"}},
       "its entry 'a\\b\\c.dat'" + kBackslash,
       "a\\b\\c.dat"},
      {"a folder named with a backslash, inside",
       {{"maps/end\\/m.dat", "map\n"}, {"state.dat", "position=1\n"}},
       "its entry 'maps/end\\'" + kBackslash,
       "maps/end\\/m.dat"},
      {"the control character 0x01",
       {{"one\x01.dat", "one\n"}},
       "its entry 'one\\x01.dat' holds the control character 0x01" + kNotXml,
       "one\x01.dat"},
      {"an escape sequence",
       {{"esc\x1b[1m.dat", "bold\n"}},
       "its entry 'esc\\x1B[1m.dat' holds the control character 0x1b" + kNotXml,
       "esc\x1b[1m.dat"},
      {"the noncharacter U+FFFE",
       {{"non\xef\xbf\xbe.dat", "fffe\n"}},
       "its entry 'non\\xEF\\xBF\\xBE.dat' holds the noncharacter U+FFFE" + kNotXml,
       "non\xef\xbf\xbe.dat"},
      {"tab, newline, return and DEL",
       {{"tab\there.dat", "tab\n"},
        {"new\nline.dat", "newline\n"},
        {"car\rriage.dat", "return\n"},
        {"crlf\r\n.dat", "crlf\n"},
        {"del\x7f.dat", "del\n"},
        {"fold\ner/in\tside.dat", "inside\n"}},
       "",
       "new\nline.dat"},
      {"the noncharacters XML holds",
       {{"non\xef\xb7\x90.dat", "fdd0\n"}, {"plane\xf0\x9f\xbf\xbe.dat", "1fffe\n"}},
       "",
       "non\xef\xb7\x90.dat"},
      {"the private prefix, not its form",
       {{".velmora-removing-notes.txt", "notes\n"},
        {".velmora-removing-0123456789abcdef0", "seventeen digits\n"},
        {".velmora-removing-0123456789ABCDEF", "capitals\n"},
        {".velmora-removing-0123456789abcdef-", "no name\n"},
        {"state.dat", "position=1\n"}},
       "",
       ".velmora-removing-notes.txt"},
  };
  // Writes the case's game folder, the changed file with strNew when given.
  const auto fnWrite = [&](const Case& rCase, size_t nCase, const std::string& strNew) {
    const fs::path folder = TempSaveLayers() / ("names-" + std::to_string(nCase));
    for (const auto& [strPath, strBytes] : rCase.mapFiles)
      m_dir->WriteFile(fs::relative(folder / strPath, root()).string(),
                       !strNew.empty() && strPath == rCase.strChanged ? strNew : strBytes);
    return folder;
  };
  // Hands the folder over at the service; what the save answered. A refusal must come before
  // anything is copied: the product folder gets no new name, and the game's folder stays as
  // it was. A save holds the game's files, and its chunk list names each of them once.
  const auto fnSave = [&](ServiceProcess& rService, const Case& rCase, const fs::path& folder) {
    const Snapshot objGame = TakeSnapshot(folder);
    velmora_test::FolderWatch objWatch(ProductDir(), 0);
    EXPECT_TRUE(objWatch.IsValid());
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    EXPECT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(folder, "1.0", {"Bin"}))) << rService.Log();
    CChangePlanStatus objSaved;
    PollWhileServing(rService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
    spUser->RequestPetitionForget(nToken);
    if (!rCase.strRefusal.empty()) {
      EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << rService.Log();
      EXPECT_TRUE(Refused(rService.Log(), rCase.strRefusal)) << "refused for: " << rCase.strRefusal << "\n"
                                                             << rService.Log();
      EXPECT_EQ(objGame, TakeSnapshot(folder)) << "the game's folder changed";
      for (const velmora_test::FolderWatch::Event& rEvent : objWatch.Read(std::chrono::milliseconds(0)))
        EXPECT_NE(0u, rEvent.name.rfind(".new-save-", 0)) << "copied before the refusal: " << rEvent.name;
      return std::string();
    }
    EXPECT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << rService.Log();
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    if (strSave.size() != 64u) return std::string();
    m_setAllowed.insert("save-playable-" + strSave + ".xml");
    Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
    EXPECT_EQ(1u, objInPlace.erase("chunks.xml"));
    EXPECT_EQ(1u, objInPlace.erase("product_save.xml"));
    EXPECT_EQ(objGame, objInPlace);
    EXPECT_FALSE(fs::exists(folder)) << "the game's folder served";
    ChunkVec vecChunks;
    EXPECT_TRUE(CChunksXMLParser::ParseChunksFile(CBWString((SaveDir(strSave) / "chunks.xml").string()), vecChunks));
    std::map<std::string, int> mapNamed;
    for (const CChunkPtr& spChunk : vecChunks)
      for (const CChunk::File& rFile : spChunk->GetFiles()) ++mapNamed[rFile.m_strPath.GetUTF8()];
    std::map<std::string, int> mapOnce;
    for (const auto& [strPath, strBytes] : rCase.mapFiles) mapOnce[strPath] = 1;
    EXPECT_EQ(mapOnce, mapNamed) << "the chunk list names each file once, as itself";
    return strSave;
  };

  std::vector<std::string> vecSaves;
  std::unique_ptr<ServiceProcess> spService = Start();
  for (size_t n = 0; n < std::size(kCases); ++n) {
    SCOPED_TRACE(kCases[n].szName);
    vecSaves.push_back(fnSave(*spService, kCases[n], fnWrite(kCases[n], n, "")));
  }
  Stop(*spService);

  // After a restart each save plays, and a repair finds each as its chunk list says.
  spService = Start();
  for (size_t n = 0; n < std::size(kCases); ++n) {
    SCOPED_TRACE(kCases[n].szName);
    EXPECT_EQ(kCases[n].strRefusal.empty(), !vecSaves[n].empty());
    if (!vecSaves[n].empty()) {
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, vecSaves[n]).GetState()) << spService->Log();
    }
  }
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
  EXPECT_EQ(std::string::npos, spService->Log().find("has a damaged layer of its own")) << spService->Log();

  // The same folders with new bytes in one file: in a new save, or refused again.
  for (size_t n = 0; n < std::size(kCases); ++n) {
    SCOPED_TRACE(kCases[n].szName);
    const fs::path folder = fnWrite(kCases[n], n, "new bytes " + std::to_string(n) + "\n");
    const std::string strAgain = fnSave(*spService, kCases[n], folder);
    if (kCases[n].strRefusal.empty()) {
      ASSERT_EQ(64u, strAgain.size());
      EXPECT_NE(vecSaves[n], strAgain);
      EXPECT_EQ("new bytes " + std::to_string(n) + "\n",
                velmora_test::ReadFile(SaveDir(strAgain) / kCases[n].strChanged));
    } else {
      EXPECT_EQ("new bytes " + std::to_string(n) + "\n", velmora_test::ReadFile(folder / kCases[n].strChanged));
    }
  }
  EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
  Stop(*spService);
}

// A folder far deeper than a save may be is refused before anything is read, at the cost
// of its first levels only, and the service lives on.
TEST_F(HandedSaveFolderTest, AFolderThreeThousandLevelsDeepIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  constexpr int kLevels = 3000;
  const fs::path folder = GameFolder("deep");
  // Made and removed one level at a time: its paths are longer than the system takes.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels && fd >= 0; ++i) {
    EXPECT_EQ(0, mkdirat(fd, "d", 0700));
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int file = openat(fd, "bottom.dat", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  if (file >= 0) close(file);
  // Refused within the first levels: a walk that held every level open and spelled every
  // level's path out from the top would hold some two thousand open folders (a descriptor
  // and a listing buffer each) and paths of up to 4 KiB each, hundreds of MiB under ASan,
  // before the paths grew too long for the system. 64 MiB is far above what the service
  // needs for the refusal and the play filed meanwhile.
  Row objRow(
      "a chain of 3,000 folders", [&] { return folder; }, "it is deeper than 64 folders");
  objRow.uMostPeakGrowth = size_t{64} << 20;
  RunRow(objRow);
  EXPECT_TRUE(fs::exists(folder / "d" / "d")) << "the deep folder changed";
  EXPECT_EQ(0, unlinkat(fd, "bottom.dat", 0));
  for (int i = 0; i < kLevels && fd >= 0; ++i) {
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    EXPECT_EQ(0, unlinkat(fd, "d", AT_REMOVEDIR));
  }
  if (fd >= 0) close(fd);
}

// A parent of the game's folder swapped for a link to another folder once the save's files
// are taken (at the rename that puts the save in place, and at the first removal from the
// game's folder): the service removes what it took from the folder it took it from, and
// nothing of the other folder, which the path now names.
TEST_F(HandedSaveFolderTest, AParentSwappedForALinkAfterTheFilesAreTakenDeletesNothingOutside) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  struct Case {
    const char* szName;
    std::string strHold;
  };
  const Case kCases[] = {
      {"held at the rename into the saves folder",
       "rename|" + (KernelPath(ProductDir()) / ".savelayers").string() + "/*"},
      {"held at the first removal", "unlink|*/save/*"},
  };
  int nCase = 0;
  for (const Case& rCase : kCases) {
    SCOPED_TRACE(rCase.szName);
    // The game's folder where the game client writes it, and the other folder beside it.
    const fs::path base = TempSaveLayers() / ("swap-" + std::to_string(++nCase));
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    // Each case a save of its own.
    const std::string strState = "position=5." + std::to_string(nCase) + "\n";
    m_dir->WriteFile(fs::relative(base / "games" / "save" / "state.dat", root()).string(), strState);
    m_dir->WriteFile(fs::relative(base / "games" / "save" / "sub" / "inner.dat", root()).string(), "inner\n");
    m_dir->WriteFile(fs::relative(base / "other" / "save" / "state.dat", root()).string(), "the user's thesis\n");
    m_dir->WriteFile(fs::relative(base / "other" / "save" / "sub" / "inner.dat", root()).string(), "chapter\n");
    fs::create_directories(hold);
    const Snapshot objOther = TakeSnapshot(base / "other");
    FiledSave filed;
    ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {"VELMORA_HOLD_CALL=" + rCase.strHold + "|" + hold.string()},
                                             SaveIn(base / "games" / "save", "1.0", {"Bin"}), hold));
    fs::rename(base / "games", base / "games-moved");
    fs::create_directory_symlink(base / "other", base / "games");
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objSaved = AwaitSave(filed);
    EXPECT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << filed.spService->Log();
    EXPECT_EQ(objOther, TakeSnapshot(base / "other")) << "the other folder changed";
    EXPECT_FALSE(fs::exists(base / "games-moved" / "save")) << "what the save took stayed";
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    m_setAllowed.insert("save-playable-" + strSave + ".xml");
    EXPECT_EQ(strState, velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
    Stop(*filed.spService);
  }
}

// A folder of the new save swapped for a link to a folder outside while the save's files are
// copied into it (held as the folder below it is made): nothing is written outside the
// product folder, and the save is either refused, the game's folder as it was and nothing
// left, or taken whole with no link in it.
TEST_F(HandedSaveFolderTest, ANewSaveFolderSwappedForALinkWhileCopyingWritesNothingOutside) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path folder = GameFolder("swapped-copy");
  m_dir->WriteFile(fs::relative(folder / "sub" / "inner.dat", root()).string(), "inner\n");
  m_dir->WriteFile(fs::relative(folder / "sub" / "x" / "deep.dat", root()).string(), "deep\n");
  m_dir->WriteFile(fs::relative(folder / "sub" / "x" / "y" / "deeper.dat", root()).string(), "deeper\n");
  const Snapshot objBefore = TakeSnapshot(folder);
  const fs::path outside = root() / "outside";
  const fs::path hold = root() / "hold";
  fs::create_directories(outside);
  fs::create_directories(hold);
  FiledSave filed;
  ASSERT_NO_FATAL_FAILURE(StartAndFileSave(
      filed, {"VELMORA_HOLD_CALL=mkdir|" + KernelPath(ProductDir()).string() + "/.new-save-*/sub/x|" + hold.string()},
      SaveIn(folder, "1.0", {"Bin"}), hold));
  fs::path newSave;
  for (const auto& entry : fs::directory_iterator(ProductDir()))
    if (entry.path().filename().string().rfind(".new-save-", 0) == 0) newSave = entry.path();
  ASSERT_FALSE(newSave.empty());
  ASSERT_NO_FATAL_FAILURE(velmora_test::SwapForLink(newSave / "sub", outside, newSave / "sub-moved"));
  std::ofstream(hold / "release").close();
  const CChangePlanStatus objSaved = AwaitSave(filed);
  EXPECT_TRUE(fs::is_empty(outside)) << "the save wrote outside the product folder\n" << filed.spService->Log();
  if (objSaved.GetState() == CHANGE_STATE_FINISHED) {
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    m_setAllowed.insert("save-playable-" + strSave + ".xml");
    Snapshot objInPlace = TakeSnapshot(SaveDir(strSave));
    EXPECT_EQ(1u, objInPlace.erase("chunks.xml"));
    EXPECT_EQ(1u, objInPlace.erase("product_save.xml"));
    EXPECT_EQ(objBefore, objInPlace);
  } else {
    EXPECT_EQ(CHANGE_STATE_ERROR, objSaved.GetState()) << filed.spService->Log();
    EXPECT_EQ(objBefore, TakeSnapshot(folder)) << "the game's folder changed";
  }
  EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
  Stop(*filed.spService);
  EXPECT_TRUE(fs::is_empty(outside));
}

// A game that goes on writing while its save is taken (held at the rename that puts the save
// in place): a file written after the listing and a file rewritten in place after it was
// copied stay in the game's folder; the save holds the bytes it copied and listed, and plays.
TEST_F(HandedSaveFolderTest, AGameWritingWhileItsSaveIsTakenLosesNoFile) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path folder = GameFolder("writing");
  m_dir->WriteFile(fs::relative(folder / "notes.txt", root()).string(), "first notes\n");
  const fs::path hold = root() / "hold";
  fs::create_directories(hold);
  FiledSave filed;
  ASSERT_NO_FATAL_FAILURE(StartAndFileSave(
      filed,
      {"VELMORA_HOLD_CALL=rename|" + (KernelPath(ProductDir()) / ".savelayers").string() + "/*|" + hold.string()},
      SaveIn(folder, "1.0", {"Bin"}), hold));
  {
    // Rewritten in place, the same length: only its times and bytes tell.
    std::fstream objState(folder / "state.dat", std::ios::in | std::ios::out | std::ios::binary);
    objState << "position=2\n";
  }
  m_dir->WriteFile(fs::relative(folder / "late.dat", root()).string(), "written after the listing\n");
  std::ofstream(hold / "release").close();
  const CChangePlanStatus objSaved = AwaitSave(filed);
  ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << filed.spService->Log();
  const std::string strSave(objSaved.GetNewPlayableHash().c_str());
  m_setAllowed.insert("save-playable-" + strSave + ".xml");
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"))
      << "the save changed after it was listed";
  EXPECT_EQ("first notes\n", velmora_test::ReadFile(SaveDir(strSave) / "notes.txt"));
  EXPECT_EQ("position=2\n", velmora_test::ReadFile(folder / "state.dat"));
  EXPECT_EQ("written after the listing\n", velmora_test::ReadFile(folder / "late.dat"));
  EXPECT_FALSE(fs::exists(folder / "notes.txt")) << "a file the save took stayed";
  EXPECT_NE(std::string::npos, filed.spService->Log().find("the game wrote it after it was saved"))
      << filed.spService->Log();
  // A repair finds the save whole: its files are what its chunk list says.
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*filed.spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED))
      << filed.spService->Log();
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*filed.spService, strSave).GetState()) << filed.spService->Log();
  Stop(*filed.spService);
}

// A game that saves the usual way (a new file written beside and renamed over the old one)
// at the moment the service removes what its save took: the file the game put under the
// name last stays, and no file the game wrote is lost. Held at the removal itself, at the
// step before it (the file taken off its name), and there and again where it goes back,
// with yet another file renamed over it meanwhile.
TEST_F(HandedSaveFolderTest, AFileTheGameRenamesOverWhileItIsRemovedStays) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  struct Case {
    const char* szName;
    const char* szCall;
    const char* szBelowFolder;                // the pattern's part below the game's folder
    bool bEveryOne;                           // held at each call that matches, not only the first
    std::vector<std::string> vecRenamedOver;  // at each hold, in order
    const char* szLogged;
  };
  const Case kCases[] = {
      {"held at the removal", "unlink", "/*", false, {"position=2\n"}, nullptr},
      {"held before it is taken off its name",
       "rename",
       "/.velmora-removing-*",
       false,
       {"position=2\n"},
       "stays: the game wrote it after it was saved"},
      {"held there and where it goes back",
       "rename",
       "/*",
       true,
       {"position=2\n", "position=3\n"},
       "' stays as '.velmora-removing-"},
  };
  int nCase = 0;
  for (const Case& rCase : kCases) {
    SCOPED_TRACE(rCase.szName);
    const fs::path folder = GameFolder("renamed-over-" + std::to_string(++nCase));
    const fs::path hold = root() / ("hold-" + std::to_string(nCase));
    fs::create_directories(hold);
    std::string strHold = std::string("VELMORA_HOLD_CALL=") + rCase.szCall + "|" + KernelPath(folder).string() +
                          rCase.szBelowFolder + "|" + hold.string();
    if (rCase.bEveryOne) strHold += "|*";
    FiledSave filed;
    ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {strHold}, SaveIn(folder, "1.0", {"Bin"})));
    CChangePlanStatus objSaved;
    for (size_t i = 0; i < rCase.vecRenamedOver.size(); ++i) {
      const std::string strSuffix = rCase.bEveryOne ? "-" + std::to_string(i + 1) : "";
      PollWhileServing(*filed.spService, std::chrono::seconds(60), [&] {
        return fs::exists(hold / ("held" + strSuffix)) || HasEnded(*filed.spUser, filed.nToken, objSaved);
      });
      ASSERT_TRUE(fs::exists(hold / ("held" + strSuffix))) << "never held there\n" << filed.spService->Log();
      m_dir->WriteFile(fs::relative(folder / "state.dat.new", root()).string(), rCase.vecRenamedOver[i]);
      fs::rename(folder / "state.dat.new", folder / "state.dat");
      std::ofstream(hold / ("release" + strSuffix)).close();
    }
    objSaved = AwaitSave(filed);
    ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << filed.spService->Log();
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    m_setAllowed.insert("save-playable-" + strSave + ".xml");
    EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
    // The newest under its name; one renamed over in between, under the name the log gives.
    Snapshot objExpected = {{"state.dat", "file: " + rCase.vecRenamedOver.back()}};
    Snapshot objLeft = TakeSnapshot(folder);
    for (auto it = objLeft.begin(); it != objLeft.end(); ++it) {
      if (it->first.rfind(".velmora-removing-", 0) != 0) continue;
      EXPECT_NE(std::string::npos,
                filed.spService->Log().find("'state.dat' in '" + folder.string() + "' stays as '" + it->first + "'"))
          << filed.spService->Log();
      objExpected[it->first] = "file: " + rCase.vecRenamedOver.front();
    }
    EXPECT_EQ(objExpected, objLeft);
    EXPECT_EQ(rCase.vecRenamedOver.size(), objExpected.size()) << "what was renamed over in between is lost";
    if (rCase.szLogged != nullptr) {
      EXPECT_NE(std::string::npos, filed.spService->Log().find(rCase.szLogged)) << filed.spService->Log();
    }
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*filed.spService, strSave).GetState()) << filed.spService->Log();
    Stop(*filed.spService);
  }
}

// A save's copies are the game's files as they are: a sparse file of 4 GiB holding 8 KiB
// takes about that on disk in the save, not 4 GiB; a private file stays private and a
// program stays a program. So too where the kernel's copy answers EAGAIN and the copy goes
// on through memory (a smaller sparse file there: the save hashes every byte, holes too).
TEST_F(HandedSaveFolderTest, ASavesCopiesKeepHolesAndModes) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  constexpr blkcnt_t kMostBlocks = (1 << 20) / 512;
  struct Case {
    const char* szName;
    bool bKernelAgain;
    off_t nSize;
  };
  const Case kCases[] = {{"copied in the kernel", false, off_t{4} << 30},
                         {"the kernel's copy answering EAGAIN", true, off_t{64} << 20}};
  int nCase = 0;
  for (const Case& rCase : kCases) {
    SCOPED_TRACE(rCase.szName);
    const off_t nSecondData = rCase.nSize / 2;
    const fs::path folder = GameFolder("sparse-" + std::to_string(++nCase));
    m_dir->WriteFile(fs::relative(folder / "run.sh", root()).string(), "#!/bin/sh\n");
    ASSERT_EQ(0, chmod((folder / "state.dat").c_str(), 0600));
    ASSERT_EQ(0, chmod((folder / "run.sh").c_str(), 0700));
    {
      const int fd = open((folder / "world.dat").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string strFirst(4096, 'a');
      const std::string strSecond(4096, 'b');
      EXPECT_EQ(4096, pwrite(fd, strFirst.data(), strFirst.size(), 0));
      EXPECT_EQ(4096, pwrite(fd, strSecond.data(), strSecond.size(), nSecondData));
      EXPECT_EQ(0, ftruncate(fd, rCase.nSize));
      close(fd);
    }
    struct stat objSource {};
    ASSERT_EQ(0, stat((folder / "world.dat").c_str(), &objSource));
    if (objSource.st_blocks > kMostBlocks) GTEST_SKIP() << "the test folder's file system keeps no holes";

    std::vector<std::string> vecSettings;
    if (rCase.bKernelAgain) vecSettings.push_back("VELMORA_FAIL_CALL=copy|" + KernelPath(folder).string() + "/*|*|11");
    FiledSave filed;
    ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, vecSettings, SaveIn(folder, "1.0", {"Bin"})));
    const CChangePlanStatus objSaved = AwaitSave(filed, std::chrono::seconds(120));
    ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << filed.spService->Log();
    const std::string strSave(objSaved.GetNewPlayableHash().c_str());
    m_setAllowed.insert("save-playable-" + strSave + ".xml");

    const fs::path save = SaveDir(strSave);
    struct stat objCopy {};
    ASSERT_EQ(0, stat((save / "world.dat").c_str(), &objCopy));
    EXPECT_EQ(rCase.nSize, objCopy.st_size);
    EXPECT_LE(objCopy.st_blocks, kMostBlocks) << "the holes were written: " << objCopy.st_blocks * 512 << " bytes";
    {
      const int fd = open((save / "world.dat").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      char szAt[3] = {};
      EXPECT_EQ(1, pread(fd, &szAt[0], 1, 4095));
      EXPECT_EQ(1, pread(fd, &szAt[1], 1, nSecondData));
      EXPECT_EQ(1, pread(fd, &szAt[2], 1, rCase.nSize - 1));
      close(fd);
      EXPECT_EQ(std::string("ab", 2) + '\0', std::string(szAt, 3));
    }
    struct Mode {
      const char* szFile;
      mode_t nMode;
    };
    for (const Mode& rMode : {Mode{"state.dat", 0600}, Mode{"run.sh", 0700}, Mode{"world.dat", 0644}}) {
      struct stat objFile {};
      ASSERT_EQ(0, stat((save / rMode.szFile).c_str(), &objFile));
      EXPECT_EQ(rMode.nMode, objFile.st_mode & 07777) << rMode.szFile;
    }
    EXPECT_EQ("#!/bin/sh\n", velmora_test::ReadFile(save / "run.sh"));
    EXPECT_FALSE(fs::exists(folder)) << "what the save took stayed";
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*filed.spService, strSave).GetState()) << filed.spService->Log();
    Stop(*filed.spService);
  }
}

// A game that rewrites its file without pause while the save is taken, and Quit: the save's
// wait for the file to settle is cut short by the quit instead of being tried out to its
// end, the service ends, the game's folder keeps its file, and nothing of the save stays once
// the service starts again.
TEST_F(HandedSaveFolderTest, AQuitCutsShortTheWaitForAFileTheGameKeepsRewriting) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path folder = GameFolder("rewriting");
  fs::create_directories(folder);
  std::ofstream(folder / "state.dat") << "position=1\n";
  // Written in place without a pause, by several threads so that a busy machine does not
  // hold them all off for a clock tick: its change time is never a tick back.
  const int fdState = open((folder / "state.dat").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fdState, 0);
  std::atomic<bool> bStop{false};
  std::vector<std::thread> vecGame;
  for (int i = 0; i < 4; ++i)
    vecGame.emplace_back([&] {
      for (uint64_t n = 0; !bStop; ++n) {
        const std::string strState = "position=" + std::to_string(n % 10) + "\n";
        EXPECT_EQ(static_cast<ssize_t>(strState.size()), pwrite(fdState, strState.data(), strState.size(), 0));
      }
    });
  FiledSave filed;
  ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {}, SaveIn(folder, "1.0", {"Bin"})));
  PollWhileServing(*filed.spService, std::chrono::seconds(60),
                   [&] { return filed.spService->Log().find("Putting the save in") != std::string::npos; });
  filed.spUser->RequestPetitionForget(filed.nToken);
  EXPECT_TRUE(velmora_test::AskLibrarianToQuit()) << filed.spService->Log();
  const bool bEnded = filed.spService->WaitForExit(std::chrono::seconds(20)).has_value();
  bStop = true;
  for (std::thread& rThread : vecGame) rThread.join();
  close(fdState);
  ASSERT_TRUE(bEnded) << "the service did not end\n" << filed.spService->Log();
  const std::string strLog = filed.spService->Log();
  EXPECT_EQ(std::string::npos, strLog.find("kept changing while it was copied"))
      << "the save waited out every try before the service ended\n"
      << strLog;
  EXPECT_NE(std::string::npos, strLog.find("the service is quitting")) << strLog;
  EXPECT_TRUE(fs::exists(folder / "state.dat"));
  std::unique_ptr<ServiceProcess> spNext = Start();
  EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
  Stop(*spNext);
}

// A service killed right after the rename that puts a save in place: the save is whole in
// its folder with its own document and chunk list, and the game's folder still holds it.
// At the next start the service writes the save's document beside product.xml, the save
// plays, and a folder in the saves folder that is no save is logged and left.
TEST_F(HandedSaveFolderTest, ASaveKilledAtItsRenameIsWholeWithItsDocuments) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const CSavePlayableDesc objSave = NewSave("1.0", {"Bin"}, "position=9\n");
  const fs::path source(objSave.GetSaveLayerDir().GetUTF8());
  ASSERT_NO_FATAL_FAILURE(AddSaveKilledAtItsRename(objSave));
  std::vector<fs::path> vecSaves;
  for (const auto& entry : fs::directory_iterator(ProductDir() / ".savelayers")) vecSaves.push_back(entry.path());
  ASSERT_EQ(1u, vecSaves.size());
  EXPECT_EQ("position=9\n", velmora_test::ReadFile(vecSaves.front() / "state.dat"));
  EXPECT_TRUE(fs::exists(vecSaves.front() / "chunks.xml"));
  EXPECT_TRUE(fs::exists(vecSaves.front() / "product_save.xml")) << "the save came without its document";
  EXPECT_EQ("position=9\n", velmora_test::ReadFile(source / "state.dat")) << "the game's folder still holds it";
  m_dir->WriteFile(fs::relative(ProductDir() / ".savelayers" / "not-a-save" / "note.txt", root()).string(), "x");

  std::unique_ptr<ServiceProcess> spService = Start();
  ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  std::string strSave;
  for (const auto& entry : fs::directory_iterator(ProductDir())) {
    const std::string strName = entry.path().filename().string();
    if (strName.rfind("save-playable-", 0) == 0) strSave = strName.substr(14, 64);
  }
  ASSERT_EQ(64u, strSave.size()) << "no document of the save beside product.xml\n" << spService->Log();
  EXPECT_EQ(vecSaves.front(), SaveDir(strSave));
  // The document names the layers the save keeps, as one written with the save does.
  const std::string strBin = LayerDir("1.0", "Bin").filename().string();
  const std::string strDocument = velmora_test::ReadFile(ProductDir() / ("save-playable-" + strSave + ".xml"));
  EXPECT_NE(std::string::npos, strDocument.find(strBin)) << strDocument;
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
  EXPECT_EQ("x", velmora_test::ReadFile(ProductDir() / ".savelayers" / "not-a-save" / "note.txt"));
  EXPECT_TRUE(spService->Log().find("not-a-save' in") != std::string::npos) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", "save-playable-" + strSave + ".xml"}));
  Stop(*spService);
}

// A service killed while the save is put together, once its own document is written in the
// new folder: at the next start nothing of it is left in the product folder, and the game's
// folder is as it was.
TEST_F(HandedSaveFolderTest, ASaveKilledWhilePutTogetherLeavesTheGamesFolderAsItWas) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const CSavePlayableDesc objSave = NewSave("1.0", {"Bin"}, "position=8\n");
  const fs::path source(objSave.GetSaveLayerDir().GetUTF8());
  const Snapshot objBefore = TakeSnapshot(source);
  FiledSave filed;
  ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {"VELMORA_KILL_AFTER_RENAME_MATCHING=*/product_save.xml"}, objSave));
  CChangePlanStatus objStatus;
  PollWhileServing(*filed.spService, std::chrono::seconds(60),
                   [&] { return HasEnded(*filed.spUser, filed.nToken, objStatus); });
  ASSERT_TRUE(filed.spService->WaitForExit(std::chrono::milliseconds(0)).has_value()) << "the service was not killed";
  EXPECT_EQ(objBefore, TakeSnapshot(source));

  filed.spService = Start();
  ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*filed.spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << filed.spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers());
  EXPECT_EQ(objBefore, TakeSnapshot(source));
  // The same save handed over again is taken.
  EXPECT_EQ(64u, AddSave(*filed.spService, "1.0", {"Bin"}, "position=8\n").size());
  Stop(*filed.spService);
}

// A path of 4,096 bytes below the game's folder, which no copy of the save could be written
// or read under, is refused at the listing, before anything is copied: the product folder
// gets no new name, the game's folder stays as it was, and the log line gives the reason
// whole, the path and the rule after it.
TEST_F(HandedSaveFolderTest, APathOf4096BytesIsRefusedAtTheListingNothingCopied) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path folder = GameFolder("long-path");
  // 16 folders of 250 bytes and a file of 80: 4,096 bytes with the slashes. Made one level
  // at a time, as the whole path is longer than the system takes.
  std::vector<int> vecLevels = {open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(vecLevels.back(), 0);
  std::string strRel;
  for (char c = 'a'; c < 'a' + 16; ++c) {
    const std::string strName(250, c);
    ASSERT_EQ(0, mkdirat(vecLevels.back(), strName.c_str(), 0700)) << std::strerror(errno);
    vecLevels.push_back(openat(vecLevels.back(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(vecLevels.back(), 0);
    strRel += strName + "/";
  }
  const std::string strFile(80, 'z');
  strRel += strFile;
  ASSERT_EQ(4096u, strRel.size());
  const int file = openat(vecLevels.back(), strFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  EXPECT_EQ(5, write(file, "deep\n", 5));
  close(file);

  velmora_test::FolderWatch objWatch(ProductDir(), 0);
  ASSERT_TRUE(objWatch.IsValid());
  FiledSave filed;
  ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {}, SaveIn(folder, "1.0", {"Bin"})));
  EXPECT_EQ(CHANGE_STATE_ERROR, AwaitSave(filed).GetState()) << filed.spService->Log();
  EXPECT_TRUE(Refused(filed.spService->Log(), "its entry '" + strRel +
                                                  "' lies 4096 bytes below the folder handed over, and a save holds "
                                                  "no path of 4096 bytes or more there"))
      << filed.spService->Log();
  for (const velmora_test::FolderWatch::Event& rEvent : objWatch.Read(std::chrono::milliseconds(0)))
    EXPECT_NE(0u, rEvent.name.rfind(".new-save-", 0)) << "copied before the refusal: " << rEvent.name;
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(folder / "state.dat"));
  struct stat objDeep {};
  EXPECT_EQ(0, fstatat(vecLevels.back(), strFile.c_str(), &objDeep, AT_SYMLINK_NOFOLLOW)) << "the deep file is gone";
  EXPECT_EQ(5, objDeep.st_size);
  EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*filed.spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << filed.spService->Log();
  Stop(*filed.spService);

  EXPECT_EQ(0, unlinkat(vecLevels.back(), strFile.c_str(), 0));
  for (char c = 'a' + 15; !vecLevels.empty(); --c) {
    close(vecLevels.back());
    vecLevels.pop_back();
    if (!vecLevels.empty()) {
      EXPECT_EQ(0, unlinkat(vecLevels.back(), std::string(250, c).c_str(), AT_REMOVEDIR));
    }
  }
}

// A file under two names in the game's folder (hard links): the save holds a copy under each,
// and the game's folder keeps both names, the log saying what they are; the game's other
// files go as usual.
TEST_F(HandedSaveFolderTest, AFileUnderTwoNamesKeepsBothInTheGamesFolder) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path folder = GameFolder("two-names");
  m_dir->WriteFile(fs::relative(folder / "notes.txt", root()).string(), "notes\n");
  fs::create_directories(folder / "slot");
  fs::create_hard_link(folder / "state.dat", folder / "slot" / "state-again.dat");
  FiledSave filed;
  ASSERT_NO_FATAL_FAILURE(StartAndFileSave(filed, {}, SaveIn(folder, "1.0", {"Bin"})));
  const CChangePlanStatus objSaved = AwaitSave(filed);
  ASSERT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << filed.spService->Log();
  const std::string strSave(objSaved.GetNewPlayableHash().c_str());
  m_setAllowed.insert("save-playable-" + strSave + ".xml");
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
  EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "slot" / "state-again.dat"));
  EXPECT_FALSE(fs::exists(folder / "notes.txt")) << "a file of one name stayed";
  ASSERT_TRUE(fs::exists(folder / "state.dat")) << filed.spService->Log();
  ASSERT_TRUE(fs::exists(folder / "slot" / "state-again.dat")) << filed.spService->Log();
  EXPECT_TRUE(fs::equivalent(folder / "state.dat", folder / "slot" / "state-again.dat"));
  EXPECT_EQ(2u, fs::hard_link_count(folder / "state.dat"));
  const std::string strLog = filed.spService->Log();
  EXPECT_NE(std::string::npos, strLog.find("'state.dat', 'slot/state-again.dat' in '" + folder.string() +
                                           "' stay: they are one file under 2 names"))
      << strLog;
  EXPECT_EQ(std::string::npos, strLog.find("written after")) << strLog;
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*filed.spService, strSave).GetState()) << filed.spService->Log();
  Stop(*filed.spService);
}

// Only what the save recorded holds leaves the game's folder. A new save holds its empty
// folders, which go with its files; the same save handed over again with folders that hold
// no file added is served by the copy there, whose chunk list names files alone, so those
// folders stay in the game's folder.
TEST_F(HandedSaveFolderTest, TheSameSaveAgainWithAnEmptyFolderAddedLeavesThatFolder) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const auto fnSave = [&](const fs::path& folder) {
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    EXPECT_TRUE(spUser->PetitionAddSavePlayable(&nToken, SaveIn(folder, "1.0", {"Bin"}))) << spService->Log();
    CChangePlanStatus objSaved;
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
    spUser->RequestPetitionForget(nToken);
    EXPECT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << spService->Log();
    return std::string(objSaved.GetNewPlayableHash().c_str());
  };
  const fs::path first = GameFolder("first");
  fs::create_directories(first / "empty");
  const std::string strSave = fnSave(first);
  ASSERT_EQ(64u, strSave.size());
  m_setAllowed.insert("save-playable-" + strSave + ".xml");
  EXPECT_TRUE(fs::is_directory(SaveDir(strSave) / "empty"));
  EXPECT_FALSE(fs::exists(first)) << "the new save's empty folder stayed";

  const fs::path again = GameFolder("again");
  fs::create_directories(again / "maps" / "deeper");
  EXPECT_EQ(strSave, fnSave(again));
  EXPECT_FALSE(fs::exists(SaveDir(strSave) / "maps"));
  EXPECT_FALSE(fs::exists(again / "state.dat"));
  EXPECT_TRUE(fs::is_directory(again / "maps" / "deeper")) << "a folder no save holds left the game's folder";
  EXPECT_NE(std::string::npos,
            spService->Log().find("The folder 'maps' in '" + again.string() + "' stays: it holds no file"))
      << spService->Log();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
  EXPECT_EQ(std::vector<std::string>(), Leftovers(m_setAllowed));
  Stop(*spService);
}

}  // namespace
