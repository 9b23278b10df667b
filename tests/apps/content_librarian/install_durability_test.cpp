// The librarian service program (the tests' build, as a child process on the test's own
// port, its content root in the test's folder) installing and updating a product from the
// tests' warehouse, with a small library of the tests' own loaded into it
// (support/syscall_recorder.c) that records every flush, rename, link and removal it asks of
// the file system, and that can refuse the atomic swap of two folders, kill the service right
// after a chosen rename, fail a chosen call, or play a write-back error as the kernel reports
// it.
//
// What an update must do for a power cut: every file of a new layer folder reaches the disk
// before the folder takes its name (a large layer's flush sees every write error since its
// files were written), the product folder is flushed after those renames and before
// product.xml names the new release, and no folder of the old release goes before
// product.xml and its folder are on disk.
//
// What a failure must leave: the service as product.xml on disk says, in the same run; no
// download still writing once the failed plan's locks are gone; the only copy of a layer
// kept, also where it cannot be put back.
//
// What must not stay behind: once an install, update or repair has finished (also one that
// found nothing to do), and once the service has started, the product folder holds the
// layer folders its product.xml names and its documents, nothing more (the archives a failed
// update fetched and had not yet unpacked wait for a retry until then: each one goes as it is
// unpacked); a layer folder left missing by a kill inside the swap's fallback is put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/content_files/product_xml_parser.h"
#include "core/model/cw_product_ref.h"
#include "core/model/named_layer.h"
#include "core/model/playable_desc.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/model/save_playable_desc.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "tests/apps/content_librarian/librarian_service_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/own_port.h"
#include "tests/support/service_process.h"
#include "tests/support/swap_for_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using velmora_test::ServiceProcess;

namespace {

// One call the service made, as the recorder wrote it.
struct Call {
  std::string strName;  // fsync, fdatasync, syncfs, rename, exchange, link, unlink
  fs::path first;
  fs::path second;
};

std::vector<Call> ReadCalls(const fs::path& log) {
  std::vector<Call> vecCalls;
  std::ifstream in(log);
  for (std::string strLine; std::getline(in, strLine);) {
    std::istringstream fields(strLine);
    Call objCall;
    std::string strFirst;
    std::string strSecond;
    std::getline(fields, objCall.strName, '\t');
    std::getline(fields, strFirst, '\t');
    std::getline(fields, strSecond, '\t');
    objCall.first = strFirst;
    objCall.second = strSecond;
    vecCalls.push_back(objCall);
  }
  return vecCalls;
}

bool IsInside(const fs::path& path, const fs::path& folder) {
  const std::string strPath = path.string();
  const std::string strFolder = folder.string();
  return strPath == strFolder || strPath.rfind(strFolder + "/", 0) == 0;
}

class InstallDurabilityTest : public velmora_test::LibrarianServiceTest {
 protected:
  // The first repair held while it fetches or, bInCommit, between the two renames of its commit.
  void RepairJoinedWhileAnotherRuns(bool bInCommit);
};

// The order an update keeps, read from the calls the service made: every file of the new
// "Data" folder flushed (a flush of each, or one syncfs of the file system) after its chunk
// list was written and before the rename that put the folder in place; the product folder
// flushed after that rename; product.xml's rename after both; and the old folders (the old
// "Data", and the "Extra" that 2.0 drops) taken away only after product.xml and its folder
// are flushed. Two updates: a "Data" of a few files, then one of many.
TEST_F(InstallDurabilityTest, AnUpdateIsOnDiskBeforeProductXmlNamesItAndTheOldFoldersGoAfter) {
  Install("1.0");
  struct Update {
    std::string strFrom;
    std::string strTo;
    std::vector<std::string> vecOldLayers;  // the layers of strFrom whose folders go
  } updates[] = {{"1.0", "2.0", {"Data", "Extra"}}, {"2.0", "3.0", {"Data"}}};
  for (const Update& u : updates) {
    SCOPED_TRACE(u.strFrom + " to " + u.strTo);
    // As the recorder names them: the kernel's paths.
    const fs::path newData = velmora_test::KernelPath(LayerDir(u.strTo, "Data"));
    const fs::path staging = newData.string() + "-new";
    const fs::path product = velmora_test::KernelPath(ProductDir());
    const fs::path productFile = product / "product.xml";
    std::ofstream(CallLog(), std::ios::trunc).close();

    std::unique_ptr<ServiceProcess> spService = Start();
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, u.strTo, CHANGE_STATE_FINISHED))
        << spService->Log();
    EXPECT_TRUE(Leftovers().empty());
    Stop(*spService);
    const std::vector<Call> vecCalls = ReadCalls(CallLog());
    ASSERT_FALSE(vecCalls.empty()) << "the recorder saw nothing";

