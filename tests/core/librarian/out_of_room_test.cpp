// Installs and updates that run out of room. The content folder is a small tmpfs mounted in
// a private mount namespace of a helper process (this test binary run again, with one
// disabled test selected; as root the plain way, otherwise inside a user namespace of its
// own), where the real plans run in an engine of their own against the tests' warehouse. A
// full disk must fail the step with its cause (once, without fetching again), leave the
// installed release whole and playable, and leave no partial document.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "core/content_files/product_xml_writer.h"
#include "core/librarian/librarian_change_plan_add_save.h"
#include "core/librarian/librarian_change_plan_install.h"
#include "core/librarian/librarian_change_plan_play.h"
#include "core/model/layer.h"
#include "core/model/playable_desc.h"
#include "core/model/product.h"
#include "core/model/save_playable_desc.h"
#include "core/product_folder/product_folder_name.h"
#include "platform/held_folder.h"
#include "tests/core/librarian/plan_warehouse_test.h"
#include "tests/support/engine_in_process.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using velmora_test::EngineHost;
using velmora_test::Noise;
using velmora_test::ReadAll;

namespace {

const char* const kProduct = velmora_test::kPlanTestProduct;
// The file a helper writes why it could not mount the small file system (a sandbox that
// forbids it), named to it by the parent through this variable.
const char kNoMountFileVar[] = "VELMORA_TEST_NO_MOUNT_FILE";
constexpr uint64_t kChunkSize = 64 * 1024;

// Every regular file below the folder with its inode and bytes.
std::map<std::string, std::pair<ino_t, std::string>> Files(const fs::path& folder) {
  std::map<std::string, std::pair<ino_t, std::string>> map;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    stat(entry.path().c_str(), &info);
    map[fs::relative(entry.path(), folder).string()] = {info.st_ino, ReadAll(entry.path())};
  }
  return map;
}

class OutOfRoomTest : public velmora_test::PlanWarehouseTest {
 protected:
  OutOfRoomTest()
      : PlanWarehouseTest(
            {{CHANGE_PLAN_TYPE_INSTALL_CW_PRODUCT_REF, &CLibrarianChangePlan_InstallCWProductRef::RegisterMaker},
             {CHANGE_PLAN_TYPE_PLAY_CW_PRODUCT_REF, &CLibrarianChangePlan_PlayCWProductRef::RegisterMaker},
             {CHANGE_PLAN_TYPE_ADD_SAVE_PLAYABLE, &CLibrarianChangePlan_AddSavePlayable::RegisterMaker}}) {}

