// The repair, add-save-playable and install-local-archives plans end to end: an engine in
// the test process, the tests' own warehouse on loopback, real files in a temporary
// content folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/librarian/change_petition.h"
#include "core/librarian/librarian_change_plan_add_save.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/librarian/librarian_change_plan_install_local_archives.h"
#include "core/librarian/librarian_change_plan_play.h"
#include "core/librarian/librarian_change_plan_repair.h"
#include "core/model/content_locator.h"
#include "core/model/playable.h"
#include "core/velmora_lib.h"
#include "tests/core/librarian/plan_warehouse_test.h"
#include "tests/support/engine_in_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using velmora_test::EngineHost;
using velmora_test::ReadAll;
using velmora_test::TestWarehouse;

namespace {

const char* const kProduct = velmora_test::kPlanTestProduct;

class RepairSaveArchivesPlansTest : public velmora_test::PlanWarehouseTest {
 protected:
  RepairSaveArchivesPlansTest()
      : PlanWarehouseTest(
            {{CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF, &CLibrarianChangePlan_InstallCWProductRef::RegisterMaker},
             {CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF, &CLibrarianChangePlan_PlayCWProductRef::RegisterMaker},
             {CHANGE_PLAN_TYPE_REPAIR_PRODUCT, &CLibrarianChangePlan_RepairProduct::RegisterMaker},
             {CHANGE_PLAN_TYPE_ADD_SAVE_PLAYABLE, &CLibrarianChangePlan_AddSavePlayable::RegisterMaker},
             {CHANGE_PLAN_TYPE_INSTALL_LOCAL_ARCHIVES, &CLibrarianChangePlan_InstallLocalArchives::RegisterMaker}}) {}

  // Version 1.0: a "Bin" layer and a "Data" layer of two chunks (chunks of 32 bytes): the
  // first holds levels/one.txt, levels/two.txt, notes.txt and readme.txt, the second
  // story.txt.
  Json BuildFirst() {
    m_dir->WriteFile("v1/Bin/game.bin", std::string(3000, 'g'));
    m_dir->WriteFile("v1/Data/levels/one.txt", "level one\n");
    m_dir->WriteFile("v1/Data/levels/two.txt", "level two\n");
    m_dir->WriteFile("v1/Data/notes.txt", std::string(20, 'n'));
    m_dir->WriteFile("v1/Data/readme.txt", "hello\n");
    m_dir->WriteFile("v1/Data/story.txt", std::string(30, 's'));
    return m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, 32);
  }
  // Version 2.0: one layer of its own, so that both versions stay installed side by side.
  Json BuildSecond() {
    m_dir->WriteFile("v2/Extra/more.txt", "more\n");
    return m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "");
  }

  // Runs a petition to FINISHED (or fails the test); returns the last status.
  CChangePlanStatus Finish(EngineHost& host, int nToken) {
    CChangePlanStatus objStatus;
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 30s, &objStatus)) << "state " << objStatus.GetState();
    host.Client().RequestPetitionForget(nToken);
    return objStatus;
  }
  void Install(EngineHost& host, const CCWProductRef& ref) {
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, ref, m_objConnect, false));
    Finish(host, nToken);
  }

  // Every file of the source folder's layers is in its layer folder, byte for byte.
  void ExpectLayerFiles(const fs::path& source, const Json& built) {
    for (const Json& layer : built["layers"]) {
      const fs::path dir = LayerDir(layer);
      EXPECT_TRUE(fs::exists(dir / "chunks.xml")) << dir;
      for (const auto& entry : fs::recursive_directory_iterator(source / layer["name"].get<std::string>())) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), source / layer["name"].get<std::string>());
        EXPECT_EQ(ReadAll(entry.path()), ReadAll(dir / rel)) << rel;
      }
    }
  }

  // A folder as an install-local-archives petition expects it, from what the warehouse
  // publishes for the release: "product.xml", "layers.xml" and "archives/<chunk hash>".
  fs::path MakeLocalArchives(const std::string& strFolder, const Json& built, const std::string& strRelease) {
    const fs::path dir = root() / strFolder;
    const fs::path warehouse = m_spWarehouse->WarehouseDir();
    fs::create_directories(dir / "archives");
    fs::copy_file(warehouse / "release" / kProduct / (strRelease + ".xml"), dir / "product.xml");
    std::string strLayers = "<layers>";
    for (const Json& layer : built["layers"]) {
      std::string strElement = ReadAll(warehouse / "layers" / kProduct / (layer["hash"].get<std::string>() + ".xml"));
      for (size_t n; (n = strElement.find("@ADDRESSES@")) != std::string::npos;) strElement.erase(n, 11);
      strLayers += strElement;
      for (const Json& chunk : layer["chunks"]) {
        const std::string strHash = chunk["hash"];
        fs::copy_file(warehouse / "chunks" / kProduct / strHash, dir / "archives" / strHash);
      }
    }
    m_dir->WriteFile(fs::relative(dir / "layers.xml", root()).string(), strLayers + "</layers>");
    return dir;
  }

  // Where the game client writes the save it hands over: below the content root's own
  // ".TempSaveLayers", the only place a save is taken from.
  fs::path GameFolder(const std::string& strName) const { return content() / ".TempSaveLayers" / strName; }
  std::string InRoot(const std::string& strName) const { return fs::relative(GameFolder(strName), root()).string(); }

  CSavePlayableDesc SaveDesc(const Json& built, const fs::path& saveDir, const char* szName) {
    const CPlayableDesc objPlayable(kProduct, CVLVersion("1.0"), CBWString(), CBWString("player"), PLAYABLE_TYPE_SAVE,
                                    CBWString(szName), CVLVersion("1.0"));
    // The save keeps the running playable's "Bin" layer.
    const CSavePlayableDesc::LayerDirSet setKeep = {CBWString(LayerDir(Layer(built, "Bin")).string().c_str())};
    const CBWString strRunning(built["playable_hash"].get<std::string>().c_str());
    return CSavePlayableDesc(objPlayable, CBWString(), strRunning, strRunning, CBWString(saveDir.string().c_str()),
                             setKeep, CBWString("en"), CBWString("First save"), CBWString("by the gate"));
  }
};

