// Saved games through the librarian service program, as a user's game meets them: install a
// release, save a game (keeping some of the release's layers), play the save, restart the
// service, update the product, play the save again, repair. A save plays with the layers it
// was saved with: the folders of those layers stay while the save exists, product.xml names
// them (under the save's release, with no playable of its own), and whatever neither the
// installed release nor a save uses goes. A save's own layer is this machine's alone: a
// repair leaves it as it is. Saves that meet each other or an update each act on the disk
// as it is when they run: every save is its own, and one that ends FINISHED plays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/protocol/librarian_user.h"
#include "tests/apps/content_librarian/librarian_service_fixture.h"
#include "tests/support/folder_snapshot.h"

namespace fs = std::filesystem;
using velmora_test::KernelPath;
using velmora_test::ServiceProcess;

namespace {

class SavedGameTest : public velmora_test::LibrarianServiceTest {
 protected:
  // What product.xml holds: per release version, its layer names and playable hashes.
  struct Recorded {
    std::set<std::string> setLayers;
    std::set<std::string> setPlayables;
  };
  std::map<std::string, Recorded> ReadProductFile() const {
    std::map<std::string, Recorded> mapReleases;
    CProductPtr spProduct = CProduct::Create();
    EXPECT_TRUE(CProductXMLParser::ParseProductFile(CBWString((ProductDir() / "product.xml").string()), spProduct));
    for (const CReleasePtr& spRelease : spProduct->GetReleases()) {
      Recorded& rRecorded = mapReleases[std::string(spRelease->GetVersion().ToString().c_str())];
      for (const CNamedLayerPtr& spLayer : spRelease->GetLayers())
        rRecorded.setLayers.insert(spLayer->GetName().c_str());
      for (const CPlayablePtr& spPlayable : spRelease->GetPlayables())
        rRecorded.setPlayables.insert(spPlayable->GetHash().c_str());
    }
    return mapReleases;
  }
  // Every file of the release's layer is in its folder, byte for byte.
  void ExpectLayerWhole(const std::string& strVersion, const std::string& strLayer) const {
    const fs::path source = root() / ("v" + strVersion.substr(0, 1)) / strLayer;
    ASSERT_TRUE(fs::is_directory(LayerDir(strVersion, strLayer))) << strVersion << " " << strLayer;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      const fs::path rel = fs::relative(entry.path(), source);
      EXPECT_EQ(velmora_test::ReadFile(entry.path()), velmora_test::ReadFile(LayerDir(strVersion, strLayer) / rel))
          << strVersion << " " << strLayer << "/" << rel.string();
    }
  }
  // The document the service writes for a save it adds, beside product.xml.
  static std::string SaveDocument(const std::string& strSave) { return "save-playable-" + strSave + ".xml"; }
  // The save plays: its play petition reaches IN_PROGRESS.
  void ExpectPlays(ServiceProcess& rService, const std::string& strSave, const char* szWhen) {
    const CChangePlanStatus objStatus = PlayByHash(rService, strSave);
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objStatus.GetState())
        << szWhen << ": blocked for reason " << static_cast<int>(objStatus.GetBlockedReason()) << "\n"
        << rService.Log();
  }
  // Files the save and leaves it filed, as a game's program does while it waits for it.
  OpenPetition FileSave(ServiceProcess& rService, const CSavePlayableDesc& objSave) {
    OpenPetition objPetition;
    objPetition.spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                velmora_test::HangBound(std::chrono::seconds(10)));
    EXPECT_TRUE(objPetition.spUser && objPetition.spUser->PetitionAddSavePlayable(&objPetition.nToken, objSave))
        << rService.Log();
    return objPetition;
  }
  // The save's last status once it has FINISHED or ended in ERROR; the petition is forgotten.
  CChangePlanStatus AwaitSave(ServiceProcess& rService, const OpenPetition& rSave) {
    const CChangePlanStatus objLast = Await(rService, rSave, Reaches(CHANGE_STATE_FINISHED));
    if (rSave.spUser) rSave.spUser->RequestPetitionForget(rSave.nToken);
    return objLast;
  }
  static std::string HashOf(const CChangePlanStatus& rStatus) {
    return std::string(rStatus.GetNewPlayableHash().data(), rStatus.GetNewPlayableHash().size());
  }
  // A service whose rename of a save into the saves folder (the first one) waits in the
  // folder hold until the test releases it (HoldsSaves).
  std::unique_ptr<ServiceProcess> StartHoldingSaves(const fs::path& hold) {
    fs::create_directories(hold);
    return Start(
        {"VELMORA_HOLD_CALL=rename|" + (KernelPath(ProductDir()) / ".savelayers").string() + "/*|" + hold.string()});
  }
  // Where a service StartOnAFreshInstall starts with bHoldSaves holds its rename of a save.
  fs::path HoldFolder() const { return root() / "hold"; }
  // A product folder with only strVersion in it, freshly installed, and a service started on
  // it: one that holds its first rename of a save in an emptied HoldFolder() with bHoldSaves.
  // Null when the install failed (its fatal failure is recorded).
  std::unique_ptr<ServiceProcess> StartOnAFreshInstall(const std::string& strVersion, bool bHoldSaves = false) {
    fs::remove_all(ProductDir());
    fs::remove_all(HoldFolder());
    Install(strVersion);
    if (HasFatalFailure()) return nullptr;
    return bHoldSaves ? StartHoldingSaves(HoldFolder()) : Start();
  }
  // Polls the petition until the service holds a rename in the folder hold.
  void AwaitHeld(ServiceProcess& rService, const fs::path& hold, const OpenPetition& rPetition) {
    PollWhileServing(rService, std::chrono::seconds(60), [&] {
      CChangePlanStatus objStatus;
      rPetition.spUser->RequestPetitionStatus(rPetition.nToken, &objStatus);
      return fs::exists(hold / "held");
    });
    ASSERT_TRUE(fs::exists(hold / "held")) << rService.Log();
  }
};

// Which of 1.0's layers a case's save keeps, and whether the service restarts between the
// save and the update; each case a test of its own.
struct KeptLayersCase {
  std::vector<std::string> vecKept;
  bool bRestart;
};

void PrintTo(const KeptLayersCase& c, std::ostream* pOut) {
  *pOut << "keeps {";
  for (const std::string& str : c.vecKept) *pOut << " " << str;
  *pOut << " }" << (c.bRestart ? " with a restart" : " in one run");
}

class SavedGameKeptLayersTest : public SavedGameTest, public testing::WithParamInterface<KeptLayersCase> {};

// A save plays in the run that made it and after a restart; an update to 2.0 (which changes
// "Data" and drops "Extra") and one to 3.0 keep exactly the 1.0 layers the save keeps, under
// a release 1.0 that holds them and no playable, and the save plays after each. Whatever
// the save does not keep and 2.0 does not use goes with the update; with a save that keeps
// none of 1.0's layers, no release 1.0 stays. Once the save is gone, the next run drops its
// release and the folders only it used (at once with no grace: see save_grace_test.cpp for
// the two weeks).
TEST_P(SavedGameKeptLayersTest, ASavePlaysThroughUpdatesWithTheLayersItKeeps) {
  const KeptLayersCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));

  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strSave = AddSave(*spService, "1.0", c.vecKept, "position=3\n");
  ASSERT_EQ(64u, strSave.size());
  ExpectPlays(*spService, strSave, "in the run that saved it");
  if (c.bRestart) {
    Stop(*spService);
    spService = Start();
    ExpectPlays(*spService, strSave, "after a restart");
  }

  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectPlays(*spService, strSave, "after the update to 2.0");
  const std::set<std::string> setKept(c.vecKept.begin(), c.vecKept.end());
  auto fnExpectRecorded = [&](const char* szWhen) {
    SCOPED_TRACE(szWhen);
    const std::map<std::string, Recorded> mapReleases = ReadProductFile();
    EXPECT_EQ(setKept.empty() ? 0u : 1u, mapReleases.count("1.0"))
        << velmora_test::ReadFile(ProductDir() / "product.xml");
    if (mapReleases.count("1.0") != 0) {
      EXPECT_EQ(setKept, mapReleases.at("1.0").setLayers) << "release 1.0 holds what the save keeps";
      EXPECT_TRUE(mapReleases.at("1.0").setPlayables.empty()) << "the save has its own document";
    }
    for (const std::string& strLayer : c.vecKept) ExpectLayerWhole("1.0", strLayer);
    for (const char* szLayer : {"Data", "Extra"}) {
      if (setKept.count(szLayer) == 0) {
        EXPECT_FALSE(fs::exists(LayerDir("1.0", szLayer))) << szLayer;
      }
    }
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)}));
    EXPECT_EQ("position=3\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
  };
  EXPECT_TRUE(NamesVersion("2.0"));
  fnExpectRecorded("after the update to 2.0");

  Stop(*spService);
  spService = Start();
  // A status first loads the product without its saves: the play reads the save then.
  EXPECT_EQ(CHANGE_STATE_FINISHED, Ask(*spService, Kind::kStatus, "2.0").GetState()) << spService->Log();
  ExpectPlays(*spService, strSave, "after the update and a restart");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "2.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  ExpectInstalled("2.0");
  fnExpectRecorded("after a restart");

  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "3.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectPlays(*spService, strSave, "after the update to 3.0");
  EXPECT_FALSE(fs::exists(LayerDir("2.0", "Data"))) << "2.0's Data is used by nothing";
  fnExpectRecorded("after the update to 3.0");

  // The user deletes the save: with no grace (the service's setting), what only it used goes
  // with the next run.
  Stop(*spService);
  spService = Start({"VELMORA_SAVE_LAYERS_GRACE_SECONDS=0"});
  fs::remove_all(SaveDir(strSave));
  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "3.0", CHANGE_STATE_FINISHED)) << spService->Log();
  EXPECT_EQ(0u, ReadProductFile().count("1.0")) << velmora_test::ReadFile(ProductDir() / "product.xml");
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)}));
  for (const char* szLayer : {"Data", "Extra"}) EXPECT_FALSE(fs::exists(LayerDir("1.0", szLayer))) << szLayer;
  ExpectInstalled("3.0");
  Stop(*spService);
}

