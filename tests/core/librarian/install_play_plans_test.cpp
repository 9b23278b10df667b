// The install and play plans end to end: an engine in the test process, the tests' own
// warehouse on loopback, real files in a temporary content folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/log.h"
#include "core/librarian/change_petition.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/librarian/librarian_change_plan_play.h"
#include "core/librarian/librarian_change_plan_repair.h"
#include "core/velmora_lib.h"
#include "core/warehouse/http_connection.h"
#include "tests/core/librarian/plan_warehouse_test.h"
#include "tests/support/engine_in_process.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"
#include "tests/support/settled_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using velmora_test::EngineHost;
using velmora_test::Noise;
using velmora_test::ReadAll;
using velmora_test::TestWarehouse;

namespace {

const char* const kProduct = velmora_test::kPlanTestProduct;

// Every file below root with its bytes, and every folder that holds more than a lock: the
// content on disk, to compare. A plan takes its product's lock (making the product's folder
// for it) before it asks the warehouse anything; the lock files are no content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  const char kLock[] = ".librarian.lock";
  std::map<std::string, std::string> map;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == kLock) continue;
    const std::string strRel = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file()) {
      map[strRel] = ReadAll(entry.path());
      continue;
    }
    for (const auto& inside : fs::directory_iterator(entry.path()))
      if (inside.path().filename() != kLock) map[strRel] = "<folder>";
  }
  return map;
}

// The paths whose entry differs between two snapshots (added, gone or other bytes).
std::vector<std::string> ChangedPaths(const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after) {
  std::vector<std::string> vec;
  for (const auto& [strPath, strBytes] : before) {
    const auto it = after.find(strPath);
    if (it == after.end() || it->second != strBytes) vec.push_back(strPath);
  }
  for (const auto& [strPath, strBytes] : after)
    if (before.count(strPath) == 0) vec.push_back(strPath);
  return vec;
}

// The first occurrence of from replaced by to; the text unchanged when from is missing.
std::string ReplaceFirst(std::string str, const std::string& from, const std::string& to) {
  const size_t nAt = str.find(from);
  return nAt == std::string::npos ? str : str.replace(nAt, from.size(), to);
}

// A status says only what is true: one that is not BLOCKED carries no reason, lock type or
// blocking PID.
void ExpectNotBlocked(const CChangePlanStatus& rStatus) {
  EXPECT_EQ(NOT_BLOCKED, rStatus.GetBlockedReason());
  EXPECT_TRUE(rStatus.m_setBlockedByLocks.empty());
  EXPECT_EQ(-1, rStatus.m_nBlockingLibrarianPID);
}

class InstallPlayPlansTest : public velmora_test::PlanWarehouseTest {
 protected:
  InstallPlayPlansTest()
      : PlanWarehouseTest(
            {{CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF, &CLibrarianChangePlan_InstallCWProductRef::RegisterMaker},
             {CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF, &CLibrarianChangePlan_PlayCWProductRef::RegisterMaker},
             {CHANGE_PLAN_TYPE_REPAIR_PRODUCT, &CLibrarianChangePlan_RepairProduct::RegisterMaker}}) {}

  // Chunks of a few bytes, so that the small layers below are made of several chunks.
  static constexpr uint64_t kSmallChunks = 16;

  // Version 1.0: a "Bin" layer and a "Data" layer.
  Json BuildFirst() {
    m_dir->WriteFile("v1/Bin/game.bin", std::string(3000, 'g'));
    m_dir->WriteFile("v1/Data/levels/one.txt", "level one\n");
    m_dir->WriteFile("v1/Data/readme.txt", "hello\n");
    m_dir->WriteFile("v1/Data/old.txt", std::string(77, 'o'));
    return m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, kSmallChunks);
  }
  // Version 2.0: "Bin" unchanged; in "Data" one file changed, one added, one gone.
  Json BuildSecond() {
    m_dir->WriteFile("v2/Bin/game.bin", std::string(3000, 'g'));
    m_dir->WriteFile("v2/Data/levels/one.txt", "level one, longer\n");
    m_dir->WriteFile("v2/Data/readme.txt", "hello\n");
    m_dir->WriteFile("v2/Data/new.txt", "new\n");
    return m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, kSmallChunks);
  }

  // The lines of the plans' looks that hashed files, in order.
  static std::vector<std::string> LookLines(const velmora_test::LogCapture& log) {
    std::vector<std::string> vec;
    for (const velmora_test::CapturedLine& line : log.Lines())
      if (line.message.find("its look at the disk hashed") != std::string::npos &&
          line.message.find("hashed 0 bytes of 0 files and kept the hashes of 0 files") == std::string::npos)
        vec.push_back(line.message);
    return vec;
  }

  // The chunks of a layer of the new build that hold a file the old source does not hold
  // as it is: what an update from the old source's release must fetch.
  static std::vector<Json> ChangedChunks(const fs::path& oldSource, const fs::path& newSource, const Json& built,
                                         const std::string& strLayer) {
    std::vector<Json> vec;
    for (const Json& chunk : Layer(built, strLayer)["chunks"]) {
      bool bChanged = false;
      for (const Json& file : chunk["files"]) {
        const fs::path rel = fs::path(strLayer) / file.get<std::string>();
        bChanged = bChanged || !fs::exists(oldSource / rel) || ReadAll(oldSource / rel) != ReadAll(newSource / rel);
      }
      if (bChanged) vec.push_back(chunk);
    }
    return vec;
  }

  static uint64_t Sum(const Json& built, const char* szField) {
    uint64_t u = 0;
    for (const Json& layer : built["layers"])
      for (const Json& chunk : layer["chunks"]) u += chunk[szField].get<uint64_t>();
    return u;
  }

  // An empty content folder and the warehouse's knobs set; the chunk requests so far.
  size_t AfreshWithKnobs(const Json& knobs) {
    fs::remove_all(content());
    fs::create_directories(content());
    EXPECT_TRUE(m_spWarehouse->SetKnobs(knobs));
    return CountRequests("chunks");
  }

  bool WaitForRequests(const std::string& strServer, size_t nCount, std::chrono::seconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (CountRequests(strServer) < nCount) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Authorizes an install of the reference and waits for FINISHED; returns the last status.
  CChangePlanStatus Install(EngineHost& host, const CCWProductRef& ref) {
    int nToken = -1;
    EXPECT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, ref, m_objConnect, false));
    CChangePlanStatus objStatus;
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 30s, &objStatus)) << "state " << objStatus.GetState();
    host.Client().RequestPetitionForget(nToken);
    return objStatus;
  }

  // Polls two petitions until each has reached its state (at most the hang bound of tdLimit),
  // so that neither goes unpolled while the other is waited for.
  static bool WaitForBoth(EngineHost& host, int nFirst, ChangeState eFirst, int nSecond, ChangeState eSecond,
                          std::chrono::seconds tdLimit = 30s) {
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(tdLimit);
    bool bFirst = false;
    bool bSecond = false;
    while (!(bFirst && bSecond) && std::chrono::steady_clock::now() < end) {
      CChangePlanStatus objStatus;
      bFirst = host.Client().RequestPetitionStatus(nFirst, &objStatus) && objStatus.GetState() == eFirst;
      bSecond = host.Client().RequestPetitionStatus(nSecond, &objStatus) && objStatus.GetState() == eSecond;
      std::this_thread::sleep_for(20ms);
    }
    return bFirst && bSecond;
  }

  // Every file of the source folder's layers is in its layer folder, byte for byte.
  void ExpectLayerFiles(const fs::path& source, const Json& built) {
    for (const Json& layer : built["layers"]) {
      const fs::path dir = LayerDir(layer);
      EXPECT_TRUE(fs::exists(dir / "chunks.xml")) << dir;
      EXPECT_FALSE(fs::exists(dir.string() + "-archives")) << dir;
      for (const auto& entry : fs::recursive_directory_iterator(source / layer["name"].get<std::string>())) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), source / layer["name"].get<std::string>());
        EXPECT_EQ(ReadAll(entry.path()), ReadAll(dir / rel)) << rel;
      }
    }
  }
};

TEST_F(InstallPlayPlansTest, StatusShowsTheCostThenAuthorizedInstallDownloadsEachChunkOnce) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  const CChangeCost objExpected(Sum(built, "archive_size"), Sum(built, "size"), 0);
  {
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    int nStatus = -1;
    ASSERT_TRUE(host.Client().PetitionStatusOfInstallCWProductRef(&nStatus, Release("1.0"), m_objConnect));
    CChangePlanStatus objStatus;
    ASSERT_TRUE(host.WaitForState(nStatus, CHANGE_STATE_READY_TO_START, 20s, &objStatus));
    EXPECT_EQ(objExpected, objStatus.GetCost());
    // Resolved and costed, nothing fetched.
    EXPECT_EQ(1u, CountRequests("warehouse", "/release/"));
    EXPECT_EQ(1u, CountRequests("warehouse", "/layer-manifest/"));
    EXPECT_EQ(0u, CountRequests("chunks"));

    // The authorize petition joins the same plan: no second resolve or manifest.
    const CChangePlanStatus objDone = Install(host, Release("1.0"));
    EXPECT_EQ(objExpected, objDone.GetCost());
    EXPECT_EQ(objExpected.m_uBytesToDownload, objDone.GetProgress().m_uBytesDownloaded.load());
    EXPECT_EQ(objExpected.m_uBytesToInstall, objDone.GetProgress().m_uBytesInstalled.load());
    EXPECT_EQ(0u, objDone.GetProgress().m_uBytesUninstalled.load());
    EXPECT_EQ(1u, CountRequests("warehouse", "/release/"));
    EXPECT_EQ(1u, CountRequests("warehouse", "/layer-manifest/"));
    EXPECT_EQ(ChunkCount(built), CountRequests("chunks"));
    host.Client().RequestPetitionForget(nStatus);
  }
  ExpectLayerFiles(root() / "v1", built);
  EXPECT_TRUE(fs::exists(ProductDir() / "product.xml"));

  // A new engine: a reference to the installed playable is answered from the disk with no
  // request at all; a release reference is resolved, found installed and fetches nothing.
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  const CCWProductRef refPlayable =
      CCWProductRef::CreateForPlayableHash(kProduct, CBWString(built["playable_hash"].get<std::string>().c_str()));
  struct Case {
    CCWProductRef ref;
    size_t nRequests;
  } cases[] = {{refPlayable, 0}, {Release("1.0"), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.ToDebugString().c_str());
    const size_t nBefore = m_spWarehouse->Requests().size();
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionStatusOfInstallCWProductRef(&nToken, c.ref, m_objConnect));
    CChangePlanStatus objStatus;
    ASSERT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 20s, &objStatus));
    EXPECT_EQ(CChangeCost(), objStatus.GetCost());
    EXPECT_EQ(0u, objStatus.GetProgress().m_uBytesDownloaded.load());
    EXPECT_EQ(nBefore + c.nRequests, m_spWarehouse->Requests().size());
    EXPECT_EQ(ChunkCount(built), CountRequests("chunks"));
    host.Client().RequestPetitionForget(nToken);
  }
}