TEST_F(RepairSaveArchivesPlansTest, RepairRestoresAFlippedByteAndRemovesAnExtraFile) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  Install(host, Release("2.0"));
  const fs::path dataDir = LayerDir(Layer(first, "Data"));
  ASSERT_EQ(2u, Layer(first, "Data")["chunks"].size());
  struct stat infoTwo {};
  ASSERT_EQ(0, stat((dataDir / "levels/two.txt").c_str(), &infoTwo));
  // Same size, other content: only hashing finds it.
  m_dir->WriteFile(fs::relative(dataDir / "readme.txt", root()).string(), "jello\n");
  m_dir->WriteFile(fs::relative(dataDir / "levels/extra.bin", root()).string(), std::string(50, 'x'));
  const size_t nChunksBefore = CountRequests("chunks");
  const size_t nPlayablesBefore = CountRequests("warehouse", "/playable/");
  // Each answer comes late, so the two installed playables are answered on different ticks.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"delay", 0.3}}));

  int nStatus = -1;
  ASSERT_TRUE(host.Client().PetitionStatusOfRepairProduct(&nStatus, CBWString(kProduct), m_objConnect));
  CChangePlanStatus objStatus;
  ASSERT_TRUE(host.WaitForState(nStatus, CHANGE_STATE_READY_TO_START, 30s, &objStatus)) << objStatus.GetState();
  const Json& dataChunk = Layer(first, "Data")["chunks"][0];
  EXPECT_EQ(dataChunk["archive_size"].get<uint64_t>(), objStatus.GetCost().m_uBytesToDownload);
  EXPECT_GT(objStatus.GetCost().m_uBytesToUninstall, 0u);
  EXPECT_EQ(nChunksBefore, CountRequests("chunks"));
  ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));

  int nAuthorize = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeRepairProduct(&nAuthorize, CBWString(kProduct), m_objConnect));
  Finish(host, nAuthorize);
  host.Client().RequestPetitionForget(nStatus);
  EXPECT_EQ("hello\n", ReadAll(dataDir / "readme.txt"));
  EXPECT_FALSE(fs::exists(dataDir / "levels/extra.bin"));
  ExpectLayerFiles(root() / "v1", first);
  ExpectLayerFiles(root() / "v2", second);
  EXPECT_EQ(nChunksBefore + 1, CountRequests("chunks"));
  // The intact files of the repaired chunk were kept, not written again.
  struct stat infoAfter {};
  ASSERT_EQ(0, stat((dataDir / "levels/two.txt").c_str(), &infoAfter));
  EXPECT_EQ(infoTwo.st_ino, infoAfter.st_ino);
  // One resolve per installed playable, however many ticks the answers took.
  EXPECT_EQ(nPlayablesBefore + 2, CountRequests("warehouse", "/playable/"));
}