    auto fnFind = [&](const std::function<bool(const Call&)>& fnWhich, size_t uFrom = 0) {
      for (size_t u = uFrom; u < vecCalls.size(); ++u)
        if (fnWhich(vecCalls[u])) return u;
      return vecCalls.size();
    };
    auto fnLast = [&](const std::function<bool(const Call&)>& fnWhich) {
      size_t uLast = vecCalls.size();
      for (size_t u = 0; u < vecCalls.size(); ++u)
        if (fnWhich(vecCalls[u])) uLast = u;
      return uLast;
    };
    auto fnFlushBetween = [&](const fs::path& folder, size_t uAfter, size_t uBefore) {
      const size_t u = fnFind([&](const Call& c) { return c.strName == "fsync" && c.first == folder; }, uAfter + 1);
      return u < uBefore;
    };
    const size_t uChunkList =
        fnLast([&](const Call& c) { return c.strName == "rename" && c.second == staging / "chunks.xml"; });
    const size_t uInPlace = fnFind([&](const Call& c) { return c.strName == "rename" && c.second == newData; });
    const size_t uProductFile = fnLast([&](const Call& c) { return c.strName == "rename" && c.second == productFile; });
    ASSERT_LT(uChunkList, uInPlace) << "the new Data folder got its chunk list, then its name";
    ASSERT_LT(uProductFile, vecCalls.size()) << "product.xml was replaced";

    // Flushed as a whole, or each of its files after the last of them was written.
    const bool bFileSystemFlushed =
        fnFind([](const Call& c) { return c.strName == "syncfs"; }, uChunkList + 1) < uInPlace;
    if (!bFileSystemFlushed) {
      for (const auto& entry : fs::recursive_directory_iterator(newData)) {
        if (!entry.is_regular_file()) continue;
        const fs::path file = staging / fs::relative(entry.path(), newData);
        SCOPED_TRACE(file.string());
        EXPECT_LT(
            fnFind([&](const Call& c) { return (c.strName == "fsync" || c.strName == "fdatasync") && c.first == file; },
                   uChunkList + 1),
            uInPlace)
            << "neither the file system nor this file was flushed before the folder took its name";
      }
    }
    EXPECT_LT(uInPlace, uProductFile);
    EXPECT_TRUE(fnFlushBetween(product, uInPlace, uProductFile))
        << "the product folder is flushed after the rename and before product.xml names the folder";
    for (const std::string& strLayer : u.vecOldLayers) {
      const fs::path old = velmora_test::KernelPath(LayerDir(u.strFrom, strLayer));
      SCOPED_TRACE(old.string());
      // Renamed aside or unlinked: its files linked into the new folder are no removal.
      const size_t uGone = fnFind(
          [&](const Call& c) { return IsInside(c.first, old) && (c.strName == "rename" || c.strName == "unlink"); });
      ASSERT_LT(uGone, vecCalls.size()) << "the folder was never taken away";
      EXPECT_LT(uProductFile, uGone);
      EXPECT_TRUE(fnFlushBetween(product, uProductFile, uGone))
          << "product.xml's folder is flushed before an old folder goes";
    }
  }
}

// An update of a product that holds a save is recorded: product.xml names the new release
// (and never the save, which has its own document), the save stays as it was, and the next
// start keeps the new release's folders. The product the update records holds the save
// when a play loaded it with its saves (after a restart) or when the save was added in the
// same run.
TEST_F(InstallDurabilityTest, AnUpdateOfAProductHoldingASaveIsRecorded) {
  const struct Case {
    const char* szName;
    bool bRestartAndPlay;  // a restart and a play of 1.0 between the save and the update
  } kCases[] = {{"save, restart, play, update", true}, {"save then update in one run", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    fs::remove_all(ProductDir());
    Install("1.0");

    std::unique_ptr<ServiceProcess> spService = Start();
    const std::string strSave = AddSave(*spService, "1.0", {}, "position=3\n");
    ASSERT_EQ(64u, strSave.size());
    const fs::path saveDir = SaveDir(strSave);
    const std::string strSaveDoc = velmora_test::ReadFile(saveDir / "product_save.xml");
    ASSERT_FALSE(strSaveDoc.empty());

    if (c.bRestartAndPlay) {
      Stop(*spService);
      spService = Start();
      // A game that ran and quit: its play reached IN_PROGRESS and was forgotten.
      ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS))
          << spService->Log();
    }
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    EXPECT_TRUE(NamesVersion("2.0")) << velmora_test::ReadFile(ProductDir() / "product.xml") << spService->Log();
    EXPECT_EQ(std::string::npos, velmora_test::ReadFile(ProductDir() / "product.xml").find(strSave))
        << "product.xml holds the save, which has its own document";
    Stop(*spService);

    // The next start keeps what the update installed, and the save as it was.
    spService = Start();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "2.0", CHANGE_STATE_IN_PROGRESS))
        << spService->Log();
    EXPECT_TRUE(NamesVersion("2.0"));
    ExpectInstalled("2.0");
    EXPECT_EQ(strSaveDoc, velmora_test::ReadFile(saveDir / "product_save.xml"));
    EXPECT_EQ("position=3\n", velmora_test::ReadFile(saveDir / "state.dat"));
    EXPECT_EQ(std::string::npos, spService->Log().find("Deleting the leftover folder")) << spService->Log();
    Stop(*spService);
  }
}