TEST_F(InstallPlayPlansTest, UpdateChangesOnlyTheLayerThatDiffers) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  const fs::path binDir = LayerDir(Layer(first, "Bin"));
  const auto timeBin = fs::last_write_time(binDir / "game.bin");
  const size_t nChunksBefore = CountRequests("chunks");

  const int64_t nSentBefore = m_spWarehouse->BytesSent("chunks");
  const CChangePlanStatus objDone = Install(host, Release("2.0"));
  // "Data" is matched by name: the chunks holding a changed or new file are fetched, the
  // file gone from it is left behind.
  CChangeCost objExpected(0, 0, 77);
  const std::vector<Json> vecChanged = ChangedChunks(root() / "v1", root() / "v2", second, "Data");
  for (const Json& chunk : vecChanged) {
    objExpected.m_uBytesToDownload += chunk["archive_size"].get<uint64_t>();
    objExpected.m_uBytesToInstall += chunk["size"].get<uint64_t>();
  }
  EXPECT_LT(vecChanged.size(), Layer(second, "Data")["chunks"].size());
  EXPECT_EQ(objExpected, objDone.GetCost());
  EXPECT_EQ(objDone.GetCost().m_uBytesToUninstall, objDone.GetProgress().m_uBytesUninstalled.load());
  EXPECT_EQ(nChunksBefore + vecChanged.size(), CountRequests("chunks"));
  EXPECT_EQ(static_cast<int64_t>(objExpected.m_uBytesToDownload), m_spWarehouse->BytesSent("chunks") - nSentBefore);
  EXPECT_EQ(Layer(first, "Bin")["hash"], Layer(second, "Bin")["hash"]);
  EXPECT_EQ(timeBin, fs::last_write_time(binDir / "game.bin"));
  ExpectLayerFiles(root() / "v2", second);
  // The new "Data" folder replaced the old one, which is gone.
  EXPECT_FALSE(fs::exists(LayerDir(Layer(first, "Data"))));
  EXPECT_FALSE(fs::exists(LayerDir(Layer(second, "Data")) / "old.txt"));
}

// An update of layers made of many chunks fetches only the chunks that hold a changed or new
// file (counted by the warehouse's own byte count), and every file that did not change is
// left untouched in the new layer folder: the same inode and modification time, also when it
// shares a chunk with a changed file.
TEST_F(InstallPlayPlansTest, AnUpdateFetchesOnlyChangedChunksAndLeavesUnchangedFilesUntouched) {
  std::mt19937 rng(42);
  const char* const kLayers[] = {"Art", "Maps", "Sounds"};
  for (const char* szLayer : kLayers)
    for (int i = 0; i < 60; ++i)
      m_dir->WriteFile("v1/" + std::string(szLayer) + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin",
                       Noise(rng, 1000 + rng() % 8000));
  fs::copy(root() / "v1", root() / "v2", fs::copy_options::recursive);
  m_dir->WriteFile("v2/Maps/d1/f5.bin", Noise(rng, 3000));
  m_dir->WriteFile("v2/Maps/d2/f30.bin", Noise(rng, 12000));
  m_dir->WriteFile("v2/Sounds/d3/new.bin", Noise(rng, 2000));
  fs::remove(root() / "v2/Sounds/d0/f8.bin");
  const uint64_t kChunks = 16 * 1024;
  const Json first = m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, kChunks);
  const Json second = m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, kChunks);
  ASSERT_TRUE(first.is_object() && second.is_object());
  for (const char* szLayer : kLayers) ASSERT_GT(Layer(first, szLayer)["chunks"].size(), 8u) << szLayer;

  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  struct Stamp {
    ino_t inode;
    fs::file_time_type time;
  };
  std::map<std::string, Stamp> mapBefore;
  for (const char* szLayer : kLayers) {
    const fs::path dir = LayerDir(Layer(first, szLayer));
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename() == "chunks.xml") continue;
      struct stat info {};
      ASSERT_EQ(0, stat(entry.path().c_str(), &info));
      mapBefore[szLayer + ("/" + fs::relative(entry.path(), dir).string())] = {info.st_ino, entry.last_write_time()};
    }
  }

  const int64_t nSentBefore = m_spWarehouse->BytesSent("chunks");
  Install(host, Release("2.0"));
  uint64_t uExpected = 0;
  uint64_t uAll = 0;
  for (const char* szLayer : kLayers) {
    for (const Json& chunk : ChangedChunks(root() / "v1", root() / "v2", second, szLayer))
      uExpected += chunk["archive_size"].get<uint64_t>();
    for (const Json& chunk : Layer(second, szLayer)["chunks"]) uAll += chunk["archive_size"].get<uint64_t>();
  }
  EXPECT_EQ(static_cast<int64_t>(uExpected), m_spWarehouse->BytesSent("chunks") - nSentBefore);
  EXPECT_LT(uExpected * 10, uAll);
  ExpectLayerFiles(root() / "v2", second);

  size_t nKept = 0;
  for (const char* szLayer : kLayers) {
    const fs::path dir = LayerDir(Layer(second, szLayer));
    for (const auto& entry : fs::recursive_directory_iterator(root() / "v2" / szLayer)) {
      if (!entry.is_regular_file()) continue;
      const std::string strRel = fs::relative(entry.path(), root() / "v2" / szLayer).string();
      const fs::path old = root() / "v1" / szLayer / strRel;
      if (!fs::exists(old) || ReadAll(old) != ReadAll(entry.path())) continue;
      SCOPED_TRACE(std::string(szLayer) + "/" + strRel);
      struct stat info {};
      ASSERT_EQ(0, stat((dir / strRel).c_str(), &info));
      const Stamp& before = mapBefore.at(szLayer + ("/" + strRel));
      EXPECT_EQ(before.inode, info.st_ino);
      EXPECT_TRUE(before.time == fs::last_write_time(dir / strRel));
      ++nKept;
    }
  }
  EXPECT_EQ(60u * 3 - 3, nKept);
  for (const auto& entry : fs::directory_iterator(ProductDir())) {
    const std::string strName = entry.path().filename().string();
    EXPECT_EQ(std::string::npos, strName.find("-new")) << strName;
    EXPECT_EQ(std::string::npos, strName.find("-archives")) << strName;
  }
}

TEST_F(InstallPlayPlansTest, ArchivesLeftFromAnEarlierTryAreReusedOnlyAtTheirListedSize) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  ASSERT_EQ(1u, Layer(built, "Bin")["chunks"].size());
  const Json& bin = Layer(built, "Bin")["chunks"][0];
  const Json& data = Layer(built, "Data")["chunks"][0];
  const fs::path binArchives = LayerDir(Layer(built, "Bin")).string() + "-archives";
  const fs::path dataArchives = LayerDir(Layer(built, "Data")).string() + "-archives";
  fs::create_directories(binArchives);
  fs::create_directories(dataArchives);
  fs::copy_file(m_spWarehouse->WarehouseDir() / "chunks" / kProduct / bin["hash"].get<std::string>(),
                binArchives / bin["hash"].get<std::string>());
  m_dir->WriteFile(fs::relative(dataArchives / data["hash"].get<std::string>(), root()).string(), "short");

  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  const CChangePlanStatus objDone = Install(host, Release("1.0"));
  // Every archive but the whole one, the short one among them.
  EXPECT_EQ(ChunkCount(built) - 1, CountRequests("chunks"));
  EXPECT_EQ(0u, CountChunkRequests(bin["hash"]));
  EXPECT_EQ(1u, CountChunkRequests(data["hash"]));
  EXPECT_EQ(Sum(built, "archive_size"), objDone.GetProgress().m_uBytesDownloaded.load());
  ExpectLayerFiles(root() / "v1", built);
}

// A bad archive is never installed: it is deleted and fetched again, a few times, then the
// plan fails with nothing recorded; a new petition installs once the warehouse is sound.
TEST_F(InstallPlayPlansTest, CorruptOrMismatchedArchivesAreRetriedAndNeverInstalled) {
  m_dir->WriteFile("one/Data/x.bin", std::string(1000, 'a'));
  m_dir->WriteFile("other/Data/x.bin", std::string(1000, 'b'));
  const Json built = m_spWarehouse->Build(root() / "one", kProduct, "1.0", "main", "");
  const Json other = m_spWarehouse->Build(root() / "other", kProduct, "9.0", "main", "");
  ASSERT_TRUE(built.is_object() && other.is_object());
  const std::string strHash = Layer(built, "Data")["chunks"][0]["hash"];
  const fs::path archive = m_spWarehouse->WarehouseDir() / "chunks" / kProduct / strHash;
  const fs::path otherArchive = m_spWarehouse->WarehouseDir() / "chunks" / kProduct /
                                Layer(other, "Data")["chunks"][0]["hash"].get<std::string>();
  ASSERT_EQ(fs::file_size(archive), fs::file_size(otherArchive));
  const std::string strGood = ReadAll(archive);

  struct Case {
    const char* szName;
    std::function<void()> fnBreak;
  } cases[] = {
      {"corrupt bytes",
       [&] {
         ASSERT_TRUE(m_spWarehouse->SetKnobs({{"corrupt_archives", true}}));
       }},
      {"one corrupt byte",
       [&] {
         ASSERT_TRUE(m_spWarehouse->SetKnobs({{"corrupt_archives", "one_byte"}}));
       }},
      {"a sound archive of other files",
       [&] { fs::copy_file(otherArchive, archive, fs::copy_options::overwrite_existing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    fs::remove_all(content());
    fs::create_directories(content());
    c.fnBreak();
    const size_t nBefore = CountRequests("chunks");
    {
      EngineHost host(content());
      ASSERT_TRUE(host.IsServing());
      int nToken = -1;
      ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("1.0"), m_objConnect, false));
      EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 30s));
      EXPECT_EQ(nBefore + CChangePlanChunkInstall::kMaxTries, CountRequests("chunks"));
      const fs::path dir = LayerDir(Layer(built, "Data"));
      EXPECT_FALSE(fs::exists(dir / "chunks.xml"));
      EXPECT_FALSE(fs::exists(dir.string() + "-archives/" + strHash));
      if (fs::exists(ProductDir() / "product.xml")) {
        EXPECT_EQ(std::string::npos,
                  ReadAll(ProductDir() / "product.xml").find(built["playable_hash"].get<std::string>()));
      }
      host.Client().RequestPetitionForget(nToken);

      ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
      m_dir->WriteFile(fs::relative(archive, root()).string(), strGood);
      Install(host, Release("1.0"));
    }
    ExpectLayerFiles(root() / "one", built);
  }
}

