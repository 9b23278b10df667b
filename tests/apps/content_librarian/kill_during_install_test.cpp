// The librarian service killed (SIGKILL) at random moments while it installs or updates a
// product of a few hundred files from the test warehouse; after every kill a new service
// runs the same install to FINISHED, and the product on disk must then be whole: every file
// as its manifest lists it, product.xml and every chunks.xml readable, no archives folder
// and no temporary document left. The moment each kill landed in is read from the disk just
// before it and counted per phase.
//
// VELMORA_KILL_COUNT sets the number of kills (100 by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/chunk.h"
#include "core/model/cw_product_ref.h"
#include "core/model/product.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using velmora_test::ServiceProcess;

namespace {

const char kProduct[] = "Sky Game";

int KillCount() {
  const char* sz = std::getenv("VELMORA_KILL_COUNT");
  const int n = sz != nullptr ? std::atoi(sz) : 0;
  return n > 0 ? n : 100;
}

// Bytes that do not compress away, the same for the same seed.
std::string Noise(std::mt19937& rng, size_t nSize) {
  std::string str(nSize, '\0');
  for (char& c : str) c = static_cast<char>('a' + rng() % 26);
  return str;
}

class KillDuringInstallTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    fs::create_directories(ContentRoot());
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spWarehouse = std::make_unique<velmora_test::TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    fs::copy_file(m_spWarehouse->CAFile(), ContentRoot() / "ca-cert.pem");
  }
  void TearDown() override {
    m_spWarehouse.reset();
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }

  fs::path ContentRoot() const { return userAppSupport() / "Brackwater Software"; }

  // Version 1.0: four layers, 300 files; 2.0 changes, adds and drops files of two layers.
  void BuildVersions() {
    std::mt19937 rng(25);
    const struct {
      const char* szLayer;
      int nFiles;
      size_t nMaxSize;
    } layers[] = {{"Bin", 20, 60000}, {"Data", 120, 3000}, {"Levels", 100, 6000}, {"Sounds", 60, 12000}};
    for (const auto& layer : layers) {
      for (int i = 0; i < layer.nFiles; ++i) {
        const std::string strRel =
            std::string(layer.szLayer) + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
        const std::string strData = Noise(rng, 1 + rng() % layer.nMaxSize);
        m_dir->WriteFile("v1/" + strRel, strData);
        const bool bChanged = (std::string(layer.szLayer) == "Levels" && i % 10 == 0) ||
                              (std::string(layer.szLayer) == "Sounds" && i % 15 == 0);
        const bool bDropped = std::string(layer.szLayer) == "Levels" && i % 10 == 5;
        if (!bDropped) m_dir->WriteFile("v2/" + strRel, bChanged ? Noise(rng, 1 + rng() % layer.nMaxSize) : strData);
      }
    }
    for (int i = 0; i < 8; ++i) m_dir->WriteFile("v2/Levels/new/n" + std::to_string(i) + ".bin", Noise(rng, 2000));
    m_built["1.0"] = m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "");
    m_built["2.0"] = m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "");
    ASSERT_TRUE(m_built["1.0"].is_object() && m_built["2.0"].is_object());
  }

  // Starts a service once the port is free and waits until it answers there. The port is
  // machine-wide: a service that could not bind it is started again.
  std::unique_ptr<ServiceProcess> StartService() {
    CLibrarianUserPtr spProbe =
        CLibrarianUser::Create(VELMORA_LIBRARIAN_PORT, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 1s);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      while (spProbe->IsContentLibrarianRunning() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
      auto spService = std::make_unique<ServiceProcess>(VELMORA_CONTENT_LIBRARIAN, root() / "service.log");
      EXPECT_TRUE(spService->Started());
      while (!spService->WaitForExit(20ms)) {
        if (spProbe->IsContentLibrarianRunning()) return spService;
      }
    }
    ADD_FAILURE() << "no service could take the librarian's port";
    return std::make_unique<ServiceProcess>(VELMORA_CONTENT_LIBRARIAN, root() / "service.log");
  }

  // Asks the service on the port for the install; the petition's token, -1 on failure.
  int Petition(CLibrarianUser& rUser, const std::string& strVersion) {
    const CCWConnectData objConnect(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
    int nToken = -1;
    if (!rUser.PetitionAuthorizeInstallCWProductRef(
            &nToken, CCWProductRef::CreateForRelease(kProduct, CVLVersion(strVersion.c_str())), objConnect, false))
      return -1;
    return nToken;
  }

  // Runs the install to its end in a service of its own; true at FINISHED.
  bool InstallToTheEnd(const std::string& strVersion) {
    std::unique_ptr<ServiceProcess> spService = StartService();
    CLibrarianUserPtr spUser =
        CLibrarianUser::Create(VELMORA_LIBRARIAN_PORT, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 10s);
    const int nToken = Petition(*spUser, strVersion);
    if (nToken < 0) {
      ADD_FAILURE() << "petition refused; service log:\n" << spService->Log();
      return false;
    }
    CChangePlanStatus objStatus;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      if (!spUser->RequestPetitionStatus(nToken, &objStatus)) break;
      if (objStatus.GetState() == CHANGE_STATE_FINISHED || objStatus.GetState() == CHANGE_STATE_ERROR) break;
      std::this_thread::sleep_for(20ms);
    }
    spUser->RequestPetitionForget(nToken);
    bool bWillQuit = false;
    spUser->RequestQuit(&bWillQuit);
    spService->WaitForExit(10s);
    if (objStatus.GetState() != CHANGE_STATE_FINISHED)
      ADD_FAILURE() << "state " << objStatus.GetState() << "\n" << spService->Log();
    return objStatus.GetState() == CHANGE_STATE_FINISHED;
  }

  // The folder the first install made for the product, below one of the content roots.
  bool FindProductDir() {
    for (const fs::path& contentRoot : {machineAppSupport(), userAppSupport()}) {
      if (!fs::exists(contentRoot)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(contentRoot))
        if (entry.path().filename() == "product.xml" && entry.path().parent_path().filename() == kProduct) {
          m_productDir = entry.path().parent_path();
          return true;
        }
    }
    return false;
  }
  const fs::path& ProductDir() const { return m_productDir; }
  fs::path LayerDir(const Json& layer) const { return ProductDir() / layer["hash"].get<std::string>().substr(0, 32); }

  // Where the install of the version stands, read from the disk.
  std::string Phase(const std::string& strVersion) const {
    if (!fs::exists(ProductDir())) return "resolve";
    const Json& built = m_built.at(strVersion);
    bool bDownloading = false;
    bool bExtracting = false;
    bool bRenaming = false;
    bool bArchives = false;
    bool bAllListed = true;
    for (const Json& layer : built["layers"]) {
      const fs::path dir = LayerDir(layer);
      const fs::path archives = dir.string() + "-archives";
      const std::string strChunk = layer["chunks"][0]["hash"];
      std::error_code ec;
      if (fs::exists(archives, ec)) {
        bArchives = true;
        const uintmax_t uSize = fs::file_size(archives / strChunk, ec);
        if (!ec && uSize < layer["chunks"][0]["archive_size"].get<uintmax_t>()) bDownloading = true;
        if (!ec && uSize == layer["chunks"][0]["archive_size"].get<uintmax_t>()) bExtracting = true;
      }
      if (velmora_test::ReadFile(dir / "chunks.xml").find(strChunk) == std::string::npos) bAllListed = false;
      if (!fs::exists(dir, ec)) {
        // The layer of the same name from the other version still has its old name.
        for (const auto& [strOther, other] : m_built.items())
          for (const Json& old : other["layers"])
            if (old["name"] == layer["name"] && old["hash"] != layer["hash"] && fs::exists(LayerDir(old), ec))
              bRenaming = true;
      }
    }
    if (bDownloading) return "download";
    if (bExtracting) return "extraction";
    if (bRenaming) return "rename";
    if (!bAllListed) return bArchives ? "download" : "resolve";
    if (velmora_test::ReadFile(ProductDir() / "product.xml").find(built["playable_hash"].get<std::string>()) ==
        std::string::npos)
      return "documents";
    if (bArchives) return "cleanup";
    return "finished";
  }

  // The installed product is the version, whole, with nothing left over.
  void ExpectInstalled(const std::string& strVersion) {
    const Json& built = m_built.at(strVersion);
    CProductPtr spProduct = CProduct::Create();
    EXPECT_TRUE(CProductXMLParser::ParseProductFile(CBWString((ProductDir() / "product.xml").string()), spProduct));
    EXPECT_NE(std::string::npos,
              velmora_test::ReadFile(ProductDir() / "product.xml").find(built["playable_hash"].get<std::string>()));
    const fs::path source = root() / (strVersion == "1.0" ? "v1" : "v2");
    for (const Json& layer : built["layers"]) {
      const fs::path dir = LayerDir(layer);
      ChunkVec vecChunks;
      EXPECT_TRUE(CChunksXMLParser::ParseChunksFile(CBWString((dir / "chunks.xml").string()), vecChunks)) << dir;
      ASSERT_EQ(1u, vecChunks.size()) << dir;
      EXPECT_EQ(CBWString(layer["chunks"][0]["hash"].get<std::string>().c_str()), vecChunks[0]->GetHash());
      const fs::path layerSource = source / layer["name"].get<std::string>();
      size_t nFiles = 0;
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename() == "chunks.xml") continue;
        ++nFiles;
        const fs::path rel = fs::relative(entry.path(), dir);
        EXPECT_TRUE(fs::exists(layerSource / rel)) << "extra file " << entry.path();
      }
      for (const auto& entry : fs::recursive_directory_iterator(layerSource)) {
        if (!entry.is_regular_file()) continue;
        --nFiles;
        const fs::path rel = fs::relative(entry.path(), layerSource);
        EXPECT_EQ(velmora_test::ReadFile(entry.path()), velmora_test::ReadFile(dir / rel)) << rel;
      }
      EXPECT_EQ(0u, nFiles) << dir;
    }
    for (const auto& entry : fs::recursive_directory_iterator(ProductDir().parent_path())) {
      const std::string strName = entry.path().filename().string();
      EXPECT_EQ(std::string::npos, strName.find("-archives")) << entry.path();
      const bool bTemporary = (strName.rfind("chunks-", 0) == 0 || strName.rfind("product-", 0) == 0) ||
                              (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".tmp") == 0);
      EXPECT_FALSE(bTemporary) << entry.path();
    }
  }

  std::unique_ptr<velmora_test::TestWarehouse> m_spWarehouse;
  Json m_built = Json::object();
  fs::path m_productDir;
};