// A repair filed while another runs is answered for the disk as it is when it is filed. The
// first repair (A) finds "Data/readme.txt" damaged, and is held until the second repair (B)
// has joined its plan: while it fetches (the warehouse holds back that chunk's archive), or
// while it puts the mended "Data" in place, between the two renames of its commit (on a file
// system that cannot swap two names in one step). "Bin/game.bin" is damaged just before B is
// filed, after A has looked at the disk. A reads FINISHED once it has mended what it found; B
// reads FINISHED only once game.bin is mended too. Nothing is fetched twice: each damaged
// chunk's archive once, the installed playable's document once. After a restart, a third
// repair finds nothing to mend.
TEST_F(InstallDurabilityTest, ARepairFiledWhileAnotherRunsIsAnsweredForTheDiskAsItIsWhenFiled) {
  struct Case {
    const char* szWhat;
    bool bInCommit;
  } cases[] = {{"B joins while A fetches", false}, {"B joins while A commits", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    ASSERT_NO_FATAL_FAILURE(RepairJoinedWhileAnotherRuns(c.bInCommit));
  }
}

void InstallDurabilityTest::RepairJoinedWhileAnotherRuns(bool bInCommit) {
  std::error_code ec;
  fs::remove_all(ProductDir(), ec);
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  auto fnChunkOf = [&](const std::string& strLayer, const std::string& strFile) {
    for (const Json& layer : m_built.at("1.0")["layers"])
      for (const Json& chunk : layer["chunks"])
        for (const Json& file : chunk["files"])
          if (layer["name"] == strLayer && file == strFile) return chunk["hash"].get<std::string>();
    ADD_FAILURE() << "no chunk holds " << strLayer << "/" << strFile;
    return std::string();
  };
  const std::string strDataChunk = fnChunkOf("Data", "readme.txt");
  const std::string strBinChunk = fnChunkOf("Bin", "game.bin");
  auto fnRequests = [&](const std::string& strServer, const std::string& strPart) {
    size_t n = 0;
    for (const Json& r : m_spWarehouse->Requests())
      if (r["server"] == strServer && r["path"].get<std::string>().find(strPart) != std::string::npos) ++n;
    return n;
  };
  const size_t nPlayablesBefore = fnRequests("warehouse", "/playable/");
  const size_t nChunksBefore = fnRequests("chunks", "/");
  const size_t nDataChunkBefore = fnRequests("chunks", strDataChunk);
  const size_t nBinChunkBefore = fnRequests("chunks", strBinChunk);
  const fs::path readme = LayerDir("1.0", "Data") / "readme.txt";
  const fs::path game = LayerDir("1.0", "Bin") / "game.bin";
  std::ofstream(readme, std::ios::trunc) << "abc";
  const fs::path hold = root() / "hold";
  fs::remove_all(hold, ec);
  fs::create_directories(hold);
  std::vector<std::string> vecSettings;
  if (bInCommit)
    // The second rename to the layer's name: the new folder's, once the old one is aside.
    vecSettings = {"VELMORA_REFUSE_EXCHANGE=1",
                   "VELMORA_HOLD_CALL=rename|" + LayerDir("1.0", "Data").string() + "|" + hold.string() + "|2"};
  else
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"hold", "chunks"}}));

  std::unique_ptr<ServiceProcess> spService = Start(vecSettings);
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
  ASSERT_TRUE(spUser);
  const CCWConnectData objConnect(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
  std::map<int, CChangePlanStatus> mapLast;
  // Polls every petition until fnDone says so; false once the bound has passed or the service ended.
  auto fnPollUntil = [&](const std::function<bool()>& fnDone) {
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    while (!fnDone()) {
      if (std::chrono::steady_clock::now() > end || spService->WaitForExit(20ms)) return false;
      for (auto& [nToken, objStatus] : mapLast) spUser->RequestPetitionStatus(nToken, &objStatus);
    }
    return true;
  };
  auto fnState = [&](int nToken) { return mapLast[nToken].GetState(); };

  int nFirst = -1;
  ASSERT_TRUE(spUser->PetitionAuthorizeRepairProduct(&nFirst, CBWString(kProduct), objConnect));
  mapLast[nFirst] = CChangePlanStatus();
  ASSERT_TRUE(fnPollUntil([&] {
    const bool bHeld = bInCommit ? fs::exists(hold / "held") : fnRequests("chunks", strDataChunk) > nDataChunkBefore;
    return bHeld && fnState(nFirst) == CHANGE_STATE_IN_PROGRESS;
  })) << spService->Log();

  std::ofstream(game, std::ios::trunc) << "abc";
  int nSecond = -1;
  ASSERT_TRUE(spUser->PetitionAuthorizeRepairProduct(&nSecond, CBWString(kProduct), objConnect));
  mapLast[nSecond] = CChangePlanStatus();
  ASSERT_TRUE(fnPollUntil([&] { return fnState(nSecond) != CHANGE_STATE_UNKNOWN; })) << spService->Log();
  ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, fnState(nSecond)) << "B joined A's plan as it was held\n" << spService->Log();
  if (bInCommit) {
    EXPECT_FALSE(fs::exists(LayerDir("1.0", "Data"))) << "A's old folder is stepped aside";
  }
  std::ofstream(hold / "release").close();
  ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));

  // What the disk holds at the poll that first reads the second repair FINISHED.
  std::string strGameAtFinished;
  std::string strReadmeAtFinished;
  ASSERT_TRUE(fnPollUntil([&] {
    if (fnState(nSecond) == CHANGE_STATE_FINISHED && strGameAtFinished.empty()) {
      strGameAtFinished = velmora_test::ReadFile(game);
      strReadmeAtFinished = velmora_test::ReadFile(readme);
    }
    const auto fnEnded = [&](int nToken) {
      return fnState(nToken) == CHANGE_STATE_FINISHED || fnState(nToken) == CHANGE_STATE_ERROR;
    };
    return fnEnded(nFirst) && fnEnded(nSecond);
  })) << spService->Log();
  EXPECT_EQ(CHANGE_STATE_FINISHED, fnState(nFirst)) << spService->Log();
  ASSERT_EQ(CHANGE_STATE_FINISHED, fnState(nSecond)) << spService->Log();
  EXPECT_TRUE(strGameAtFinished == std::string(3000, 'g'))
      << "B read FINISHED with game.bin of " << strGameAtFinished.size() << " bytes";
  EXPECT_EQ("hello\n", strReadmeAtFinished);
  EXPECT_EQ(nDataChunkBefore + 1, fnRequests("chunks", strDataChunk));
  EXPECT_EQ(nBinChunkBefore + 1, fnRequests("chunks", strBinChunk));
  EXPECT_EQ(nChunksBefore + 2, fnRequests("chunks", "/"));
  EXPECT_EQ(nPlayablesBefore + 1, fnRequests("warehouse", "/playable/"));
  for (int nToken : {nFirst, nSecond}) spUser->RequestPetitionForget(nToken);
  spUser.reset();
  Stop(*spService);

  spService = Start();
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "", CHANGE_STATE_FINISHED)) << spService->Log();
  EXPECT_EQ(nChunksBefore + 2, fnRequests("chunks", "/"));
  ExpectInstalled("1.0");
  EXPECT_EQ(std::vector<std::string>(), Leftovers());
  Stop(*spService);
}