// An archive that arrives cut short, too long or under a wrong length header fails its
// download; nothing is installed from it and the next try fetches it whole.
TEST_F(InstallPlayPlansTest, BadlySizedDownloadsAreFetchedAgainBeforeAnythingIsInstalled) {
  m_dir->WriteFile("one/Data/x.bin", std::string(5000, 'x'));
  const Json built = m_spWarehouse->Build(root() / "one", kProduct, "1.0", "main", "");
  ASSERT_TRUE(built.is_object());
  const fs::path dataDir = LayerDir(Layer(built, "Data"));
  const struct {
    Json knobs;
    size_t nRequests;
  } cases[] = {
      {{{"truncate", "chunks"}}, 2},
      {{{"extend_archives", 10}}, 2},
      // The whole archive came before the close: it is kept at its listed size, its hash
      // checked as it is extracted, and not fetched again.
      {{{"length_delta", 100}}, 1},
      {{{"length_delta", -100}}, 2},
  };
  for (const auto& [knobs, nRequests] : cases) {
    SCOPED_TRACE(knobs.dump());
    const size_t nBefore = AfreshWithKnobs(knobs);
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("1.0"), m_objConnect, false));
    ASSERT_TRUE(WaitForRequests("chunks", nBefore + 1));
    // The client waits before its next try, long enough to look and to mend the warehouse.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(dataDir / "chunks.xml"));
    EXPECT_FALSE(fs::exists(dataDir / "x.bin"));
    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 30s));
    EXPECT_EQ(nBefore + nRequests, CountRequests("chunks"));
    ExpectLayerFiles(root() / "one", built);
    host.Client().RequestPetitionForget(nToken);
  }
}

// The bytes of a transfer cut short and of an archive that failed its check leave the
// progress counts: an install that fetched every archive twice ends at its cost, not past it.
TEST_F(InstallPlayPlansTest, ThrownAwayTransfersLeaveTheProgressCounts) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  const CChangeCost objExpected(Sum(built, "archive_size"), Sum(built, "size"), 0);
  const size_t nChunks = ChunkCount(built);
  ASSERT_GT(nChunks, 1u);
  // Downloads go one at a time, first tries before retries: the first replies are first tries.
  // A flipped bit that leaves an archive's content as it was (in its check sum) costs no
  // second fetch.
  const Json cases[] = {
      {{"truncate", "chunks"}, {"truncate_count", nChunks}},
      {{"corrupt_archives", "first_try"}},
  };
  for (const Json& knobs : cases) {
    SCOPED_TRACE(knobs.dump());
    const size_t nBefore = AfreshWithKnobs(knobs);
    EngineHost host(content(), [](CContentLibrarian& rEngine) { rEngine.m_tdWarehouseRetryDelay = 50ms; });
    ASSERT_TRUE(host.IsServing());
    const CChangePlanStatus objDone = Install(host, Release("1.0"));
    EXPECT_GT(CountRequests("chunks"), nBefore + nChunks);
    EXPECT_LE(CountRequests("chunks"), nBefore + 2 * nChunks);
    EXPECT_EQ(objExpected, objDone.GetCost());
    EXPECT_EQ(objExpected.m_uBytesToDownload, objDone.GetProgress().m_uBytesDownloaded.load());
    EXPECT_EQ(objExpected.m_uBytesToInstall, objDone.GetProgress().m_uBytesInstalled.load());
    ExpectLayerFiles(root() / "v1", built);
  }
}

// A layer manifest past the 64 MiB that once bounded it (a product of 300,000 files with long
// paths has one of 71 MB) installs. Laid out with white space here, which the reader skips,
// so that the test needs no product of that many files.
TEST_F(InstallPlayPlansTest, ALayerManifestPastSixtyFourMebibytesInstalls) {
  for (int i = 0; i < 8; ++i)
    m_dir->WriteFile("big/Data/f" + std::to_string(i) + ".txt", std::string(40, static_cast<char>('a' + i)));
  const Json built = m_spWarehouse->Build(root() / "big", kProduct, "1.0", "main", "", "", {}, kSmallChunks);
  ASSERT_TRUE(built.is_object());
  ASSERT_EQ(8u, ChunkCount(built));
  // 8.25 MiB in each chunk's element (whose text the reader bounds at 16 MiB), 66 MiB in all.
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"manifest_padding", (8 << 20) + (1 << 18)}}));
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  EXPECT_EQ(1u, CountRequests("warehouse", "/layer-manifest/"));
  ExpectLayerFiles(root() / "big", built);
}

// A plan that the warehouse's reply failed says what came: a reply past its limit, after one
// request (it would only pass the limit again), or a reply that is not the document asked for,
// after the client's tries; not that the warehouse could not be reached.
TEST_F(InstallPlayPlansTest, APlanFailedByAWarehouseReplySaysWhatCame) {
  ASSERT_TRUE(BuildFirst().is_object());
  const std::string strWarehouse = "the warehouse at 127.0.0.1:" + std::to_string(m_spWarehouse->WarehousePort());
  const std::string strPage = "<html><body>Sign in</body></html>";
  struct Case {
    const char* szPath;
    Json reply;
    std::string strLine;
    size_t nAsks;
  } cases[] = {
      {"/release/Sky%20Game/1.0",
       {{"status", 200}, {"prefix", "<product name=\"Sky Game\">"}, {"body", "\n"}, {"repeat", 9 << 20}},
       "failed while looking the product up: " + strWarehouse +
           " sent a product document reply longer than its limit of 8388608 bytes",
       1},
      {"/layer-manifest/Sky%20Game/with-files",
       {{"status", 200}, {"content_type", "text/html"}, {"body", strPage}},
       "failed while fetching the layer manifests: " + strWarehouse +
           " sent a reply that is not a usable layer manifest (content type text/html, 33 bytes, starting \"" +
           strPage + "\")",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPath);
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"replies", {{c.szPath, c.reply}}}}));
    const size_t nBefore = CountRequests("warehouse", c.szPath);
    velmora_test::LogCapture log;
    EngineHost host(content(), [](CContentLibrarian& rEngine) { rEngine.m_tdWarehouseRetryDelay = 50ms; });
    ASSERT_TRUE(host.IsServing());
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("1.0"), m_objConnect, false));
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 30s));
    host.Client().RequestPetitionForget(nToken);
    EXPECT_EQ(nBefore + c.nAsks, CountRequests("warehouse", c.szPath));
    EXPECT_TRUE(log.ContainsSubstring(c.strLine));
    EXPECT_FALSE(log.ContainsSubstring("could not be reached"));
  }
}

// An install logs a line a layer, with its chunks and bytes, not a line a request: the
// requests stay at the debug level, which is not printed.
TEST_F(InstallPlayPlansTest, AnInstallLogsALineALayerNotARequest) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  velmora_test::LogCapture log;
  {
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
  }
  const std::string strChunkServer = "127.0.0.1:" + std::to_string(m_spWarehouse->ChunksPort());
  for (const velmora_test::CapturedLine& line : log.Lines()) {
    EXPECT_EQ(std::string::npos, line.message.find(strChunkServer)) << line.message;
    EXPECT_EQ(std::string::npos, line.message.find("Making request")) << line.message;
  }
  for (const Json& layer : built["layers"]) {
    SCOPED_TRACE(layer["name"].get<std::string>());
    uint64_t uBytes = 0;
    for (const Json& chunk : layer["chunks"]) uBytes += chunk["archive_size"].get<uint64_t>();
    const std::string strLine = "Layer " + layer["hash"].get<std::string>() + ": " +
                                std::to_string(layer["chunks"].size()) + " chunks unpacked, from " +
                                std::to_string(uBytes) + " bytes of archives";
    size_t nLines = 0;
    for (const velmora_test::CapturedLine& line : log.Lines()) nLines += line.message == strLine ? 1 : 0;
    EXPECT_EQ(1u, nLines) << strLine;
  }
}

// A warehouse that fails every request ends the plan in ERROR after exactly ten tries,
// each after the client's pause: no request storm.
TEST_F(InstallPlayPlansTest, AWarehouseFailingEveryRequestEndsThePlanAfterTenPacedTries) {
  ASSERT_TRUE(BuildFirst().is_object());
  ASSERT_TRUE(m_spWarehouse->SetKnobs({{"fail_count", 1000}, {"fail_status", 503}}));
  EngineHost host(content(), [](CContentLibrarian& engine) { engine.m_tdWarehouseRetryDelay = 300ms; });
  ASSERT_TRUE(host.IsServing());
  int nToken = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("1.0"), m_objConnect, false));
  EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 30s));
  std::this_thread::sleep_for(1s);
  const std::vector<Json> requests = m_spWarehouse->Requests();
  ASSERT_EQ(10u, requests.size());
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>(), 0.25) << i;
  }
  EXPECT_FALSE(fs::exists(ProductDir() / "product.xml"));
  host.Client().RequestPetitionForget(nToken);
}