  // In the helper: the content folder becomes a tmpfs of nMegabytes, seen by this process
  // alone. False (with the reason written for the parent) where it cannot be mounted.
  bool MountSmallContentFolder(int nMegabytes) {
    // The threads started from here on (engine, queues, warehouse client) share it. Its own
    // mount namespace first: a mount must never reach the rest of the machine.
    const std::string strOptions = "size=" + std::to_string(nMegabytes) + "m";
    const char* szStep = "a mount namespace";
    bool bMounted = unshare(CLONE_NEWNS) == 0;
    if (bMounted) {
      szStep = "a private mount namespace";
      bMounted = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    if (bMounted) {
      szStep = "a tmpfs";
      bMounted = mount("velmora-test", content().c_str(), "tmpfs", 0, strOptions.c_str()) == 0;
    }
    if (!bMounted) {
      const int nError = errno;
      const char* szFile = std::getenv(kNoMountFileVar);
      if (szFile != nullptr) std::ofstream(szFile) << "no " << szStep << " here: " << std::strerror(nError);
      return false;
    }
    m_bMounted = true;
    return true;
  }
  bool GrowContentFolder(int nMegabytes) {
    const std::string strOptions = "size=" + std::to_string(nMegabytes) + "m";
    return mount("velmora-test", content().c_str(), "tmpfs", MS_REMOUNT, strOptions.c_str()) == 0;
  }
  void TearDown() override {
    // The warehouse and the plans go first; the folder is taken away with what it holds.
    if (m_bMounted) umount2(content().c_str(), MNT_DETACH);
    PlanWarehouseTest::TearDown();
  }

  // The parent: runs the helper and passes or fails with it; skips where neither root nor a
  // user namespace lets it mount the small file system.
  void RunInHelper(const char* szHelperTest) {
    const fs::path noMount = root() / "no-mount";
    pid_t pid = -1;
    std::string strNoNamespace;
    const int nStarted = velmora_test::SpawnHelperTestWithMountRights(
        szHelperTest, {std::string(kNoMountFileVar) + "=" + noMount.string()}, pid, strNoNamespace);
    if (!strNoNamespace.empty()) GTEST_SKIP() << strNoNamespace;
    ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
    const bool bPassed = velmora_test::WaitForSuccess(pid);
    if (fs::exists(noMount)) GTEST_SKIP() << ReadAll(noMount);
    EXPECT_TRUE(bPassed) << szHelperTest << " failed (its output is above)";
  }

  // 1.0: "Base" and "Data", some 300 KiB of files in chunks of 64 KiB.
  Json BuildFirst(std::mt19937& rng) {
    for (int i = 0; i < 12; ++i) m_dir->WriteFile("v1/Base/b" + std::to_string(i) + ".bin", Noise(rng, 16000));
    for (int i = 0; i < 8; ++i) m_dir->WriteFile("v1/Data/d" + std::to_string(i) + ".bin", Noise(rng, 12000));
    return m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, kChunkSize);
  }
  // 2.0: "Base" as it was; "Data" changes a file and gains one of uBigSize bytes.
  Json BuildSecond(std::mt19937& rng, size_t uBigSize) {
    fs::copy(root() / "v1", root() / "v2", fs::copy_options::recursive);
    m_dir->WriteFile("v2/Data/d3.bin", Noise(rng, 12000));
    m_dir->WriteFile("v2/Data/big.bin", Noise(rng, uBigSize));
    return m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, kChunkSize);
  }

  CChangePlanStatus RunTo(EngineHost& host, const CCWProductRef& ref, ChangeState eState) {
    int nToken = -1;
    EXPECT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, ref, m_objConnect, false));
    CChangePlanStatus objStatus;
    EXPECT_TRUE(host.WaitForState(nToken, eState, 60s, &objStatus)) << "state " << objStatus.GetState();
    host.Client().RequestPetitionForget(nToken);
    return objStatus;
  }

  // The failed update left 1.0's product file, no staging folder or temporary document,
  // and a game can play it.
  // The staging folder is renamed aside and deleted on the plan's disk lane, behind the work
  // still queued there, which may still run once the ERROR is answered: none of its names
  // may outlive that work.
  void ExpectNoPassingNamesLeft() {
    std::vector<std::string> vecPassing;
    EXPECT_TRUE(velmora_test::PollUntil(10s,
                                        [&] {
                                          vecPassing = PassingNames();
                                          return vecPassing.empty();
                                        }))
        << "still there: " << vecPassing.front();
  }
  void ExpectFirstPlayable(EngineHost& host, const std::string& strProductFile) {
    EXPECT_EQ(strProductFile, ReadAll(ProductDir() / "product.xml"));
    ExpectNoPassingNamesLeft();
    int nPlay = -1;
    ASSERT_TRUE(host.Client().PetitionPlayCWProductRef(&nPlay, Release("1.0"), m_objConnect));
    EXPECT_TRUE(host.WaitForState(nPlay, CHANGE_STATE_IN_PROGRESS, 20s));
    host.Client().RequestPetitionForget(nPlay);
  }

  // The names in the product folder that the owner makes for a step under way.
  std::vector<std::string> PassingNames() const {
    std::vector<std::string> vecNames;
    for (const auto& entry : fs::directory_iterator(ProductDir()))
      if (ProductFolderName::IsPassing(entry.path().filename().string()))
        vecNames.push_back(entry.path().filename().string());
    return vecNames;
  }

  static std::string ChunkOf(const Json& built, const char* szLayer, const std::string& strFile) {
    for (const Json& chunk : Layer(built, szLayer)["chunks"])
      for (const Json& file : chunk["files"])
        if (file == strFile) return chunk["hash"];
    return std::string();
  }

  bool m_bMounted = false;
};

