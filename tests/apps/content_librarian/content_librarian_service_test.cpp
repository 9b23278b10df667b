// The librarian service program itself, started as a child process with its content roots
// in the test's folder, on the test's own librarian port: the
// idle rule, a port already taken, the answers to requests it cannot do, the quit request,
// and one install driven through the real client against the test warehouse.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "common/json/json.h"
#include "common/json/json_helpers.h"
#include "core/model/cw_product_ref.h"
#include "core/model/playable_desc.h"
#include "core/model/save_playable_desc.h"
#include "core/model/vl_version.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_req_quit.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "platform/program_paths.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_port.h"
#include "tests/support/raw_librarian_client.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_warehouse.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmora_test::AskLibrarianToQuit;
using velmora_test::EndLibrarianService;
using velmora_test::LibrarianEndpoint;
using velmora_test::LibrarianPortIsFree;
using velmora_test::RawLibrarianClient;
using velmora_test::ServiceProcess;

class ContentLibrarianServiceTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    ASSERT_TRUE(LibrarianPortIsFree()) << "something else holds the test's librarian port";
    // The user's content root exists, so the program's locator takes it.
    fs::create_directories(userAppSupport() / "Brackwater Software");
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
  }
  void TearDown() override {
    // A service the client started must not outlive the test (it would serve the next one).
    EndLibrarianService();
    platform::SetMachineToolkitDirForTesting("");
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }
  fs::path LogFile() const { return root() / "service.log"; }
};

TEST_F(ContentLibrarianServiceTest, EndsWithStatusZeroOnceIdleAndRequestsKeepItAlive) {
  // The tests' build of the program waits 1.5 s instead of 30.
  ServiceProcess service(VELMORA_CONTENT_LIBRARIAN_SHORT_IDLE, LogFile());
  ASSERT_TRUE(service.Started());
  {
    // A request every 0.3 s for 3 s: twice the idle time passes without the program ending.
    RawLibrarianClient client;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      const std::optional<std::string> reply = client.Exchange(R"({"type": "KeepAlive"})");
      ASSERT_TRUE(reply.has_value());
      ASSERT_FALSE(service.WaitForExit(0ms).has_value()) << service.Log();
      std::this_thread::sleep_for(300ms);
    }
  }
  // Then nothing more: it ends by itself, normally.
  const std::optional<int> status = service.WaitForExit(30s);
  ASSERT_TRUE(status.has_value()) << service.Log();
  EXPECT_EQ(*status, 0) << service.Log();
  EXPECT_NE(service.Log().find("Librarian timed out"), std::string::npos) << service.Log();
}

TEST_F(ContentLibrarianServiceTest, EndsWithStatus255WhenThePortIsTaken) {
  zmq::context_t context;
  zmq::socket_t holder(context, zmq::socket_type::rep);
  holder.set(zmq::sockopt::linger, 0);
  try {
    holder.bind(LibrarianEndpoint());
  } catch (const zmq::error_t& e) {
    FAIL() << "cannot take the test's librarian port: " << e.what();
  }
  ServiceProcess service(VELMORA_CONTENT_LIBRARIAN, LogFile());
  ASSERT_TRUE(service.Started());
  const std::optional<int> status = service.WaitForExit(30s);
  ASSERT_TRUE(status.has_value()) << service.Log();
  EXPECT_EQ(*status, 255);
  EXPECT_NE(service.Log().find("Caught an exception: "), std::string::npos) << service.Log();
}

TEST_F(ContentLibrarianServiceTest, AnswersRequestsItCannotDoWithAnErrorAndQuitsWhenAsked) {
  ServiceProcess service(VELMORA_CONTENT_LIBRARIAN, LogFile());
  ASSERT_TRUE(service.Started());
  struct Case {
    std::string strRequest;
    std::string strMessage;  // the whole message, or its start when bPrefix
    bool bPrefix;
  };
  const std::vector<Case> vecCases = {
      {"not json", "Invalid JSON request: ", true},
      {"[1, 2]", "Invalid JSON request: ", true},
      {"{\"token\": 3}", "Object didn't have 'type' property.", false},
      {"{\"type\": 7}", "Property 'type' was not a string: ", true},
      {"{\"type\": \"NoSuchRequest\"}", "Failed to create a request.", false},
      {"{\"type\": \"PetitionStatus\"}", "", true},  // members missing: the request's own error
  };
  RawLibrarianClient client;
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.strRequest);
    const std::optional<std::string> reply = client.Exchange(c.strRequest);
    ASSERT_TRUE(reply.has_value()) << service.Log();
    json::Object objReply;
    ASSERT_TRUE(json::Object::FromText(*reply, objReply)) << *reply;
    CBWString strType;
    CBWString strMessage;
    ASSERT_TRUE(JSON_GetPropValue(objReply, "type", strType));
    EXPECT_EQ(strType, CBWString("Error"));
    ASSERT_TRUE(JSON_GetPropValue(objReply, "message", strMessage)) << *reply;
    const std::string strText(strMessage.data(), strMessage.size());
    if (c.bPrefix) {
      EXPECT_EQ(strText.rfind(c.strMessage, 0), 0u) << strText;
    } else {
      EXPECT_EQ(strText, c.strMessage);
    }
    EXPECT_FALSE(strText.empty());
  }
  // With no petition held the quit is granted, and the program ends normally.
  EXPECT_TRUE(AskLibrarianToQuit());
  const std::optional<int> status = service.WaitForExit(30s);
  ASSERT_TRUE(status.has_value()) << service.Log();
  EXPECT_EQ(*status, 0) << service.Log();
}

