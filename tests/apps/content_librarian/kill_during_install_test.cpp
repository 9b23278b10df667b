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
// The kills run in shards side by side, each on a thread of its own with its own service
// port, home and machine folder and its own round of every aim, from one warehouse; the
// counts are summed over the shards.
//
// VELMORA_KILL_COUNT sets the number of kills (100 by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/own_port.h"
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

// Shards that kill side by side; each runs at least one round of every aim once the kills
// allow it.
constexpr int kShards = 4;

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

bool IsArchivesFolder(const fs::path& folder) { return folder.filename().string().ends_with("-archives"); }
// The folder a layer's new content is built in before it is moved into place.
bool IsStagingFolder(const fs::path& folder) { return folder.filename().string().ends_with("-new"); }

// Bytes that do not compress away, the same for the same seed.
std::string Noise(std::mt19937& rng, size_t nSize) {
  std::string str(nSize, '\0');
  for (char& c : str) c = static_cast<char>('a' + rng() % 26);
  return str;
}

// What every shard reads: the two published versions and their source folders, and the
// warehouse that serves them.
struct Published {
  Json built = Json::object();  // version -> the warehouse's description of it
  fs::path sources;             // v1/ and v2/
  int nWarehousePort = 0;
  fs::path caFile;
};

// What the whole installs of the first shard tell every shard: their lengths bound the
// random moments, and the changes they make on disk tell how many moments of each kind an
// install has to aim at; and where, below a shard's folder, the product's folder lies.
struct Measured {
  std::chrono::milliseconds tdFresh{0};
  std::chrono::milliseconds tdUpdate{0};
  std::map<std::string, std::map<Aim, int>> mapMoments;  // version -> aim -> changes
  fs::path productDir;
};

// Kills counted by where they landed.
struct Landings {
  std::map<std::string, int> mapKills;                          // phase -> kills
  std::map<std::string, std::map<std::string, int>> mapLanded;  // aim -> phase -> kills
};

// One shard: a service port, a home and a machine folder of its own, the product folder the
// first install made there and a watch on it, and its rounds of kills. One thread uses a
// shard; gtest's assertions report from it.
class KillShard {
 public:
  KillShard(int nIndex, const fs::path& folder, const Published& rPublished)
      : m_nIndex(nIndex), m_folder(folder), m_rPublished(rPublished) {}