TEST_F(OutOfRoomTest, AnUpdateThatRunsOutOfRoomLeavesTheOldReleasePlayable) {
  RunInHelper("OutOfRoomTest.DISABLED_UpdateOutOfRoom");
}

TEST_F(OutOfRoomTest, DocumentWritersFailCleanlyOnAFullDisk) { RunInHelper("OutOfRoomTest.DISABLED_FullDisk"); }

TEST_F(OutOfRoomTest, AnUpdateThatRunsOutOfRoomLetsGoOfItsLocksAtOnce) {
  RunInHelper("OutOfRoomTest.DISABLED_OutOfRoomLetsGoOfLocks");
}

TEST_F(OutOfRoomTest, ASmallUpdateNeedsRoomOnlyForWhatItWrites) {
  RunInHelper("OutOfRoomTest.DISABLED_SmallUpdateOnANearlyFullDisk");
}

TEST_F(OutOfRoomTest, ASaveThatRunsOutOfRoomLeavesNothingAndTheGamesFolderAsItWas) {
  RunInHelper("OutOfRoomTest.DISABLED_SaveOutOfRoom");
}

// Room for the new archive but not for its files: the extraction fails once, on the cause
// "No space left on device", without fetching the archive again; once there is room the
// same update finishes with the archive it kept. An archive larger than the room fails its
// download once, and what was written of it goes.
TEST_F(OutOfRoomTest, DISABLED_UpdateOutOfRoom) {
  if (!MountSmallContentFolder(4)) GTEST_SKIP();
  std::mt19937 rng(40);
  const Json first = BuildFirst(rng);
  const Json second = BuildSecond(rng, 2500 * 1024);
  ASSERT_TRUE(first.is_object() && second.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  RunTo(host, Release("1.0"), CHANGE_STATE_FINISHED);
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
  // The product lock's file holds its owner's process id, which is bookkeeping, not content.
  auto before = Files(ProductDir());
  before.erase(".librarian.lock");
  const std::string strBig = ChunkOf(second, "Data", "big.bin");
  ASSERT_FALSE(strBig.empty());
  std::set<std::string> strNewChunks;
  for (const Json& chunk : Layer(second, "Data")["chunks"]) strNewChunks.insert(chunk["hash"].get<std::string>());
  for (const Json& chunk : Layer(first, "Data")["chunks"]) strNewChunks.erase(chunk["hash"].get<std::string>());
  ASSERT_TRUE(strNewChunks.count(strBig) == 1);

  {
    velmora_test::LogCapture log;
    RunTo(host, Release("2.0"), CHANGE_STATE_ERROR);
    EXPECT_EQ(1u, CountChunkRequests(strBig));
    size_t nFailedPlans = 0;
    for (const velmora_test::CapturedLine& line : log.Lines()) {
      if (line.message.find("Change plan") == std::string::npos ||
          line.message.find("failed while") == std::string::npos)
        continue;
      ++nFailedPlans;
      EXPECT_NE(std::string::npos, line.message.find(kProduct)) << line.message;
      // Chunks extract side by side on the plan's disk lanes: the one named is whichever of
      // 2.0's new chunks was writing when the room ran out, the big one or one beside it.
      bool bNamesANewChunk = false;
      for (const std::string& strHash : strNewChunks)
        bNamesANewChunk |= line.message.find("extracting chunk " + strHash) != std::string::npos;
      EXPECT_TRUE(bNamesANewChunk) << line.message;
      EXPECT_NE(std::string::npos, line.message.find(std::strerror(ENOSPC))) << line.message;
    }
    EXPECT_EQ(1u, nFailedPlans);
  }
  // The folder is compared once no name of a step under way is left.
  ExpectNoPassingNamesLeft();
  // The sound archive stays for the next try; every installed file is the very same file.
  std::map<std::string, std::pair<ino_t, std::string>> now = Files(ProductDir());
  for (auto it = now.begin(); it != now.end();)
    it = it->first.find("-archives/") != std::string::npos || it->first == ".librarian.lock" ? now.erase(it)
                                                                                             : std::next(it);
  EXPECT_EQ(before, now) << "the installed files changed";
  ExpectFirstPlayable(host, strProductFile);

  ASSERT_TRUE(GrowContentFolder(16));
  RunTo(host, Release("2.0"), CHANGE_STATE_FINISHED);
  EXPECT_EQ(1u, CountChunkRequests(strBig));
  // The file that did not change is the same file.
  const fs::path baseDir = LayerDir(Layer(first, "Base"));
  EXPECT_EQ(before.at(fs::relative(baseDir / "b0.bin", ProductDir()).string()), Files(baseDir).at("b0.bin"));

  // 3.0 brings an archive larger than the room left: its download fails at once.
  fs::copy(root() / "v2", root() / "v3", fs::copy_options::recursive);
  m_dir->WriteFile("v3/Data/huge.bin", Noise(rng, 20 * 1024 * 1024));
  const Json third = m_spWarehouse->Build(root() / "v3", kProduct, "3.0", "main", "", "", {}, kChunkSize);
  const std::string strHuge = ChunkOf(third, "Data", "huge.bin");
  const std::string strSecondProduct = ReadAll(ProductDir() / "product.xml");
  {
    velmora_test::LogCapture log;
    RunTo(host, Release("3.0"), CHANGE_STATE_ERROR);
    EXPECT_EQ(1u, CountChunkRequests(strHuge));
    EXPECT_TRUE(log.ContainsSubstring("failed while downloading chunk " + strHuge));
  }
  EXPECT_EQ(strSecondProduct, ReadAll(ProductDir() / "product.xml"));
  for (const auto& entry : fs::recursive_directory_iterator(ProductDir()))
    EXPECT_NE(strHuge, entry.path().filename().string()) << "a partial archive stayed";
}

// The update that ran out of room answers ERROR once it has let go of its locks: with the
// failed plan kept, as the service keeps it, a game of 1.0 plays at once.
TEST_F(OutOfRoomTest, DISABLED_OutOfRoomLetsGoOfLocks) {
  if (!MountSmallContentFolder(4)) GTEST_SKIP();
  std::mt19937 rng(40);
  ASSERT_TRUE(BuildFirst(rng).is_object());
  ASSERT_TRUE(BuildSecond(rng, 2500 * 1024).is_object());
  EngineHost host(content(), [](CContentLibrarian& rEngine) {
    rEngine.m_tdChangePlanIdleTimeout = CContentLibrarian::Duration::zero();
  });
  ASSERT_TRUE(host.IsServing());
  RunTo(host, Release("1.0"), CHANGE_STATE_FINISHED);
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
  int nUpdate = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nUpdate, Release("2.0"), m_objConnect, false));
  ASSERT_TRUE(host.WaitForState(nUpdate, CHANGE_STATE_ERROR, 60s));
  ExpectFirstPlayable(host, strProductFile);
  host.Client().RequestPetitionForget(nUpdate);
}