// Each kind of leftover, made as a user meets it, and the run that must leave the product
// folder with only what product.xml names: the release product.xml names stays whole.
TEST_F(InstallDurabilityTest, NothingStaysBehindOnceARunEndsOrTheServiceStarts) {
  const std::string strData2 = "/" + LayerDir("2.0", "Data").filename().string();
  const std::string strData1 = "/" + LayerDir("1.0", "Data").filename().string();
  // A killed update of 2.0 that had put its new "Data" folder in place.
  auto fnKilledUpdate = [&] {
    std::unique_ptr<ServiceProcess> spService = Start({"VELMORA_KILL_AFTER_RENAME_TO=" + strData2});
    Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED);
    ASSERT_TRUE(spService->WaitForExit(10s).has_value()) << "the service was not killed";
    ASSERT_TRUE(fs::exists(LayerDir("2.0", "Data")));
  };
  auto fnRunTo = [&](Kind eKind, const std::string& strVersion, ChangeState eState) {
    std::unique_ptr<ServiceProcess> spService = Start();
    EXPECT_EQ(eState, Run(*spService, eKind, strVersion, eState)) << spService->Log();
    EXPECT_TRUE(Leftovers().empty());
    Stop(*spService);
  };
  fs::path extraCopy = root() / "extra copy";
  // The archives of a failed update, in a service that goes on running.
  std::unique_ptr<ServiceProcess> spRunning;
  auto fnFailedUpdate = [&] {
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"corrupt_archives", true}}));
    spRunning = Start();
    EXPECT_EQ(CHANGE_STATE_ERROR, Run(*spRunning, Kind::kInstall, "2.0", CHANGE_STATE_ERROR));
    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
    ASSERT_TRUE(fs::exists(LayerDir("2.0", "Data").string() + "-archives"));
  };
  // A run in that service that finds nothing to do.
  auto fnRunInRunning = [&](Kind eKind) {
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spRunning, eKind, "1.0", CHANGE_STATE_FINISHED)) << spRunning->Log();
    EXPECT_TRUE(Leftovers().empty());
    Stop(*spRunning);
  };

  struct Case {
    const char* szWhat;
    std::function<void()> fnLeave;  // after 1.0 is installed
    std::function<void()> fnRun;    // the run after which nothing may stay
    std::string strInstalled;       // the release then installed
  } cases[] = {
      {"a new layer folder of a killed update, then 3.0", fnKilledUpdate,
       [&] { fnRunTo(Kind::kInstall, "3.0", CHANGE_STATE_FINISHED); }, "3.0"},
      {"a new layer folder of a killed update, then back to 1.0", fnKilledUpdate,
       [&] { fnRunTo(Kind::kInstall, "1.0", CHANGE_STATE_FINISHED); }, "1.0"},
      {"the layer folder the new release drops", [] {}, [&] { fnRunTo(Kind::kInstall, "2.0", CHANGE_STATE_FINISHED); },
       "2.0"},
      {"a dropped layer's folder, after a restart and a repair",
       [&] {
         fs::copy(LayerDir("1.0", "Extra"), extraCopy, fs::copy_options::recursive);
         Install("2.0");
         fs::copy(extraCopy, LayerDir("1.0", "Extra"),
                  fs::copy_options::recursive | fs::copy_options::overwrite_existing);
       },
       [&] { fnRunTo(Kind::kRepair, "", CHANGE_STATE_FINISHED); }, "2.0"},
      // Those it had not unpacked stay while the service runs, for a try of the same update
      // to use (an update that ran out of room keeps them); a service that ends deletes them,
      // and one that starts finds those of a service that was killed.
      {"the archives of a failed update, then a kill and a restart",
       [&] {
         ASSERT_TRUE(m_spWarehouse->SetKnobs({{"corrupt_archives", true}}));
         std::unique_ptr<ServiceProcess> spService = Start();
         EXPECT_EQ(CHANGE_STATE_ERROR, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_ERROR));
         spService.reset();  // killed
         EXPECT_TRUE(velmora_test::EndLibrarianService());
         ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
         ASSERT_TRUE(fs::exists(LayerDir("2.0", "Data").string() + "-archives"));
       },
       [&] {
         std::unique_ptr<ServiceProcess> spService = Start();
         EXPECT_TRUE(Leftovers().empty());
         Stop(*spService);
       },
       "1.0"},
      {"the archives of a failed update, then an install of the release installed", fnFailedUpdate,
       [&] { fnRunInRunning(Kind::kInstall); }, "1.0"},
      {"the archives of a failed update, then a repair that finds nothing to mend", fnFailedUpdate,
       [&] { fnRunInRunning(Kind::kRepair); }, "1.0"},
      {"the old folder the swap's fallback stepped aside, killed before it was handed back",
       [&] { KilledRepair(strData1); }, [&] { Stop(*Start()); }, "1.0"},
      {"a layer folder missing after a kill between the fallback's renames",
       [&] {
         KilledRepair("-new.old");
         ASSERT_FALSE(fs::exists(LayerDir("1.0", "Data")));
       },
       [&] {
         std::unique_ptr<ServiceProcess> spService = Start();
         EXPECT_TRUE(Leftovers().empty());
         EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Run(*spService, Kind::kPlay, "1.0", CHANGE_STATE_IN_PROGRESS));
         Stop(*spService);
       },
       "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    fs::remove_all(extraCopy, ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    ASSERT_NO_FATAL_FAILURE(c.fnLeave());
    ASSERT_NO_FATAL_FAILURE(c.fnRun());
    EXPECT_EQ(std::vector<std::string>(), Leftovers());
    EXPECT_TRUE(NamesVersion(c.strInstalled));
    for (const Json& layer : m_built.at(c.strInstalled)["layers"])
      EXPECT_TRUE(fs::exists(LayerDir(c.strInstalled, layer["name"]) / "chunks.xml")) << layer["name"];
  }
}