// Product documents and layer manifests that would write outside the product folder, or
// that are huge, deeply nested or hold sizes past 2^63, fail the plan with an error logged
// and change nothing in the content folder.
TEST_F(InstallPlayPlansTest, HostileProductDocumentsAndManifestsChangeNothingOnDisk) {
  const Json installed = BuildFirst();
  m_dir->WriteFile("fine/Data/a.txt", "a\n");
  const Json fine = m_spWarehouse->Build(root() / "fine", "Fine", "1", "main", "");
  ASSERT_TRUE(installed.is_object() && fine.is_object());
  const std::string strLayer = fine["layers"][0]["hash"];
  const std::string strChunk = fine["layers"][0]["chunks"][0]["hash"];
  const std::string strRelease = ReadAll(m_spWarehouse->WarehouseDir() / "release" / "Fine" / "1.xml");
  const std::string strManifest =
      "<layers>" +
      ReplaceFirst(ReadAll(m_spWarehouse->WarehouseDir() / "layers" / "Fine" / (strLayer + ".xml")), "@ADDRESSES@",
                   "") +
      "</layers>";
  ASSERT_NE(std::string::npos, strManifest.find("path=\"a.txt\""));
  const std::string strPast63 = "9223372036854775808";
  const std::string strPast64 = "18446744073709551617";
  std::string strDeep;
  for (int i = 0; i < 100000; ++i) strDeep += "<x>";
  for (int i = 0; i < 100000; ++i) strDeep += "</x>";
  const std::string strHuge(2 * 1024 * 1024, 'n');
  struct Case {
    const char* szWhat;
    std::string strRelease;
    std::string strManifest;
  } cases[] = {
      {"product name that leaves the content folder", ReplaceFirst(strRelease, "name=\"Fine\"", "name=\"../x\""),
       strManifest},
      {"layer hash that leaves the product folder", ReplaceFirst(strRelease, "hash=\"" + strLayer, "hash=\"../../x"),
       strManifest},
      {"absolute layer hash", ReplaceFirst(strRelease, "hash=\"" + strLayer, "hash=\"/tmp/velmora-hostile-layer"),
       strManifest},
      {"layer size past 2^63", ReplaceFirst(strRelease, "size=\"2\"", "size=\"" + strPast63 + "\""), strManifest},
      {"layer size past 2^64", ReplaceFirst(strRelease, "size=\"2\"", "size=\"" + strPast64 + "\""), strManifest},
      {"huge layer name", ReplaceFirst(strRelease, "name=\"Data\"", "name=\"" + strHuge + "\""), strManifest},
      {"deeply nested product document", ReplaceFirst(strRelease, "<release ", strDeep + "<release "), strManifest},
      {"chunk hash that leaves the layer folder", strRelease,
       ReplaceFirst(strManifest, "chunk hash=\"" + strChunk, "chunk hash=\"../../../x")},
      {"file path that leaves the layer folder", strRelease,
       ReplaceFirst(strManifest, "path=\"a.txt\"", "path=\"../../../etc/x\"")},
      {"absolute file path", strRelease, ReplaceFirst(strManifest, "path=\"a.txt\"", "path=\"/tmp/velmora-x\"")},
      {"file hash that leaves the layer folder", strRelease,
       ReplaceFirst(strManifest, "<file hash=\"", "<file hash=\"../../")},
      {"chunk size past 2^63", strRelease, ReplaceFirst(strManifest, "size=\"2\"", "size=\"" + strPast63 + "\"")},
      {"archive size past 2^63", strRelease,
       ReplaceFirst(strManifest,
                    "archive-size=\"" + std::to_string(fine["layers"][0]["chunks"][0]["archive_size"].get<uint64_t>()),
                    "archive-size=\"" + strPast63)},
      {"file size past 2^64", strRelease, ReplaceFirst(strManifest, "size=\"2\"/>", "size=\"" + strPast64 + "\"/>")},
      {"huge file path", strRelease, ReplaceFirst(strManifest, "path=\"a.txt\"", "path=\"" + strHuge + "\"")},
      {"deeply nested manifest", strRelease, ReplaceFirst(strManifest, "<layer ", strDeep + "<layer ")},
  };

  // A refused reply fails its request at each of the client's tries; they need not wait.
  EngineHost host(content(), [](CContentLibrarian& engine) { engine.m_tdWarehouseRetryDelay = 50ms; });
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  const std::map<std::string, std::string> before = Snapshot(content());
  int nVersion = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    ASSERT_NE(c.strRelease + c.strManifest, strRelease + strManifest);
    // A release of its own for each case, so that no plan of an earlier case answers.
    const std::string strVersion = std::to_string(++nVersion);
    Json replies = {
        {"/release/Fine/" + strVersion,
         {{"status", 200},
          {"body", ReplaceFirst(c.strRelease, "<release version=\"1\"", "<release version=\"" + strVersion + "\"")}}},
        {"/layer-manifest/Fine/with-files", {{"status", 200}, {"body", c.strManifest}}}};
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"replies", replies}}));
    const size_t nReleaseAsks = CountRequests("warehouse", "/release/Fine/" + strVersion);
    velmora_test::LogCapture log;
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(
        &nToken, CCWProductRef::CreateForRelease("Fine", CVLVersion(strVersion.c_str())), m_objConnect, false));
    CChangePlanStatus objStatus;
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 30s, &objStatus)) << objStatus.GetState();
    host.Client().RequestPetitionForget(nToken);
    // Asked for (again at each of the client's tries), never taken.
    EXPECT_LT(nReleaseAsks, CountRequests("warehouse", "/release/Fine/" + strVersion));
    bool bError = false;
    for (const velmora_test::CapturedLine& line : log.Lines()) bError = bError || line.level == LVL_ERROR;
    EXPECT_TRUE(bError);
    const std::map<std::string, std::string> after = Snapshot(content());
    for (const auto& [strPath, strData] : after) {
      const auto it = before.find(strPath);
      EXPECT_TRUE(it != before.end() && it->second == strData) << "new or changed: " << strPath;
    }
    for (const auto& [strPath, strData] : before) EXPECT_EQ(1u, after.count(strPath)) << "gone: " << strPath;
  }
  EXPECT_FALSE(fs::exists(root() / "etc"));
  EXPECT_FALSE(fs::exists("/tmp/velmora-x"));
  EXPECT_FALSE(fs::exists("/tmp/velmora-hostile-layer"));
}

// A play waits for its content, and plays once another plan installed it, no longer saying
// the content is missing.
TEST_F(InstallPlayPlansTest, PlayWaitsForContentAndThenPlaysSayingSo) {
  ASSERT_TRUE(BuildFirst().is_object());
  EngineHost host(content(), [](CContentLibrarian& engine) {
    engine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  });
  ASSERT_TRUE(host.IsServing());
  int nPlay = -1;
  ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
  CChangePlanStatus objStatus;
  ASSERT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_BLOCKED, 20s, &objStatus));
  EXPECT_EQ(BLOCKED_BY_MISSING_CONTENT, objStatus.GetBlockedReason());
  EXPECT_EQ(CChangeCost(), objStatus.GetCost());

  Install(host, Release("1.0"));
  ASSERT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_IN_PROGRESS, 20s, &objStatus));
  ExpectNotBlocked(objStatus);
  host.Client().RequestPetitionForget(nPlay);
}

// An authorized update held back by a game's PLAY locks waits without working: tick after
// tick it reads BLOCKED by PLAY, is not stepped (a step would take its locks for the cost
// again, which changes its state) and asks the warehouse nothing (it would find the same
// refusal). Ticks 20 ms apart come on their own, twenty tick intervals long. It starts as
// soon as the game quits, woken by the locks going: with ticks a minute apart (the test
// wakes the engine itself while the game plays) nothing else could start it in time. It
// ends FINISHED with nothing of its block left in its status.
TEST_F(InstallPlayPlansTest, AnUpdateWaitingForAGameDoesNothingUntilTheGameQuits) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  struct Case {
    const char* szWhat;
    std::chrono::milliseconds tdTick;
  } cases[] = {{"ticks 20 ms apart", 20ms}, {"ticks a minute apart", std::chrono::minutes(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(content());
    fs::create_directories(content());
    EngineHost host(content(), [&](CContentLibrarian& engine) {
      engine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
      engine.m_tdTickInterval = c.tdTick;
    });
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
    int nPlay = -1;
    ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
    ASSERT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_IN_PROGRESS, 20s));

    const fs::path dataDir = LayerDir(Layer(first, "Data"));
    const std::string strBefore = ReadAll(dataDir / "levels/one.txt");
    int nUpdate = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nUpdate, Release("2.0"), m_objConnect, false));
    CChangePlanStatus objStatus;
    ASSERT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_BLOCKED, 20s, &objStatus));
    const size_t nRequests = m_spWarehouse->Requests().size();
    velmora_test::LogCapture log;
    for (int nTick = 0; nTick < 20; ++nTick) {
      ASSERT_TRUE(c.tdTick < 1s ? host.WaitForOwnTick() : host.Tick());
      ASSERT_TRUE(host.Client().RequestPetitionStatus(nUpdate, &objStatus));
      ASSERT_EQ(CHANGE_STATE_BLOCKED, objStatus.GetState()) << "tick " << nTick;
      EXPECT_EQ(BLOCKED_BY_LAYER_LOCKS, objStatus.GetBlockedReason());
      EXPECT_EQ(CChangePlanStatus::LockTypeSet{LAYER_LOCK_TYPE_PLAY}, objStatus.m_setBlockedByLocks);
    }
    for (const velmora_test::CapturedLine& line : log.Lines())
      EXPECT_EQ(std::string::npos, line.message.find(" ==> ")) << "a plan was stepped: " << line.message;
    EXPECT_EQ(nRequests, m_spWarehouse->Requests().size());
    EXPECT_EQ(strBefore, ReadAll(dataDir / "levels/one.txt"));
    EXPECT_TRUE(fs::exists(dataDir / "old.txt"));

    // The game quits: its locks go even though idle plans are never dropped.
    ASSERT_TRUE(host.Client().RequestPetitionForget(nPlay));
    EXPECT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_FINISHED, 30s, &objStatus)) << objStatus.GetState();
    ExpectNotBlocked(objStatus);
    ExpectLayerFiles(root() / "v2", second);
    host.Client().RequestPetitionForget(nUpdate);
  }
}