// A small update with much less room left than a memory-mapped writer's window (1 MiB), but
// several times what it writes: its chunk list and product file are written at their size,
// so it finishes.
TEST_F(OutOfRoomTest, DISABLED_SmallUpdateOnANearlyFullDisk) {
  if (!MountSmallContentFolder(4)) GTEST_SKIP();
  std::mt19937 rng(42);
  ASSERT_TRUE(BuildFirst(rng).is_object());
  // 2.0 changes one file of "Data" (12 KB).
  fs::copy(root() / "v1", root() / "v2", fs::copy_options::recursive);
  m_dir->WriteFile("v2/Data/d3.bin", Noise(rng, 12000));
  ASSERT_TRUE(m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, kChunkSize).is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  RunTo(host, Release("1.0"), CHANGE_STATE_FINISHED);

  // Leave 600 KiB: room for the update's archive, its staged layer and its documents.
  constexpr uint64_t kLeft = 600 * 1024;
  struct statvfs info {};
  ASSERT_EQ(0, statvfs(content().c_str(), &info)) << std::strerror(errno);
  const uint64_t uFree = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  ASSERT_GT(uFree, kLeft);
  std::ofstream(content() / "filler", std::ios::binary) << std::string(uFree - kLeft, 'f');
  ASSERT_EQ(0, statvfs(content().c_str(), &info)) << std::strerror(errno);
  ASSERT_LE(static_cast<uint64_t>(info.f_bavail) * info.f_frsize, kLeft + 8192);

  velmora_test::LogCapture log;
  int nToken = -1;
  ASSERT_TRUE(host.Client().PetitionAuthorizeInstallCWProductRef(&nToken, Release("2.0"), m_objConnect, false));
  CChangePlanStatus objStatus;
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
  while (objStatus.GetState() != CHANGE_STATE_FINISHED && objStatus.GetState() != CHANGE_STATE_ERROR &&
         std::chrono::steady_clock::now() < end)
    host.WaitForState(nToken, CHANGE_STATE_FINISHED, 1s, &objStatus);
  EXPECT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState());
  EXPECT_FALSE(log.ContainsSubstring(std::strerror(ENOSPC)));
}

