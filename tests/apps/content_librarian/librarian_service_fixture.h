// The librarian service program (the tests' build) as a child process on the test's own
// port, with its content root in the test's folder and the tests' warehouse serving three
// releases of one product: 1.0 ("Bin", "Data" and "Extra"), 2.0 (changes "Data" and drops
// "Extra") and 3.0 (changes "Data" again, with more files than a folder flushed file by
// file). The service loads the tests' system-call recorder (support/syscall_recorder.c),
// which records the flushes, renames and removals it makes and can put it where a test
// wants it. The fixture files petitions as a user's program does and reads what the
// service left in the product folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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
#include "tests/support/hang_bound.h"
#include "tests/support/kernel_path.h"
#include "tests/support/librarian_port.h"
#include "tests/support/own_port.h"
#include "tests/support/poll_until.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace velmora_test {

class LibrarianServiceTest : public velmora_test::TempDirTest {
 protected:
  static constexpr const char* kProduct = "Sky Game";
  using Json = nlohmann::json;

  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    ASSERT_TRUE(velmora_test::LibrarianPortIsFree()) << "something else holds the test's librarian port";
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(sz);
    m_spWarehouse = std::make_unique<velmora_test::TestWarehouse>(root() / "tw");
    ASSERT_TRUE(m_spWarehouse->Start());
    std::filesystem::create_directories(ContentRoot());
    std::filesystem::copy_file(m_spWarehouse->CAFile(), ContentRoot() / "ca-cert.pem");
    // 1.0: "Bin", "Data" and "Extra"; 2.0 changes "Data" and drops "Extra"; 3.0 changes
    // "Data" again. Chunks of a few bytes, so that each layer is made of several.
    const char* const kLevels[] = {"level one\n", "level one, longer\n", "level one, longest of all\n"};
    for (int i = 0; i < 3; ++i) {
      const std::string strSource = "v" + std::to_string(i + 1);
      m_dir->WriteFile(strSource + "/Bin/game.bin", std::string(3000, 'g'));
      m_dir->WriteFile(strSource + "/Data/levels/one.txt", kLevels[i]);
      m_dir->WriteFile(strSource + "/Data/readme.txt", "hello\n");
      if (i == 0) m_dir->WriteFile(strSource + "/Extra/more.txt", std::string(500, 'x'));
      // 3.0's "Data" holds more files than a folder flushed file by file.
      for (int n = 0; i == 2 && n < 80; ++n)
        m_dir->WriteFile(strSource + "/Data/many/m" + std::to_string(n) + ".txt", std::to_string(n));
      const std::string strVersion = std::to_string(i + 1) + ".0";
      m_built[strVersion] = m_spWarehouse->Build(root() / strSource, kProduct, strVersion, "main", "", "", {}, 16);
      ASSERT_TRUE(m_built[strVersion].is_object());
    }
  }
  void TearDown() override {
    velmora_test::EndLibrarianService();
    m_spWarehouse.reset();
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }

  std::filesystem::path ContentRoot() const { return userAppSupport() / "Brackwater Software"; }
  std::filesystem::path ProductDir() const { return ContentRoot() / kProduct; }
  std::filesystem::path CallLog() const { return root() / "calls.log"; }
  std::filesystem::path LayerDir(const std::string& strVersion, const std::string& strLayer) const {
    for (const Json& layer : m_built.at(strVersion)["layers"])
      if (layer["name"] == strLayer) return ProductDir() / layer["hash"].get<std::string>().substr(0, 32);
    ADD_FAILURE() << "no layer " << strLayer << " in " << strVersion;
    return {};
  }

  // Starts the service with the recorder loaded (and the recorder's settings given) and
  // waits until it answers. The recorder sees the kernel's path of what the service reaches
  // through the folders it holds, so the path a setting aims at is given so here
  // (WithKernelPaths), however the test spells it. The port is the test's own: a service that
  // could not bind it yet (the last one's connections still closing) is started again.
  std::unique_ptr<ServiceProcess> Start(const std::vector<std::string>& vecSettings = {}) {
    std::vector<std::string> vecAll = {std::string("LD_PRELOAD=") + VELMORA_SYSCALL_RECORDER,
                                       "VELMORA_SYSCALL_LOG=" + CallLog().string()};
    for (const std::string& strSetting : vecSettings) vecAll.push_back(WithKernelPaths(strSetting));
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(60));
    std::unique_ptr<ServiceProcess> spService;
    while (std::chrono::steady_clock::now() < end) {
      spService = std::make_unique<ServiceProcess>(VELMORA_CONTENT_LIBRARIAN, root() / "service.log", vecAll);
      EXPECT_TRUE(spService->Started());
      while (!spService->WaitForExit(std::chrono::milliseconds(20)))
        if (velmora_test::SomethingListensOn(velmora_test::LibrarianPort())) return spService;
    }
    ADD_FAILURE() << "no service could take the test's port\n" << spService->Log();
    return spService;
  }
  // Asks the service to quit and waits until it has ended.
  static void Stop(ServiceProcess& rService) {
    EXPECT_TRUE(velmora_test::EndLibrarianService());
    EXPECT_TRUE(rService.WaitForExit(std::chrono::seconds(20)).has_value());
  }

  enum class Kind { kInstall, kRepair, kPlay, kStatus };
  // Files the petition and polls it until fnDone says so of its status, or the service
  // ended (a kill); the last status read.
  CChangePlanStatus Poll(ServiceProcess& rService, Kind eKind, const std::string& strVersion,
                         const std::function<bool(const CChangePlanStatus&)>& fnDone) {
    return Poll(rService, eKind, CCWProductRef::CreateForRelease(kProduct, CVLVersion(strVersion.c_str())), fnDone);
  }
  // The same for a product reference of any kind (a playable's hash, for a save).
  CChangePlanStatus Poll(ServiceProcess& rService, Kind eKind, const CCWProductRef& objRef,
                         const std::function<bool(const CChangePlanStatus&)>& fnDone) {
    OpenPetition objPetition = File(rService, eKind, objRef);
    const CChangePlanStatus objLast = Await(rService, objPetition, fnDone);
    if (!rService.WaitForExit(std::chrono::milliseconds(0)) && objPetition.spUser)
      objPetition.spUser->RequestPetitionForget(objPetition.nToken);
    return objLast;
  }
  // A petition filed and not yet forgotten: its plan, and the installed product that plan
  // holds in memory, stay while the test polls it (a game that keeps playing, say).
  struct OpenPetition {
    CLibrarianUserPtr spUser;
    int nToken = -1;
  };
  OpenPetition File(ServiceProcess& rService, Kind eKind, const CCWProductRef& objRef) {
    OpenPetition objPetition;
    objPetition.spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                velmora_test::HangBound(std::chrono::seconds(10)));
    const CCWConnectData objConnect(CBWString("127.0.0.1"), m_spWarehouse->WarehousePort(), CProxyCredentials());
    bool bFiled = false;
    int& rnToken = objPetition.nToken;
    switch (eKind) {
      case Kind::kInstall:
        bFiled = objPetition.spUser->PetitionAuthorizeInstallCWProductRef(&rnToken, objRef, objConnect, false);
        break;
      case Kind::kRepair:
        bFiled = objPetition.spUser->PetitionAuthorizeRepairProduct(&rnToken, CBWString(kProduct), objConnect);
        break;
      case Kind::kPlay:
        bFiled = objPetition.spUser->PetitionPlayCWProductRef(&rnToken, objRef, objConnect);
        break;
      case Kind::kStatus:
        bFiled = objPetition.spUser->PetitionStatusOfInstallCWProductRef(&rnToken, objRef, objConnect);
        break;
    }
    EXPECT_TRUE(bFiled) << rService.Log();
    if (!bFiled) objPetition.spUser.reset();
    return objPetition;
  }
  // Asks fnDone every 20 ms or so until it answers true, the service has ended (a kill) or
  // the bound (a quiet machine's figure; HangBound is applied here) has passed; whether
  // fnDone answered true. The one wait of these tests for what the service does.
  static bool PollWhileServing(ServiceProcess& rService, std::chrono::seconds tdBound,
                               const std::function<bool()>& fnDone) {
    bool bDone = false;
    velmora_test::PollUntil(tdBound, [&] {
      // A service that has ended answers nothing: it is not asked.
      if (rService.WaitForExit(std::chrono::milliseconds(0)).has_value()) return true;
      bDone = fnDone();
      return bDone;
    });
    return bDone;
  }
  // Polls the petition until fnDone says so of its status, or the service ended; the last
  // status read. The petition stays filed.
  CChangePlanStatus Await(ServiceProcess& rService, const OpenPetition& rPetition,
                          const std::function<bool(const CChangePlanStatus&)>& fnDone) {
    CChangePlanStatus objLast;
    if (!rPetition.spUser) return objLast;
    PollWhileServing(rService, std::chrono::seconds(60), [&] {
      CChangePlanStatus objStatus;
      if (!rPetition.spUser->RequestPetitionStatus(rPetition.nToken, &objStatus)) return false;
      objLast = objStatus;
      return fnDone(objStatus);
    });
    return objLast;
  }
  static std::function<bool(const CChangePlanStatus&)> Reaches(ChangeState eState) {
    return [eState](const CChangePlanStatus& rStatus) {
      return rStatus.GetState() == eState || rStatus.GetState() == CHANGE_STATE_ERROR;
    };
  }
  static CCWProductRef ReleaseRef(const std::string& strVersion) {
    return CCWProductRef::CreateForRelease(kProduct, CVLVersion(strVersion.c_str()));
  }
  static CCWProductRef PlayableRef(const std::string& strHash) {
    return CCWProductRef::CreateForPlayableHash(kProduct, CBWString(strHash.c_str()));
  }
  // The last state read once it is eUntil or ERROR (see Poll).
  ChangeState Run(ServiceProcess& rService, Kind eKind, const std::string& strVersion, ChangeState eUntil) {
    return Poll(rService, eKind, strVersion,
                [eUntil](const CChangePlanStatus& rStatus) {
                  return rStatus.GetState() == eUntil || rStatus.GetState() == CHANGE_STATE_ERROR;
                })
        .GetState();
  }
  // The petition's first answer: its status once the state is other than UNKNOWN.
  CChangePlanStatus Ask(ServiceProcess& rService, Kind eKind, const std::string& strVersion) {
    return Poll(rService, eKind, strVersion,
                [](const CChangePlanStatus& rStatus) { return rStatus.GetState() != CHANGE_STATE_UNKNOWN; });
  }
  // A service that installs the version and ends.
  void Install(const std::string& strVersion) {
    std::unique_ptr<ServiceProcess> spService = Start();
    ASSERT_EQ(CHANGE_STATE_FINISHED, Run(*spService, Kind::kInstall, strVersion, CHANGE_STATE_FINISHED))
        << spService->Log();
    Stop(*spService);
  }

  // Where the game client writes the saves it hands over: the content root's own
  // ".TempSaveLayers", the only place the service takes a save from.
  std::filesystem::path TempSaveLayers() const { return ContentRoot() / ".TempSaveLayers"; }
  // A save of the game of the release's playable, as a game's program describes it where
  // saves go to the warehouse's store: the save's own folder (made here, where the game
  // client makes it) holds "state.dat" with strState, and the save keeps the release's
  // layers named in vecKept (by their folders, as the game names them). A game names its
  // playable "slot"; with strSaveName the player named the save too (in English).
  CSavePlayableDesc NewSave(const std::string& strVersion, const std::vector<std::string>& vecKept,
                            const std::string& strState, const std::string& strSaveName = std::string()) {
    const std::filesystem::path folder = TempSaveLayers() / ("temp_save_layer_" + std::to_string(++m_nSaves));
    m_dir->WriteFile(std::filesystem::relative(folder / "state.dat", root()).string(), strState);
    return SaveIn(folder, strVersion, vecKept, "", strSaveName);
  }
  // A save of the game of the release's playable whose folder is the one given, as it is;
  // strRelease is the release the save says it is of (the release's own by default).
  CSavePlayableDesc SaveIn(const std::filesystem::path& folder, const std::string& strVersion,
                           const std::vector<std::string>& vecKept, const std::string& strRelease = "",
                           const std::string& strSaveName = std::string()) const {
    CSavePlayableDesc::LayerDirSet setKept;
    for (const std::string& strLayer : vecKept) setKept.insert(CBWString(LayerDir(strVersion, strLayer).c_str()));
    const CBWString strRunning(m_built.at(strVersion)["playable_hash"].get<std::string>().c_str());
    const std::string& strOf = strRelease.empty() ? strVersion : strRelease;
    const CPlayableDesc objPlayable(CBWString(kProduct), CVLVersion(CBWString(strOf.c_str())), CBWString(),
                                    CBWString("player"), PLAYABLE_TYPE_SAVE, CBWString("slot"),
                                    CVLVersion(CBWString("1.0")));
    return CSavePlayableDesc(objPlayable, CBWString(), strRunning, strRunning, CBWString(folder.c_str()), setKept,
                             CBWString(strSaveName.empty() ? "" : "en"), CBWString(strSaveName.c_str()), CBWString());
  }
  // Adds the save (NewSave) through the service; the new save's playable hash (64
  // characters), or empty when it did not finish.
  std::string AddSave(ServiceProcess& rService, const std::string& strVersion, const std::vector<std::string>& vecKept,
                      const std::string& strState, const std::string& strSaveName = std::string()) {
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    EXPECT_TRUE(spUser && spUser->PetitionAddSavePlayable(&nToken, NewSave(strVersion, vecKept, strState, strSaveName)))
        << rService.Log();
    CChangePlanStatus objSaved;
    if (nToken >= 0)
      PollWhileServing(rService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objSaved); });
    EXPECT_EQ(CHANGE_STATE_FINISHED, objSaved.GetState()) << rService.Log();
    if (nToken >= 0) spUser->RequestPetitionForget(nToken);
    if (objSaved.GetState() != CHANGE_STATE_FINISHED) return std::string();
    return std::string(objSaved.GetNewPlayableHash().data(), objSaved.GetNewPlayableHash().size());
  }
  // Files the save at a service that is killed right after a rename into the saves folder
  // (the one that puts a save in place), and waits until it has been.
  void AddSaveKilledAtItsRename(const CSavePlayableDesc& objSave) {
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_KILL_AFTER_RENAME_MATCHING=" + (KernelPath(ProductDir()) / ".savelayers").string() + "/*"});
    CLibrarianUserPtr spUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                                      velmora_test::HangBound(std::chrono::seconds(10)));
    int nToken = -1;
    ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, objSave));
    CChangePlanStatus objStatus;
    PollWhileServing(*spService, std::chrono::seconds(60), [&] { return HasEnded(*spUser, nToken, objStatus); });
    ASSERT_TRUE(spService->WaitForExit(std::chrono::milliseconds(0)).has_value()) << "the service was not killed";
  }
  // Reads the petition's status into rStatus; whether it has ended (FINISHED or ERROR).
  static bool HasEnded(CLibrarianUser& rUser, int nToken, CChangePlanStatus& rStatus) {
    rUser.RequestPetitionStatus(nToken, &rStatus);
    return rStatus.GetState() == CHANGE_STATE_FINISHED || rStatus.GetState() == CHANGE_STATE_ERROR;
  }
  // The folder of a save's own layer.
  std::filesystem::path SaveDir(const std::string& strSave) const {
    return ProductDir() / ".savelayers" / strSave.substr(0, 32);
  }
  // A play of a playable by its hash (a save's): its status once it plays (IN_PROGRESS), ends
  // in ERROR or waits for content it does not find installed.
  CChangePlanStatus PlayByHash(ServiceProcess& rService, const std::string& strHash) {
    return Poll(rService, Kind::kPlay, CCWProductRef::CreateForPlayableHash(kProduct, CBWString(strHash.c_str())),
                [](const CChangePlanStatus& rStatus) {
                  return rStatus.GetState() == CHANGE_STATE_IN_PROGRESS || rStatus.GetState() == CHANGE_STATE_ERROR ||
                         rStatus.GetBlockedReason() == BLOCKED_BY_MISSING_CONTENT;
                });
  }

  // What the product folder holds besides the layer folders product.xml names, its documents
  // and the names allowed; empty when nothing else. Waits a while for removals under way.
  std::vector<std::string> Leftovers(const std::set<std::string>& setAllowed = {}) const {
    std::vector<std::string> vecLeft;
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(20));
    do {
      vecLeft.clear();
      CProductPtr spProduct = CProduct::Create();
      std::set<std::filesystem::path> setNamed;
      if (CProductXMLParser::ParseProductFile(CBWString((ProductDir() / "product.xml").string()), spProduct))
        for (const CReleasePtr& spRelease : spProduct->GetReleases())
          for (const CNamedLayerPtr& spLayer : spRelease->GetLayers())
            setNamed.insert(ProductDir() / std::string(spLayer->GetHash().c_str()).substr(0, 32));
      for (const auto& entry : std::filesystem::directory_iterator(ProductDir())) {
        const std::string strName = entry.path().filename().string();
        const bool bKept = setAllowed.count(strName) != 0 ||
                           (entry.is_directory() ? setNamed.count(entry.path()) != 0
                                                 : strName == "product.xml" || strName == ".librarian.lock");
        if (!bKept) vecLeft.push_back(strName);
      }
      if (vecLeft.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return vecLeft;
  }
  bool NamesVersion(const std::string& strVersion) const {
    return velmora_test::ReadFile(ProductDir() / "product.xml")
               .find(m_built.at(strVersion)["playable_hash"].get<std::string>()) != std::string::npos;
  }
  // Every file of the release is in its layer folder, byte for byte.
  void ExpectInstalled(const std::string& strVersion) const {
    const std::filesystem::path source = root() / std::string("v").append(strVersion, 0, 1);
    for (const Json& layer : m_built.at(strVersion)["layers"]) {
      const std::string strLayer = layer["name"];
      EXPECT_TRUE(std::filesystem::exists(LayerDir(strVersion, strLayer) / "chunks.xml")) << strLayer;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(source / strLayer)) {
        if (!entry.is_regular_file()) continue;
        const std::filesystem::path rel = std::filesystem::relative(entry.path(), source / strLayer);
        EXPECT_EQ(velmora_test::ReadFile(entry.path()), velmora_test::ReadFile(LayerDir(strVersion, strLayer) / rel))
            << strLayer << "/" << rel.string();
      }
    }
  }
  // A file of 1.0's "Data" damaged at its own size, so that a repair rebuilds the layer and
  // puts the new folder in place of the installed one.
  void DamageData() const {
    const std::filesystem::path file = LayerDir("1.0", "Data") / "readme.txt";
    const std::string strText = velmora_test::ReadFile(file);
    std::ofstream(file, std::ios::trunc) << std::string(strText.size(), '#');
  }
  // A repair of damaged 1.0 on a file system without the atomic swap, killed right after the
  // rename whose target ends with strAim: the old "Data" is left stepped aside.
  void KilledRepair(const std::string& strAim) {
    DamageData();
    std::unique_ptr<ServiceProcess> spService =
        Start({"VELMORA_REFUSE_EXCHANGE=1", "VELMORA_KILL_AFTER_RENAME_TO=" + strAim});
    Run(*spService, Kind::kRepair, "1.0", CHANGE_STATE_FINISHED);
    ASSERT_TRUE(spService->WaitForExit(std::chrono::seconds(10)).has_value()) << "the service was not killed";
    ASSERT_TRUE(std::filesystem::exists(LayerDir("1.0", "Data").string() + "-new.old"));
  }

  std::unique_ptr<velmora_test::TestWarehouse> m_spWarehouse;
  std::map<std::string, Json> m_built;
  int m_nSaves = 0;
};

}  // namespace velmora_test