TEST_F(RepairSaveArchivesPlansTest, RepairOfAnIntactOrEmptyProductFinishesAtOnceWithZeroCounts) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  for (bool bInstalled : {false, true}) {
    SCOPED_TRACE(bInstalled ? "intact" : "nothing installed");
    if (bInstalled) Install(host, Release("1.0"));
    const size_t nBefore = m_spWarehouse->Requests().size();
    const size_t nChunks = CountRequests("chunks");
    // No authorization is needed when nothing needs repair.
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionStatusOfRepairProduct(&nToken, CBWString(kProduct), m_objConnect));
    const CChangePlanStatus objStatus = Finish(host, nToken);
    EXPECT_EQ(CChangeCost(), objStatus.GetCost());
    EXPECT_EQ(0u, objStatus.GetProgress().m_uBytesDownloaded.load());
    EXPECT_EQ(0u, objStatus.GetProgress().m_uBytesInstalled.load());
    EXPECT_EQ(0u, objStatus.GetProgress().m_uBytesUninstalled.load());
    EXPECT_EQ(nChunks, CountRequests("chunks"));
    // The playable and its layer manifest, or no request at all.
    EXPECT_EQ(nBefore + (bInstalled ? 2u : 0u), m_spWarehouse->Requests().size());
    // The FINISHED plan goes after the engine's idle time-out; the next petition makes a new one.
    std::this_thread::sleep_for(1500ms);
  }
}

// A petition that comes after a plan of its kind has finished is answered for the disk as it
// is now, not with that plan's answer: a second repair mends new damage, also after an update
// in between (a damaged file of the new release); a second local install mends what was
// damaged since the first. The engine keeps plans as the service does (no idle time-out), so
// each finished plan is still there when the next petition comes. Each damage keeps the
// file's size: only hashing finds it.
TEST_F(RepairSaveArchivesPlansTest, APetitionAfterAFinishedPlanIsAnsweredForTheDiskAsItIsNow) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  const fs::path local = MakeLocalArchives("local", first, "1.0");
  EngineHost host(content(), [](CContentLibrarian& rEngine) {
    rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  });
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  const auto fnRepair = [&] {
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeRepairProduct(&nToken, CBWString(kProduct), m_objConnect));
    Finish(host, nToken);
  };
  const auto fnLocalInstall = [&] {
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nToken, CBWString(local.string()), false));
    Finish(host, nToken);
  };
  struct Case {
    const char* szWhat;
    std::function<void()> fnBefore;
    const char* szRelease;
    const char* szLayer;
    const char* szFile;
    std::function<void()> fnPetition;
  };
  const Case kCases[] = {
      {"a first repair", {}, "v1", "Data", "readme.txt", fnRepair},
      {"a second repair, after new damage", {}, "v1", "Data", "notes.txt", fnRepair},
      {"a repair after an update in between", [&] { Install(host, Release("2.0")); }, "v2", "Extra", "more.txt",
       fnRepair},
      {"a first local install", {}, "v1", "Data", "readme.txt", fnLocalInstall},
      {"a second local install, after new damage", {}, "v1", "Data", "story.txt", fnLocalInstall},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    if (c.fnBefore) c.fnBefore();
    const Json& built = std::string(c.szRelease) == "v1" ? first : second;
    const fs::path installed = LayerDir(Layer(built, c.szLayer)) / c.szFile;
    const std::string strGood = ReadAll(root() / c.szRelease / c.szLayer / c.szFile);
    ASSERT_EQ(strGood, ReadAll(installed));
    std::string strDamaged = strGood;
    strDamaged[0] ^= 0x20;
    m_dir->WriteFile(fs::relative(installed, root()).string(), strDamaged);
    c.fnPetition();
    EXPECT_EQ(strGood, ReadAll(installed));
    ExpectLayerFiles(root() / "v1", first);
  }
  ExpectLayerFiles(root() / "v2", second);
}