// A save larger than the room left, from the game client's folder in the content root's
// ".TempSaveLayers" (on the same small disk): the copy fails on the cause, the save ends in
// ERROR with nothing of it in the product folder, the game's folder is as it was, and 1.0
// plays.
TEST_F(OutOfRoomTest, DISABLED_SaveOutOfRoom) {
  if (!MountSmallContentFolder(4)) GTEST_SKIP();
  std::mt19937 rng(43);
  const Json first = BuildFirst(rng);
  ASSERT_TRUE(first.is_object());
  EngineHost host(content());
  ASSERT_TRUE(host.IsServing());
  RunTo(host, Release("1.0"), CHANGE_STATE_FINISHED);
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
  const fs::path game = content() / ".TempSaveLayers" / "temp_save_layer_1";
  m_dir->WriteFile(fs::relative(game / "state.dat", root()).string(), "position=3\n");
  // More than half the room left: its copy cannot fit beside it.
  m_dir->WriteFile(fs::relative(game / "world.bin", root()).string(), Noise(rng, 2560 * 1024));
  const auto before = Files(game);

  const CBWString strRunning(first["playable_hash"].get<std::string>().c_str());
  const CPlayableDesc objPlayable(CBWString(kProduct), CVLVersion("1.0"), CBWString(), CBWString("player"),
                                  PLAYABLE_TYPE_SAVE, CBWString("slot"), CVLVersion("1.0"));
  const CSavePlayableDesc objSave(objPlayable, CBWString(), strRunning, strRunning, CBWString(game.c_str()),
                                  {CBWString(LayerDir(Layer(first, "Base")).c_str())}, CBWString(), CBWString(),
                                  CBWString());
  velmora_test::LogCapture log;
  int nToken = -1;
  ASSERT_TRUE(host.Client().PetitionAddSavePlayable(&nToken, objSave));
  CChangePlanStatus objStatus;
  EXPECT_TRUE(host.WaitForState(nToken, CHANGE_STATE_ERROR, 60s, &objStatus)) << "state " << objStatus.GetState();
  host.Client().RequestPetitionForget(nToken);
  EXPECT_TRUE(log.ContainsSubstring("the disk is full"));
  EXPECT_EQ(before, Files(game));
  // The new save folder goes on the plan's disk lane.
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(10s);
  auto fnSaveLeft = [&] {
    for (const auto& entry : fs::directory_iterator(ProductDir()))
      if (entry.path().filename().string().find("save") != std::string::npos) return true;
    return false;
  };
  while (fnSaveLeft() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fnSaveLeft()) << "something of the save stayed";
  ExpectFirstPlayable(host, strProductFile);
}