INSTANTIATE_TEST_SUITE_P(Saves, SavedGameKeptLayersTest,
                         testing::Values(KeptLayersCase{{}, false}, KeptLayersCase{{"Bin"}, true},
                                         KeptLayersCase{{"Bin", "Data", "Extra"}, false},
                                         KeptLayersCase{{"Bin", "Data", "Extra"}, true},
                                         KeptLayersCase{{"Extra"}, true}),
                         [](const testing::TestParamInfo<KeptLayersCase>& info) {
                           std::string strName = "Keeps";
                           for (const std::string& str : info.param.vecKept) strName += str;
                           if (info.param.vecKept.empty()) strName += "Nothing";
                           return strName + (info.param.bRestart ? "WithARestart" : "InOneRun");
                         });

// Two saves of 1.0 keep different layers: an update keeps what either keeps, and each
// plays after it.
TEST_F(SavedGameTest, TwoSavesKeepTheUnionOfTheirLayers) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strFirst = AddSave(*spService, "1.0", {"Data"}, "first\n");
  const std::string strSecond = AddSave(*spService, "1.0", {"Extra"}, "second\n");
  ASSERT_EQ(64u, strFirst.size());
  ASSERT_EQ(64u, strSecond.size());
  Stop(*spService);
  spService = Start();
  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectPlays(*spService, strFirst, "the first save");
  ExpectPlays(*spService, strSecond, "the second save");
  EXPECT_EQ((std::set<std::string>{"Data", "Extra"}), ReadProductFile()["1.0"].setLayers);
  ExpectLayerWhole("1.0", "Data");
  ExpectLayerWhole("1.0", "Extra");
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strFirst), SaveDocument(strSecond)}));
  Stop(*spService);
}

// A repair mends the layers the warehouse provides, the installed release's and those a
// save keeps, fetching only what is damaged, and leaves the save's own layer as it is (a
// damaged one is logged with the save's name); the save plays after it.
TEST_F(SavedGameTest, ARepairMendsWhatSavesKeepAndLeavesTheirOwnLayers) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strSave = AddSave(*spService, "1.0", {"Bin", "Extra"}, "position=3\n", "Slot 1");
  ASSERT_EQ(64u, strSave.size());
  const std::string strIntact = AddSave(*spService, "1.0", {}, "position=4\n");
  ASSERT_EQ(64u, strIntact.size());
  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  const struct Damage {
    fs::path file;
    std::string strWhole;
  } kDamaged[] = {
      {LayerDir("2.0", "Data") / "readme.txt", "hello\n"},
      {LayerDir("1.0", "Extra") / "more.txt", std::string(500, 'x')},
  };
  for (const Damage& d : kDamaged) std::ofstream(d.file, std::ios::trunc) << "abc";
  std::ofstream(SaveDir(strSave) / "state.dat", std::ios::trunc) << "xyz";
  const size_t nRequestsBefore = m_spWarehouse->Requests().size();

  for (int nRun = 0; nRun < 2; ++nRun) {
    SCOPED_TRACE(nRun == 0 ? "in the same run" : "after a restart");
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    for (const Damage& d : kDamaged) EXPECT_EQ(d.strWhole, velmora_test::ReadFile(d.file)) << d.file;
    EXPECT_EQ("xyz", velmora_test::ReadFile(SaveDir(strSave) / "state.dat")) << "only this machine has it";
    // The damaged save is named as the player named it, with its hash; the intact one is not.
    std::vector<std::string> vecDamaged;
    std::istringstream log(spService->Log());
    for (std::string strLine; std::getline(log, strLine);)
      if (strLine.find("left as it is") != std::string::npos) vecDamaged.push_back(strLine);
    ASSERT_EQ(1u, vecDamaged.size()) << spService->Log();
    EXPECT_NE(std::string::npos, vecDamaged.front().find("Save 'Slot 1' (" + strSave + ")")) << vecDamaged.front();
    ExpectPlays(*spService, strIntact, "the intact save, after the repair");
    ExpectPlays(*spService, strSave, "after the repair");
    ExpectInstalled("2.0");
    Stop(*spService);
    spService = Start();
  }
  // Two chunks were damaged: nothing else was fetched, and the warehouse was never asked
  // for the save, which it cannot know.
  size_t nArchives = 0;
  const std::vector<nlohmann::json> vecRequests = m_spWarehouse->Requests();
  for (size_t n = nRequestsBefore; n < vecRequests.size(); ++n) {
    EXPECT_EQ(std::string::npos, vecRequests[n].value("path", "").find(strSave)) << vecRequests[n].dump();
    if (vecRequests[n]["server"] == "chunks") ++nArchives;
  }
  EXPECT_EQ(2u, nArchives);
  Stop(*spService);
}

// A save whose document names no layer (a damaged document, or one a game wrote wrongly)
// has nothing of its own for a repair to check: the repair mends the release and ends
// FINISHED, and the service goes on serving.
TEST_F(SavedGameTest, ARepairPassesOverASaveWhoseDocumentNamesNoLayer) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=7\n");
  ASSERT_EQ(64u, strSave.size());
  const fs::path document = SaveDir(strSave) / "product_save.xml";
  std::istringstream in(velmora_test::ReadFile(document));
  std::string strWithout;
  size_t nDropped = 0;
  for (std::string strLine; std::getline(in, strLine);) {
    const bool bLayerOfThePlayable = strLine.find("<layer name=") != std::string::npos;
    nDropped += bLayerOfThePlayable ? 1 : 0;
    if (!bLayerOfThePlayable) strWithout += strLine + "\n";
  }
  ASSERT_EQ(2u, nDropped) << velmora_test::ReadFile(document);
  std::ofstream(document, std::ios::trunc) << strWithout;
  DamageData();

  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectInstalled("1.0");
  EXPECT_EQ("position=7\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  Stop(*spService);
}

// A game playing a save holds the layers it plays with (the save's own and those it keeps)
// as a game of the release holds the release's: a writer that would change one of them (a
// repair that rebuilds it, an update that replaces it) waits (BLOCKED_BY_LAYER_LOCKS) while
// the game plays and goes on once it has quit, in the run that made the save and after a
// restart; the save plays after it.
TEST_F(SavedGameTest, AWriterWaitsForAGamePlayingASave) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strSave = AddSave(*spService, "1.0", {"Data"}, "position=2\n");
  ASSERT_EQ(64u, strSave.size());
  const struct Writer {
    const char* szWhat;
    Kind eKind;
    const char* szVersion;
    bool bRestartFirst;
  } kWriters[] = {{"a repair in the run that saved it", Kind::kRepair, "1.0", false},
                  {"a repair after a restart", Kind::kRepair, "1.0", true},
                  {"an update", Kind::kInstall, "2.0", false}};
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.szWhat);
    if (w.bRestartFirst) {
      Stop(*spService);
      spService = Start();
    }
    const OpenPetition objGame = File(*spService, Kind::kPlay, PlayableRef(strSave));
    ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Await(*spService, objGame, Reaches(CHANGE_STATE_IN_PROGRESS)).GetState())
        << spService->Log();
    DamageData();
    const std::string strDamaged = velmora_test::ReadFile(LayerDir("1.0", "Data") / "readme.txt");
    const CChangePlanStatus objWaiting = Poll(*spService, w.eKind, w.szVersion, [](const CChangePlanStatus& rStatus) {
      return rStatus.GetState() == CHANGE_STATE_BLOCKED || rStatus.GetState() == CHANGE_STATE_FINISHED ||
             rStatus.GetState() == CHANGE_STATE_ERROR;
    });
    EXPECT_EQ(CHANGE_STATE_BLOCKED, objWaiting.GetState()) << spService->Log();
    EXPECT_EQ(BLOCKED_BY_LAYER_LOCKS, objWaiting.GetBlockedReason());
    EXPECT_EQ(strDamaged, velmora_test::ReadFile(LayerDir("1.0", "Data") / "readme.txt"))
        << "the folder the game plays with is not rebuilt under it";
    if (w.eKind == Kind::kInstall) {
      EXPECT_FALSE(NamesVersion(w.szVersion));
    }

    // The game quits: the writer goes on.
    CChangePlanStatus objPlay;
    objGame.spUser->RequestPetitionStatus(objGame.nToken, &objPlay);
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objPlay.GetState());
    objGame.spUser->RequestPetitionForget(objGame.nToken);
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, w.eKind, w.szVersion, CHANGE_STATE_FINISHED)) << spService->Log();
    if (w.eKind == Kind::kRepair) ExpectLayerWhole("1.0", "Data");
    if (w.eKind == Kind::kInstall) ExpectInstalled(w.szVersion);
    ExpectPlays(*spService, strSave, "after the writer");
  }
  Stop(*spService);
}

// The same save again while a game plays it (a quick save with no progress): a whole copy
// serves as it is, so the save ends FINISHED at once with the game's folder emptied, and the
// game plays on. A damaged copy is replaced only once the game has quit: the save waits
// (BLOCKED_BY_LAYER_LOCKS) with the folder the game plays left as it is, then ends FINISHED.
TEST_F(SavedGameTest, TheSameSaveAgainWhileItPlays) {
  const struct Case {
    const char* szWhat;
    bool bDamage;
  } kCases[] = {{"over a whole copy", false}, {"over a damaged copy", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    const std::string strSave = AddSave(*spService, "1.0", {"Data"}, "position=4\n");
    ASSERT_EQ(64u, strSave.size());
    const OpenPetition objGame = File(*spService, Kind::kPlay, PlayableRef(strSave));
    ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Await(*spService, objGame, Reaches(CHANGE_STATE_IN_PROGRESS)).GetState())
        << spService->Log();
    if (c.bDamage) std::ofstream(SaveDir(strSave) / "state.dat", std::ios::trunc) << "positiom=4\n";

    const CSavePlayableDesc objAgain = NewSave("1.0", {"Data"}, "position=4\n");
    const fs::path game(objAgain.GetSaveLayerDir().c_str());
    const OpenPetition objFiled = FileSave(*spService, objAgain);
    const CChangePlanStatus objFirst = Await(*spService, objFiled, [](const CChangePlanStatus& rStatus) {
      return rStatus.GetState() == CHANGE_STATE_BLOCKED || rStatus.GetState() == CHANGE_STATE_FINISHED ||
             rStatus.GetState() == CHANGE_STATE_ERROR;
    });
    if (c.bDamage) {
      ASSERT_EQ(CHANGE_STATE_BLOCKED, objFirst.GetState()) << spService->Log();
      EXPECT_EQ(BLOCKED_BY_LAYER_LOCKS, objFirst.GetBlockedReason());
      EXPECT_EQ("positiom=4\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"))
          << "the folder the game plays is not replaced under it";
      EXPECT_EQ("position=4\n", velmora_test::ReadFile(game / "state.dat")) << "the game's folder waits as it was";
      objGame.spUser->RequestPetitionForget(objGame.nToken);
    }
    const CChangePlanStatus objEnd = c.bDamage ? AwaitSave(*spService, objFiled) : objFirst;
    ASSERT_EQ(CHANGE_STATE_FINISHED, objEnd.GetState()) << spService->Log();
    if (!c.bDamage) objFiled.spUser->RequestPetitionForget(objFiled.nToken);
    EXPECT_EQ(strSave, HashOf(objEnd));
    EXPECT_FALSE(fs::exists(game)) << "the game's folder has served";
    EXPECT_EQ("position=4\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)})) << spService->Log();
    if (!c.bDamage) {
      CChangePlanStatus objPlay;
      objGame.spUser->RequestPetitionStatus(objGame.nToken, &objPlay);
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objPlay.GetState()) << "the game plays on";
      objGame.spUser->RequestPetitionForget(objGame.nToken);
    }
    ExpectPlays(*spService, strSave, "the save made again");
    Stop(*spService);
  }
}