TEST_F(KillDuringInstallTest, EveryKillIsMendedByTheNextInstall) {
  ASSERT_NO_FATAL_FAILURE(BuildVersions());

  // One whole install first: its length bounds the moments the kills are picked from.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(InstallToTheEnd("1.0"));
  const auto tdInstall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(FindProductDir());
  ExpectInstalled("1.0");
  ASSERT_TRUE(InstallToTheEnd("2.0"));
  ExpectInstalled("2.0");

  std::mt19937 rng(2025);
  std::map<std::string, int> mapKills;
  const int nKills = KillCount();
  for (int i = 0; i < nKills && !HasFailure(); ++i) {
    // Even rounds install afresh; odd ones update the fresh install to the other version.
    const std::string strVersion = i % 2 == 0 ? "1.0" : "2.0";
    if (i % 2 == 0) {
      std::error_code ec;
      fs::remove_all(ProductDir(), ec);
    }
    SCOPED_TRACE("kill " + std::to_string(i) + " installing " + strVersion);
    std::string strPhase;
    {
      std::unique_ptr<ServiceProcess> spService = StartService();
      CLibrarianUserPtr spUser =
          CLibrarianUser::Create(VELMORA_LIBRARIAN_PORT, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 10s);
      ASSERT_GE(Petition(*spUser, strVersion), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (tdInstall.count() + 1)));
      strPhase = Phase(strVersion);
      spService->Kill();
    }
    ++mapKills[strPhase];
    ASSERT_TRUE(InstallToTheEnd(strVersion));
    ExpectInstalled(strVersion);
  }
  std::string strCounts;
  for (const auto& [strPhase, nCount] : mapKills) strCounts += " " + strPhase + "=" + std::to_string(nCount);
  std::printf("kills per phase (install %lld ms):%s\n", static_cast<long long>(tdInstall.count()), strCounts.c_str());
  RecordProperty("kills_per_phase", strCounts);
}

}  // namespace