// With no byte left, writing a chunk list or a product file fails as an error: the old
// document stays and no temporary file is left.
TEST_F(OutOfRoomTest, DISABLED_FullDisk) {
  if (!MountSmallContentFolder(4)) GTEST_SKIP();
  std::mt19937 rng(41);
  const Json first = BuildFirst(rng);
  ASSERT_TRUE(first.is_object());
  {
    EngineHost host(content());
    ASSERT_TRUE(host.IsServing());
    RunTo(host, Release("1.0"), CHANGE_STATE_FINISHED);
  }
  const fs::path dataDir = LayerDir(Layer(first, "Data"));
  const std::string strChunks = ReadAll(dataDir / "chunks.xml");
  const std::string strProductFile = ReadAll(ProductDir() / "product.xml");
  {
    // Fill what is left, to the last block.
    std::ofstream filler(content() / "filler", std::ios::binary);
    const std::string strBlock(4096, 'f');
    while (filler.write(strBlock.data(), static_cast<std::streamsize>(strBlock.size()))) {
    }
  }

  ChunkVec vecChunks;
  ASSERT_EQ(CChunk::LOAD_RESULT_LOADED, CChunk::LoadChunkDir(CBWString(dataDir.string()), vecChunks));
  EXPECT_FALSE(CLayer::WriteChunksFile(CBWString(dataDir.string()), vecChunks));
  CProductPtr spProduct = CProduct::CreateFromFile(CBWString((ProductDir() / "product.xml").string()));
  ASSERT_TRUE(spProduct);
  ASSERT_TRUE(spProduct->LoadProduct(0));
  EXPECT_FALSE(spProduct->WriteProductFile());

  // Through the held folders the same, the cause kept for the caller.
  platform::HeldFolder objLayer;
  platform::HeldFolder objProduct;
  int nError = 0;
  ASSERT_TRUE(objLayer.Open(dataDir.string(), nError)) << std::strerror(nError);
  ASSERT_TRUE(objProduct.Open(ProductDir().string(), nError)) << std::strerror(nError);
  const std::string strFull = std::strerror(ENOSPC);
  fs_set_last_error(std::string());
  EXPECT_FALSE(CLayer::WriteChunksFile(objLayer, vecChunks));
  EXPECT_EQ(strFull, fs_last_error());
  fs_set_last_error(std::string());
  EXPECT_FALSE(spProduct->WriteProductFile(objProduct));
  EXPECT_EQ(strFull, fs_last_error());
  const std::string strSaveDocument = ProductFolderName::SavePlayableDocument(CBWString(std::string(64, 'e')));
  EXPECT_FALSE(CProductXMLWriter::WriteProductFileIn(spProduct.get(), objProduct, CBWString(strSaveDocument),
                                                     ProductFolderName::kSavePlayableTempPattern));
  EXPECT_FALSE(fs::exists(ProductDir() / strSaveDocument));

  EXPECT_EQ(strChunks, ReadAll(dataDir / "chunks.xml"));
  EXPECT_EQ(strProductFile, ReadAll(ProductDir() / "product.xml"));
  for (const auto& entry : fs::recursive_directory_iterator(ProductDir())) {
    const std::string strName = entry.path().filename().string();
    EXPECT_NE(0u, strName.rfind("chunks-", 0)) << strName;
    EXPECT_NE(0u, strName.rfind("product-", 0)) << strName;
    EXPECT_FALSE(CReplacementFile::IsTempName(ProductFolderName::kSavePlayableTempPattern, strName)) << strName;
  }
}

}  // namespace