// A repair or a local install that fails once it holds its WRITE lock lets go of its locks
// as it answers ERROR: a game of the installed 1.0 plays at once. The engine keeps plans as
// the service does (no idle time-out), so the failed plan stays.
TEST_F(RepairSaveArchivesPlansTest, AFailedRepairOrLocalInstallLetsGoOfItsLocksAtOnce) {
  const Json first = BuildFirst();
  ASSERT_TRUE(first.is_object());
  const std::string strDamagedChunk = Layer(first, "Data")["chunks"][0]["hash"];
  const fs::path local = MakeLocalArchives("local", first, "1.0");
  ASSERT_TRUE(fs::remove(local / "archives" / strDamagedChunk));
  EngineHost host(content(), [](CContentLibrarian& rEngine) {
    rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
    rEngine.m_tdWarehouseRetryDelay = 50ms;
  });
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  // Same size, other content: both plans find it by hashing and need its chunk, which the
  // chunk server refuses and the local folder lacks.
  m_dir->WriteFile(fs::relative(LayerDir(Layer(first, "Data")) / "readme.txt", root()).string(), "jello\n");
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"fail_count", 1000}, {"fail_server", "chunks"}, {"fail_status", 403}}));
  for (const bool bRepair : {true, false}) {
    SCOPED_TRACE(bRepair ? "repair" : "local archives");
    int nToken = -1;
    if (bRepair)
      ASSERT_TRUE(host.Client().PetitionAuthorizeRepairProduct(&nToken, CBWString(kProduct), m_objConnect));
    else
      ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nToken, CBWString(local.string()), false));
    ExpectLetGoAfterFailure(host, nToken, strProductFile);
  }
}