// A play plan whose game has quit holds no locks and says so: a play petition that joins it
// later reads IN_PROGRESS only from the step that takes the locks again, never at admission
// (when an update may hold the layers). The engine is stepped by hand, a poll in between.
TEST_F(InstallPlayPlansTest, APlayPetitionReadsInProgressOnlyOnceItsLocksAreHeld) {
  ASSERT_TRUE(BuildFirst().is_object());
  CContentLibrarianPtr spEngine = CContentLibrarian::Create(CContentLocator(CBWString(content().string().c_str())),
                                                            LAYER_MATCH_BY_HASH_THEN_NAME, false, false);
  ASSERT_TRUE(spEngine);
  spEngine->m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  auto fnState = [&](int nToken) {
    CChangePlanStatus objStatus;
    EXPECT_TRUE(spEngine->RequestPetitionStatus(nToken, &objStatus));
    return objStatus.GetState();
  };
  auto fnRunUntil = [&](int nToken, ChangeState eState) {
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(30s);
    while (std::chrono::steady_clock::now() < end) {
      spEngine->ProcessNewPetitions();
      spEngine->ProcessForgottenPetitions();
      spEngine->ExecuteChangePlans();
      spEngine->GatewayThreadUpdate();
      if (fnState(nToken) == eState) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  int nInstall = -1;
  ASSERT_TRUE(spEngine->PetitionAuthorizeInstallCWProductRef(&nInstall, Release("1.0"), m_objConnect, false));
  ASSERT_TRUE(fnRunUntil(nInstall, CHANGE_STATE_FINISHED));
  int nFirstGame = -1;
  ASSERT_TRUE(spEngine->PetitionPlayCWProductRef(&nFirstGame, Release("1.0"), m_objConnect));
  ASSERT_TRUE(fnRunUntil(nFirstGame, CHANGE_STATE_IN_PROGRESS));

  // The game quits: its petition leaves and the plan lets its locks go.
  ASSERT_TRUE(spEngine->RequestPetitionForget(nFirstGame));
  spEngine->ProcessForgottenPetitions();
  spEngine->ExecuteChangePlans();
  spEngine->GatewayThreadUpdate();

  int nSecondGame = -1;
  ASSERT_TRUE(spEngine->PetitionPlayCWProductRef(&nSecondGame, Release("1.0"), m_objConnect));
  spEngine->ProcessNewPetitions();
  EXPECT_NE(CHANGE_STATE_IN_PROGRESS, fnState(nSecondGame));
  spEngine->ExecuteChangePlans();
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, fnState(nSecondGame));
  spEngine->RequestPetitionForget(nSecondGame);
  spEngine->RequestPetitionForget(nInstall);
}

// A petition naming a warehouse that cannot answer does not spoil another client's install
// of the same reference from a sound warehouse: plans are shared only by petitions of one
// warehouse (which still share one). The failed plan leaves one log line with its product,
// its step and the warehouse it could not reach.
TEST_F(InstallPlayPlansTest, APetitionForAnUnreachableWarehouseDoesNotFailAnotherWarehousesInstall) {
  ASSERT_TRUE(BuildFirst().is_object());
  EngineHost host(content(), [](CContentLibrarian& engine) { engine.m_tdWarehouseRetryDelay = 50ms; });
  ASSERT_TRUE(host.IsServing());
  velmora_test::LogCapture log;
  const CCWConnectData objNowhere(CBWString(), 0, CProxyCredentials());
  int nBad = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nBad, Release("1.0"), objNowhere, false));
  ASSERT_TRUE(host.WaitForState(nBad, CHANGE_STATE_UNKNOWN, 5s));
  int nWatch = -1;
  ASSERT_TRUE(host.Client().PetitionStatusOfInstallCWProductRef(&nWatch, Release("1.0"), m_objConnect));
  int nGood = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nGood, Release("1.0"), m_objConnect, false));
  CChangePlanStatus objStatus;
  EXPECT_TRUE(host.WaitForState(nGood, CHANGE_STATE_FINISHED, 20s, &objStatus)) << objStatus.GetState();
  EXPECT_TRUE(host.WaitForState(nWatch, CHANGE_STATE_FINISHED, 5s));
  EXPECT_TRUE(host.WaitForState(nBad, CHANGE_STATE_ERROR, 20s));
  // The watching and the installing petition shared one plan: one look-up.
  EXPECT_EQ(1u, CountRequests("warehouse", "/release/"));
  size_t nLines = 0;
  for (const velmora_test::CapturedLine& line : log.Lines()) {
    if (line.message.find("failed while") == std::string::npos) continue;
    ++nLines;
    EXPECT_EQ(LVL_ERROR, line.level);
    EXPECT_NE(std::string::npos, line.message.find(kProduct)) << line.message;
    EXPECT_NE(std::string::npos, line.message.find("looking the product up: the warehouse at :0")) << line.message;
  }
  EXPECT_EQ(1u, nLines);
  for (int nToken : {nBad, nWatch, nGood}) host.Client().RequestPetitionForget(nToken);
}

// A forced update of a release already installed fetches nothing and rewrites the installed
// product file from the warehouse's description (here one with a locale added); without
// force the installed release is simply found installed.
TEST_F(InstallPlayPlansTest, AForcedUpdateRewritesTheProductFileOfAnInstalledRelease) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  {
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
  }
  const Json again =
      m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {"fr=Francais"}, kSmallChunks);
  ASSERT_EQ(built["playable_hash"], again["playable_hash"]);
  const std::string strBefore = ReadAll(ProductDir() / "product.xml");
  const size_t nChunks = CountRequests("chunks");
  for (const bool bForce : {false, true}) {
    SCOPED_TRACE(bForce ? "forced" : "not forced");
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("1.0"), m_objConnect, bForce));
    CChangePlanStatus objStatus;
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 20s, &objStatus)) << objStatus.GetState();
    EXPECT_EQ(CChangeCost(), objStatus.GetCost());
    host.Client().RequestPetitionForget(nToken);
    const std::string strAfter = ReadAll(ProductDir() / "product.xml");
    EXPECT_EQ(bForce, strAfter != strBefore);
    EXPECT_EQ(bForce, strAfter.find("Francais") != std::string::npos);
  }
  EXPECT_EQ(nChunks, CountRequests("chunks"));
  EXPECT_NE(std::string::npos, ReadAll(ProductDir() / "product.xml").find(built["playable_hash"].get<std::string>()));
  ExpectLayerFiles(root() / "v1", built);

  // A forced petition that joins a plan another petition saw finish does the work too.
  ASSERT_TRUE(
      m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {"de=Deutsch"}, kSmallChunks).is_object());
  EngineHost host(content(), [](CContentLibrarian& rEngine) {
    rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  });
  ASSERT_TRUE(host.IsServing());
  for (const bool bForce : {false, true}) {
    SCOPED_TRACE(bForce ? "forced, joining" : "not forced");
    int nToken = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("1.0"), m_objConnect, bForce));
    EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 20s));
    host.Client().RequestPetitionForget(nToken);
    EXPECT_EQ(bForce, ReadAll(ProductDir() / "product.xml").find("Deutsch") != std::string::npos);
  }
  EXPECT_EQ(nChunks, CountRequests("chunks"));
}

// An update that fails once it holds its layer locks lets go of them as it answers ERROR:
// a game of the installed release plays at once, and that release is whole. The engine
// keeps plans as the service does (no idle time-out), so a failed plan stays, answering
// ERROR to its petition. Each cause is a fault of the tests' warehouse; a stalled transfer
// ends through the client's low-speed time, lowered here.
TEST_F(InstallPlayPlansTest, AFailedUpdateLetsGoOfItsLocksAtOnce) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  struct StallSeconds {
    long nBefore = CHttpConnection::ms_nStallSeconds.exchange(1);
    ~StallSeconds() { CHttpConnection::ms_nStallSeconds = nBefore; }
  } objStallSeconds;
  EngineHost host(content(), [](CContentLibrarian& rEngine) {
    rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
    rEngine.m_tdWarehouseRetryDelay = 50ms;
  });
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");

  struct Case {
    const char* szCause;
    Json knobs;
  } cases[] = {
      {"a chunk that fails its hash", {{"corrupt_archives", "one_byte"}}},
      {"a truncated download", {{"truncate", "chunks"}}},
      {"a stalled download", {{"stall", "chunks"}}},
      {"a refused download", {{"fail_count", 1000}, {"fail_server", "chunks"}, {"fail_status", 403}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szCause);
    ASSERT_TRUE(m_spWarehouse->SetKnobs(c.knobs));
    int nUpdate = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nUpdate, Release("2.0"), m_objConnect, false));
    ExpectLetGoAfterFailure(host, nUpdate, strProductFile);
    ExpectLayerFiles(root() / "v1", first);
  }

  // The failed tries leave nothing in the way of the next one.
  ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
  Install(host, Release("2.0"));
  ExpectLayerFiles(root() / "v2", second);
}