// Going back to an older release, with a save of it or of the release in between: the
// install leaves one release with a playable of its own, the one it installed; the release
// it replaces goes but for the layers saves keep, as at any update, and nothing it alone
// used stays. So it stays after a restart, and once the save is gone.
TEST_F(SavedGameTest, GoingBackToAnOlderReleaseLeavesOneInstalledRelease) {
  const struct Case {
    const char* szFirst;  // installed, then saved
    const char* szNext;   // the update
    const char* szBack;   // the release gone back to
  } kCases[] = {{"1.0", "2.0", "1.0"}, {"2.0", "3.0", "2.0"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("back from ") + c.szNext + " to " + c.szBack);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall(c.szFirst);
    ASSERT_TRUE(spService);
    const std::string strSave = AddSave(*spService, c.szFirst, {"Data"}, "position=6\n");
    ASSERT_EQ(64u, strSave.size());
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, c.szNext, CHANGE_STATE_FINISHED))
        << spService->Log();
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, c.szBack, CHANGE_STATE_FINISHED))
        << spService->Log();
    const std::string strBackPlayable = m_built.at(c.szBack)["playable_hash"];
    auto fnExpectOneRelease = [&](const char* szWhen) {
      SCOPED_TRACE(szWhen);
      const std::map<std::string, Recorded> mapReleases = ReadProductFile();
      EXPECT_EQ(1u, mapReleases.size()) << velmora_test::ReadFile(ProductDir() / "product.xml");
      ASSERT_EQ(1u, mapReleases.count(c.szBack));
      EXPECT_EQ(std::set<std::string>{strBackPlayable}, mapReleases.at(c.szBack).setPlayables);
      EXPECT_FALSE(NamesVersion(c.szNext));
      EXPECT_FALSE(fs::exists(LayerDir(c.szNext, "Data"))) << "only the replaced release used it";
      EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)}));
      ExpectInstalled(c.szBack);
    };
    fnExpectOneRelease("in the same run");
    ExpectPlays(*spService, strSave, "after going back");
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, c.szBack, CHANGE_STATE_IN_PROGRESS))
        << spService->Log();
    EXPECT_NE(CHANGE_STATE_FINISHED, Ask(*spService, Kind::kStatus, c.szNext).GetState())
        << "the replaced release is not installed";

    Stop(*spService);
    spService = Start();
    fs::remove_all(SaveDir(strSave));
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, c.szBack, CHANGE_STATE_FINISHED))
        << spService->Log();
    fnExpectOneRelease("after a restart, with the save gone");
    Stop(*spService);
  }
}

// The going-back rule is by layer name: a release that shares no layer name with the one
// installed (a 4.0 whose layers are all named otherwise) has nothing of it replaced, so
// going back to 1.0 after it leaves the two side by side, each with its playable.
TEST_F(SavedGameTest, AReleaseSharingNoLayerNameStaysBesideTheOneGoneBackTo) {
  m_dir->WriteFile("v4/Program/game.bin", std::string(2000, 'p'));
  m_dir->WriteFile("v4/Content/levels/one.txt", "level one, named otherwise\n");
  m_built["4.0"] = m_spWarehouse->Build(root() / "v4", kProduct, "4.0", "main", "", "", {}, 16);
  ASSERT_TRUE(m_built["4.0"].is_object());
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  for (const char* szVersion : {"4.0", "1.0"})
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, szVersion, CHANGE_STATE_FINISHED))
        << spService->Log();
  const std::map<std::string, Recorded> mapReleases = ReadProductFile();
  for (const char* szVersion : {"1.0", "4.0"}) {
    SCOPED_TRACE(szVersion);
    ASSERT_EQ(1u, mapReleases.count(szVersion)) << velmora_test::ReadFile(ProductDir() / "product.xml");
    EXPECT_EQ(std::set<std::string>{m_built.at(szVersion)["playable_hash"].get<std::string>()},
              mapReleases.at(szVersion).setPlayables);
    ExpectInstalled(szVersion);
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, szVersion, CHANGE_STATE_IN_PROGRESS))
        << spService->Log();
  }
  Stop(*spService);
}

// Damaged save documents: a save's document cut in half cannot be read, so an update keeps
// every layer of the save's release, and names in product.xml only layers whose folders
// are there. A play of a save whose document names no layer, or a layer outside the
// product folder, ends in ERROR with the cause in the log, before and after an update and
// a restart.
TEST_F(SavedGameTest, DamagedSaveDocumentsKeepEveryLayerAndEndTheirPlays) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strCut = AddSave(*spService, "1.0", {"Data"}, "cut\n");
  const std::string strNoLayer = AddSave(*spService, "1.0", {"Bin"}, "no layer\n");
  const std::string strOutside = AddSave(*spService, "1.0", {"Bin"}, "outside\n");
  ASSERT_EQ(64u, strCut.size());
  ASSERT_EQ(64u, strNoLayer.size());
  ASSERT_EQ(64u, strOutside.size());
  Stop(*spService);
  const std::string strCutText = velmora_test::ReadFile(SaveDir(strCut) / "product_save.xml");
  std::ofstream(SaveDir(strCut) / "product_save.xml", std::ios::trunc) << strCutText.substr(0, strCutText.size() / 2);
  // The playable's layers of the second save left out; the third's own layer named by a
  // folder that leaves the product folder.
  auto fnRewrite = [&](const std::string& strSave, const std::function<std::string(const std::string&)>& fnLine) {
    std::istringstream in(velmora_test::ReadFile(SaveDir(strSave) / "product_save.xml"));
    std::string strOut;
    for (std::string strLine; std::getline(in, strLine);) strOut += fnLine(strLine);
    std::ofstream(SaveDir(strSave) / "product_save.xml", std::ios::trunc) << strOut;
  };
  fnRewrite(strNoLayer, [](const std::string& strLine) {
    return strLine.find("<layer name=") != std::string::npos ? std::string() : strLine + "\n";
  });
  bool bOutside = false;
  fnRewrite(strOutside, [&](const std::string& strLine) {
    const size_t n = strLine.find("<layer ");
    if (n == std::string::npos || bOutside) return strLine + "\n";
    bOutside = true;
    return strLine.substr(0, n) + "<layer directory=\"../../../outside\" " + strLine.substr(n + 7) + "\n";
  });
  ASSERT_TRUE(bOutside);

  auto fnExpectPlaysEnd = [&](const char* szWhen) {
    SCOPED_TRACE(szWhen);
    for (const std::string& strSave : {strNoLayer, strOutside}) {
      const CChangePlanStatus objStatus = PlayByHash(*spService, strSave);
      EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << spService->Log();
    }
    EXPECT_NE(std::string::npos, spService->Log().find("cannot be played")) << spService->Log();
  };
  spService = Start();
  fnExpectPlaysEnd("before the update");
  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  // Every layer of 1.0 stays, and every layer product.xml names is there.
  EXPECT_EQ((std::set<std::string>{"Bin", "Data", "Extra"}), ReadProductFile()["1.0"].setLayers)
      << velmora_test::ReadFile(ProductDir() / "product.xml");
  CProductPtr spRecorded = CProduct::Create();
  ASSERT_TRUE(CProductXMLParser::ParseProductFile(CBWString((ProductDir() / "product.xml").string()), spRecorded));
  spRecorded->SetProductDirectory(CBWString(ProductDir().string()));
  for (const CReleasePtr& spRelease : spRecorded->GetReleases())
    for (const CNamedLayerPtr& spLayer : spRelease->GetLayers())
      EXPECT_TRUE(fs::is_directory(ProductDir() / std::string(spLayer->GetHash().c_str()).substr(0, 32)))
          << spRelease->GetVersion().ToString().c_str() << " " << spLayer->GetName().c_str() << "\n"
          << velmora_test::ReadFile(ProductDir() / "product.xml");
  for (const char* szLayer : {"Bin", "Data", "Extra"}) ExpectLayerWhole("1.0", szLayer);
  fnExpectPlaysEnd("after the update");
  Stop(*spService);
  spService = Start();
  fnExpectPlaysEnd("after a restart");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "2.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  Stop(*spService);
}

// A play that finds a layer folder a writer has stepped aside for a moment (a repair on a
// file system without the atomic swap, held between its two renames) waits for the writer
// rather than answering that content is missing, and plays once the writer is done.
TEST_F(SavedGameTest, APlayWaitsForAWriterThatSteppedAFolderAside) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  DamageData();
  const fs::path hold = root() / "hold";
  fs::create_directories(hold);
  std::unique_ptr<ServiceProcess> spService =
      Start({"VELMORA_REFUSE_EXCHANGE=1",
             // The second rename to the layer's name: the new folder's, once the old one is aside.
             "VELMORA_HOLD_CALL=rename|" + KernelPath(LayerDir("1.0", "Data")).string() + "|" + hold.string() + "|2"});
  CLibrarianUserPtr spRepairer = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                        velmora_test::HangBound(std::chrono::seconds(10)));
  const CCWConnectData objConnect(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
  int nRepair = -1;
  ASSERT_TRUE(spRepairer->PetitionAuthorizeRepairProduct(&nRepair, CBWString(kProduct), objConnect));
  PollWhileServing(*spService, std::chrono::seconds(60), [&] {
    CChangePlanStatus objStatus;
    spRepairer->RequestPetitionStatus(nRepair, &objStatus);
    return fs::exists(hold / "held");
  });
  ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
  ASSERT_FALSE(fs::exists(LayerDir("1.0", "Data"))) << "the old folder is stepped aside";

  const CChangePlanStatus objWaiting = Ask(*spService, Kind::kPlay, "1.0");
  EXPECT_EQ(CHANGE_STATE_BLOCKED, objWaiting.GetState());
  EXPECT_EQ(BLOCKED_BY_LAYER_LOCKS, objWaiting.GetBlockedReason()) << spService->Log();

  std::ofstream(hold / "release").close();
  CChangePlanStatus objRepaired;
  PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spRepairer, nRepair, objRepaired); });
  EXPECT_EQ(CHANGE_STATE_FINISHED, objRepaired.GetState()) << spService->Log();
  spRepairer->RequestPetitionForget(nRepair);
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  ExpectInstalled("1.0");
  Stop(*spService);
}