  // The shard's folders, port and CA file, and the service's environment that names them.
  bool Prepare() {
    m_nPort = velmora_test::ClaimOwnPort();
    if (m_nPort <= 0) return false;
    const fs::path home = m_folder / "home";
    std::error_code ec;
    fs::create_directories(ContentRoot(), ec);
    fs::create_directories(m_folder / "machine", ec);
    fs::create_directories(m_folder / "runtime", ec);
    fs::permissions(m_folder / "runtime", fs::perms::owner_all, ec);
    fs::copy_file(m_rPublished.caFile, ContentRoot() / "ca-cert.pem", ec);
    if (ec) return false;
    m_vecSettings = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                     "XDG_RUNTIME_DIR=" + (m_folder / "runtime").string(),
                     std::string(velmora_test::kMachineFolderVar) + "=" + (m_folder / "machine").string(),
                     std::string(velmora_test::kLibrarianPortVar) + "=" + std::to_string(m_nPort)};
    return true;
  }

  // Whole installs, before any kill: a first one that makes the product's folder, then a
  // fresh install and an update that are timed and whose changes are counted.
  void Measure(Measured& rMeasured) {
    ASSERT_TRUE(InstallToTheEnd("1.0"));
    ASSERT_TRUE(FindProductDir());
    ExpectInstalled("1.0");
    ASSERT_TRUE(WatchProduct());
    std::error_code ec;
    fs::remove_all(ProductDir(), ec);
    m_spWatch->Drain();
    ASSERT_TRUE(InstallToTheEnd("1.0", &rMeasured.tdFresh, &rMeasured.mapMoments["1.0"]));
    ExpectInstalled("1.0");
    m_spWatch->Drain();
    ASSERT_TRUE(InstallToTheEnd("2.0", &rMeasured.tdUpdate, &rMeasured.mapMoments["2.0"]));
    ExpectInstalled("2.0");
    rMeasured.productDir = fs::relative(ProductDir(), m_folder);
  }

  // Runs nKills rounds: each kills a service installing or updating the product and has the
  // next service run the same install to its end, then checks the product on disk.
  void Run(const Measured& rMeasured, int nKills, Landings& rLandings) {
    if (!m_spWatch) {
      m_productDir = m_folder / rMeasured.productDir;
      ASSERT_TRUE(WatchProduct());
    }
    const std::chrono::milliseconds tdFresh = rMeasured.tdFresh;
    const std::chrono::milliseconds tdUpdate = rMeasured.tdUpdate;
    std::map<std::string, std::map<Aim, int>> mapMoments = rMeasured.mapMoments;

    // A fresh install renames no folder: the renames are aimed at in the updates. Each shard
    // starts its round of aims elsewhere.
    const Aim aimsFresh[] = {Aim::kRandom, Aim::kChunks, Aim::kDownload, Aim::kProduct, Aim::kExtraction};
    const Aim aimsUpdate[] = {Aim::kRandom, Aim::kRename, Aim::kChunks, Aim::kRandom, Aim::kProduct};
    const FolderWatch::Change moments[] = {FolderWatch::Change::kCreated, FolderWatch::Change::kWritten,
                                           FolderWatch::Change::kClosedWritten};
    std::mt19937 rng(2025 + m_nIndex);
    for (int i = 0; i < nKills && !::testing::Test::HasFailure(); ++i) {
      // Even rounds install afresh; odd ones update the fresh install to the other version.
      const bool bFresh = i % 2 == 0;
      const std::string strVersion = bFresh ? "1.0" : "2.0";
      if (bFresh) {
        std::error_code ec;
        fs::remove_all(ProductDir(), ec);
      }
      const int nAim = (i / 2 + m_nIndex) % 5;
      const Aim eAim = bFresh ? aimsFresh[nAim] : aimsUpdate[nAim];
      const FolderWatch::Change eMoment = moments[rng() % 3];
      const int nMoments = mapMoments[strVersion][eAim];
      // The renames follow one another: the first leaves the product with folders of both
      // versions.
      const int nAt =
          nMoments > 0 && eAim != Aim::kRename ? static_cast<int>(rng() % static_cast<unsigned>(nMoments)) : 0;
      const std::chrono::milliseconds tdInstall = bFresh ? tdFresh : tdUpdate;
      const auto tdWait =
          eAim == Aim::kRandom ? std::chrono::milliseconds(rng() % (tdInstall.count() + 1)) : 2 * tdInstall + 2s;
      SCOPED_TRACE("shard " + std::to_string(m_nIndex) + " kill " + std::to_string(i) + " installing " + strVersion +
                   " aimed at " + AimName(eAim));
      std::string strPhase;
      {
        std::unique_ptr<ServiceProcess> spService = StartService();
        CLibrarianUserPtr spUser =
            CLibrarianUser::Create(m_nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
        m_spWatch->Drain();
        ASSERT_GE(Petition(*spUser, strVersion), 0);
        KillAt(eAim, eMoment, nAt, tdWait);
        spService->Kill();
        strPhase = Phase(strVersion);
        ExpectNamedReleaseWhole();
      }
      // A kill while two phases ran side by side landed in each of them.
      for (size_t uStart = 0; uStart <= strPhase.size();) {
        const size_t uEnd = std::min(strPhase.find('+', uStart), strPhase.size());
        ++rLandings.mapKills[strPhase.substr(uStart, uEnd - uStart)];
        uStart = uEnd + 1;
      }
      ++rLandings.mapLanded[AimName(eAim)][strPhase];
      const std::string strKilledLog = velmora_test::ReadFile(m_folder / "service.log");
      ASSERT_TRUE(InstallToTheEnd(strVersion));
      ExpectInstalled(strVersion);
      if (::testing::Test::HasFailure())
        std::printf("---- the killed service (shard %d) ----\n%s\n---- the next one ----\n%s\n", m_nIndex,
                    strKilledLog.c_str(), m_strLastLog.c_str());
    }
  }

 private:
  fs::path ContentRoot() const { return m_folder / "home" / ".local" / "share" / "Brackwater Software"; }
  const Json& Built(const std::string& strVersion) const { return m_rPublished.built.at(strVersion); }

  // Returns once the change the kill is aimed at has shown (a random aim: once the wait has
  // passed), or at the latest when the wait has passed.
  void KillAt(Aim eAim, FolderWatch::Change eMoment, int nAt, std::chrono::milliseconds tdWait) {
    const auto end = std::chrono::steady_clock::now() + tdWait;
    // A document's moments count once per document; the other kinds once per change.
    const bool bDocument = eAim == Aim::kChunks || eAim == Aim::kProduct;
    std::vector<std::string> vecDocuments;
    int nSeen = 0;
    for (;;) {
      const auto tdLeft = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (tdLeft.count() <= 0) return;
      for (const FolderWatch::Event& rEvent : m_spWatch->Read(std::min(tdLeft, std::chrono::milliseconds(50)))) {
        bool bAimed = false;
        if (bDocument && IsAimedAt(eAim, rEvent.change, rEvent)) {
          auto it = std::find(vecDocuments.begin(), vecDocuments.end(), rEvent.name);
          if (it == vecDocuments.end()) it = vecDocuments.insert(it, rEvent.name);
          bAimed = rEvent.change == eMoment && it - vecDocuments.begin() == nAt;
        } else if (!bDocument && IsAimedAt(eAim, eMoment, rEvent)) {
          bAimed = nSeen++ == nAt;
        }
        if (bAimed) return;
      }
    }
  }

  // Starts a service once the shard's port is free and waits until it listens there. The
  // port is the shard's own: a service that could not bind it anyway is started again.
  std::unique_ptr<ServiceProcess> StartService() {
    velmora_test::ChildLimits setup;
    setup.vecSettings = m_vecSettings;
    std::unique_ptr<ServiceProcess> spService =
        ServiceProcess::Serving(VELMORA_CONTENT_LIBRARIAN, m_folder / "service.log", m_nPort, setup, 60s);
    EXPECT_TRUE(spService->Started()) << "shard port " << m_nPort << ": " << spService->Error();
    return spService;
  }

  // Asks the service on the port for the install; the petition's token, -1 on failure.
  int Petition(CLibrarianUser& rUser, const std::string& strVersion) {
    const CCWConnectData objConnect(CBWString("127.0.0.1"), m_rPublished.nWarehousePort, CProxyCredentials());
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
        CLibrarianUser::Create(m_nPort, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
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
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(120s);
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

  // The folder the first install made for the product, below one of the shard's content
  // roots.
  bool FindProductDir() {
    for (const fs::path& contentRoot : {m_folder / "machine", m_folder / "home" / ".local" / "share"}) {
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
  // Watches the product's folder (made or not) and the layer folders in it.
  bool WatchProduct() {
    m_spWatch = std::make_unique<FolderWatch>(ProductDir(), 2);
    return m_spWatch->IsValid();
  }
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
               .find(Built(strVersion)["playable_hash"].get<std::string>()) != std::string::npos;
  }

  // Where a kill landed, read from the disk once the service is dead: the phase whose
  // traces are there, the shortest first (product.xml, chunks.xml, the move of a new layer
  // folder into place, extraction, download), so that a kill in a document's write while
  // another layer still downloads counts as the write. Chunks are extracted while later ones
  // download: a kill with both under way landed in both ("download+extraction").
  std::string Phase(const std::string& strVersion) const {
    std::error_code ec;
    if (!fs::exists(ProductDir(), ec)) return "resolve";
    std::map<std::string, uintmax_t> mapArchiveSizes;
    for (const auto& [strOther, other] : m_rPublished.built.items())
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
    if (bPartialArchive) return bExtracted ? "download+extraction" : "download";
    // Some of the version's new layer folders moved into place, others not yet.
    size_t nComplete = 0;
    size_t nChanged = 0;
    const Json& layers = Built(strVersion)["layers"];
    for (const Json& layer : layers) {
      bool bShared = false;
      for (const auto& [strOther, other] : m_rPublished.built.items())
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
    for (const Json& layer : Built(strVersion)["layers"]) vecWanted.push_back(LayerDir(layer));
    for (const auto& [strOther, other] : m_rPublished.built.items())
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
    const Json& built = Built(strVersion);
    const fs::path source = m_rPublished.sources / (strVersion == "1.0" ? "v1" : "v2");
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
    const Json& built = Built(strVersion);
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

  const int m_nIndex;
  const fs::path m_folder;
  const Published& m_rPublished;
  int m_nPort = -1;
  std::vector<std::string> m_vecSettings;
  std::unique_ptr<FolderWatch> m_spWatch;
  fs::path m_productDir;
  std::string m_strLastLog;
};

class KillDuringInstallTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spWarehouse = std::make_unique<velmora_test::TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    m_published.sources = root();
    m_published.nWarehousePort = m_spWarehouse->WarehousePort();
    m_published.caFile = m_spWarehouse->CAFile();
  }
  void TearDown() override {
    m_spWarehouse.reset();
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }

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
    m_published.built["1.0"] = m_spWarehouse->Build(root() / "v1", kProduct, "1.0", "main", "", "", {}, 64 * 1024);
    m_published.built["2.0"] = m_spWarehouse->Build(root() / "v2", kProduct, "2.0", "main", "", "", {}, 64 * 1024);
    ASSERT_TRUE(m_published.built["1.0"].is_object() && m_published.built["2.0"].is_object());
    for (const auto& [strVersion, built] : m_published.built.items())
      for (const Json& layer : built["layers"]) ASSERT_GE(layer["chunks"].size(), 2u) << layer["name"];
  }

  std::unique_ptr<velmora_test::TestWarehouse> m_spWarehouse;
  Published m_published;
};

TEST_F(KillDuringInstallTest, EveryKillIsMendedByTheNextInstall) {
  ASSERT_NO_FATAL_FAILURE(BuildVersions());
  const int nKills = KillCount();
  std::vector<std::unique_ptr<KillShard>> vecShards;
  for (int s = 0; s < kShards; ++s) {
    vecShards.push_back(std::make_unique<KillShard>(s, root() / ("shard-" + std::to_string(s)), m_published));
    ASSERT_TRUE(vecShards.back()->Prepare()) << "shard " << s;
  }
  Measured objMeasured;
  ASSERT_NO_FATAL_FAILURE(vecShards[0]->Measure(objMeasured));
  std::vector<Landings> vecLandings(kShards);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> vecThreads;
    for (int s = 0; s < kShards; ++s) {
      const int nShardKills = nKills / kShards + (s < nKills % kShards ? 1 : 0);
      vecThreads.emplace_back([&, s, nShardKills] { vecShards[s]->Run(objMeasured, nShardKills, vecLandings[s]); });
    }
    for (std::thread& thread : vecThreads) thread.join();
  }
  const auto tdRun = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

  Landings objAll;
  for (const Landings& rShard : vecLandings) {
    for (const auto& [strPhase, nCount] : rShard.mapKills) objAll.mapKills[strPhase] += nCount;
    for (const auto& [strAim, mapPhases] : rShard.mapLanded)
      for (const auto& [strPhase, nCount] : mapPhases) objAll.mapLanded[strAim][strPhase] += nCount;
  }
  std::string strCounts;
  for (const auto& [strPhase, nCount] : objAll.mapKills) strCounts += " " + strPhase + "=" + std::to_string(nCount);
  std::printf("kills per phase (%d kills in %d shards, %lld s; installs of %lld and %lld ms):%s\n", nKills, kShards,
              static_cast<long long>(tdRun.count()), static_cast<long long>(objMeasured.tdFresh.count()),
              static_cast<long long>(objMeasured.tdUpdate.count()), strCounts.c_str());
  for (const auto& [strAim, mapPhases] : objAll.mapLanded) {
    std::string strLanded;
    for (const auto& [strPhase, nCount] : mapPhases) strLanded += " " + strPhase + "=" + std::to_string(nCount);
    std::printf("  aimed at %s:%s\n", strAim.c_str(), strLanded.c_str());
  }
  RecordProperty("kills_per_phase", strCounts);
  if (nKills >= 100 && !HasFailure()) {
    for (const char* szPhase : {"download", "extraction", "chunks.xml", "product.xml", "rename"})
      EXPECT_GE(objAll.mapKills[szPhase], 1) << "no kill landed in " << szPhase;
  }
}

}  // namespace