// An install of the installed 1.0 asked for while an update to 2.0 holds its layers waits
// for the update, BLOCKED by its WRITE locks, and then does what it was asked: watched, it
// shows what installing 1.0 again costs; authorized, forced or not, it installs 1.0 again
// and answers FINISHED only then. The petitions join the finished plan that installed 1.0
// (the engine keeps plans as the service does) or, naming the playable's hash, make plans
// of their own.
TEST_F(InstallPlayPlansTest, AnInstallAskedForDuringAnUpdateWaitsForItThenDoesItsWork) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  const std::string strFirstPlayable = first["playable_hash"];
  const std::string strSecondPlayable = second["playable_hash"];
  const CCWProductRef refPlayable = CCWProductRef::CreateForPlayableHash(kProduct, CBWString(strFirstPlayable));
  struct Case {
    const char* szWhat;
    CCWProductRef ref;
    bool bAuthorize;
    bool bForce;
  } cases[] = {
      {"watched, joining the finished install", Release("1.0"), false, false},
      {"authorized, with a plan of its own", refPlayable, true, false},
      {"forced, joining the finished install", Release("1.0"), true, true},
      {"forced, with a plan of its own", refPlayable, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    EngineHost host(content(), [](CContentLibrarian& rEngine) {
      rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
    });
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
    // The update holds its WRITE locks from the step that shows it IN_PROGRESS, and the
    // chunk server holds its replies until the knobs change.
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"hold", "chunks"}}));
    int nUpdate = -1;
    ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nUpdate, Release("2.0"), m_objConnect, false));
    ASSERT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_IN_PROGRESS, 20s));

    int nAsk = -1;
    if (c.bAuthorize)
      ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nAsk, c.ref, m_objConnect, c.bForce));
    else
      ASSERT_TRUE(host.Client().PetitionStatusOfInstallCWProductRef(&nAsk, c.ref, m_objConnect));
    CChangePlanStatus objStatus;
    ASSERT_TRUE(host.WaitForState(nAsk, CHANGE_STATE_BLOCKED, 20s, &objStatus)) << "state " << objStatus.GetState();
    EXPECT_EQ(1u, objStatus.m_setBlockedByLocks.count(LAYER_LOCK_TYPE_WRITE));

    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
    ASSERT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_FINISHED, 30s));
    const ChangeState eWanted = c.bAuthorize ? CHANGE_STATE_FINISHED : CHANGE_STATE_READY_TO_START;
    ASSERT_TRUE(host.WaitForState(nAsk, eWanted, 30s, &objStatus)) << "state " << objStatus.GetState();
    const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
    if (c.bAuthorize) {
      ExpectLayerFiles(root() / "v1", first);
      EXPECT_NE(std::string::npos, strProductFile.find(strFirstPlayable));
      EXPECT_EQ(std::string::npos, strProductFile.find(strSecondPlayable));
    } else {
      EXPECT_LT(0u, objStatus.GetCost().m_uBytesToDownload);
      ExpectLayerFiles(root() / "v2", second);
      EXPECT_NE(std::string::npos, strProductFile.find(strSecondPlayable));
    }
    for (int nToken : {nUpdate, nAsk}) host.Client().RequestPetitionForget(nToken);
  }
}

// A petition that joins a plan after the plan compared the disk with what it wants is
// answered for the disk as it is when it joins: "Bin/game.bin" is removed after the plan's
// look, and then a second petition joins, authorized (forced for an update), and reads
// FINISHED only once game.bin is back. A plan that rests with its cost looks again at once;
// one that is fetching (the chunk server holds its replies until the second petition has
// joined) ends its round and then looks again. The warehouse is asked for the product once,
// and the chunk of game.bin fetched once. An update leaves "Bin" as it is, and a repair
// rests only when it finds something to mend: readme.txt is damaged first. The look a repair
// takes after its status hashes again only the files written since the status's: game.bin,
// when it is damaged in place, the same size with its modification time put back (which its
// change time still shows), and nothing else; the files of "Data" it keeps are not read again.
TEST_F(InstallPlayPlansTest, APetitionThatJoinsAfterThePlanLookedAtTheDiskIsAnsweredForTheDiskAsItIsThen) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  struct Case {
    const char* szWhat;
    bool bRepair;
    bool bWhileFetching;
    bool bDamageInPlace;
  } cases[] = {
      {"an update authorized after its cost was shown", false, false, false},
      {"a repair authorized after its cost was shown", true, false, false},
      {"a repair authorized after its cost was shown, game.bin damaged with its time put back", true, false, true},
      {"a forced update filed while an update fetches", false, true, false},
  };
  const std::string strBinChunk = Layer(first, "Bin")["chunks"][0]["hash"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    AfreshWithKnobs(Json::object());
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
    const fs::path game = LayerDir(Layer(first, "Bin")) / "game.bin";
    if (c.bRepair)
      m_dir->WriteFile(fs::relative(LayerDir(Layer(first, "Data")) / "readme.txt", root()).string(), "jello\n");
    const char* const szDocument = c.bRepair ? "/playable/" : "/release/";
    const size_t nDocuments = CountRequests("warehouse", szDocument);
    const size_t nBinChunk = CountChunkRequests(strBinChunk);
    auto fnFile = [&](int* pnToken, bool bAuthorize, bool bForce) {
      if (c.bRepair && bAuthorize)
        return host.Client().PetitionAuthorizeRepairProduct(pnToken, CBWString(kProduct), m_objConnect);
      if (c.bRepair) return host.Client().PetitionStatusOfRepairProduct(pnToken, CBWString(kProduct), m_objConnect);
      if (bAuthorize)
        return host.Client().PetitionAuthorizeInstallCWProductRef(pnToken, Release("2.0"), m_objConnect, bForce);
      return host.Client().PetitionStatusOfInstallCWProductRef(pnToken, Release("2.0"), m_objConnect);
    };

    // Every installed file is older than a change time can stand for, so that the first look
    // keeps its hashes: a file changed within a clock tick of a look is hashed again.
    ASSERT_TRUE(velmora_test::WaitUntilSettled(root() / "content"));
    velmora_test::LogCapture log;
    int nFirst = -1;
    if (c.bWhileFetching) {
      ASSERT_TRUE(m_spWarehouse->SetKnobs({{"hold", "chunks"}}));
      const size_t nChunks = CountRequests("chunks");
      ASSERT_TRUE(fnFile(&nFirst, true, false));
      ASSERT_TRUE(host.WaitForState(nFirst, CHANGE_STATE_IN_PROGRESS, 20s));
      ASSERT_TRUE(WaitForRequests("chunks", nChunks + 1, velmora_test::HangBound(20s)));
    } else {
      ASSERT_TRUE(fnFile(&nFirst, false, false));
      ASSERT_TRUE(host.WaitForState(nFirst, CHANGE_STATE_READY_TO_START, 20s));
    }
    if (c.bDamageInPlace) {
      const fs::file_time_type timeWritten = fs::last_write_time(game);
      m_dir->WriteFile(fs::relative(game, root()).string(), std::string(3000, 'x'));
      fs::last_write_time(game, timeWritten);
    } else {
      fs::remove(game);
    }
    int nSecond = -1;
    ASSERT_TRUE(fnFile(&nSecond, true, true));
    ASSERT_NE(CHANGE_STATE_UNKNOWN, host.WaitForAnswer(nSecond));
    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
    ASSERT_TRUE(
        WaitForBoth(host, nFirst, CHANGE_STATE_FINISHED, nSecond, CHANGE_STATE_FINISHED, velmora_test::HangBound(30s)));
    EXPECT_TRUE(fs::exists(game)) << "the second petition read FINISHED with game.bin missing";
    EXPECT_EQ(std::string(3000, 'g'), ReadAll(game));
    if (c.bRepair) {
      const std::vector<std::string> vecLooks = LookLines(log);
      ASSERT_EQ(2u, vecLooks.size());
      EXPECT_NE(std::string::npos,
                vecLooks[0].find("hashed " + std::to_string(3000 + 6 + 10 + 77) + " bytes of 4 files"))
          << vecLooks[0];
      const std::string strAgain = c.bDamageInPlace ? "hashed 3000 bytes of 1 files and kept the hashes of 3 files"
                                                    : "hashed 0 bytes of 0 files and kept the hashes of 3 files";
      EXPECT_NE(std::string::npos, vecLooks[1].find(strAgain)) << vecLooks[1];
      // The files of "Data" that stay are kept as that look found them, none read again.
      EXPECT_TRUE(
          log.ContainsSubstring("2 installed files kept, 2 of them as the last look at the disk found them and the "
                                "others checked by reading 0 bytes"));
    }
    ExpectLayerFiles(root() / (c.bRepair ? "v1" : "v2"), c.bRepair ? first : second);
    EXPECT_EQ(nDocuments + 1, CountRequests("warehouse", szDocument));
    EXPECT_EQ(nBinChunk + 1, CountChunkRequests(strBinChunk));
    for (int nToken : {nFirst, nSecond}) host.Client().RequestPetitionForget(nToken);
  }
}

// What a status's look found stays with the product, not with its plan: the status of a
// repair of an intact product ends FINISHED, and the authorize that follows, a plan of its
// own, hashes no byte of a file unwritten since. That look takes what the status found: the
// next repair, authorized with no status before it, reads every byte, as a user's repair
// must where damage can hide from the quick check (a write through a shared mapping).
TEST_F(InstallPlayPlansTest, AnAuthorizeAfterTheStatusOfAnIntactProductHashesNoByteAndOneFiledAloneReadsEvery) {
  ASSERT_TRUE(BuildFirst().is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  // Files changed within a clock tick of a look are hashed again by the next.
  ASSERT_TRUE(velmora_test::WaitUntilSettled(root() / "content"));
  velmora_test::LogCapture log;
  const std::string strEvery = "hashed " + std::to_string(3000 + 6 + 10 + 77) +
                               " bytes of 4 files and kept the "
                               "hashes of 0 files";
  const struct Step {
    const char* szWhat;
    bool bAuthorize;
    std::string strLook;
  } steps[] = {
      {"the status", false, strEvery},
      {"the authorize after it", true, "hashed 0 bytes of 0 files and kept the hashes of 4 files"},
      {"a repair filed alone", true, strEvery},
  };
  std::vector<int> vecTokens;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.szWhat);
    int nToken = -1;
    ASSERT_TRUE(step.bAuthorize
                    ? host.Client().PetitionAuthorizeRepairProduct(&nToken, CBWString(kProduct), m_objConnect)
                    : host.Client().PetitionStatusOfRepairProduct(&nToken, CBWString(kProduct), m_objConnect));
    vecTokens.push_back(nToken);
    ASSERT_TRUE(host.WaitForState(nToken, CHANGE_STATE_FINISHED, 30s));
    const std::vector<std::string> vecLooks = LookLines(log);
    ASSERT_EQ(vecTokens.size(), vecLooks.size());
    EXPECT_NE(std::string::npos, vecLooks.back().find(step.strLook)) << vecLooks.back();
  }
  for (int nToken : vecTokens) host.Client().RequestPetitionForget(nToken);
}