// Waits until the petition reaches the state (or ERROR), polling as a client does.
CChangePlanStatus PollUntil(CLibrarianBase& rLibrarian, int nToken, ChangeState eWanted) {
  CChangePlanStatus objStatus;
  const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(120s);
  while (std::chrono::steady_clock::now() < end) {
    if (!rLibrarian.RequestPetitionStatus(nToken, &objStatus)) break;
    if (objStatus.GetState() == eWanted || objStatus.GetState() == CHANGE_STATE_ERROR) break;
    std::this_thread::sleep_for(100ms);
  }
  return objStatus;
}

TEST_F(ContentLibrarianServiceTest, InstallsAndPlaysAProductThroughTheClientThatStartsIt) {
  for (const char* sz : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(sz);
  // The client finds the program in the toolkit folder and starts it with this environment.
  platform::SetMachineToolkitDirForTesting(fs::path(VELMORA_CONTENT_LIBRARIAN).parent_path().string());
  velmora_test::TestWarehouse warehouse(root() / "tw");
  ASSERT_TRUE(warehouse.Start());
  const fs::path contentRoot = userAppSupport() / "Brackwater Software";
  fs::copy_file(warehouse.CAFile(), contentRoot / "ca-cert.pem");
  m_dir->WriteFile("src/Base/game.bin", std::string(5000, 'g'));
  m_dir->WriteFile("src/Base/docs/readme.txt", "hello\n");
  m_dir->WriteFile("src/Levels/one.txt", "level one\n");
  ASSERT_TRUE(warehouse.Build(root() / "src", "Sky Game", "1.0", "main", "").is_object());

  CLibrarianUserPtr spUser = CLibrarianUser::CreateForClient(-1);
  ASSERT_TRUE(spUser);
  const CCWProductRef objRef = CCWProductRef::CreateForRelease(CBWString("Sky Game"), CVLVersion(CBWString("1.0")));
  const CCWConnectData objConnect(CBWString("127.0.0.1"), warehouse.WarehousePort(), CProxyCredentials());

  int nToken = -1;
  ASSERT_TRUE(spUser->PetitionAuthorizeInstallCWProductRef(&nToken, objRef, objConnect, false));
  const CChangePlanStatus objInstalled = PollUntil(*spUser, nToken, CHANGE_STATE_FINISHED);
  EXPECT_EQ(objInstalled.GetState(), CHANGE_STATE_FINISHED);
  EXPECT_EQ(objInstalled.GetProgress().m_uBytesInstalled, objInstalled.GetCost().m_uBytesToInstall);
  EXPECT_GT(objInstalled.GetCost().m_uBytesToDownload, 0u);
  EXPECT_TRUE(spUser->RequestPetitionForget(nToken));

  // Every source file lies below the content root with its bytes.
  for (const auto& [strRelative, strContent] : std::vector<std::pair<std::string, std::string>>{
           {"game.bin", std::string(5000, 'g')}, {"docs/readme.txt", "hello\n"}, {"one.txt", "level one\n"}}) {
    bool bFound = false;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(contentRoot)) {
      const std::string strPath = entry.path().string();
      if (entry.is_regular_file() && strPath.size() > strRelative.size() &&
          strPath.compare(strPath.size() - strRelative.size() - 1, std::string::npos, "/" + strRelative) == 0 &&
          velmora_test::ReadFile(entry.path()) == strContent)
        bFound = true;
    }
    EXPECT_TRUE(bFound) << strRelative;
  }

  ASSERT_TRUE(spUser->PetitionPlayCWProductRef(&nToken, objRef, objConnect));
  EXPECT_EQ(PollUntil(*spUser, nToken, CHANGE_STATE_IN_PROGRESS).GetState(), CHANGE_STATE_IN_PROGRESS);
  // While the play petition is held the service will not quit; once forgotten it does.
  bool bWillQuit = true;
  ASSERT_TRUE(spUser->RequestQuit(&bWillQuit));
  EXPECT_FALSE(bWillQuit);
  EXPECT_TRUE(spUser->RequestPetitionForget(nToken));
  spUser.reset();
  EXPECT_TRUE(EndLibrarianService());
}