// The sweeps take only what the librarian made, as a user meets them: a user's copy of the
// product folder under another name, a user's file in the product folder named as a
// temporary chunk list, and a user's folder named as the archives of a layer that
// product.xml names by folder ("bin-explicit", which 2.0 keeps as it is) stay as they are
// through a start of the service and an update; no lock file is made in the copy. The
// temporary chunk lists a killed owner left in layer folders, by hash or by folder, go.
TEST_F(InstallDurabilityTest, TheSweepsTakeOnlyWhatTheLibrarianMade) {
  Install("1.0");
  const fs::path binFolder = ProductDir() / "bin-explicit";
  fs::rename(LayerDir("1.0", "Bin"), binFolder);
  std::string strProductFile = velmora_test::ReadFile(ProductDir() / "product.xml");
  for (const Json& layer : m_built.at("1.0")["layers"]) {
    if (layer["name"] != "Bin") continue;
    const std::string strHash = "hash=\"" + layer["hash"].get<std::string>() + "\"";
    const size_t uAt = strProductFile.find(strHash);
    ASSERT_NE(std::string::npos, uAt);
    strProductFile.insert(uAt, "directory=\"bin-explicit\" ");
  }
  std::ofstream(ProductDir() / "product.xml", std::ios::trunc) << strProductFile;
  const fs::path backup = ContentRoot() / "Updates backup";
  fs::copy(ProductDir(), backup, fs::copy_options::recursive);
  fs::remove(backup / ".librarian.lock");

  struct Case {
    const char* szWhat;
    fs::path file;
    bool bStays;
  } cases[] = {
      {"a photo in a folder named by 32 hex digits, in a user's copy of the product folder",
       backup / "0123456789abcdef0123456789abcdef" / "photo.jpg", true},
      {"a user's file named as a temporary chunk list", ProductDir() / "my-mods" / "chunks-7.xml", true},
      {"a user's folder named as the archives of a layer named by folder",
       ProductDir() / "bin-explicit-archives" / "keep.txt", true},
      {"a killed owner's chunk list in a layer folder named by hash", LayerDir("1.0", "Data") / "chunks-42.xml", false},
      {"a killed owner's chunk list in a layer folder named by folder", binFolder / "chunks-43.xml", false},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << c.szWhat;
  }
  auto fnExpect = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.szWhat);
      if (c.bStays)
        EXPECT_EQ(c.szWhat, velmora_test::ReadFile(c.file));
      else
        EXPECT_FALSE(fs::exists(c.file));
    }
    EXPECT_FALSE(fs::exists(backup / ".librarian.lock")) << "the copy was taken as a product";
  };

  {
    SCOPED_TRACE("a start of the service");
    std::unique_ptr<ServiceProcess> spService = Start();
    Stop(*spService);
    fnExpect();
  }
  {
    SCOPED_TRACE("an update that keeps the layer named by folder");
    std::unique_ptr<ServiceProcess> spService = Start();
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    Stop(*spService);
    fnExpect();
  }
  EXPECT_TRUE(NamesVersion("2.0"));
  EXPECT_NE(std::string::npos, velmora_test::ReadFile(ProductDir() / "product.xml").find("directory=\"bin-explicit\""));
  EXPECT_EQ(std::string(3000, 'g'), velmora_test::ReadFile(binFolder / "game.bin"));
}