// Petitions that join more often than a look at the disk takes never keep a plan from showing
// its cost: a status of a repair is filed every 50 ms while the plan hashes a product of many
// files, and each reads the cost before the plan has begun to look again more than twice
// since it was filed. A look under way ends before the next begins, and those it showed the
// cost keep it while the plan looks again for those who came meanwhile.
TEST_F(InstallPlayPlansTest, StatusesFiledFasterThanALookTakesEachReadTheCostWithinTwoLooks) {
  for (int nFolder = 0; nFolder < 40; ++nFolder)
    for (int nFile = 0; nFile < 100; ++nFile)
      m_dir->WriteFile("many/Data/f" + std::to_string(nFolder) + "/" + std::to_string(nFile) + ".txt",
                       "file " + std::to_string(nFolder * 100 + nFile) + "\n");
  const Json built = m_spWarehouse->Build(root() / "many", kProduct, "1.0", "main", "", "", {}, 0);
  ASSERT_TRUE(built.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  Install(host, Release("1.0"));
  m_dir->WriteFile(fs::relative(LayerDir(Layer(built, "Data")) / "f0" / "0.txt", root()).string(), "file X\n");

  velmora_test::LogCapture log;
  // The looks are counted by the plan itself: the one after which a petition joined it and
  // the one after which it was shown the cost, whenever the test files or polls.
  auto fnCounts = [&log](int nToken) -> std::optional<std::pair<size_t, size_t>> {
    const std::regex pattern("petition " + std::to_string(nToken) +
                             ", which joined after ([0-9]+) looks again, is shown the cost after ([0-9]+)");
    for (const velmora_test::CapturedLine& line : log.Lines()) {
      std::smatch match;
      if (std::regex_search(line.message, match, pattern))
        return std::make_pair(std::stoul(match[1].str()), std::stoul(match[2].str()));
    }
    return std::nullopt;
  };
  std::vector<int> vecTokens;
  constexpr size_t kPetitions = 16;
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
  auto nextFiling = std::chrono::steady_clock::now();
  bool bAllRead = false;
  // The first status, then one every 50 ms from when the plan has the layers it compares.
  auto fnLookBegins = [&log] { return log.ContainsSubstring("Finishing resolving of layers"); };
  std::set<int> setRead;
  while (!bAllRead && std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    if (vecTokens.empty() || (vecTokens.size() < kPetitions && now >= nextFiling && fnLookBegins())) {
      int nToken = -1;
      ASSERT_TRUE(host.Client().PetitionStatusOfRepairProduct(&nToken, CBWString(kProduct), m_objConnect));
      vecTokens.push_back(nToken);
      nextFiling = now + 50ms;
    }
    for (int nToken : vecTokens) {
      CChangePlanStatus objStatus;
      if (setRead.count(nToken) == 0 && host.Client().RequestPetitionStatus(nToken, &objStatus) &&
          objStatus.GetState() == CHANGE_STATE_READY_TO_START) {
        EXPECT_LT(0u, objStatus.GetCost().m_uBytesToInstall);
        setRead.insert(nToken);
      }
    }
    bAllRead = setRead.size() == kPetitions;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(bAllRead) << "not every status read the cost";
  size_t nMostLooks = 0;
  for (int nToken : vecTokens) {
    SCOPED_TRACE("petition " + std::to_string(nToken));
    const std::optional<std::pair<size_t, size_t>> onCounts = fnCounts(nToken);
    ASSERT_TRUE(onCounts.has_value());
    EXPECT_LE(onCounts->second - onCounts->first, 2u);
    nMostLooks = std::max(nMostLooks, onCounts->second);
  }
  EXPECT_LE(1u, nMostLooks) << "no status joined the plan after its look began";
  for (int nToken : vecTokens) host.Client().RequestPetitionForget(nToken);
}

TEST_F(InstallPlayPlansTest, PetitionsDownloadsAndDiskWorkStepThePlansWithoutWaitingForATick) {
  const Json built = BuildFirst();
  ASSERT_TRUE(built.is_object());
  // Ticks a minute apart, longer than any wait below: every step must come from an event
  // (a petition filed, a warehouse request or a disk job ended). The proxy resolver is on,
  // as the service has it.
  EngineHost host(
      content(), [](CContentLibrarian& rEngine) { rEngine.m_tdTickInterval = std::chrono::minutes(1); }, true);
  ASSERT_TRUE(host.IsServing());

  int nStatus = -1;
  ASSERT_TRUE(host.Client().PetitionStatusOfInstallCWProductRef(&nStatus, Release("1.0"), m_objConnect));
  CChangePlanStatus objStatus;
  ASSERT_TRUE(host.WaitForState(nStatus, CHANGE_STATE_READY_TO_START, 20s, &objStatus)) << objStatus.GetState();
  EXPECT_EQ(Sum(built, "size"), objStatus.GetCost().m_uBytesToInstall);

  int nInstall = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nInstall, Release("1.0"), m_objConnect, false));
  ASSERT_TRUE(host.WaitForState(nInstall, CHANGE_STATE_FINISHED, 20s, &objStatus)) << objStatus.GetState();
  EXPECT_EQ(Sum(built, "size"), objStatus.GetProgress().m_uBytesInstalled.load());
  ExpectLayerFiles(root() / "v1", built);

  int nPlay = -1;
  ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
  ASSERT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_IN_PROGRESS, 20s, &objStatus)) << objStatus.GetState();
  for (int nToken : {nStatus, nInstall, nPlay}) host.Client().RequestPetitionForget(nToken);
}

// An update keeps a file of the installed release only after checking its bytes, and links
// only regular files inside the content root: a damaged installed file (at its listed size,
// so that only its bytes tell) is written anew from its chunk, and a folder found under the
// new layer's name, real or a link out of the content root, is a leftover that product.xml
// does not name: never compared with nor kept from, whatever its chunk list says. In every
// case the new release is whole, no installed file is a link or shares its inode with a file
// outside the content root (among them a second name of a damaged file, or of an intact file
// of the leftover folder), the files outside are left as they were, also after the game
// writes into every installed file, and the progress stays within the cost.
TEST_F(InstallPlayPlansTest, AnUpdateKeepsOnlyCheckedRegularFilesFromInsideTheContentRoot) {
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i)
    m_dir->WriteFile("v1/Data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                     Noise(rng, 100 + rng() % 500));
  m_dir->WriteFile("v1/Bin/game.bin", Noise(rng, 2000));
  fs::copy(root() / "v1", root() / "v2", fs::copy_options::recursive);
  m_dir->WriteFile("v2/Data/d2/f20.bin", Noise(rng, 300));
  const uint64_t kChunks = 1024;
  const Json first = m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, kChunks);
  const Json second = m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, kChunks);
  ASSERT_TRUE(first.is_object() && second.is_object());

  // A file of "Data" that 2.0 keeps as it is, in a chunk 2.0 keeps, and one that shares its
  // chunk with the changed file.
  std::set<std::string> setOldChunks;
  for (const Json& chunk : Layer(first, "Data")["chunks"]) setOldChunks.insert(chunk["hash"].get<std::string>());
  std::string strInKeptChunk;
  std::string strBesideChanged;
  for (const Json& chunk : Layer(second, "Data")["chunks"]) {
    const bool bKept = setOldChunks.count(chunk["hash"].get<std::string>()) != 0;
    for (const Json& file : chunk["files"]) {
      const std::string strFile = file.get<std::string>();
      if (bKept && strInKeptChunk.empty()) strInKeptChunk = strFile;
      if (!bKept && strFile != "d2/f20.bin" && strBesideChanged.empty()) strBesideChanged = strFile;
    }
  }
  ASSERT_FALSE(strInKeptChunk.empty());
  ASSERT_FALSE(strBesideChanged.empty()) << "the changed file has a chunk of its own";
  // Another file 2.0 keeps as it is.
  std::string strAlsoKept;
  for (const Json& chunk : Layer(second, "Data")["chunks"])
    for (const Json& file : chunk["files"])
      if (strAlsoKept.empty() && file != strInKeptChunk && file != "d2/f20.bin") strAlsoKept = file;
  ASSERT_FALSE(strAlsoKept.empty());

  // The whole "Data" layer of 2.0, installed outside every content root used below.
  const fs::path outside = root() / "outside";
  {
    EngineHost other(outside / "content");
    ASSERT_TRUE(other.IsServing());
    Install(other, Release("2.0"));
  }
  const std::string strNewName = Layer(second, "Data")["hash"].get<std::string>().substr(0, 32);
  const fs::path outsideData = outside / "content" / kProduct / strNewName;
  ASSERT_TRUE(fs::exists(outsideData / "chunks.xml"));

  // The same bytes at the same size: only reading them tells.
  const auto damage = [](const fs::path& file) {
    std::string strBytes = ReadAll(file);
    ASSERT_FALSE(strBytes.empty());
    strBytes[strBytes.size() / 2] ^= 0x5a;
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << strBytes;
  };
  const fs::path oldData = LayerDir(Layer(first, "Data"));
  const fs::path newData = LayerDir(Layer(second, "Data"));
  struct Case {
    const char* szWhat;
    bool bInstallFirst;
    std::function<void()> fnTamper;
  };
  const Case kCases[] = {
      {"a 1.0 file damaged in place, in a chunk 2.0 keeps", true,
       [&] {
         fs::create_hard_link(oldData / strInKeptChunk, outside / "witness");
         damage(oldData / strInKeptChunk);
       }},
      {"a 1.0 file damaged in place, beside the changed file in its chunk", true,
       [&] {
         fs::create_hard_link(oldData / strBesideChanged, outside / "witness");
         damage(oldData / strBesideChanged);
       }},
      {"a folder under 2.0's name with its chunk list and a damaged file", true,
       [&] {
         fs::copy(outsideData, newData, fs::copy_options::recursive);
         damage(newData / strInKeptChunk);
         fs::create_hard_link(newData / strAlsoKept, outside / "witness");
       }},
      {"2.0's name a link to the whole 2.0 layer outside the content root", true,
       [&] { fs::create_directory_symlink(outsideData, newData); }},
      {"before any install, the name a link to the whole layer outside the content root", false,
       [&] {
         fs::create_directories(ProductDir());
         fs::create_directory_symlink(outsideData, newData);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(content());
    fs::remove(outside / "witness");
    fs::create_directories(content());
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    if (c.bInstallFirst) Install(host, Release("1.0"));
    c.fnTamper();
    const auto outsideBefore = Snapshot(outside);

    const CChangePlanStatus objDone = Install(host, Release("2.0"));
    ExpectLayerFiles(root() / "v2", second);
    EXPECT_LE(objDone.GetProgress().m_uBytesDownloaded.load(), objDone.GetCost().m_uBytesToDownload);
    EXPECT_LE(objDone.GetProgress().m_uBytesInstalled.load(), objDone.GetCost().m_uBytesToInstall);
    std::set<ino_t> setOutsideInodes;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      struct stat info {};
      if (lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) setOutsideInodes.insert(info.st_ino);
    }
    for (const auto& entry : fs::recursive_directory_iterator(ProductDir())) {
      SCOPED_TRACE(entry.path().string());
      ASSERT_FALSE(entry.is_symlink());
      struct stat info {};
      ASSERT_EQ(0, lstat(entry.path().c_str(), &info));
      EXPECT_EQ(0u, setOutsideInodes.count(info.st_ino));
    }
    EXPECT_EQ(std::vector<std::string>(), ChangedPaths(outsideBefore, Snapshot(outside)));
    // The game writes into every file of the new release.
    for (const Json& layer : second["layers"])
      for (const auto& entry : fs::recursive_directory_iterator(LayerDir(layer)))
        if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::app | std::ios::binary) << "x";
    EXPECT_EQ(std::vector<std::string>(), ChangedPaths(outsideBefore, Snapshot(outside)));
  }
}