TEST_F(RepairSaveArchivesPlansTest, AddedSaveBecomesAPlayableOfTheInstalledProduct) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  m_dir->WriteFile(InRoot("save1") + "/state.dat", "position=12\n");
  m_dir->WriteFile(InRoot("save1") + "/sub/map.dat", std::string(200, 'm'));
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));

  int nToken = -1;
  ASSERT_TRUE(host.Client().PetitionAddSavePlayable(&nToken, SaveDesc(built, GameFolder("save1"), "slot one")));
  const CChangePlanStatus objStatus = Finish(host, nToken);
  const std::string strHash(objStatus.GetNewPlayableHash().data(), objStatus.GetNewPlayableHash().size());
  ASSERT_EQ(64u, strHash.size());
  const fs::path docPath(std::string(objStatus.GetNewPlayablePath().data(), objStatus.GetNewPlayablePath().size()));
  EXPECT_EQ(ProductDir() / ("save-playable-" + strHash + ".xml"), docPath);
  EXPECT_TRUE(fs::is_regular_file(docPath));
  EXPECT_EQ(0u, CountRequests("warehouse", "/playable/"));

  // The save folder moved into the product, next to its own product document.
  EXPECT_FALSE(fs::exists(GameFolder("save1")));
  const fs::path saveDir = ProductDir() / ".savelayers" / strHash.substr(0, 32);
  EXPECT_EQ("position=12\n", ReadAll(saveDir / "state.dat"));
  EXPECT_EQ(std::string(200, 'm'), ReadAll(saveDir / "sub/map.dat"));
  EXPECT_TRUE(fs::exists(saveDir / "product_save.xml"));

  // Read back from the disk, the product has the save with the running playable's kept layer.
  CProductPtr spProduct =
      CProduct::CreateFromContentDir(CContentLocator(CBWString(content().string().c_str())), CBWString(kProduct));
  ASSERT_TRUE(spProduct);
  ASSERT_TRUE(spProduct->LoadProduct(CProduct::LOAD_SAVES));
  CPlayablePtr spSave = spProduct->GetPlayableByHash(CBWString(strHash.c_str()));
  ASSERT_TRUE(spSave);
  EXPECT_EQ(PLAYABLE_TYPE_SAVE, spSave->GetType());
  ASSERT_EQ(2u, spSave->GetLayers().size());
  EXPECT_EQ(Layer(built, "Bin")["hash"].get<std::string>(), spSave->GetLayers()[1]->GetLayer()->GetHash().c_str());

  // The same files saved again: a save of its own over the same layer, and the product
  // with both saves reads back.
  m_dir->WriteFile(InRoot("save2") + "/state.dat", "position=12\n");
  m_dir->WriteFile(InRoot("save2") + "/sub/map.dat", std::string(200, 'm'));
  const auto timeState = fs::last_write_time(saveDir / "state.dat");
  int nAgain = -1;
  ASSERT_TRUE(host.Client().PetitionAddSavePlayable(&nAgain, SaveDesc(built, GameFolder("save2"), "slot two")));
  const CChangePlanStatus objAgain = Finish(host, nAgain);
  const std::string strAgain(objAgain.GetNewPlayableHash().data(), objAgain.GetNewPlayableHash().size());
  ASSERT_EQ(64u, strAgain.size());
  EXPECT_NE(strHash, strAgain);
  EXPECT_FALSE(fs::exists(GameFolder("save2")));
  EXPECT_TRUE(fs::is_regular_file(ProductDir() / ("save-playable-" + strAgain + ".xml")));
  EXPECT_EQ("position=12\n", ReadAll(saveDir / "state.dat"));
  EXPECT_TRUE(timeState == fs::last_write_time(saveDir / "state.dat"));
  CProductPtr spReread =
      CProduct::CreateFromContentDir(CContentLocator(CBWString(content().string().c_str())), CBWString(kProduct));
  ASSERT_TRUE(spReread);
  ASSERT_TRUE(spReread->LoadProduct(CProduct::LOAD_SAVES));
  CPlayablePtr spSecondSave = spReread->GetPlayableByHash(CBWString(strAgain.c_str()));
  ASSERT_TRUE(spSecondSave);
  EXPECT_EQ(spSave->GetLayers()[0]->GetLayer()->GetHash(), spSecondSave->GetLayers()[0]->GetLayer()->GetHash());
  EXPECT_TRUE(spReread->GetPlayableByHash(CBWString(strHash.c_str())));

  // The same files saved again under the first save's name are that save: its folder is
  // already where the save is kept, and serves as it is; the new folder goes.
  const auto timeFirst = fs::last_write_time(saveDir / "state.dat");
  m_dir->WriteFile(InRoot("save3") + "/state.dat", "position=12\n");
  m_dir->WriteFile(InRoot("save3") + "/sub/map.dat", std::string(200, 'm'));
  int nThird = -1;
  ASSERT_TRUE(host.Client().PetitionAddSavePlayable(&nThird, SaveDesc(built, GameFolder("save3"), "slot one")));
  const CChangePlanStatus objThird = Finish(host, nThird);
  EXPECT_EQ(strHash, std::string(objThird.GetNewPlayableHash().data(), objThird.GetNewPlayableHash().size()));
  EXPECT_FALSE(fs::exists(GameFolder("save3")));
  EXPECT_TRUE(timeFirst == fs::last_write_time(saveDir / "state.dat"));
  EXPECT_EQ("position=12\n", ReadAll(saveDir / "state.dat"));
  // A save's folder never takes its layer's name in the product folder, which a sweep
  // would take for a leftover layer folder.
  const std::string strLayerHash = spSave->GetLayers()[0]->GetLayer()->GetHash().c_str();
  EXPECT_FALSE(fs::exists(ProductDir() / strLayerHash.substr(0, 32)));
}

// A save under a name saved before, from a new folder, is a save of its own, also when the
// plan of the first is still there (the engine keeps plans as the service does): the new
// folder moves into the product and the product holds both saves.
TEST_F(RepairSaveArchivesPlansTest, ASaveUnderANameSavedBeforeIsASaveOfItsOwn) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  EngineHost host(content(), [](CContentLibrarian& rEngine) {
    rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  });
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  std::vector<std::string> vecHashes;
  for (const char* szFolder : {"save1", "save2"}) {
    SCOPED_TRACE(szFolder);
    m_dir->WriteFile(InRoot(szFolder) + "/state.dat", std::string("saved in ") + szFolder + "\n");
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAddSavePlayable(&nToken, SaveDesc(built, GameFolder(szFolder), "slot")));
    const CChangePlanStatus objStatus = Finish(host, nToken);
    vecHashes.emplace_back(objStatus.GetNewPlayableHash().data(), objStatus.GetNewPlayableHash().size());
    EXPECT_FALSE(fs::exists(GameFolder(szFolder)));
  }
  ASSERT_EQ(2u, vecHashes.size());
  EXPECT_NE(vecHashes[0], vecHashes[1]);
  CProductPtr spProduct =
      CProduct::CreateFromContentDir(CContentLocator(CBWString(content().string().c_str())), CBWString(kProduct));
  ASSERT_TRUE(spProduct);
  ASSERT_TRUE(spProduct->LoadProduct(CProduct::LOAD_SAVES));
  for (const std::string& strHash : vecHashes) {
    EXPECT_EQ(64u, strHash.size());
    EXPECT_TRUE(spProduct->GetPlayableByHash(CBWString(strHash.c_str()))) << strHash;
  }
}