// The service carries out the plans that need no warehouse: an install from a folder of
// local archives, then a save added to the installed product.
TEST_F(ContentLibrarianServiceTest, InstallsLocalArchivesAndAddsASave) {
  velmora_test::TestWarehouse warehouse(root() / "tw");
  ASSERT_TRUE(warehouse.Start());
  m_dir->WriteFile("src/Base/game.bin", std::string(5000, 'g'));
  m_dir->WriteFile("src/Levels/one.txt", "level one\n");
  const nlohmann::json built = warehouse.Build(root() / "src", "Sky Game", "1.0", "main", "");
  ASSERT_TRUE(built.is_object());
  // The folder as a local install expects it, from what the warehouse publishes.
  const fs::path local = root() / "local";
  const fs::path published = warehouse.WarehouseDir();
  fs::create_directories(local / "archives");
  fs::copy_file(published / "release" / "Sky Game" / "1.0.xml", local / "product.xml");
  std::string strLayers = "<layers>";
  for (const nlohmann::json& layer : built["layers"]) {
    std::string strElement =
        velmora_test::ReadFile(published / "layers" / "Sky Game" / (layer["hash"].get<std::string>() + ".xml"));
    for (size_t n; (n = strElement.find("@ADDRESSES@")) != std::string::npos;) strElement.erase(n, 11);
    strLayers += strElement;
    const std::string strChunk = layer["chunks"][0]["hash"];
    fs::copy_file(published / "chunks" / "Sky Game" / strChunk, local / "archives" / strChunk);
  }
  m_dir->WriteFile("local/layers.xml", strLayers + "</layers>");
  // Where the game client writes the save it hands over.
  const fs::path save = userAppSupport() / "Brackwater Software" / ".TempSaveLayers" / "temp_save_layer_1";
  m_dir->WriteFile(fs::relative(save / "state.dat", root()).string(), "position=3\n");

  ServiceProcess service(VELMORA_CONTENT_LIBRARIAN, LogFile());
  ASSERT_TRUE(service.Started());
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
  ASSERT_TRUE(spUser);
  int nToken = -1;
  ASSERT_TRUE(spUser->PetitionAuthorizeInstallLocalArchives(&nToken, CBWString(local.string().c_str()), false));
  EXPECT_EQ(PollUntil(*spUser, nToken, CHANGE_STATE_FINISHED).GetState(), CHANGE_STATE_FINISHED) << service.Log();
  EXPECT_TRUE(spUser->RequestPetitionForget(nToken));
  const fs::path productDir = userAppSupport() / "Brackwater Software" / "Sky Game";
  for (const nlohmann::json& layer : built["layers"])
    EXPECT_TRUE(fs::exists(productDir / layer["hash"].get<std::string>().substr(0, 32) / "chunks.xml"));
  EXPECT_EQ(built["layers"].size(),
            static_cast<size_t>(std::distance(fs::directory_iterator(local / "archives"), fs::directory_iterator())));

  const CBWString strRunning(built["playable_hash"].get<std::string>().c_str());
  const CPlayableDesc objPlayable(CBWString("Sky Game"), CVLVersion(CBWString("1.0")), CBWString(), CBWString("player"),
                                  PLAYABLE_TYPE_SAVE, CBWString("slot"), CVLVersion(CBWString("1.0")));
  const CSavePlayableDesc objSave(objPlayable, CBWString(), strRunning, strRunning, CBWString(save.string().c_str()),
                                  {}, CBWString(), CBWString(), CBWString());
  ASSERT_TRUE(spUser->PetitionAddSavePlayable(&nToken, objSave));
  const CChangePlanStatus objSaved = PollUntil(*spUser, nToken, CHANGE_STATE_FINISHED);
  EXPECT_EQ(objSaved.GetState(), CHANGE_STATE_FINISHED) << service.Log();
  EXPECT_TRUE(spUser->RequestPetitionForget(nToken));
  const std::string strHash(objSaved.GetNewPlayableHash().data(), objSaved.GetNewPlayableHash().size());
  ASSERT_EQ(strHash.size(), 64u);
  EXPECT_EQ(fs::path(std::string(objSaved.GetNewPlayablePath().c_str())),
            productDir / ("save-playable-" + strHash + ".xml"));
  EXPECT_EQ(velmora_test::ReadFile(productDir / ".savelayers" / strHash.substr(0, 32) / "state.dat"), "position=3\n");
  EXPECT_FALSE(fs::exists(save));
  spUser.reset();
  EXPECT_TRUE(EndLibrarianService());
}

}  // namespace