// A service killed right after the save's folder was put in the product folder, before
// product.xml names the save, never has the save swept away: its files are found under the
// saves folder at the next start (where no sweep goes), not in a layer folder that one
// takes for a leftover.
TEST_F(SavedGameTest, ASaveKilledHalfWayIsNeverSweptAway) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const CSavePlayableDesc objSave = NewSave("1.0", {"Bin"}, "position=9\n");
  ASSERT_NO_FATAL_FAILURE(AddSaveKilledAtItsRename(objSave));

  std::unique_ptr<ServiceProcess> spService = Start();
  ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  std::vector<fs::path> vecFound;
  for (const auto& entry : fs::recursive_directory_iterator(ProductDir()))
    if (entry.path().filename() == "state.dat") vecFound.push_back(entry.path());
  ASSERT_EQ(1u, vecFound.size()) << spService->Log();
  EXPECT_EQ("position=9\n", velmora_test::ReadFile(vecFound.front()));
  EXPECT_EQ(ProductDir() / ".savelayers", vecFound.front().parent_path().parent_path());
  Stop(*spService);
}

// A save in the saves folder with its own document and none beside product.xml (here: a
// service killed right after the save's rename) gets that document at the next start, its
// folder named in either form: the hash's first 32 characters, as saves are made, or the
// whole hash, an older form the reader plays too. The save then plays.
TEST_F(SavedGameTest, AtStartASaveWithoutItsDocumentBesideTheProductGetsItInEitherForm) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::set<fs::path> setSeen;
  for (const bool bWholeHash : {false, true}) {
    SCOPED_TRACE(bWholeHash ? "whole hash" : "32 characters");
    ASSERT_NO_FATAL_FAILURE(
        AddSaveKilledAtItsRename(NewSave("1.0", {"Bin"}, bWholeHash ? "position=4\n" : "position=3\n")));
    fs::path folder;
    for (const auto& entry : fs::directory_iterator(ProductDir() / ".savelayers"))
      if (setSeen.insert(entry.path()).second) folder = entry.path();
    ASSERT_EQ(32u, folder.filename().string().size());
    // The save's playable hash, which its folder's name begins.
    const std::string strDocument = velmora_test::ReadFile(folder / "product_save.xml");
    const size_t nAt = strDocument.find("\"" + folder.filename().string());
    ASSERT_NE(std::string::npos, nAt) << strDocument;
    const std::string strSave = strDocument.substr(nAt + 1, 64);
    ASSERT_FALSE(fs::exists(ProductDir() / SaveDocument(strSave)));
    if (bWholeHash) {
      fs::rename(folder, ProductDir() / ".savelayers" / strSave);
      setSeen.insert(ProductDir() / ".savelayers" / strSave);
    }

    std::unique_ptr<ServiceProcess> spService = Start();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, PlayByHash(*spService, strSave).GetState()) << spService->Log();
    EXPECT_TRUE(fs::exists(ProductDir() / SaveDocument(strSave))) << spService->Log();
    Stop(*spService);
  }
}

// An update whose product.xml cannot be put in place, with a save that keeps the layers it
// changes and drops: the service is at once as product.xml says (1.0 and the save play,
// nothing of the update stays), and the same update filed again records the new release
// beside the save's layers. The failed update's petition stays filed meanwhile, so that its
// plan keeps the installed product in memory as the failed commit left it: the plays and
// the second update meet that product, not one loaded afresh.
TEST_F(SavedGameTest, AnUpdateThatFailsToRecordItselfLeavesTheSaveAndItsReleaseAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  std::unique_ptr<ServiceProcess> spService = Start();
  const std::string strSave = AddSave(*spService, "1.0", {"Bin", "Data", "Extra"}, "position=5\n");
  ASSERT_EQ(64u, strSave.size());
  Stop(*spService);

  spService = Start({"VELMORA_FAIL_CALL=rename|*/product.xml|1|ENOSPC"});
  // What the update would install, as a product loaded from the disk answers it.
  const CChangePlanStatus objBefore = Ask(*spService, Kind::kStatus, "2.0");
  ASSERT_EQ(CHANGE_STATE_READY_TO_START, objBefore.GetState()) << spService->Log();
  const OpenPetition objFailed = File(*spService, Kind::kInstall, ReleaseRef("2.0"));
  ASSERT_EQ(CHANGE_STATE_ERROR, Await(*spService, objFailed, Reaches(CHANGE_STATE_FINISHED)).GetState())
      << spService->Log();
  EXPECT_TRUE(NamesVersion("1.0"));
  EXPECT_FALSE(NamesVersion("2.0"));
  // The product in memory is the one product.xml names again: the same update is the same
  // change, nothing of the failed one counted as installed.
  const CChangePlanStatus objAfter = Ask(*spService, Kind::kStatus, "2.0");
  EXPECT_EQ(CHANGE_STATE_READY_TO_START, objAfter.GetState()) << spService->Log();
  EXPECT_EQ(objBefore.GetCost().m_uBytesToInstall, objAfter.GetCost().m_uBytesToInstall);
  ExpectPlays(*spService, strSave, "after the failed update");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  ExpectInstalled("1.0");
  const std::string strArchives = LayerDir("2.0", "Data").filename().string() + "-archives";
  EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave), strArchives}));

  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  objFailed.spUser->RequestPetitionForget(objFailed.nToken);
  ExpectPlays(*spService, strSave, "after the update filed again");
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "2.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  ExpectInstalled("2.0");
  for (const char* szLayer : {"Bin", "Data", "Extra"}) ExpectLayerWhole("1.0", szLayer);
  EXPECT_EQ((std::set<std::string>{"Bin", "Data", "Extra"}), ReadProductFile()["1.0"].setLayers);
  Stop(*spService);
}

// A save already recorded whose folder a user or another program has changed: emptied (as
// one clearing old files may), its own document removed, or a link to a user's folder or a
// named pipe put at its name. That is the save's damage alone: a save and an update filed
// in the same run, and again after a restart, each end FINISHED, every save made since
// plays, and the service serves on. Nothing is written at the damaged save's name, nor
// where a link there leads, and the damaged save no longer plays: its content is missing.
TEST_F(SavedGameTest, ARecordedSaveFoundOtherwiseOnDiskIsThatSavesDamageAlone) {
  enum class Damage { kEmptied, kDocumentRemoved, kLink, kPipe };
  const struct Case {
    const char* szWhat;
    Damage eDamage;
  } kCases[] = {{"its folder emptied", Damage::kEmptied},
                {"its own document removed", Damage::kDocumentRemoved},
                {"a link to a user's folder at its name", Damage::kLink},
                {"a named pipe at its name", Damage::kPipe}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    const std::string strDamaged = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
    ASSERT_EQ(64u, strDamaged.size());
    const fs::path damaged = SaveDir(strDamaged);
    // The user's folder a link leads to: the save's folder moved out of the product folder.
    const fs::path users = root() / ("users-folder-" + std::to_string(static_cast<int>(c.eDamage)));
    switch (c.eDamage) {
      case Damage::kEmptied:
        for (const auto& entry : fs::directory_iterator(damaged)) fs::remove_all(entry.path());
        break;
      case Damage::kDocumentRemoved:
        ASSERT_TRUE(fs::remove(damaged / "product_save.xml"));
        break;
      case Damage::kLink:
        fs::rename(damaged, users);
        fs::create_directory_symlink(users, damaged);
        break;
      case Damage::kPipe:
        fs::remove_all(damaged);
        ASSERT_EQ(0, mkfifo(damaged.c_str(), 0600)) << std::strerror(errno);
        break;
    }
    const fs::file_type eDamaged = fs::symlink_status(damaged).type();
    const velmora_test::FolderSnapshot objDamaged = velmora_test::TakeSnapshot(damaged);
    const velmora_test::FolderSnapshot objUsers = velmora_test::TakeSnapshot(users);
    std::set<std::string> setAllowed = {".savelayers", SaveDocument(strDamaged)};
    std::vector<std::string> vecSaves;
    const char* const kUpdates[] = {"2.0", "3.0"};
    for (int nRun = 0; nRun < 2; ++nRun) {
      SCOPED_TRACE(nRun == 0 ? "in the same run" : "after a restart");
      if (nRun == 1) {
        Stop(*spService);
        spService = Start();
      }
      const std::string strSave =
          AddSave(*spService, nRun == 0 ? "1.0" : "2.0", {"Data"}, "position=" + std::to_string(nRun + 2) + "\n");
      ASSERT_EQ(64u, strSave.size()) << spService->Log();
      vecSaves.push_back(strSave);
      setAllowed.insert(SaveDocument(strSave));
      ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, kUpdates[nRun], CHANGE_STATE_FINISHED))
          << spService->Log();
      ExpectInstalled(kUpdates[nRun]);
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, kUpdates[nRun], CHANGE_STATE_IN_PROGRESS))
          << spService->Log();
      for (const std::string& strMade : vecSaves) ExpectPlays(*spService, strMade, "a save made since");
      EXPECT_EQ(std::vector<std::string>(), Leftovers(setAllowed)) << spService->Log();
      // The damaged save no longer plays: its content is missing.
      const CChangePlanStatus objDamagedPlay = PlayByHash(*spService, strDamaged);
      EXPECT_TRUE(objDamagedPlay.GetState() == CHANGE_STATE_ERROR ||
                  objDamagedPlay.GetBlockedReason() == BLOCKED_BY_MISSING_CONTENT)
          << "state " << static_cast<int>(objDamagedPlay.GetState()) << "\n"
          << spService->Log();
      EXPECT_EQ(eDamaged, fs::symlink_status(damaged).type()) << "something else was put at the damaged save's name";
      EXPECT_EQ(objDamaged, velmora_test::TakeSnapshot(damaged)) << "the damaged save's name was written to";
      EXPECT_EQ(objUsers, velmora_test::TakeSnapshot(users)) << "the user's folder changed";
    }
    EXPECT_EQ(std::string::npos, spService->Log().find("Fatal librarian error")) << spService->Log();
    Stop(*spService);
  }
}