// Whatever goes wrong, the save stays where the game client put it (or where it is recorded).
TEST_F(RepairSaveArchivesPlansTest, FailedSaveLeavesTheSaveFolderInPlace) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");

  struct Case {
    const char* szWhat;
    const char* szFolder;
    const char* szName;
    bool bAbsolute;
  } cases[] = {
      // Refused by the document writer after the folder was moved into the product.
      {"a name no document can carry", "bad", "slot\x01one", true},
      {"a folder named by a relative path", "relative", "slot", false},
      {"a folder named through \"..\"", "dotdot", "slot", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    const std::string strFolder = c.szFolder;
    m_dir->WriteFile(InRoot(strFolder) + "/state.dat", "position=" + strFolder + "\n");
    fs::path saveDir = GameFolder(strFolder);
    if (std::string(c.szFolder) == "dotdot") saveDir = GameFolder("..") / ".TempSaveLayers" / strFolder;
    if (!c.bAbsolute) saveDir = fs::path(strFolder);
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAddSavePlayable(&nToken, SaveDesc(built, saveDir, c.szName)));
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 20s));
    host.Client().RequestPetitionForget(nToken);
    EXPECT_EQ("position=" + strFolder + "\n", ReadAll(GameFolder(strFolder) / "state.dat"));
    EXPECT_EQ(strProductFile, ReadAll(ProductDir() / "product.xml"));
    for (const auto& entry : fs::directory_iterator(ProductDir()))
      EXPECT_EQ(std::string::npos, entry.path().filename().string().find("save-playable")) << entry.path();
    if (fs::exists(ProductDir() / ".savelayers")) {
      EXPECT_TRUE(fs::is_empty(ProductDir() / ".savelayers"));
    }
  }
  EXPECT_FALSE(host.Engine().m_bFatalError);
}

TEST_F(RepairSaveArchivesPlansTest, LocalArchivesInstallWithoutTheWarehouseAndStayInTheirFolder) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  const fs::path one = MakeLocalArchives("local one", first, "1.0");
  const fs::path two = MakeLocalArchives("local two", second, "2.0");
  const size_t nRequests = m_spWarehouse->Requests().size();
  EngineHost host(content(), [](CContentLibrarian& engine) {
    engine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  });
  ASSERT_TRUE(host.IsServing());

  int nToken = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nToken, CBWString(one.string().c_str()), false));
  const CChangePlanStatus objDone = Finish(host, nToken);
  EXPECT_GT(objDone.GetCost().m_uBytesToInstall, 0u);
  EXPECT_EQ(objDone.GetCost().m_uBytesToInstall, objDone.GetProgress().m_uBytesInstalled.load());
  ExpectLayerFiles(root() / "v1", first);
  // The first plan lives on FINISHED: a petition for another folder gets a plan of its own.
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nToken, CBWString(two.string().c_str()), false));
  Finish(host, nToken);
  ExpectLayerFiles(root() / "v2", second);

  for (const fs::path& dir : {one, two})
    for (const auto& entry : fs::directory_iterator(dir / "archives"))
      EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
  EXPECT_EQ(ChunkCount(first),
            static_cast<size_t>(std::distance(fs::directory_iterator(one / "archives"), fs::directory_iterator())));
  EXPECT_EQ(nRequests, m_spWarehouse->Requests().size());
  // Installed as if from the warehouse: a play petition finds it on the disk.
  ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nToken, Release("1.0"), m_objConnect));
  EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_IN_PROGRESS, 20s));
  host.Client().RequestPetitionForget(nToken);
}