// Each step of an update's commit that can fail, the failure injected into the call that
// makes it: a failed step leaves the service as product.xml on disk says, at once and in
// the same run. A game of the release product.xml names plays, one of the other release is
// not started on missing files, a repair mends that release and completes nothing else,
// the other release's status shows what it still has to fetch, nothing stays behind, and
// the log says what failed and why. A step that only weakens a later clean-up (the list of
// folders to delete, the last flush) lets the update finish.
TEST_F(InstallDurabilityTest, AFailedStepOfACommitLeavesTheServiceAsProductXmlSays) {
  const std::string strNewData = LayerDir("2.0", "Data").string();
  struct Case {
    const char* szStep;
    std::string strFail;  // VELMORA_FAIL_CALL
    ChangeState eUpdate;  // how the update ends
    const char* szLogged;
  } cases[] = {
      {"a file of the new layer flushed", "fsync|" + strNewData + "-new/levels/one.txt", CHANGE_STATE_ERROR,
       "the new folder could not be flushed to disk: 'levels/one.txt': Input/output error"},
      {"the new layer put in place", "rename|" + strNewData + "|1|ENOSPC", CHANGE_STATE_ERROR,
       "in place: No space left on device"},
      {"the product folder flushed before product.xml names the new layer", "fsync|*/Sky Game", CHANGE_STATE_ERROR,
       "the product folder could not be flushed to disk: Input/output error"},
      {"the list of the folders 2.0 no longer uses", "rename|*/.retired-layers", CHANGE_STATE_FINISHED,
       "Could not list the layer folders to delete"},
      {"product.xml written and flushed", "fsync|*/product-*.xml", CHANGE_STATE_ERROR,
       "the product file could not be written"},
      {"product.xml put in place", "rename|*/product.xml|1|ENOSPC", CHANGE_STATE_ERROR,
       "the product file could not be written"},
      // The 1st flush of the folder is the commit's own, the 2nd and 3rd those of the list's
      // and product.xml's renames (whose failures only log), the 4th before old folders go.
      {"the product folder flushed after product.xml", "fsync|*/Sky Game|4", CHANGE_STATE_FINISHED,
       "Keeping the old layer folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szStep);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    std::unique_ptr<ServiceProcess> spService = Start({"VELMORA_FAIL_CALL=" + c.strFail});
    ASSERT_EQ(c.eUpdate, Run(*spService, Kind::kInstall, "2.0", CHANGE_STATE_FINISHED)) << spService->Log();
    EXPECT_NE(std::string::npos, spService->Log().find(c.szLogged)) << spService->Log();
    // Nothing of the run stays but its archives folder, empty: each archive went as it was
    // unpacked, so a retry of the update fetches them all again.
    EXPECT_EQ(std::vector<std::string>(), Leftovers({fs::path(strNewData + "-archives").filename().string()}));
    EXPECT_TRUE(!fs::exists(strNewData + "-archives") || fs::is_empty(strNewData + "-archives"));
    const bool bUpdated = c.eUpdate == CHANGE_STATE_FINISHED;
    const std::string strInstalled = bUpdated ? "2.0" : "1.0";
    const std::string strOther = bUpdated ? "1.0" : "2.0";

    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, strInstalled).GetState());
    const CChangePlanStatus objOther = Ask(*spService, Kind::kPlay, strOther);
    EXPECT_EQ(CHANGE_STATE_BLOCKED, objOther.GetState());
    EXPECT_EQ(BLOCKED_BY_MISSING_CONTENT, objOther.m_eBlockedReason);
    EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kRepair, "", CHANGE_STATE_FINISHED));
    EXPECT_TRUE(NamesVersion(strInstalled));
    EXPECT_FALSE(NamesVersion(strOther));
    ExpectInstalled(strInstalled);
    EXPECT_EQ(std::vector<std::string>(), Leftovers());
    if (!bUpdated) {
      const CChangePlanStatus objStatus = Ask(*spService, Kind::kStatus, "2.0");
      EXPECT_EQ(CHANGE_STATE_READY_TO_START, objStatus.GetState());
      EXPECT_LT(0u, objStatus.GetCost().m_uBytesToDownload);
    }
    Stop(*spService);
  }
}

// The swap's fallback stepped the old "Data" aside and the service was killed before the
// new one took its name: the stepped-aside folder is the only copy of the layer product.xml
// names. A start whose put-back fails keeps it (and says why), and 1.0 does not play while
// its "Data" is missing; the next start puts it back.
TEST_F(InstallDurabilityTest, AStepAsideFolderThatCannotBePutBackIsKept) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  ASSERT_NO_FATAL_FAILURE(KilledRepair("-new.old"));
  const fs::path data = LayerDir("1.0", "Data");
  ASSERT_FALSE(fs::exists(data));
  {
    std::unique_ptr<ServiceProcess> spService = Start({"VELMORA_FAIL_CALL=rename|" + data.string() + "|*"});
    const CChangePlanStatus objPlay = Ask(*spService, Kind::kPlay, "1.0");
    EXPECT_EQ(CHANGE_STATE_BLOCKED, objPlay.GetState());
    EXPECT_EQ(BLOCKED_BY_MISSING_CONTENT, objPlay.GetBlockedReason());
    Stop(*spService);
    EXPECT_NE(std::string::npos, spService->Log().find("Could not put")) << spService->Log();
  }
  EXPECT_TRUE(fs::exists(data.string() + "-new.old/chunks.xml"));
  EXPECT_TRUE(fs::exists(data.string() + "-new.old/levels/one.txt"));

  std::unique_ptr<ServiceProcess> spService = Start();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState());
  EXPECT_EQ(std::vector<std::string>(), Leftovers());
  EXPECT_EQ("level one\n", velmora_test::ReadFile(data / "levels" / "one.txt"));
  Stop(*spService);
}