// A save's folder away for one start across an update, then put back as it was. While its
// name is there in any form (a link left by a folder moved to another disk, its folder
// without its document), the save is one that cannot be read: the update keeps every layer
// its release keeps, and the save plays once it is back. A save whose name is gone is
// deleted, but the layers it kept stay for the grace, and it plays once back within it. With
// no grace (the service's setting) its release drops the layers only it kept at once, and
// once back it never plays with the installed release's layer of the same name in their
// place (its play ends in ERROR or waits for its content), after a restart too.
TEST_F(SavedGameTest, ASaveAwayOverAnUpdatePlaysOnlyWithItsOwnLayersOnceBack) {
  enum class Away { kLinkAtItsName, kDocumentAway, kFolderAway };
  const struct Case {
    const char* szWhat;
    Away eAway;
    bool bGrace;
    bool bPlays;
  } kCases[] = {{"its folder moved away and a link left at its name", Away::kLinkAtItsName, true, true},
                {"its document away", Away::kDocumentAway, true, true},
                {"its folder away, its name gone, within the grace", Away::kFolderAway, true, true},
                {"its folder away, its name gone, with no grace", Away::kFolderAway, false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    const std::vector<std::string> vecSettings =
        c.bGrace ? std::vector<std::string>() : std::vector<std::string>{"VELMORA_SAVE_LAYERS_GRACE_SECONDS=0"};
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    // 2.0's Data has other content under the same name.
    const std::string strSave = AddSave(*spService, "1.0", {"Data"}, "position=5\n");
    ASSERT_EQ(64u, strSave.size());
    ExpectPlays(*spService, strSave, "before it goes away");
    Stop(*spService);

    const fs::path folder = SaveDir(strSave);
    const fs::path away = root() / ("away-" + std::to_string(static_cast<int>(c.eAway)));
    fs::remove_all(away);
    switch (c.eAway) {
      case Away::kLinkAtItsName:
        fs::rename(folder, away);
        fs::create_directory_symlink(away, folder);
        break;
      case Away::kDocumentAway:
        fs::rename(folder / "product_save.xml", away);
        break;
      case Away::kFolderAway:
        fs::rename(folder, away);
        break;
    }
    spService = Start(vecSettings);
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    ExpectInstalled("2.0");
    Stop(*spService);
    EXPECT_EQ(c.bPlays, fs::exists(LayerDir("1.0", "Data"))) << "1.0's Data, which the save keeps";

    // Put back as it was.
    switch (c.eAway) {
      case Away::kLinkAtItsName:
        fs::remove(folder);
        fs::rename(away, folder);
        break;
      case Away::kDocumentAway:
        fs::rename(away, folder / "product_save.xml");
        break;
      case Away::kFolderAway:
        fs::rename(away, folder);
        break;
    }
    for (int nRun = 0; nRun < 2; ++nRun) {
      SCOPED_TRACE(nRun == 0 ? "once back" : "once back, after a restart");
      spService = Start(vecSettings);
      if (c.bPlays) {
        ExpectPlays(*spService, strSave, "once back");
        ExpectLayerWhole("1.0", "Data");
      } else {
        const CChangePlanStatus objPlay = PlayByHash(*spService, strSave);
        EXPECT_TRUE(objPlay.GetState() == CHANGE_STATE_ERROR ||
                    objPlay.GetBlockedReason() == BLOCKED_BY_MISSING_CONTENT)
            << "state " << static_cast<int>(objPlay.GetState()) << "\n"
            << spService->Log();
      }
      EXPECT_EQ("position=5\n", velmora_test::ReadFile(folder / "state.dat"));
      EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "2.0", CHANGE_STATE_IN_PROGRESS))
          << spService->Log();
      Stop(*spService);
    }
  }
}

// Two saves of the same files (no change between them, each with a name of its own) hold one
// layer by its hash, each in its own folder: a repair checks both folders and reports the one
// damaged, whichever of the two it is.
TEST_F(SavedGameTest, ARepairChecksTheFolderOfEverySaveOfTheSameFiles) {
  for (int nDamaged = 0; nDamaged < 2; ++nDamaged) {
    SCOPED_TRACE(nDamaged == 0 ? "the first damaged" : "the second damaged");
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    const std::string kNames[] = {"Slot 1", "Slot 2"};
    std::string strSaves[2];
    for (int n = 0; n < 2; ++n) {
      strSaves[n] = AddSave(*spService, "1.0", {"Bin"}, "position=9\n", kNames[n]);
      ASSERT_EQ(64u, strSaves[n].size());
    }
    ASSERT_NE(strSaves[0], strSaves[1]);
    std::ofstream(SaveDir(strSaves[nDamaged]) / "state.dat", std::ios::trunc) << "position=0\n";

    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
    std::vector<std::string> vecReported;
    std::istringstream log(spService->Log());
    for (std::string strLine; std::getline(log, strLine);)
      if (strLine.find("has a damaged layer of its own") != std::string::npos) vecReported.push_back(strLine);
    ASSERT_EQ(1u, vecReported.size()) << spService->Log();
    EXPECT_NE(std::string::npos,
              vecReported.front().find("Save '" + kNames[nDamaged] + "' (" + strSaves[nDamaged] + ")"))
        << vecReported.front();
    EXPECT_EQ("position=0\n", velmora_test::ReadFile(SaveDir(strSaves[nDamaged]) / "state.dat"));
    Stop(*spService);
  }
}

// product.xml cannot be written when a save is recorded (the disk is full): the service ends,
// as a product file that cannot be written ends it, and leaves the product folder as it was
// before the save, the save's folder and its document beside product.xml taken back, and the
// game's folder still holding the save. The next start serves the installed release and the
// earlier save, and the same save filed again is taken whole.
TEST_F(SavedGameTest, AFullDiskAtASavesRecordLeavesTheProductFolderAsItWas) {
  std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
  ASSERT_TRUE(spService);
  const std::string strEarlier = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
  ASSERT_EQ(64u, strEarlier.size());
  Stop(*spService);
  const velmora_test::FolderSnapshot objBefore = velmora_test::TakeSnapshot(ProductDir());

  spService = Start({"VELMORA_FAIL_CALL=fsync|" + (ProductDir() / "product-*.xml").string() + "|1|ENOSPC"});
  const CSavePlayableDesc objSave = NewSave("1.0", {"Data"}, "position=2\n");
  const fs::path game(objSave.GetSaveLayerDir().GetUTF8());
  const velmora_test::FolderSnapshot objGame = velmora_test::TakeSnapshot(game);
  const OpenPetition objFiled = FileSave(*spService, objSave);
  Await(*spService, objFiled, Reaches(CHANGE_STATE_FINISHED));
  ASSERT_TRUE(spService->WaitForExit(std::chrono::seconds(30)).has_value()) << "the service serves on\n"
                                                                            << spService->Log();
  const std::string strLog = spService->Log();
  EXPECT_NE(std::string::npos, strLog.find("Fatal librarian error reported: Failed to write product file")) << strLog;
  EXPECT_EQ(objBefore, velmora_test::TakeSnapshot(ProductDir())) << strLog;
  EXPECT_EQ(objGame, velmora_test::TakeSnapshot(game)) << "the game's folder changed";

  spService = Start();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
      << spService->Log();
  ExpectPlays(*spService, strEarlier, "the earlier save, after the next start");
  const CChangePlanStatus objAgain = AwaitSave(*spService, FileSave(*spService, SaveIn(game, "1.0", {"Data"})));
  ASSERT_EQ(CHANGE_STATE_FINISHED, objAgain.GetState()) << spService->Log();
  ExpectPlays(*spService, HashOf(objAgain), "the save filed again");
  ExpectPlays(*spService, strEarlier, "the earlier save, beside it");
  EXPECT_EQ(std::vector<std::string>(),
            Leftovers({".savelayers", SaveDocument(strEarlier), SaveDocument(HashOf(objAgain))}));
  Stop(*spService);
}

// A save whose own document would be larger than its reader takes (a description of '&',
// each written "&amp;") is refused before anything of it is copied: ERROR naming both sizes,
// the game's folder and the product folder as they were, no folder ever put together for it.
// One whose document comes just under the bound is saved, and plays after a restart.
TEST_F(SavedGameTest, ASaveWhoseOwnDocumentWouldNotReadBackIsRefusedBeforeItIsCopied) {
  const uint64_t uBound = CProductSaveXMLParser::MaxDocumentBytes();
  std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
  ASSERT_TRUE(spService);
  // A save named and described in English, its state of one length whatever the case.
  const auto fnSave = [&](size_t nAmpersands, const std::string& strState) {
    const CSavePlayableDesc objNew = NewSave("1.0", {"Bin"}, strState);
    return CSavePlayableDesc(objNew.GetPlayableDesc(), objNew.GetPlayableParams(), objNew.GetRunningPlayableHash(),
                             objNew.GetSavedFromPlayableHash(), objNew.GetSaveLayerDir(), objNew.GetLayerDirsToKeep(),
                             CBWString("en"), CBWString("Far"), CBWString(std::string(nAmpersands, '&').c_str()));
  };
  // What such a save's document holds besides its description.
  const CChangePlanStatus objShort = AwaitSave(*spService, FileSave(*spService, fnSave(1, "state 0\n")));
  ASSERT_EQ(CHANGE_STATE_FINISHED, objShort.GetState()) << spService->Log();
  const uint64_t uRest = fs::file_size(SaveDir(HashOf(objShort)) / "product_save.xml") - 5;

  const struct {
    const char* szCase;
    size_t nAmpersands;
    bool bSaved;
  } kCases[] = {
      {"300,000 '&'", 300000, false},
      {"just under the bound", (uBound - uRest) / 5 - 8, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szCase);
    const CSavePlayableDesc objSave = fnSave(c.nAmpersands, std::string("state ") + (c.bSaved ? "1" : "2") + "\n");
    const fs::path game(objSave.GetSaveLayerDir().GetUTF8());
    const velmora_test::FolderSnapshot objGame = velmora_test::TakeSnapshot(game);
    const velmora_test::FolderSnapshot objProduct = velmora_test::TakeSnapshot(ProductDir());
    const size_t nCallsBefore = velmora_test::ReadFile(CallLog()).size();

    const CChangePlanStatus objStatus = AwaitSave(*spService, FileSave(*spService, objSave));

    if (!c.bSaved) {
      EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << spService->Log();
      const std::string strLog = spService->Log();
      const std::string strBound = " bytes, above the " + std::to_string(uBound) + " its reader takes";
      const std::string strWould = "product_save.xml would be ";
      const size_t nAt = strLog.find(strBound);
      const size_t nSize = strLog.rfind(strWould, nAt);
      ASSERT_TRUE(nAt != std::string::npos && nSize != std::string::npos) << strLog;
      // The size as the document would be written, or up to 19 bytes more: the layer's size
      // (here one digit) is measured at its longest.
      const uint64_t uNamed = std::stoull(strLog.substr(nSize + strWould.size()));
      EXPECT_LE(uRest + 5 * c.nAmpersands, uNamed) << strLog.substr(nSize, nAt - nSize);
      EXPECT_GE(uRest + 5 * c.nAmpersands + 19, uNamed) << strLog.substr(nSize, nAt - nSize);
      EXPECT_EQ(objGame, velmora_test::TakeSnapshot(game)) << "the game's folder changed";
      EXPECT_EQ(objProduct, velmora_test::TakeSnapshot(ProductDir())) << "the product folder changed";
      EXPECT_EQ(std::string::npos, velmora_test::ReadFile(CallLog()).find(".new-save-", nCallsBefore))
          << "the save was put together before it was refused";
      continue;
    }
    ASSERT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState()) << spService->Log();
    const std::string strSave = HashOf(objStatus);
    const uintmax_t uWritten = fs::file_size(SaveDir(strSave) / "product_save.xml");
    EXPECT_LE(uWritten, uBound);
    EXPECT_GE(uWritten + 64, uBound) << "not just under the bound";
    Stop(*spService);
    spService = Start();
    ExpectPlays(*spService, strSave, "after a restart");
  }
  Stop(*spService);
}