TEST_F(RepairSaveArchivesPlansTest, LocalArchivesWithPathsLeavingTheirFolderAreRefused) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  const fs::path dir = MakeLocalArchives("local", built, "1.0");
  const std::string strLayers = ReadAll(dir / "layers.xml");
  const std::string strChunk = Layer(built, "Data")["chunks"][0]["hash"];
  m_dir->WriteFile("outside", "not an archive");
  struct Case {
    const char* szWhat;
    std::string strFrom;
    std::string strTo;
  } cases[] = {
      {"a chunk hash naming a file outside", "hash=\"" + strChunk + "\"", "hash=\"../../outside\""},
      {"a file path leaving the layer", "path=\"readme.txt\"", "path=\"../../../escaped.txt\""},
  };
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::string strBad = strLayers;
    const size_t nAt = strBad.find(c.strFrom);
    ASSERT_NE(std::string::npos, nAt);
    strBad.replace(nAt, c.strFrom.size(), c.strTo);
    m_dir->WriteFile("local/layers.xml", strBad);
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nToken, CBWString(dir.string().c_str()), false));
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 20s));
    host.Client().RequestPetitionForget(nToken);
    EXPECT_FALSE(fs::exists(root() / "escaped.txt"));
    EXPECT_EQ("not an archive", ReadAll(root() / "outside"));
  }
  // A folder named by a relative path makes no plan at all.
  int nToken = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nToken, CBWString("local"), false));
  EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 20s));
}

TEST_F(RepairSaveArchivesPlansTest, WipeWaitsWhileALayerIsPlayedAndKeepsSavesAndUnknownFiles) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  const fs::path dir = MakeLocalArchives("local", built, "1.0");
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  m_dir->WriteFile("content/Sky Game/my saves/state.dat", "kept\n");
  m_dir->WriteFile("content/Sky Game/save-playable-mine.xml", "<product/>\n");
  m_dir->WriteFile("content/Sky Game/notes.txt", "mine\n");
  const fs::path dataDir = LayerDir(Layer(built, "Data"));
  m_dir->WriteFile(fs::relative(dataDir / "stray.txt", root()).string(), "stray\n");
  const fs::path strayLayer = ProductDir() / "0123456789abcdef0123456789abcdef";
  fs::create_directories(strayLayer);

  int nPlay = -1;
  ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
  ASSERT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_IN_PROGRESS, 20s));

  int nWipe = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallLocalArchives(&nWipe, CBWString(dir.string().c_str()), true));
  CChangePlanStatus objStatus;
  ASSERT_TRUE(host.WaitForState(nWipe, CHANGE_STATE_BLOCKED, 20s, &objStatus));
  EXPECT_EQ(BLOCKED_BY_LAYER_LOCKS, objStatus.GetBlockedReason());
  EXPECT_EQ(1u, objStatus.m_setBlockedByLocks.count(LAYER_LOCK_TYPE_PLAY));
  std::this_thread::sleep_for(300ms);
  // Nothing is deleted while the game plays.
  EXPECT_TRUE(fs::exists(dataDir / "stray.txt"));
  EXPECT_TRUE(fs::exists(strayLayer));
  EXPECT_TRUE(fs::exists(ProductDir() / "product.xml"));
  ExpectLayerFiles(root() / "v1", built);

  ASSERT_TRUE(host.Client().RequestPetitionForget(nPlay));
  Finish(host, nWipe);
  ExpectLayerFiles(root() / "v1", built);
  EXPECT_FALSE(fs::exists(dataDir / "stray.txt"));
  EXPECT_FALSE(fs::exists(strayLayer));
  EXPECT_EQ("kept\n", ReadAll(ProductDir() / "my saves/state.dat"));
  EXPECT_TRUE(fs::exists(ProductDir() / "save-playable-mine.xml"));
  EXPECT_EQ("mine\n", ReadAll(ProductDir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(ProductDir() / ".librarian.lock"));
  EXPECT_TRUE(fs::exists(ProductDir() / "product.xml"));
  EXPECT_TRUE(fs::exists(dir / "archives"));
  EXPECT_FALSE(fs::is_empty(dir / "archives"));
}

}  // namespace