// A write-back error that happens once a large layer's files are written (80 files, over the
// limit of a flush file by file) and that another flush collects first: the layer's flush
// must still see it, so the update fails and 2.0 stays. The kernel reports such an error to
// syncfs only through a descriptor opened before it (the recorder plays this rule); where
// the kernel is older than 5.8 and does not report it at all, the layer is flushed file by
// file, with no syncfs.
TEST_F(InstallDurabilityTest, ALargeLayersFlushSeesAWriteErrorThatHappenedWhileItWasWritten) {
  ASSERT_NO_FATAL_FAILURE(Install("2.0"));
  const fs::path staging = velmora_test::KernelPath(LayerDir("3.0", "Data")).string() + "-new";
  const std::string strAfterWriting = "VELMORA_WRITEBACK_ERROR_AFTER_RENAME_TO=" + staging.string() + "/chunks.xml";
  {
    std::unique_ptr<ServiceProcess> spService = Start({strAfterWriting, "VELMORA_KERNEL_RELEASE=6.1.0"});
    EXPECT_EQ(CHANGE_STATE_ERROR, Run(*spService, Kind::kInstall, "3.0", CHANGE_STATE_FINISHED));
    EXPECT_NE(std::string::npos,
              spService->Log().find("the new folder could not be flushed to disk: Input/output error"))
        << spService->Log();
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "2.0").GetState());
    ExpectInstalled("2.0");
    Stop(*spService);
  }
  std::ofstream(CallLog(), std::ios::trunc).close();
  std::unique_ptr<ServiceProcess> spService = Start({strAfterWriting, "VELMORA_KERNEL_RELEASE=5.4.0"});
  EXPECT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, "3.0", CHANGE_STATE_FINISHED));
  Stop(*spService);
  ExpectInstalled("3.0");
  const std::vector<Call> vecCalls = ReadCalls(CallLog());
  EXPECT_EQ(0, std::count_if(vecCalls.begin(), vecCalls.end(), [](const Call& c) { return c.strName == "syncfs"; }));
  for (const auto& entry : fs::recursive_directory_iterator(LayerDir("3.0", "Data"))) {
    if (!entry.is_regular_file()) continue;
    const fs::path file = staging / fs::relative(entry.path(), LayerDir("3.0", "Data"));
    EXPECT_EQ(1, std::count_if(vecCalls.begin(), vecCalls.end(),
                               [&](const Call& c) { return c.strName == "fsync" && c.first == file; }))
        << file;
  }
}

// An update that fails on its disk side while a download is under way (each chunk's reply
// delayed, a folder of the layer refused as a chunk is unpacked): its transfer ends before
// it lets go of its locks, so nothing writes into the layer's archives folder afterwards.
// The service says so itself: the transfer's end is in its log before the plan turns to
// ERROR, which it does right after its locks go.
TEST_F(InstallDurabilityTest, AFailedUpdateStopsItsDownloadsBeforeItsLocksGo) {
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  // Long enough for the failure to come while the next reply is still held back, also on a
  // slow machine.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"delay", 1.0}, {"delay_server", "chunks"}}));
  const std::string strStaging = LayerDir("3.0", "Data").string() + "-new";
  std::unique_ptr<ServiceProcess> spService = Start({"VELMORA_FAIL_CALL=mkdir|" + strStaging + "/many"});
  EXPECT_EQ(CHANGE_STATE_ERROR, Run(*spService, Kind::kInstall, "3.0", CHANGE_STATE_FINISHED));
  const std::string strLog = spService->Log();
  const size_t nEnded = strLog.find("Ending transfer (shutdown)");
  ASSERT_NE(std::string::npos, nEnded) << "the download under way went on\n" << strLog;
  // Both must be there for their order to say anything.
  const size_t nError = strLog.find("==> ERROR");
  ASSERT_NE(std::string::npos, nError) << "the plan's turn to ERROR is not in the log\n" << strLog;
  EXPECT_LT(nEnded, nError) << "the locks went before the download ended\n" << strLog;
  ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState());
  Stop(*spService);
}