// Saves that meet each other: every save a game files is a save of its own, also of the same
// game and release, filed at once or while another is being put in place. Each ends with
// its own playable hash and its own folder holding its files, and each plays. Two saves of
// the same files are the one save, and two petitions handing over the same folder are the
// one save too: each is answered with its hash, and every game's folder goes.
TEST_F(SavedGameTest, EverySaveFiledIsASaveOfItsOwn) {
  const struct Case {
    const char* szWhat;
    const char* szFirst;   // the first save's file
    const char* szSecond;  // the second's; the same text is the same save
    bool bSameFolder;      // the second hands over the first's folder
    bool bWhileHeld;       // the second is filed while the first waits to be put in place
  } kCases[] = {
      {"two saves filed at once", "first\n", "second\n", false, false},
      {"one filed while the other is put in place", "first\n", "second\n", false, true},
      {"the same files filed at once", "same\n", "same\n", false, false},
      {"the same files filed while the other is put in place", "same\n", "same\n", false, true},
      {"one folder handed over twice at once", "one\n", "one\n", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0", c.bWhileHeld);
    ASSERT_TRUE(spService);
    const fs::path hold = HoldFolder();
    const CSavePlayableDesc objFirst = NewSave("1.0", {"Data"}, c.szFirst);
    const CSavePlayableDesc objSecond = c.bSameFolder ? objFirst : NewSave("1.0", {"Data"}, c.szSecond);
    const OpenPetition objFirstFiled = FileSave(*spService, objFirst);
    if (c.bWhileHeld) {
      ASSERT_NO_FATAL_FAILURE(AwaitHeld(*spService, hold, objFirstFiled));
    }
    const OpenPetition objSecondFiled = FileSave(*spService, objSecond);
    if (c.bWhileHeld) {
      // The second is taken in while the first is held, then the first goes on.
      EXPECT_NE(CHANGE_STATE_UNKNOWN, Await(*spService, objSecondFiled, [](const CChangePlanStatus& rStatus) {
                                        return rStatus.GetState() != CHANGE_STATE_UNKNOWN;
                                      }).GetState());
      std::ofstream(hold / "release").close();
    }
    const CChangePlanStatus objFirstEnd = AwaitSave(*spService, objFirstFiled);
    const CChangePlanStatus objSecondEnd = AwaitSave(*spService, objSecondFiled);
    ASSERT_EQ(CHANGE_STATE_FINISHED, objFirstEnd.GetState()) << spService->Log();
    // The same folder handed over once more after the first save took it is refused.
    const bool bSecondRefused = c.bSameFolder && objSecondEnd.GetState() == CHANGE_STATE_ERROR;
    if (!bSecondRefused) {
      ASSERT_EQ(CHANGE_STATE_FINISHED, objSecondEnd.GetState()) << spService->Log();
    }
    const std::string strFirst = HashOf(objFirstEnd);
    const std::string strSecond = bSecondRefused ? strFirst : HashOf(objSecondEnd);
    ASSERT_EQ(64u, strFirst.size());
    ASSERT_EQ(64u, strSecond.size());
    const bool bOneSave = std::string(c.szFirst) == c.szSecond;
    EXPECT_EQ(bOneSave, strFirst == strSecond);
    EXPECT_EQ(c.szFirst, velmora_test::ReadFile(SaveDir(strFirst) / "state.dat"));
    EXPECT_EQ(c.szSecond, velmora_test::ReadFile(SaveDir(strSecond) / "state.dat"));
    for (const CSavePlayableDesc* pSave : {&objFirst, &objSecond})
      EXPECT_FALSE(fs::exists(pSave->GetSaveLayerDir().c_str())) << "the game's folder has served";
    EXPECT_EQ((std::set<std::string>{"Bin", "Data", "Extra"}), ReadProductFile()["1.0"].setLayers)
        << "product.xml names no save's own layer\n"
        << velmora_test::ReadFile(ProductDir() / "product.xml");
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strFirst), SaveDocument(strSecond)}))
        << spService->Log();
    ExpectPlays(*spService, strFirst, "the first save");
    ExpectPlays(*spService, strSecond, "the second save");
    Stop(*spService);
  }
}

// A save that keeps a layer the update to 2.0 drops ("Extra"), filed while that update
// runs: while the warehouse holds the update's archives back, and with the save held just
// before it is put in place until the update is recorded. A save that ends FINISHED plays
// with "Extra" whole, in the same run and after a restart; one refused leaves the game's
// folder as it was. The update ends FINISHED either way.
TEST_F(SavedGameTest, ASaveFiledDuringAnUpdateKeepsItsLayersOrIsRefusedWhole) {
  const struct Case {
    const char* szWhat;
    bool bHoldSave;  // else the warehouse holds the update's archives while the save is taken
  } kCases[] = {{"while the update fetches", false}, {"put in place after the update is recorded", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0", c.bHoldSave);
    ASSERT_TRUE(spService);
    const fs::path hold = HoldFolder();
    const CSavePlayableDesc objSave = NewSave("1.0", {"Extra"}, "position=8\n");
    const fs::path game(objSave.GetSaveLayerDir().c_str());
    CChangePlanStatus objSaved;
    OpenPetition objUpdate;
    if (c.bHoldSave) {
      const OpenPetition objFiled = FileSave(*spService, objSave);
      ASSERT_NO_FATAL_FAILURE(AwaitHeld(*spService, hold, objFiled));
      ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED))
          << spService->Log();
      std::ofstream(hold / "release").close();
      objSaved = AwaitSave(*spService, objFiled);
    } else {
      ASSERT_TRUE(m_spWarehouse->SetKnobs({{"hold", "chunks"}}));
      objUpdate = File(*spService, Kind::kInstall, ReleaseRef("2.0"));
      ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Await(*spService, objUpdate, Reaches(CHANGE_STATE_IN_PROGRESS)).GetState())
          << spService->Log();
      objSaved = AwaitSave(*spService, FileSave(*spService, objSave));
      ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
      EXPECT_EQ(CHANGE_STATE_FINISHED, Await(*spService, objUpdate, Reaches(CHANGE_STATE_FINISHED)).GetState())
          << spService->Log();
      objUpdate.spUser->RequestPetitionForget(objUpdate.nToken);
    }
    ASSERT_TRUE(objSaved.GetState() == CHANGE_STATE_FINISHED || objSaved.GetState() == CHANGE_STATE_ERROR)
        << spService->Log();
    EXPECT_TRUE(NamesVersion("2.0"));
    ExpectInstalled("2.0");
    if (objSaved.GetState() == CHANGE_STATE_ERROR) {
      EXPECT_EQ("position=8\n", velmora_test::ReadFile(game / "state.dat")) << "the game's folder is as it was";
      EXPECT_EQ(0u, ReadProductFile().count("1.0")) << velmora_test::ReadFile(ProductDir() / "product.xml");
      EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers"}));
      Stop(*spService);
      continue;
    }
    const std::string strSave = HashOf(objSaved);
    ASSERT_EQ(64u, strSave.size());
    for (int nRun = 0; nRun < 2; ++nRun) {
      SCOPED_TRACE(nRun == 0 ? "in the same run" : "after a restart");
      ExpectPlays(*spService, strSave, "the save");
      ExpectLayerWhole("1.0", "Extra");
      EXPECT_EQ(std::set<std::string>{"Extra"}, ReadProductFile()["1.0"].setLayers);
      EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)}));
      Stop(*spService);
      spService = Start();
    }
    Stop(*spService);
  }
}

// The same save again (the same files under the same name) over one there: a copy damaged
// on disk is replaced by the one the game just handed over, a whole one serves as it is.
// Either way the save matches its chunk list and plays, product.xml names only the
// release's layers (never the save's own), and the game's folder and the new copy go.
TEST_F(SavedGameTest, TheSameSaveAgainMendsADamagedCopy) {
  const struct Case {
    const char* szWhat;
    bool bDamage;
    bool bSwap;
  } kCases[] = {{"over a damaged copy", true, true},
                {"over a whole copy", false, true},
                {"over a damaged copy, without the swap", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    if (!c.bSwap) {
      Stop(*spService);
      spService = Start({"VELMORA_REFUSE_EXCHANGE=1"});
    }
    // Another save of the game first: the same save again leaves it as it was.
    const std::string strOther = AddSave(*spService, "1.0", {"Data"}, "position=0\n");
    const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
    ASSERT_EQ(64u, strOther.size());
    ASSERT_EQ(64u, strSave.size());
    if (c.bDamage) std::ofstream(SaveDir(strSave) / "state.dat", std::ios::trunc) << "positiom=1\n";
    const CSavePlayableDesc objAgain = NewSave("1.0", {"Bin"}, "position=1\n");
    const CChangePlanStatus objAgainEnd = AwaitSave(*spService, FileSave(*spService, objAgain));
    ASSERT_EQ(CHANGE_STATE_FINISHED, objAgainEnd.GetState()) << spService->Log();
    EXPECT_EQ(strSave, HashOf(objAgainEnd));
    EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
    EXPECT_FALSE(fs::exists(objAgain.GetSaveLayerDir().c_str())) << "the game's folder has served";
    EXPECT_EQ((std::set<std::string>{"Bin", "Data", "Extra"}), ReadProductFile()["1.0"].setLayers)
        << velmora_test::ReadFile(ProductDir() / "product.xml");
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave), SaveDocument(strOther)}));
    ExpectPlays(*spService, strSave, "the save made again");
    ExpectPlays(*spService, strOther, "the other save");
    Stop(*spService);
  }
}