// A repair and an update filed one while the other runs: the one that waits for the other's
// locks works out what to do from the disk as it is when it goes on. A repair that waited
// for the update repairs 2.0, the release installed then, fetching only what is damaged in
// it; an update that waited for the repair installs 2.0 over the repaired 1.0. Either way
// product.xml names 2.0 at the end, 2.0 is whole, and the chunks fetched are 2.0's changed
// ones and the damaged file's, each once. The chunk server holds its replies until the
// other petition has been seen waiting.
TEST_F(InstallPlayPlansTest, ARepairAndAnUpdateThatMeetEachWorkOnTheReleaseInstalledWhenTheyRun) {
  const Json first = BuildFirst();
  const Json second = BuildSecond();
  ASSERT_TRUE(first.is_object() && second.is_object());
  // "Bin" is the same in both releases: its game.bin is a chunk of its own in each.
  std::string strGameChunk;
  for (const Json& chunk : Layer(second, "Bin")["chunks"])
    for (const Json& file : chunk["files"])
      if (file == "game.bin") strGameChunk = chunk["hash"];
  ASSERT_FALSE(strGameChunk.empty());
  const std::vector<Json> vecChanged = ChangedChunks(root() / "v1", root() / "v2", second, "Data");
  ASSERT_FALSE(vecChanged.empty());
  const std::string strFirstPlayable = first["playable_hash"];
  const std::string strSecondPlayable = second["playable_hash"];

  struct Case {
    const char* szWhat;
    bool bUpdateFirst;
    bool bDamaged;
  } cases[] = {
      {"update first, 1.0 intact", true, false},
      {"update first, a 1.0 file damaged", true, true},
      {"repair first, 1.0 intact", false, false},
      {"repair first, a 1.0 file damaged", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(content());
    fs::create_directories(content());
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
    if (c.bDamaged) {
      // The same size, other bytes: only the repair's hashing finds it, not an update's diff.
      const fs::path game = LayerDir(Layer(first, "Bin")) / "game.bin";
      std::string strBytes = ReadAll(game);
      strBytes[strBytes.size() / 2] ^= 0x5a;
      std::ofstream(game, std::ios::binary | std::ios::trunc) << strBytes;
    }
    const std::vector<Json> vecBefore = m_spWarehouse->Requests();
    ASSERT_TRUE(m_spWarehouse->SetKnobs({{"hold", "chunks"}}));
    int nUpdate = -1;
    int nRepair = -1;
    CChangePlanStatus objStatus;
    if (c.bUpdateFirst) {
      ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nUpdate, Release("2.0"), m_objConnect, false));
      ASSERT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_IN_PROGRESS, 20s));
      ASSERT_TRUE(host.Client().PetitionAuthorizeRepairProduct(&nRepair, CBWString(kProduct), m_objConnect));
      ASSERT_TRUE(host.WaitForState(nRepair, CHANGE_STATE_BLOCKED, 20s, &objStatus)) << objStatus.GetState();
      EXPECT_EQ(1u, objStatus.m_setBlockedByLocks.count(LAYER_LOCK_TYPE_WRITE));
    } else {
      ASSERT_TRUE(host.Client().PetitionAuthorizeRepairProduct(&nRepair, CBWString(kProduct), m_objConnect));
      // A damaged file holds the repair IN_PROGRESS (its chunk held back); an intact 1.0 it
      // finds so, perhaps while the update is under way.
      if (c.bDamaged) {
        ASSERT_TRUE(host.WaitForState(nRepair, CHANGE_STATE_IN_PROGRESS, 20s));
      }
      ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nUpdate, Release("2.0"), m_objConnect, false));
      if (c.bDamaged) {
        ASSERT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_BLOCKED, 20s, &objStatus)) << objStatus.GetState();
        EXPECT_EQ(1u, objStatus.m_setBlockedByLocks.count(LAYER_LOCK_TYPE_WRITE));
      }
    }
    ASSERT_TRUE(m_spWarehouse->SetKnobs(Json::object()));
    EXPECT_TRUE(WaitForBoth(host, nUpdate, CHANGE_STATE_FINISHED, nRepair, CHANGE_STATE_FINISHED));
    for (int nToken : {nUpdate, nRepair}) host.Client().RequestPetitionForget(nToken);

    const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
    EXPECT_NE(std::string::npos, strProductFile.find(strSecondPlayable));
    EXPECT_EQ(std::string::npos, strProductFile.find(strFirstPlayable));
    ExpectLayerFiles(root() / "v2", second);
    std::multiset<std::string> setWanted;
    for (const Json& chunk : vecChanged) setWanted.insert(chunk["hash"].get<std::string>());
    if (c.bDamaged) setWanted.insert(strGameChunk);
    std::multiset<std::string> setFetched;
    const std::vector<Json> vecAll = m_spWarehouse->Requests();
    for (size_t n = vecBefore.size(); n < vecAll.size(); ++n)
      if (vecAll[n]["server"] == "chunks") setFetched.insert(fs::path(vecAll[n]["path"].get<std::string>()).filename());
    EXPECT_EQ(setWanted, setFetched);
  }
}

// A release whose layer folder is missing (here removed by hand) is not installed, whatever
// product.xml says: a game of it waits BLOCKED by missing content instead of starting on
// missing files, its status shows the layer's chunks to fetch, and a repair or an install
// fetches that layer again, and nothing else; then the waiting game plays.
TEST_F(InstallPlayPlansTest, AReleaseWhoseLayerFolderIsMissingIsFetchedAgainBeforeItPlays) {
  const Json first = BuildFirst();
  ASSERT_TRUE(first.is_object());
  uint64_t uDataArchives = 0;
  std::multiset<std::string> setDataChunks;
  for (const Json& chunk : Layer(first, "Data")["chunks"]) {
    uDataArchives += chunk["archive_size"].get<uint64_t>();
    setDataChunks.insert(chunk["hash"].get<std::string>());
  }
  for (const bool bRepair : {true, false}) {
    SCOPED_TRACE(bRepair ? "brought back by a repair" : "brought back by an install");
    fs::remove_all(content());
    fs::create_directories(content());
    EngineHost host(content(), [](CContentLibrarian& engine) {
      engine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
    });
    ASSERT_TRUE(host.IsServing());
    Install(host, Release("1.0"));
    fs::remove_all(LayerDir(Layer(first, "Data")));
    const std::vector<Json> vecBefore = m_spWarehouse->Requests();

    int nPlay = -1;
    ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
    CChangePlanStatus objStatus;
    ASSERT_EQ(CHANGE_STATE_BLOCKED, host.WaitForAnswer(nPlay));
    ASSERT_TRUE(host.Client().RequestPetitionStatus(nPlay, &objStatus));
    EXPECT_EQ(BLOCKED_BY_MISSING_CONTENT, objStatus.GetBlockedReason());

    int nStatus = -1;
    ASSERT_TRUE(host.Client().PetitionStatusOfInstallCWProductRef(&nStatus, Release("1.0"), m_objConnect));
    EXPECT_TRUE(WaitForBoth(host, nStatus, CHANGE_STATE_READY_TO_START, nPlay, CHANGE_STATE_BLOCKED));
    ASSERT_TRUE(host.Client().RequestPetitionStatus(nStatus, &objStatus));
    EXPECT_EQ(uDataArchives, objStatus.GetCost().m_uBytesToDownload);
    host.Client().RequestPetitionForget(nStatus);

    int nMend = -1;
    if (bRepair)
      ASSERT_TRUE(host.Client().PetitionAuthorizeRepairProduct(&nMend, CBWString(kProduct), m_objConnect));
    else
      ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nMend, Release("1.0"), m_objConnect, false));
    EXPECT_TRUE(WaitForBoth(host, nMend, CHANGE_STATE_FINISHED, nPlay, CHANGE_STATE_IN_PROGRESS));
    ExpectLayerFiles(root() / "v1", first);
    EXPECT_NE(std::string::npos, ReadAll(ProductDir() / "product.xml").find(first["playable_hash"].get<std::string>()));
    std::multiset<std::string> setFetched;
    const std::vector<Json> vecAll = m_spWarehouse->Requests();
    for (size_t n = vecBefore.size(); n < vecAll.size(); ++n)
      if (vecAll[n]["server"] == "chunks") setFetched.insert(fs::path(vecAll[n]["path"].get<std::string>()).filename());
    EXPECT_EQ(setDataChunks, setFetched);
    for (int nToken : {nMend, nPlay}) host.Client().RequestPetitionForget(nToken);
  }
}

}  // namespace