// A folder of a layer's new content swapped for a link to a folder outside while an archive
// unpacks there (held as the folder below it is made): nothing is written outside the
// product folder, and the update either ends in ERROR with 1.0 whole or, done right, names
// a whole 4.0; it never names a layer with a link inside, or without its files.
TEST_F(InstallDurabilityTest, ALayerFolderSwappedForALinkWhileUnpackingWritesNothingOutside) {
  const std::string strLevel(40, 'l');
  m_dir->WriteFile("v4/Bin/game.bin", std::string(3000, 'g'));
  m_dir->WriteFile("v4/Data/d/one.txt", strLevel + "1");
  m_dir->WriteFile("v4/Data/d/e/two.txt", strLevel + "2");
  m_dir->WriteFile("v4/Data/d/e/f/three.txt", strLevel + "3");
  m_dir->WriteFile("v4/Data/d/four.txt", strLevel + "4");
  m_built["4.0"] = m_spWarehouse->Build(root() / "v4", kProduct, "4.0", "main", "", "", {}, 16);
  ASSERT_TRUE(m_built["4.0"].is_object());
  ASSERT_NO_FATAL_FAILURE(Install("1.0"));
  const fs::path staging = LayerDir("4.0", "Data").string() + "-new";
  const fs::path outside = root() / "outside";
  const fs::path hold = root() / "hold";
  fs::create_directories(outside);
  fs::create_directories(hold);
  std::unique_ptr<ServiceProcess> spService =
      Start({"VELMORA_HOLD_CALL=mkdir|" + (staging / "d" / "e").string() + "|" + hold.string()});
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
  const CCWConnectData objConnect(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
  int nToken = -1;
  ASSERT_TRUE(spUser->PetitionAuthorizeInstallCWProductRef(
      &nToken, CCWProductRef::CreateForRelease(kProduct, CVLVersion("4.0")), objConnect, false));
  PollWhileServing(*spService, 60s, [&] { return fs::exists(hold / "held"); });
  ASSERT_TRUE(fs::exists(hold / "held")) << spService->Log();
  ASSERT_NO_FATAL_FAILURE(velmora_test::SwapForLink(staging / "d", outside, staging / "d-moved"));
  std::ofstream(hold / "release").close();
  CChangePlanStatus objStatus;
  PollWhileServing(*spService, 60s, [&] { return HasEnded(*spUser, nToken, objStatus); });
  spUser->RequestPetitionForget(nToken);
  EXPECT_TRUE(fs::is_empty(outside)) << "the update wrote outside the product folder\n" << spService->Log();
  if (objStatus.GetState() == CHANGE_STATE_FINISHED) {
    EXPECT_TRUE(NamesVersion("4.0"));
    ExpectInstalled("4.0");
    for (const auto& entry : fs::recursive_directory_iterator(LayerDir("4.0", "Data")))
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
  } else {
    EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState()) << spService->Log();
    EXPECT_TRUE(NamesVersion("1.0"));
    ExpectInstalled("1.0");
    EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, Ask(*spService, Kind::kPlay, "1.0").GetState()) << spService->Log();
  }
  Stop(*spService);
  EXPECT_TRUE(fs::is_empty(outside));
  spService = Start();
  EXPECT_EQ(std::vector<std::string>(), Leftovers());
  Stop(*spService);
}

// A quit that comes while an update is given up after a failure, or while one is at work
// (its petition forgotten): the service ends only once the plan has stopped and deleted
// what it made, and what no plan holds any more goes too, as it would at the next start.
// The making of the new "Data" folder is held until the service has stopped answering, so
// that the plan still has disk work under way when the quit comes. Before any restart the
// product folder holds what product.xml names and its documents, and 1.0 stays whole.
TEST_F(InstallDurabilityTest, AQuitEndsThePlansAtWorkAndDeletesWhatTheyMade) {
  const std::string strNewData = LayerDir("2.0", "Data").string();
  struct Case {
    const char* szWhat;
    std::string strFail;  // VELMORA_FAIL_CALL
  } cases[] = {
      // The first download cannot make the layer's archives folder: the update fails.
      {"an update giving up", "mkdir|" + strNewData + "-archives"},
      {"an update at work", ""},
  };
  auto fnWaitFor = [](const std::function<bool()>& fnDone) {
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    while (!fnDone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return fnDone();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    ASSERT_NO_FATAL_FAILURE(Install("1.0"));
    const fs::path hold = root() / "hold";
    fs::remove_all(hold, ec);
    fs::create_directories(hold);
    std::vector<std::string> vecSettings = {"VELMORA_HOLD_CALL=mkdir|" + strNewData + "-new|" + hold.string()};
    if (!c.strFail.empty()) vecSettings.push_back("VELMORA_FAIL_CALL=" + c.strFail);
    std::unique_ptr<ServiceProcess> spService = Start(vecSettings);

    CLibrarianUserPtr spUser =
        CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
    ASSERT_TRUE(spUser);
    const CCWConnectData objConnect(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAuthorizeInstallCWProductRef(
        &nToken, CCWProductRef::CreateForRelease(kProduct, CVLVersion("2.0")), objConnect, false));
    ASSERT_TRUE(fnWaitFor([&] { return fs::exists(hold / "held"); })) << spService->Log();
    if (!c.strFail.empty()) {
      ASSERT_TRUE(fnWaitFor([&] { return spService->Log().find("failed while") != std::string::npos; }))
          << spService->Log();
    }
    ASSERT_TRUE(spUser->RequestPetitionForget(nToken));
    EXPECT_TRUE(velmora_test::AskLibrarianToQuit());
    ASSERT_TRUE(fnWaitFor([&] { return spService->Log().find("Librarian gateway stopped") != std::string::npos; }))
        << spService->Log();
    std::ofstream(hold / "release").close();
    ASSERT_EQ(std::optional<int>(0), spService->WaitForExit(60s)) << spService->Log();

    EXPECT_EQ(std::vector<std::string>(), Leftovers()) << spService->Log();
    EXPECT_TRUE(NamesVersion("1.0"));
    ExpectInstalled("1.0");
  }
}

}  // namespace