// The same save again onto its folder as a user's hands may have left it. A copy whose own
// document is gone, holds other bytes or another save's, or is a named pipe, is not whole:
// the copy just made replaces it, documents and all, and the save ends FINISHED and plays,
// also after a restart. A link at the saves folder or at the save's name is followed by
// nothing: the save ends in ERROR saying so, the game's folder, what the link leads to and
// product.xml as they were.
TEST_F(SavedGameTest, TheSameSaveAgainIsWholeOnlyWithItsOwnDocumentAndNoLink) {
  enum class Damage { kNoDocument, kOtherBytes, kAnotherSavesDocument, kPipe, kSavesFolderLink, kSaveFolderLink };
  const struct Case {
    const char* szWhat;
    Damage eDamage;
    const char* szRefusal;  // null: taken
  } kCases[] = {
      {"its document removed", Damage::kNoDocument, nullptr},
      {"its document of other bytes", Damage::kOtherBytes, nullptr},
      {"another save's document", Damage::kAnotherSavesDocument, nullptr},
      {"its document a named pipe", Damage::kPipe, nullptr},
      {".savelayers a link", Damage::kSavesFolderLink, ".savelayers: it is a symbolic link"},
      {"the save's folder a link", Damage::kSaveFolderLink, "is a symbolic link, which is not followed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    const std::string strOther = AddSave(*spService, "1.0", {"Data"}, "position=0\n");
    const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
    ASSERT_EQ(64u, strOther.size());
    ASSERT_EQ(64u, strSave.size());
    const fs::path document = SaveDir(strSave) / "product_save.xml";
    const fs::path away = root() / "away";
    fs::remove_all(away);
    fs::path link;
    switch (c.eDamage) {
      case Damage::kNoDocument:
        fs::remove(document);
        break;
      case Damage::kOtherBytes:
        std::ofstream(document, std::ios::trunc) << "<product name=\"" << kProduct << "\">\n";
        break;
      case Damage::kAnotherSavesDocument:
        fs::copy_file(SaveDir(strOther) / "product_save.xml", document, fs::copy_options::overwrite_existing);
        break;
      case Damage::kPipe:
        fs::remove(document);
        ASSERT_EQ(0, mkfifo(document.c_str(), 0600)) << std::strerror(errno);
        break;
      case Damage::kSavesFolderLink:
        link = ProductDir() / ".savelayers";
        break;
      case Damage::kSaveFolderLink:
        link = SaveDir(strSave);
        break;
    }
    if (!link.empty()) {
      fs::rename(link, away);
      fs::create_directory_symlink(away, link);
    }
    const velmora_test::FolderSnapshot objAway =
        link.empty() ? velmora_test::FolderSnapshot() : velmora_test::TakeSnapshot(away);
    const CSavePlayableDesc objAgain = NewSave("1.0", {"Bin"}, "position=1\n");
    const fs::path game(objAgain.GetSaveLayerDir().GetUTF8());
    const velmora_test::FolderSnapshot objGame = velmora_test::TakeSnapshot(game);
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");

    const CChangePlanStatus objEnd = AwaitSave(*spService, FileSave(*spService, objAgain));
    if (c.szRefusal != nullptr) {
      EXPECT_EQ(CHANGE_STATE_ERROR, objEnd.GetState()) << spService->Log();
      EXPECT_NE(std::string::npos, spService->Log().find(c.szRefusal)) << spService->Log();
      EXPECT_EQ(objGame, velmora_test::TakeSnapshot(game)) << "the game's folder changed";
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_EQ(objAway, velmora_test::TakeSnapshot(away)) << "what the link leads to changed";
      EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
      EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave), SaveDocument(strOther)}));
      Stop(*spService);
      continue;
    }
    ASSERT_EQ(CHANGE_STATE_FINISHED, objEnd.GetState()) << spService->Log();
    EXPECT_EQ(strSave, HashOf(objEnd));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(document)));
    EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat"));
    EXPECT_FALSE(fs::exists(game)) << "the game's folder has served";
    ExpectPlays(*spService, strSave, "the save made again");
    Stop(*spService);
    spService = Start();
    ExpectPlays(*spService, strSave, "after a restart");
    ExpectPlays(*spService, strOther, "the other save, after a restart");
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave), SaveDocument(strOther)}));
    Stop(*spService);
  }
}

// Two saves of one identity, the second finding the first's folder under its own name:
// files "ab" and "c", then "a" and "bc" with the same bytes (the chunk hash feeds the sorted
// paths with nothing between them), the first's own chunk list there, removed or made
// garbage; or the same file in a save named "Gard" described "enroute", then in one named
// "Garden" described "route" (the texts are hashed one after the other with nothing between
// them). The first's folder tells them apart: its own chunk list, without one the files it
// holds, or its own document. The second is refused in ERROR, the first save's folder, its
// document beside product.xml, product.xml and the game's folder as they were, and the first
// save still plays.
TEST_F(SavedGameTest, AnotherSaveOfTheSameIdentityIsNeverWrittenOver) {
  enum class List { kKept, kRemoved, kGarbage };
  struct Save {
    std::map<std::string, std::string> mapFiles;
    const char* szName;
    const char* szDescription;
  };
  const Save kAbAndC = {{{"ab", "one\n"}, {"c", "two\n"}}, "", ""};
  const Save kAAndBc = {{{"a", "one\n"}, {"bc", "two\n"}}, "", ""};
  const struct Case {
    const char* szWhat;
    Save objFirst;
    List eList;
    Save objSecond;
    const char* szRefusal;
  } kCases[] = {
      {"ab and c, then a and bc", kAbAndC, List::kKept, kAAndBc, "another save of the same identity"},
      {"ab and c, its chunk list removed, then a and bc", kAbAndC, List::kRemoved, kAAndBc,
       "holds 'ab', which is not one of this save's files"},
      {"ab and c, its chunk list made garbage, then a and bc", kAbAndC, List::kGarbage, kAAndBc,
       "holds 'ab', which is not one of this save's files"},
      {"Gard described enroute, then Garden described route",
       {{{"state.dat", "position=1\n"}}, "Gard", "enroute"},
       List::kKept,
       {{{"state.dat", "position=1\n"}}, "Garden", "route"},
       "another save of the same identity"},
  };
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    ++nCase;
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    const auto fnFile = [&](const std::string& strName, const Save& rSave) {
      const fs::path folder = TempSaveLayers() / (strName + "-" + std::to_string(nCase));
      for (const auto& [strFile, strBytes] : rSave.mapFiles)
        m_dir->WriteFile(fs::relative(folder / strFile, root()).string(), strBytes);
      const CSavePlayableDesc objIn = SaveIn(folder, "1.0", {"Bin"});
      return CSavePlayableDesc(objIn.GetPlayableDesc(), objIn.GetPlayableParams(), objIn.GetRunningPlayableHash(),
                               objIn.GetSavedFromPlayableHash(), objIn.GetSaveLayerDir(), objIn.GetLayerDirsToKeep(),
                               CBWString(*rSave.szName != '\0' ? "en" : ""), CBWString(rSave.szName),
                               CBWString(rSave.szDescription));
    };
    const CChangePlanStatus objFirst = AwaitSave(*spService, FileSave(*spService, fnFile("first", c.objFirst)));
    ASSERT_EQ(CHANGE_STATE_FINISHED, objFirst.GetState()) << spService->Log();
    const std::string strSave = HashOf(objFirst);
    ASSERT_TRUE(fs::exists(SaveDir(strSave) / "chunks.xml"));
    if (c.eList == List::kRemoved) fs::remove(SaveDir(strSave) / "chunks.xml");
    if (c.eList == List::kGarbage) std::ofstream(SaveDir(strSave) / "chunks.xml", std::ios::trunc) << "<chunks><chu";
    const velmora_test::FolderSnapshot objSaved = velmora_test::TakeSnapshot(SaveDir(strSave));
    const std::string strDocument = velmora_test::ReadFile(ProductDir() / SaveDocument(strSave));
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");

    const CSavePlayableDesc objSecond = fnFile("second", c.objSecond);
    const fs::path game(objSecond.GetSaveLayerDir().GetUTF8());
    const velmora_test::FolderSnapshot objGame = velmora_test::TakeSnapshot(game);
    const CChangePlanStatus objEnd = AwaitSave(*spService, FileSave(*spService, objSecond));
    EXPECT_EQ(CHANGE_STATE_ERROR, objEnd.GetState()) << spService->Log();
    EXPECT_NE(std::string::npos, spService->Log().find(c.szRefusal)) << spService->Log();
    EXPECT_EQ(objSaved, velmora_test::TakeSnapshot(SaveDir(strSave))) << "the first save's folder changed";
    EXPECT_EQ(strDocument, velmora_test::ReadFile(ProductDir() / SaveDocument(strSave)));
    EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
    EXPECT_EQ(objGame, velmora_test::TakeSnapshot(game)) << "the game's folder changed";
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)}));
    ExpectPlays(*spService, strSave, "the first save");
    Stop(*spService);
  }
}

