// The librarian service killed (SIGKILL) while it installs or updates a product of a few
// hundred files in layers of many chunks from the test warehouse. Right after a kill the
// release that product.xml names must be whole on disk (an update never breaks the installed
// release); then a new service runs the same install to FINISHED, and the product on disk
// must be whole: every file as its manifest lists it, product.xml and every chunks.xml
// readable, and nothing else left (no archives, staging or old layer folder, no temporary
// document).
//
// Random moments land mostly in the long phases (download, extraction), so some kills are
// aimed: the product folder is watched and the service killed the moment a chosen change
// shows (a temporary chunks.xml or product.xml made, written or closed, a new layer folder
// moved into place, an archive written, a file extracted). Where each kill landed is read
// from the disk once the service is dead and counted per phase; with 100 kills or more every
// phase must have had one.
//
// VELMORA_KILL_COUNT sets the number of kills (100 by default).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/support/folder_watch.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using velmora_test::FolderWatch;
using velmora_test::ServiceProcess;

namespace {

const char kProduct[] = "Sky Game";

int KillCount() {
  const char* sz = std::getenv("VELMORA_KILL_COUNT");
  const int n = sz != nullptr ? std::atoi(sz) : 0;
  return n > 0 ? n : 100;
}

// What a kill waits for: a random moment, or a change on disk of a phase.
enum class Aim { kRandom, kDownload, kExtraction, kChunks, kProduct, kRename };

const char* AimName(Aim eAim) {
  switch (eAim) {
    case Aim::kRandom:
      return "random";
    case Aim::kDownload:
      return "download";
    case Aim::kExtraction:
      return "extraction";
    case Aim::kChunks:
      return "chunks.xml";
    case Aim::kProduct:
      return "product.xml";
    case Aim::kRename:
      return "rename";
  }
  return "";
}

// The service's temporary documents: "<stem>-<digits>.xml".
bool IsTemporaryDocument(const std::string& strName, const std::string& strStem) {
  const std::string strPrefix = strStem + "-";
  if (strName.size() <= strPrefix.size() + 4 || strName.rfind(strPrefix, 0) != 0 ||
      strName.compare(strName.size() - 4, 4, ".xml") != 0)
    return false;
  return strName.find_first_not_of("0123456789", strPrefix.size()) == strName.size() - 4;
}

bool EndsWith(const std::string& str, const std::string& strEnd) {
  return str.size() > strEnd.size() && str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

bool IsArchivesFolder(const fs::path& folder) { return EndsWith(folder.filename().string(), "-archives"); }
// The folder a layer's new content is built in before it is moved into place.
bool IsStagingFolder(const fs::path& folder) { return EndsWith(folder.filename().string(), "-new"); }

// True when a program listens on the loopback port.
bool SomethingListensOn(int nPort) {
  const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return false;
  sockaddr_in objAddress{};
  objAddress.sin_family = AF_INET;
  objAddress.sin_port = htons(static_cast<uint16_t>(nPort));
  objAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bListens = connect(nSocket, reinterpret_cast<const sockaddr*>(&objAddress), sizeof(objAddress)) == 0;
  close(nSocket);
  return bListens;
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
    // Chunks of 64 KiB: every layer is made of several, some shared by both versions.
    m_built["1.0"] = m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, 64 * 1024);
    m_built["2.0"] = m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, 64 * 1024);
    ASSERT_TRUE(m_built["1.0"].is_object() && m_built["2.0"].is_object());
    for (const auto& [strVersion, built] : m_built.items())
      for (const Json& layer : built["layers"]) ASSERT_GE(layer["chunks"].size(), 2u) << layer["name"];
  }

  // Starts a service once the port is free and waits until it listens there. A plain
  // connection tells, where binding a probe socket would hold the port for a moment after it
  // closes and could take it from the starting service. The port is the test's own: a
  // service that could not bind it anyway is started again.
  std::unique_ptr<ServiceProcess> StartService() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      while (SomethingListensOn(VELMORA_LIBRARIAN_PORT) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
      auto spService = std::make_unique<ServiceProcess>(VELMORA_CONTENT_LIBRARIAN, root() / "service.log");
      EXPECT_TRUE(spService->Started());
      while (!spService->WaitForExit(10ms)) {
        if (SomethingListensOn(VELMORA_LIBRARIAN_PORT)) return spService;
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

  // Runs the install to its end in a service of its own; true at FINISHED. Gives the time
  // from the petition to FINISHED and counts, when asked, the changes on disk of each kind a
  // kill can be aimed at.
  bool InstallToTheEnd(const std::string& strVersion, std::chrono::milliseconds* pTdInstall = nullptr,
                       std::map<Aim, int>* pMapMoments = nullptr) {
    std::unique_ptr<ServiceProcess> spService = StartService();
    CLibrarianUserPtr spUser =
        CLibrarianUser::Create(VELMORA_LIBRARIAN_PORT, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 10s);
    const auto start = std::chrono::steady_clock::now();
    const int nToken = Petition(*spUser, strVersion);
    if (nToken < 0) {
      ADD_FAILURE() << "petition refused; service log:\n" << spService->Log();
      return false;
    }
    // Reading the changes keeps the watch's queue from overflowing.
    auto fnReadChanges = [&](std::chrono::milliseconds tdBound) {
      if (!m_spWatch) {
        std::this_thread::sleep_for(tdBound);
        return;
      }
      for (const FolderWatch::Event& rEvent : m_spWatch->Read(tdBound)) {
        if (pMapMoments == nullptr) continue;
        for (Aim eAim : {Aim::kDownload, Aim::kExtraction, Aim::kChunks, Aim::kProduct, Aim::kRename})
          if (IsAimedAt(eAim, FolderWatch::Change::kCreated, rEvent)) ++(*pMapMoments)[eAim];
      }
    };
    CChangePlanStatus objStatus;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      if (!spUser->RequestPetitionStatus(nToken, &objStatus)) break;
      if (objStatus.GetState() == CHANGE_STATE_FINISHED || objStatus.GetState() == CHANGE_STATE_ERROR) break;
      fnReadChanges(20ms);
    }
    // The last changes came before FINISHED was told.
    fnReadChanges(0ms);
    if (pTdInstall != nullptr)
      *pTdInstall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    spUser->RequestPetitionForget(nToken);
    bool bWillQuit = false;
    spUser->RequestQuit(&bWillQuit);
    spService->WaitForExit(10s);
    m_strLastLog = spService->Log();
    if (objStatus.GetState() != CHANGE_STATE_FINISHED)
      ADD_FAILURE() << "state " << objStatus.GetState() << "\n" << m_strLastLog;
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

  // The chunk hashes a layer folder's chunks.xml lists, in order; empty when it has none.
  static std::vector<std::string> ListedChunks(const fs::path& dir) {
    std::vector<std::string> vec;
    ChunkVec vecChunks;
    if (!fs::exists(dir / "chunks.xml") ||
        !CChunksXMLParser::ParseChunksFile(CBWString((dir / "chunks.xml").string()), vecChunks))
      return vec;
    for (const CChunkPtr& spChunk : vecChunks) vec.emplace_back(spChunk->GetHash().data(), spChunk->GetHash().size());
    return vec;
  }
  static std::vector<std::string> BuiltChunks(const Json& layer) {
    std::vector<std::string> vec;
    for (const Json& chunk : layer["chunks"]) vec.push_back(chunk["hash"]);
    return vec;
  }
  bool NamesVersion(const std::string& strVersion) const {
    return velmora_test::ReadFile(ProductDir() / "product.xml")
               .find(m_built.at(strVersion)["playable_hash"].get<std::string>()) != std::string::npos;
  }

  // Where a kill landed, read from the disk once the service is dead: the phase whose
  // traces are there, the shortest first (product.xml, chunks.xml, the move of a new layer
  // folder into place, extraction, download), so that a kill in a document's write while
  // another layer still downloads counts as the write.
  std::string Phase(const std::string& strVersion) const {
    std::error_code ec;
    if (!fs::exists(ProductDir(), ec)) return "resolve";
    std::map<std::string, uintmax_t> mapArchiveSizes;
    for (const auto& [strOther, other] : m_built.items())
      for (const Json& layer : other["layers"])
        for (const Json& chunk : layer["chunks"])
          mapArchiveSizes[chunk["hash"]] = chunk["archive_size"].get<uintmax_t>();
    bool bProductTemporary = false;
    bool bChunksTemporary = false;
    bool bPartialArchive = false;  // a transfer under way
    bool bArchives = false;
    bool bStagingListed = false;
    bool bExtracted = false;  // a file written into a staging folder (a kept one is a link)
    for (const auto& entry : fs::directory_iterator(ProductDir(), ec)) {
      const std::string strName = entry.path().filename().string();
      if (IsTemporaryDocument(strName, "product")) bProductTemporary = true;
      if (!entry.is_directory(ec)) continue;
      if (IsArchivesFolder(entry.path())) {
        bArchives = true;
        bool bEmpty = true;
        for (const auto& archive : fs::directory_iterator(entry.path(), ec)) {
          bEmpty = false;
          const std::string strHash = archive.path().filename().string();
          const uintmax_t uSize = fs::file_size(archive.path(), ec);
          if (mapArchiveSizes.count(strHash) == 0 || ec || uSize < mapArchiveSizes[strHash]) bPartialArchive = true;
        }
        if (bEmpty) bPartialArchive = true;  // made, its transfer not begun
        continue;
      }
      for (const auto& inner : fs::directory_iterator(entry.path(), ec))
        if (IsTemporaryDocument(inner.path().filename().string(), "chunks")) bChunksTemporary = true;
      if (!IsStagingFolder(entry.path())) continue;
      if (fs::exists(entry.path() / "chunks.xml")) bStagingListed = true;
      for (const auto& inner : fs::recursive_directory_iterator(entry.path(), ec))
        if (inner.is_regular_file(ec) && fs::hard_link_count(inner.path(), ec) == 1) bExtracted = true;
    }
    if (bProductTemporary) return "product.xml";
    if (bChunksTemporary) return "chunks.xml";
    if (NamesVersion(strVersion)) return bArchives || HasOldLayerFolders(strVersion) ? "cleanup" : "finished";
    // A staging folder with its chunk list in place waits only for its move.
    if (bStagingListed) return "rename";
    if (bPartialArchive) return "download";
    // Some of the version's new layer folders moved into place, others not yet.
    size_t nComplete = 0;
    size_t nChanged = 0;
    const Json& layers = m_built.at(strVersion)["layers"];
    for (const Json& layer : layers) {
      bool bShared = false;
      for (const auto& [strOther, other] : m_built.items())
        for (const Json& otherLayer : other["layers"])
          bShared = bShared || (strOther != strVersion && otherLayer["hash"] == layer["hash"]);
      if (bShared) continue;
      ++nChanged;
      if (ListedChunks(LayerDir(layer)) == BuiltChunks(layer)) ++nComplete;
    }
    if (nComplete > 0 && nComplete < nChanged) return "rename";
    if (bExtracted) return "extraction";
    if (bArchives) return "download";
    return nComplete == nChanged ? "before product.xml" : "resolve";
  }

  // Layer folders of another version than strVersion that it does not share.
  bool HasOldLayerFolders(const std::string& strVersion) const {
    std::error_code ec;
    std::vector<fs::path> vecWanted;
    for (const Json& layer : m_built.at(strVersion)["layers"]) vecWanted.push_back(LayerDir(layer));
    for (const auto& [strOther, other] : m_built.items())
      for (const Json& layer : other["layers"])
        if (std::find(vecWanted.begin(), vecWanted.end(), LayerDir(layer)) == vecWanted.end() &&
            fs::exists(LayerDir(layer), ec))
          return true;
    return false;
  }

  // True when the change is the kind of moment the kill is aimed at.
  bool IsAimedAt(Aim eAim, FolderWatch::Change eMoment, const FolderWatch::Event& rEvent) const {
    switch (eAim) {
      case Aim::kRandom:
        return false;
      case Aim::kDownload:
        return !rEvent.bFolder && IsArchivesFolder(rEvent.folder) && rEvent.change == FolderWatch::Change::kWritten;
      case Aim::kExtraction:
        // The layers' files all lie in folders of their own inside the layer's folder.
        return !rEvent.bFolder && rEvent.folder.parent_path().parent_path() == ProductDir() &&
               !IsArchivesFolder(rEvent.folder.parent_path()) && rEvent.change == FolderWatch::Change::kClosedWritten;
      case Aim::kChunks:
        return IsTemporaryDocument(rEvent.name, "chunks") && rEvent.folder.parent_path() == ProductDir() &&
               rEvent.change == eMoment;
      case Aim::kProduct:
        return IsTemporaryDocument(rEvent.name, "product") && rEvent.folder == ProductDir() && rEvent.change == eMoment;
      case Aim::kRename:
        return rEvent.bFolder && rEvent.folder == ProductDir() && !IsArchivesFolder(rEvent.Path()) &&
               rEvent.change == FolderWatch::Change::kMovedTo;
    }
    return false;
  }
  // The version's layer folders hold its files, byte for byte, and list its chunks.
  void ExpectLayersWhole(const std::string& strVersion) {
    const Json& built = m_built.at(strVersion);
    const fs::path source = root() / (strVersion == "1.0" ? "v1" : "v2");
    for (const Json& layer : built["layers"]) {
      const fs::path dir = LayerDir(layer);
      EXPECT_EQ(BuiltChunks(layer), ListedChunks(dir)) << dir;
      const fs::path layerSource = source / layer["name"].get<std::string>();
      size_t nFiles = 0;
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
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
  }

  // Right after a kill: the release product.xml names (the new one once it is recorded, the
  // old one before) is whole, so that it still plays.
  void ExpectNamedReleaseWhole() {
    if (!fs::exists(ProductDir() / "product.xml")) return;
    for (const char* szVersion : {"2.0", "1.0"}) {
      if (!NamesVersion(szVersion)) continue;
      SCOPED_TRACE(std::string("the installed ") + szVersion + " right after the kill");
      ExpectLayersWhole(szVersion);
      return;
    }
  }

  // The installed product is the version, whole, with nothing left over.
  void ExpectInstalled(const std::string& strVersion) {
    const Json& built = m_built.at(strVersion);
    CProductPtr spProduct = CProduct::Create();
    EXPECT_TRUE(CProductXMLParser::ParseProductFile(CBWString((ProductDir() / "product.xml").string()), spProduct));
    EXPECT_TRUE(NamesVersion(strVersion));
    ExpectLayersWhole(strVersion);
    std::vector<fs::path> vecLayers;
    for (const Json& layer : built["layers"]) vecLayers.push_back(LayerDir(layer));
    for (const auto& entry : fs::directory_iterator(ProductDir())) {
      const std::string strName = entry.path().filename().string();
      if (entry.is_directory()) {
        EXPECT_NE(vecLayers.end(), std::find(vecLayers.begin(), vecLayers.end(), entry.path()))
            << "a folder left over: " << entry.path();
      } else {
        EXPECT_TRUE(strName == "product.xml" || strName == ".librarian.lock") << "a file left over: " << entry.path();
      }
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
  std::unique_ptr<FolderWatch> m_spWatch;
  Json m_built = Json::object();
  fs::path m_productDir;
  std::string m_strLastLog;
};

TEST_F(KillDuringInstallTest, EveryKillIsMendedByTheNextInstall) {
  ASSERT_NO_FATAL_FAILURE(BuildVersions());

  // Whole installs first: their lengths bound the random moments, and the changes they make
  // on disk tell how many moments of each kind an install has to aim at.
  std::chrono::milliseconds tdFresh{0};
  std::chrono::milliseconds tdUpdate{0};
  ASSERT_TRUE(InstallToTheEnd("1.0", &tdFresh));
  ASSERT_TRUE(FindProductDir());
  ExpectInstalled("1.0");
  m_spWatch = std::make_unique<FolderWatch>(ProductDir(), 2);
  ASSERT_TRUE(m_spWatch->IsValid());
  std::map<std::string, std::map<Aim, int>> mapMoments;
  {
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    m_spWatch->Drain();
    ASSERT_TRUE(InstallToTheEnd("1.0", &tdFresh, &mapMoments["1.0"]));
    ExpectInstalled("1.0");
    m_spWatch->Drain();
    ASSERT_TRUE(InstallToTheEnd("2.0", &tdUpdate, &mapMoments["2.0"]));
    ExpectInstalled("2.0");
  }

  // A fresh install renames no folder: the renames are aimed at in the updates.
  const Aim aimsFresh[] = {Aim::kRandom, Aim::kChunks, Aim::kDownload, Aim::kProduct, Aim::kExtraction};
  const Aim aimsUpdate[] = {Aim::kRandom, Aim::kRename, Aim::kChunks, Aim::kRandom, Aim::kProduct};
  const FolderWatch::Change moments[] = {FolderWatch::Change::kCreated, FolderWatch::Change::kWritten,
                                         FolderWatch::Change::kClosedWritten};
  std::mt19937 rng(2025);
  std::map<std::string, int> mapKills;
  std::map<std::string, std::map<std::string, int>> mapLanded;  // aim -> phase -> kills
  const int nKills = KillCount();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < nKills && !HasFailure(); ++i) {
    // Even rounds install afresh; odd ones update the fresh install to the other version.
    const bool bFresh = i % 2 == 0;
    const std::string strVersion = bFresh ? "1.0" : "2.0";
    if (bFresh) {
      std::error_code ec;
      fs::remove_all(ProductDir(), ec);
    }
    const Aim eAim = bFresh ? aimsFresh[(i / 2) % 5] : aimsUpdate[(i / 2) % 5];
    const FolderWatch::Change eMoment = moments[rng() % 3];
    const int nMoments = mapMoments[strVersion][eAim];
    // The renames follow one another: the first leaves the product with folders of both
    // versions.
    const int nAt =
        nMoments > 0 && eAim != Aim::kRename ? static_cast<int>(rng() % static_cast<unsigned>(nMoments)) : 0;
    const std::chrono::milliseconds tdInstall = bFresh ? tdFresh : tdUpdate;
    const auto tdWait =
        eAim == Aim::kRandom ? std::chrono::milliseconds(rng() % (tdInstall.count() + 1)) : 2 * tdInstall + 2s;
    SCOPED_TRACE("kill " + std::to_string(i) + " installing " + strVersion + " aimed at " + AimName(eAim));
    std::string strPhase;
    {
      std::unique_ptr<ServiceProcess> spService = StartService();
      CLibrarianUserPtr spUser =
          CLibrarianUser::Create(VELMORA_LIBRARIAN_PORT, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, 10s);
      m_spWatch->Drain();
      ASSERT_GE(Petition(*spUser, strVersion), 0);
      const auto end = std::chrono::steady_clock::now() + tdWait;
      // A document's moments count once per document; the other kinds once per change.
      const bool bDocument = eAim == Aim::kChunks || eAim == Aim::kProduct;
      std::vector<std::string> vecDocuments;
      int nSeen = 0;
      bool bAimed = false;
      while (!bAimed) {
        const auto tdLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (tdLeft.count() <= 0) break;
        for (const FolderWatch::Event& rEvent : m_spWatch->Read(std::min(tdLeft, std::chrono::milliseconds(50)))) {
          if (bDocument && IsAimedAt(eAim, rEvent.change, rEvent)) {
            auto it = std::find(vecDocuments.begin(), vecDocuments.end(), rEvent.name);
            if (it == vecDocuments.end()) it = vecDocuments.insert(it, rEvent.name);
            bAimed = rEvent.change == eMoment && it - vecDocuments.begin() == nAt;
          } else if (!bDocument && IsAimedAt(eAim, eMoment, rEvent)) {
            bAimed = nSeen++ == nAt;
          }
          if (bAimed) break;
        }
      }
      spService->Kill();
      strPhase = Phase(strVersion);
      ExpectNamedReleaseWhole();
    }
    ++mapKills[strPhase];
    ++mapLanded[AimName(eAim)][strPhase];
    const std::string strKilledLog = velmora_test::ReadFile(root() / "service.log");
    ASSERT_TRUE(InstallToTheEnd(strVersion));
    ExpectInstalled(strVersion);
    if (HasFailure())
      std::printf("---- the killed service ----\n%s\n---- the next one ----\n%s\n", strKilledLog.c_str(),
                  m_strLastLog.c_str());
  }
  const auto tdRun = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  std::string strCounts;
  for (const auto& [strPhase, nCount] : mapKills) strCounts += " " + strPhase + "=" + std::to_string(nCount);
  std::printf("kills per phase (%d kills in %lld s; installs of %lld and %lld ms):%s\n", nKills,
              static_cast<long long>(tdRun.count()), static_cast<long long>(tdFresh.count()),
              static_cast<long long>(tdUpdate.count()), strCounts.c_str());
  for (const auto& [strAim, mapPhases] : mapLanded) {
    std::string strLanded;
    for (const auto& [strPhase, nCount] : mapPhases) strLanded += " " + strPhase + "=" + std::to_string(nCount);
    std::printf("  aimed at %s:%s\n", strAim.c_str(), strLanded.c_str());
  }
  RecordProperty("kills_per_phase", strCounts);
  if (nKills >= 100 && !HasFailure()) {
    for (const char* szPhase : {"download", "extraction", "chunks.xml", "product.xml", "rename"})
      EXPECT_GE(mapKills[szPhase], 1) << "no kill landed in " << szPhase;
  }
}

}  // namespace