// A save's own document edited by hand, the line of a layer it keeps removed and the hash it
// names left as it was, is no whole copy: it no longer says what the save is, and what it
// says gives another identity. The same save again replaces it, documents and all, and the
// save keeps that layer ("Extra") through the update to 2.0, which drops it: the save plays
// after the update and after a restart, with "Extra" whole.
TEST_F(SavedGameTest, TheSameSaveAgainMendsAnEditedOwnDocument) {
  std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
  ASSERT_TRUE(spService);
  const std::string strSave = AddSave(*spService, "1.0", {"Extra"}, "position=1\n");
  ASSERT_EQ(64u, strSave.size());
  const fs::path document = SaveDir(strSave) / "product_save.xml";
  const std::string strWritten = velmora_test::ReadFile(document);
  const std::string strLine = "<layer name=\"Extra\"/>";
  const size_t nAt = strWritten.find(strLine);
  ASSERT_NE(std::string::npos, nAt) << strWritten;
  std::ofstream(document, std::ios::trunc) << strWritten.substr(0, nAt) + strWritten.substr(nAt + strLine.size());

  const CChangePlanStatus objAgain =
      AwaitSave(*spService, FileSave(*spService, NewSave("1.0", {"Extra"}, "position=1\n")));
  ASSERT_EQ(CHANGE_STATE_FINISHED, objAgain.GetState()) << spService->Log();
  EXPECT_EQ(strSave, HashOf(objAgain));
  EXPECT_NE(std::string::npos, spService->Log().find("its own document says other than this save's"))
      << spService->Log();
  EXPECT_NE(std::string::npos, velmora_test::ReadFile(document).find(strLine)) << velmora_test::ReadFile(document);

  ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
  ExpectPlays(*spService, strSave, "after the update");
  ExpectLayerWhole("1.0", "Extra");
  Stop(*spService);
  spService = Start();
  ExpectPlays(*spService, strSave, "after a restart");
  ExpectLayerWhole("1.0", "Extra");
  EXPECT_EQ((std::set<std::string>{"Extra"}), ReadProductFile()["1.0"].setLayers);
  Stop(*spService);
}

// A save's file written into, or removed, after the save was looked at and before the game's
// files go (held at the rename of product.xml that records the save): on each road, a save
// put in place where none was, a save that was there and served as it was, and one that
// replaced a damaged copy (also on a file system without the swap, where the old copy steps
// aside to come back). The look again just before the removal finds it: the save ends in
// ERROR, the game's folder as it was, and nothing is recorded, then or after a restart:
// product.xml and the save's document beside it as before the petition, no new save's folder,
// and a damaged copy that was replaced back as it was. Filed again, the game's folder is taken
// whole and the save plays.
TEST_F(SavedGameTest, ASaveChangedBeforeTheGamesFilesGoRecordsNothing) {
  enum class Road { kPlaced, kWhole, kReplaced };
  const struct Case {
    const char* szWhat;
    Road eRoad;
    bool bRemove;  // the save's file removed, else written into
    bool bSwap = true;
  } kCases[] = {
      {"a save put in place, its file written into", Road::kPlaced, false},
      {"a save put in place, its file removed", Road::kPlaced, true},
      {"a save there and whole, its file written into", Road::kWhole, false},
      {"a save there and whole, its file removed", Road::kWhole, true},
      {"a damaged copy replaced, the new copy's file written into", Road::kReplaced, false},
      {"a damaged copy replaced, the new copy's file removed", Road::kReplaced, true},
      {"a damaged copy replaced without the swap, the new copy's file written into", Road::kReplaced, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    std::string strSave;
    if (c.eRoad != Road::kPlaced) {
      strSave = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
      ASSERT_EQ(64u, strSave.size());
      if (c.eRoad == Road::kReplaced) std::ofstream(SaveDir(strSave) / "state.dat", std::ios::trunc) << "positiom=1\n";
    }
    Stop(*spService);
    const std::string strProduct = velmora_test::ReadFile(ProductDir() / "product.xml");
    const velmora_test::FolderSnapshot objSaves = velmora_test::TakeSnapshot(ProductDir() / ".savelayers");
    const std::string strDocument =
        strSave.empty() ? std::string() : velmora_test::ReadFile(ProductDir() / SaveDocument(strSave));

    const fs::path hold = HoldFolder();
    fs::remove_all(hold);
    fs::create_directories(hold);
    std::vector<std::string> vecSettings = {"VELMORA_HOLD_CALL=rename|" +
                                            (KernelPath(ProductDir()) / "product.xml").string() + "|" + hold.string()};
    if (!c.bSwap) vecSettings.push_back("VELMORA_REFUSE_EXCHANGE=1");
    spService = Start(vecSettings);
    const CSavePlayableDesc objAgain = NewSave("1.0", {"Bin"}, "position=1\n");
    const fs::path game(objAgain.GetSaveLayerDir().GetUTF8());
    const velmora_test::FolderSnapshot objGame = velmora_test::TakeSnapshot(game);
    const OpenPetition objPetition = FileSave(*spService, objAgain);
    ASSERT_NO_FATAL_FAILURE(AwaitHeld(*spService, hold, objPetition));
    // The save's folder the record names: the one put in place, or the one that served.
    fs::path saved = strSave.empty() ? fs::path() : SaveDir(strSave);
    for (const auto& entry : fs::directory_iterator(ProductDir() / ".savelayers"))
      if (saved.empty()) saved = entry.path();
    ASSERT_TRUE(fs::exists(saved / "state.dat")) << saved;
    if (c.bRemove)
      fs::remove(saved / "state.dat");
    else
      std::ofstream(saved / "state.dat", std::ios::app) << "bytes nobody hashed\n";
    std::ofstream(hold / "release").close();
    const CChangePlanStatus objEnd = AwaitSave(*spService, objPetition);
    EXPECT_EQ(CHANGE_STATE_ERROR, objEnd.GetState()) << spService->Log();
    EXPECT_TRUE(objEnd.GetNewPlayableHash().empty()) << "an ERROR names no new save";
    EXPECT_EQ(objGame, velmora_test::TakeSnapshot(game)) << "the game's folder changed\n" << spService->Log();

    const auto fnExpectNothingRecorded = [&](const char* szWhen) {
      SCOPED_TRACE(szWhen);
      EXPECT_EQ(strProduct, velmora_test::ReadFile(ProductDir() / "product.xml"));
      if (c.eRoad == Road::kPlaced) {
        EXPECT_TRUE(fs::is_empty(ProductDir() / ".savelayers")) << spService->Log();
        EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers"})) << spService->Log();
        return;
      }
      EXPECT_EQ(strDocument, velmora_test::ReadFile(ProductDir() / SaveDocument(strSave)));
      if (c.eRoad == Road::kReplaced) {
        EXPECT_EQ(objSaves, velmora_test::TakeSnapshot(ProductDir() / ".savelayers")) << "the damaged copy is not back";
      }
      EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)})) << spService->Log();
    };
    fnExpectNothingRecorded("at the answer");
    Stop(*spService);
    spService = Start();
    fnExpectNothingRecorded("after a restart");

    const CChangePlanStatus objFiledAgain = AwaitSave(*spService, FileSave(*spService, SaveIn(game, "1.0", {"Bin"})));
    ASSERT_EQ(CHANGE_STATE_FINISHED, objFiledAgain.GetState()) << spService->Log();
    EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(HashOf(objFiledAgain)) / "state.dat"));
    EXPECT_FALSE(fs::exists(game)) << "the game's folder has served";
    ExpectPlays(*spService, HashOf(objFiledAgain), "filed again");
    Stop(*spService);
  }
}

// A damaged copy replaced on a file system without the swap, the service killed after each
// of the replacement's renames (the old copy steps aside, the new one takes the save's name,
// the old one is handed back to be deleted): at the next start the save's folder holds the
// new copy, as its chunk list says (a repair finds nothing damaged), with its document, and
// the save plays; nothing of the replacement is left. The kill came before the save was
// recorded, so the game's folder still holds it, and filing it again finds the copy whole.
TEST_F(SavedGameTest, ADamagedSaveReplacedWithoutTheSwapIsWholeAfterAKillAtEachRename) {
  enum class After { kOldStepsAside, kNewTakesTheName, kOldIsHandedBack };
  const struct Case {
    const char* szAfter;
    After eAfter;
  } kCases[] = {{"the old copy steps aside", After::kOldStepsAside},
                {"the new copy takes the save's name", After::kNewTakesTheName},
                {"the old copy is handed back", After::kOldIsHandedBack}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szAfter);
    std::unique_ptr<ServiceProcess> spService = StartOnAFreshInstall("1.0");
    ASSERT_TRUE(spService);
    const std::string strSave = AddSave(*spService, "1.0", {"Bin"}, "position=1\n");
    ASSERT_EQ(64u, strSave.size());
    Stop(*spService);
    std::ofstream(SaveDir(strSave) / "state.dat", std::ios::trunc) << "positiom=1\n";

    // Named by the save's folder, which the first two renames leave and reach whatever the
    // old copy's name is; the last one's target is the name the new copy was put together in.
    const std::string strKill =
        c.eAfter == After::kOldStepsAside ? "VELMORA_KILL_AFTER_RENAME_FROM=" + KernelPath(SaveDir(strSave)).string()
        : c.eAfter == After::kNewTakesTheName ? "VELMORA_KILL_AFTER_RENAME_TO=" + KernelPath(SaveDir(strSave)).string()
                                              : "VELMORA_KILL_AFTER_RENAME_MATCHING=" +
                                                    (KernelPath(ProductDir()) / ".new-save-????????????????").string();
    spService = Start({"VELMORA_REFUSE_EXCHANGE=1", strKill});
    const CSavePlayableDesc objAgain = NewSave("1.0", {"Bin"}, "position=1\n");
    const fs::path game(objAgain.GetSaveLayerDir().GetUTF8());
    Await(*spService, FileSave(*spService, objAgain), Reaches(CHANGE_STATE_FINISHED));
    ASSERT_TRUE(spService->WaitForExit(std::chrono::milliseconds(0)).has_value()) << "the service was not killed\n"
                                                                                  << spService->Log();

    spService = Start();
    ExpectPlays(*spService, strSave, "after the restart");
    EXPECT_EQ("position=1\n", velmora_test::ReadFile(SaveDir(strSave) / "state.dat")) << spService->Log();
    EXPECT_TRUE(fs::exists(SaveDir(strSave) / "product_save.xml"));
    EXPECT_EQ(std::vector<std::string>(), Leftovers({".savelayers", SaveDocument(strSave)}));
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED)) << spService->Log();
    EXPECT_EQ(std::string::npos, spService->Log().find("damaged layer of its own")) << spService->Log();

    EXPECT_EQ("position=1\n", velmora_test::ReadFile(game / "state.dat")) << "the game's folder still holds the save";
    const CChangePlanStatus objAgainEnd = AwaitSave(*spService, FileSave(*spService, SaveIn(game, "1.0", {"Bin"})));
    ASSERT_EQ(CHANGE_STATE_FINISHED, objAgainEnd.GetState()) << spService->Log();
    EXPECT_EQ(strSave, HashOf(objAgainEnd));
    EXPECT_NE(std::string::npos, spService->Log().find("is there and whole")) << spService->Log();
    EXPECT_FALSE(fs::exists(game)) << "the game's folder has served";
    ExpectPlays(*spService, strSave, "filed again");
    Stop(*spService);
  }
}

}  // namespace
