/*
 * Drives a pocket through its life in process: creation from installed content, start of server
 * and client, reading of their data, saving, and stopping. The tests install a product with a
 * scripted test module, build a pocket from a description or a playable, and tell the module
 * through Configure which statuses and results to answer. What reached the module is then read
 * from its journal of calls, and what the host decided from the captured log. Installing has to
 * come first, since the pocket is created from the installed product's files.
 */
#include "core/pocket/pocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/content_files/pocket_desc_parts.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket_oper_quit.h"
#include "core/pocket/pocket_oper_start.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::TestModule;

namespace {

// Holds the operation queue that the pockets and start operations of a test are created with. A
// new one is made for each test, so no operation is carried from one to the next.
class PocketTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override { m_spQueue = CVelmoraOperationQueue::Create(); }
  // The limit is static and so shared by all pockets of the process. A test that shortens it would
  // otherwise change the waits of those after it, and TearDown also runs when an ASSERT has ended
  // the test early.
  void TearDown() override { CPocket::SetStopWaitLimit(std::chrono::seconds(10)); }

  // Gives null when the pocket is refused, so callers check the result before they use it.
  CPocketPtr Create(const CPocketDescPtr& spDesc) { return CPocket::Create(m_spQueue, spDesc); }

  CVelmoraOperationQueuePtr m_spQueue;
};

TEST_F(PocketTest, IsBuiltFromInstalledContent) {
  Install("test_module_v2");
  LogCapture log;
  // The two flags ask for a server part and a client part in the description.
  const CPocketPtr spPocket = Create(MakeDesc(true, true));
  ASSERT_TRUE(spPocket);
  EXPECT_EQ(fs::path(spPocket->GetProductFile().c_str()), m_pathProduct / "product.xml");
  EXPECT_EQ(CBWString("en"), spPocket->GetLocaleName());
  EXPECT_EQ(CBWString("English"), spPocket->GetLocaleValue());
  EXPECT_EQ(CBWString("pocket-1"), spPocket->GetPocketID());
  // A server part without an address: one local address for server and client.
  EXPECT_TRUE(std::regex_match(spPocket->GetServerAddress().c_str(), std::regex("LOCAL:[0-9]+")));
  EXPECT_EQ(spPocket->GetServerAddress(), spPocket->GetListenAddress());
  // The playable is its own client playable: one launch data object for both.
  ASSERT_TRUE(spPocket->GetServerLaunchData());
  EXPECT_EQ(spPocket->GetServerLaunchData(), spPocket->GetClientLaunchData());
  const CPocketLaunchData& rLaunch = *spPocket->GetServerLaunchData();
  ASSERT_EQ(2u, rLaunch.m_vecLayerDirs.size());
  // The order of the layers is part of what is checked: the folder with the binaries comes before
  // the data folder.
  EXPECT_EQ(m_pathBin, fs::path(rLaunch.m_vecLayerDirs[0].c_str()));
  EXPECT_EQ(m_pathData, fs::path(rLaunch.m_vecLayerDirs[1].c_str()));
  EXPECT_EQ(CBWString("-level 1"), rLaunch.m_strPlayableParams);
  EXPECT_EQ(CBWString("English"), rLaunch.m_strLocaleValue);
  EXPECT_TRUE(log.Contains("----- Creating Pocket -----"));

  const CPocketPtr spSecond = Create(MakeDesc(true, false));
  ASSERT_TRUE(spSecond);
  // The first pocket is still alive here, so two pockets at the same time must not be given the
  // same local address.
  EXPECT_NE(spPocket->GetServerAddress(), spSecond->GetServerAddress());

  // Without a server part and address both stay empty; a given address is kept.
  const CPocketPtr spClientOnly = Create(MakeDesc(false, true));
  ASSERT_TRUE(spClientOnly);
  EXPECT_TRUE(spClientOnly->GetServerAddress().empty());
  EXPECT_TRUE(spClientOnly->GetListenAddress().empty());
  const CPocketPtr spRemote = Create(MakeDesc(true, true, "game.example", 5000));
  ASSERT_TRUE(spRemote);
  // A given host and port are joined to one text, "game.example" and 5000 to "game.example:5000".
  // No listen address is derived from them.
  EXPECT_EQ(CBWString("game.example:5000"), spRemote->GetServerAddress());
  EXPECT_TRUE(spRemote->GetListenAddress().empty());
}

TEST_F(PocketTest, PocketServerFactory) {
  Install("test_module_v2");
  const CProductPtr spProduct = CProduct::CreateFromFile(CBWString((m_pathProduct / "product.xml").string()));
  ASSERT_TRUE(spProduct && spProduct->LoadProduct(0));
  const CPlayablePtr spPlayable = spProduct->GetReleases()[0]->GetPlayables()[0];
  // This way of creation starts from a loaded playable instead of a description. No pocket ID or
  // listen address is passed in, and both stay empty.
  const CPocketPtr spPocket = CPocket::Create(m_spQueue, spPlayable, "en", "127.0.0.1", 5000, nullptr);
  ASSERT_TRUE(spPocket);
  EXPECT_EQ(CBWString("127.0.0.1:5000"), spPocket->GetServerAddress());
  EXPECT_TRUE(spPocket->GetListenAddress().empty());
  EXPECT_TRUE(spPocket->GetPocketID().empty());
  EXPECT_EQ(CBWString("English"), spPocket->GetLocaleValue());
  LogCapture log;
  // A port alone is not enough: an empty address is refused, and the log carries the condition
  // that did not hold.
  EXPECT_FALSE(CPocket::Create(m_spQueue, spPlayable, "en", "", 5000, nullptr));
  EXPECT_TRUE(log.ContainsSubstring("!rIpAddress.empty()"));
}

TEST_F(PocketTest, LaunchDataPutsTheExtraLayerFirst) {
  Install("test_module_v2");
  const CProductPtr spProduct = CProduct::CreateFromFile(CBWString((m_pathProduct / "product.xml").string()));
  ASSERT_TRUE(spProduct && spProduct->LoadProduct(0));
  const CPlayablePtr spPlayable = spProduct->GetReleases()[0]->GetPlayables()[0];
  // The product brings two layers, so an extra one makes three, with the extra at index 0 and the
  // installed ones after it. An empty extra path adds no entry and leaves two.
  const CPocketLaunchDataPtr spWith = CPocketLaunchData::Create(spPlayable.get(), "v", "/extra");
  ASSERT_TRUE(spWith);
  ASSERT_EQ(3u, spWith->m_vecLayerDirs.size());
  EXPECT_EQ(CBWString("/extra"), spWith->m_vecLayerDirs[0]);
  EXPECT_EQ(2u, CPocketLaunchData::Create(spPlayable.get(), "v", "")->m_vecLayerDirs.size());
  // Without a playable there are no layers to collect, and the result is null instead of an empty
  // launch data object.
  EXPECT_FALSE(CPocketLaunchData::Create(nullptr, "v", ""));
}

// Whatever a description names, the pocket loads only a module inside the installed layers.
TEST_F(PocketTest, RefusesContentOutsideTheInstalledProduct) {
  // One attempt to lead the pocket to other content. The link flag and the extension path shape
  // what is installed, while fnEdit, where set, replaces the description; it takes the pointer by
  // reference for that. It is given the product's name when it runs, because each case installs
  // anew.
  struct Case {
    const char* szName;
    bool bLink;
    const char* szExtensionPath;
    std::function<void(CPocketDescPtr&, const std::string& strProduct)> fnEdit;
    const char* szLog;
  };
  const Case arrCases[] = {
      {"product file outside the roots", false, "game.so",
       [](CPocketDescPtr& spDesc, const std::string& strProduct) {
         // The file outside is an exact copy of the installed one, so its place is the only ground
         // for refusing it. Overwriting lets the copy succeed when an earlier run left one behind.
         fs::create_directories(Outside());
         const fs::path pathCopy = Outside() / (strProduct + ".xml");
         fs::copy_file(ContentRoot() / strProduct / "product.xml", pathCopy, fs::copy_options::overwrite_existing);
         CPocketDescPtr spOther = CPocketDesc::Create();
         spOther->SetRelease(CBWString(pathCopy.string()), CBWString(strProduct.data(), strProduct.size()), "1.0");
         spOther->SetPlayableRef("o", PLAYABLE_TYPE_STANDARD, "main", "1");
         spOther->SetOptions("en", "", -1);
         spDesc = spOther;
       },
       "is not the installed product file"},
      {"module linked from outside", true, "game.so", nullptr, "does not lie inside the installed layers"},
      {"module path through ..", false, "x/../../outside.so", nullptr, "Refusing extension path"},
      {"product name with a separator", false, "game.so",
       [](CPocketDescPtr& spDesc, const std::string& strProduct) {
         // This name leads out of the content root and back into it, to the product that really is
         // installed. The refusal therefore comes from the separator in the name, not from a
         // product that could not be found.
         CPocketDescPtr spOther = CPocketDesc::Create();
         spOther->SetRelease("", CBWString(("../Brackwater Software/" + strProduct).c_str()), "1.0");
         spOther->SetPlayableRef("o", PLAYABLE_TYPE_STANDARD, "main", "1");
         spOther->SetOptions("en", "", -1);
         spDesc = spOther;
       },
       "is not a plain folder name"},
      {"playable hash that is no content hash", false, "game.so",
       [](CPocketDescPtr& spDesc, const std::string& strProduct) {
         CPocketDescPtr spOther = CPocketDesc::Create();
         spOther->SetRelease("", CBWString(strProduct.data(), strProduct.size()), "1.0");
         spOther->SetPlayableRef("../../x");
         spOther->SetOptions("en", "", -1);
         spDesc = spOther;
       },
       "is not a content hash"},
  };
  for (const Case& rCase : arrCases) {
    SCOPED_TRACE(rCase.szName);
    // Each case gets its own installation, so a linked module or an odd extension path does not
    // reach the next one.
    Install("test_module_v2", rCase.bLink, rCase.szExtensionPath);
    CPocketDescPtr spDesc = MakeDesc(true, true);
    if (rCase.fnEdit) rCase.fnEdit(spDesc, m_strProduct);
    // The capture begins after the description is ready, so that the text looked for comes from
    // the creation of the pocket.
    LogCapture log;
    EXPECT_FALSE(Create(spDesc));
    EXPECT_TRUE(log.ContainsSubstring(rCase.szLog));
    // Nothing was loaded: the module never saw an init.
    EXPECT_EQ(0u, m_spModule->Count("VX2_Init"));
  }
}

// Runs the start operation by hand, one Perform per step; the states passed and the result.
struct StartRun {
  // Holds a state once for as long as it lasts: a server polled several times while it starts
  // still gives one STATE_STARTING_SERVER.
  std::vector<int> vecStates;
  bool bResult = true;
  int nStatus = 0;
};

// The state is read after each Perform, so a failing step leaves the state it failed in as the
// last entry; a refused server start gives STATE_INIT alone. The loop ends with the operation, at
// the first failure, or after nMaxSteps, which keeps an operation that never finishes from hanging
// the test. Callers judge a failure by bResult, as the status is only what the operation itself
// reports.
StartRun RunStart(CPocketOperStart* pOperation, int nMaxSteps = 50) {
  StartRun run;
  for (int i = 0; i < nMaxSteps && pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING; ++i) {
    run.bResult = pOperation->Perform();
    if (run.vecStates.empty() || run.vecStates.back() != pOperation->GetState())
      run.vecStates.push_back(pOperation->GetState());
    if (!run.bResult) break;
  }
  run.nStatus = pOperation->GetStatus();
  return run;
}

TEST_F(PocketTest, StartOperationSteps) {
  using S = CPocketOperStart;
  // The config text scripts the module, with a list of statuses answered one after the other. For
  // "server_status=0,1" the answer 0 keeps the operation in STATE_STARTING_SERVER, and the
  // following 1 lets it move on to the server's operations or to STATE_SERVER_STARTED.
  struct Case {
    const char* szName;
    const char* szConfig;
    bool bServer;
    bool bClient;
    bool bOperations;
    std::vector<int> vecStates;
    bool bResult;
  };
  // A part that the description lacks is passed over, but its started state is still entered. A
  // pocket with only a client therefore begins with STATE_SERVER_STARTED, and one without parts
  // goes through both started states to STATE_DONE.
  const Case arrCases[] = {
      {"no parts", "", false, false, false, {S::STATE_SERVER_STARTED, S::STATE_CLIENT_STARTED, S::STATE_DONE}, true},
      {"server and client with operations",
       "server_status=0,1;client_status=0,0,1;op_polls=1",
       true,
       true,
       true,
       {S::STATE_STARTING_SERVER, S::STATE_SERVER_OPERATIONS, S::STATE_SERVER_STARTED, S::STATE_STARTING_CLIENT,
        S::STATE_CLIENT_OPERATIONS, S::STATE_CLIENT_STARTED, S::STATE_DONE},
       true},
      {"server start refused", "start=fail", true, true, false, {S::STATE_INIT}, false},
      {"server fails while starting", "server_status=0,4", true, true, false, {S::STATE_STARTING_SERVER}, false},
      {"server in an unexpected state", "server_status=3", true, false, false, {S::STATE_STARTING_SERVER}, false},
      {"client fails while starting",
       "client_status=4",
       false,
       true,
       false,
       {S::STATE_SERVER_STARTED, S::STATE_STARTING_CLIENT},
       false},
      {"a server operation fails",
       "op_result=failed",
       true,
       false,
       true,
       {S::STATE_STARTING_SERVER, S::STATE_SERVER_OPERATIONS},
       false},
  };
  for (const Case& rCase : arrCases) {
    SCOPED_TRACE(rCase.szName);
    Install("test_module_v2");
    CPocketDescPtr spDesc = MakeDesc(rCase.bServer, rCase.bClient);
    // The operations have to be in the description before the start operation runs, which works
    // through them once the part they belong to is up.
    if (rCase.bOperations && rCase.bServer) {
      spDesc->GetServerDesc()->AppendOperation(CPD_ServerOperUserJoin::Create("u1", "Ann"));
      spDesc->GetServerDesc()->AppendOperation(CPD_ServerOperSetServerAttr::Create("map", "m1"));
      spDesc->GetServerDesc()->AppendOperation(CPD_ServerOperSetUserAttr::Create("u1", "team", "red"));
    }
    if (rCase.bOperations && rCase.bClient)
      spDesc->GetClientDesc()->AppendOperation(CPD_ClientOperSetClientAttr::Create("volume", "5"));
    const CPocketPtr spPocket = Create(spDesc);
    ASSERT_TRUE(spPocket);
    m_spModule->Configure(rCase.szConfig);
    // The test owns this raw pointer until the Release at the end of the loop. Only EXPECT checks
    // stand between the two, because a failed ASSERT would return from the test and leave the
    // operation unreleased.
    auto* pOperation = new CPocketOperStart(spPocket, spDesc, "");
    const StartRun run = RunStart(pOperation);
    EXPECT_EQ(rCase.vecStates, run.vecStates);
    EXPECT_EQ(rCase.bResult, run.bResult);
    if (rCase.bResult) {
      EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, run.nStatus);
      LogCapture log;
      // A finished operation cannot be performed again: it returns false and logs its state, where
      // 7 is STATE_DONE, the last state of each successful case.
      EXPECT_FALSE(pOperation->Perform());
      EXPECT_TRUE(log.Contains("Invalid state 7 to try to perform this operation in."));
    }
    // One copy of the journal serves all the counts below, so they describe the same moment.
    const std::vector<std::string> vecJournal = m_spModule->Journal();
    if (!rCase.bServer && !rCase.bClient) {
      EXPECT_EQ(0u, TestModule::CountIn(vecJournal, "VX2_StartServer"));
    }
    if (rCase.bOperations && rCase.bResult) {
      // Join gets the name before the ID; each operation is ended once it finished.
      EXPECT_EQ(1u, TestModule::CountIn(vecJournal, "VX2_Join name=Ann id=u1"));
      EXPECT_EQ(1u, TestModule::CountIn(vecJournal, "VX2_SetServerAttrValue"));
      EXPECT_EQ(1u, TestModule::CountIn(vecJournal, "VX2_SetUserAttrValue"));
      EXPECT_EQ(1u, TestModule::CountIn(vecJournal, "VX2_SetClientAttrValue"));
      // Three server operations and one client operation make four, each ended once.
      EXPECT_EQ(4u, TestModule::CountIn(vecJournal, "VX2_FinishOperation"));
    }
    pOperation->Release();
  }
}

TEST_F(PocketTest, StartOperationOnTheQueueWithAHeadlessClient) {
  Install("test_module_v2");
  const CPocketDescPtr spDesc = MakeDesc(true, true);
  // Here the queue performs the steps and the test only watches the status. The statuses make it
  // poll more than once for both server and client.
  m_spModule->Configure("server_status=0,0,1;client_status=0,1");
  // Given a queue instead of a pocket, the operation creates the pocket itself from the
  // description. The non-empty last argument selects the headless client; the step test above
  // passes an empty one.
  auto* pOperation = new CPocketOperStart(m_spQueue, spDesc, "controller");
  ASSERT_TRUE(pOperation->GetPocket());
  ASSERT_TRUE(m_spQueue->QueueOperation(pOperation));
  // The bound ends the wait if the operation hangs, and the status check after the loop then
  // reports it as a failure.
  const auto timeLimit = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(20));
  while (pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING &&
         std::chrono::steady_clock::now() < timeLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, pOperation->GetStatus());
  EXPECT_EQ(1u, m_spModule->Count("VX2_StartHeadlessClient"));
  EXPECT_EQ(0u, m_spModule->Count("VX2_StartClient"));
  pOperation->Release();
}

TEST_F(PocketTest, StartOperationWithoutAPocketFails) {
  Install("test_module_v2");
  CPocketDescPtr spDesc = MakeDesc(true, true);
  // No product of this name is installed, so the constructor ends up without a pocket. It has no
  // result to return, and the failure shows only when the operation is first performed.
  spDesc->SetRelease("", "NotInstalled", "1.0");
  auto* pOperation = new CPocketOperStart(m_spQueue, spDesc, "");
  EXPECT_FALSE(pOperation->GetPocket());
  LogCapture log;
  EXPECT_FALSE(pOperation->Perform());
  EXPECT_TRUE(log.ContainsSubstring("m_spPocket"));
  pOperation->Release();
}

// Where the client connects: the listen address, else the server address, or what the
// pocket's own server reports once it runs.
TEST_F(PocketTest, ClientConnectAddress) {
  // Port 9 goes with whichever address is given, so "srv" is expected as "srv:9". A reported
  // address is used as the module gives it, with its own port.
  struct Case {
    const char* szName;
    const char* szConfig;
    bool bServer;
    std::string strServerAddress;
    std::string strListenAddress;
    const char* szExpected;  // null: the start fails
  };
  // In "1,0,0,1" the first 1 lets WaitOnStartServer below return. StartClient then meets the two 0
  // answers, has to wait for the last 1, and only then takes the reported address. With "1,0,4"
  // the server fails during that same wait, and the client is not started. A server that runs but
  // reports no address leaves the given server address in use.
  const Case arrCases[] = {
      {"listen address", "", true, "srv", "listen", "listen:9"},
      {"remote server", "", false, "srv", "", "srv:9"},
      {"own server's reported address", "server_status=1,0,0,1;server_address=reported:1", true, "srv", "",
       "reported:1"},
      {"own server without an address", "server_status=1,1", true, "srv", "", "srv:9"},
      {"own server fails while the client waits", "server_status=1,0,4", true, "srv", "", nullptr},
  };
  for (const Case& rCase : arrCases) {
    SCOPED_TRACE(rCase.szName);
    Install("test_module_v2");
    const CPocketPtr spPocket =
        Create(MakeDesc(rCase.bServer, true, rCase.strServerAddress, 9, rCase.strListenAddress));
    ASSERT_TRUE(spPocket);
    m_spModule->Configure(rCase.szConfig);
    // A server has to be started first where the pocket has one, since the client may need to ask
    // it for its address. With a remote server there is nothing to start.
    if (rCase.bServer) {
      ASSERT_TRUE(spPocket->StartServer());
      ASSERT_TRUE(spPocket->WaitOnStartServer());
    }
    const bool bStarted = spPocket->StartClient("u1", ExtClientResolution{800, 600, false, 0}, nullptr);
    EXPECT_EQ(rCase.szExpected != nullptr, bStarted);
    if (rCase.szExpected != nullptr) {
      // The whole journal line is compared, so the pocket ID, user, window size and number of
      // layers have to arrive together with the address.
      EXPECT_EQ(1u, m_spModule->Count(std::string("VX2_StartClient connect=") + rCase.szExpected +
                                      " pocket=pocket-1 user=u1 size=800x600 layers=2"));
    }
  }
}

// Expects the same content whichever interface version the module has, so differences between the
// modules' records must be gone once the data is copied. An attribute missing from a map makes
// at() throw, which gtest reports as a failure.
void ExpectServerData(const PocketServerData& rData) {
  EXPECT_EQ(7, rData.m_nServerValue);
  ASSERT_EQ(2u, rData.m_vecUsers.size());
  const PocketUser& rAnn = rData.m_vecUsers[0];
  EXPECT_EQ(CBWString("u1"), rAnn.m_strID);
  EXPECT_EQ(CBWString("Ann"), rAnn.m_strName);
  EXPECT_EQ(CBWString("red"), rAnn.m_mapValues.at("team").m_strValue);
  EXPECT_EQ(CBWString("0"), rAnn.m_mapValues.at("AI").m_strValue);
  EXPECT_EQ(CBWString("No"), rAnn.m_mapValues.at("AI").m_strDisplay);
  // Bot's record carries only its first value.
  const PocketUser& rBot = rData.m_vecUsers[1];
  EXPECT_EQ(CBWString("Bot"), rBot.m_strName);
  EXPECT_EQ(1u, rBot.m_mapValues.size());
  EXPECT_EQ(CBWString("Blue"), rBot.m_mapValues.at("team").m_strDisplay);
  ASSERT_EQ(2u, rData.m_vecUserAttrDefs.size());
  const PocketAttrDef& rTeam = rData.m_vecUserAttrDefs[0];
  EXPECT_EQ(CBWString("string"), rTeam.m_strType);
  EXPECT_EQ(CBWString("Team"), rTeam.m_strDisplayName);
  // Each limit has a flag that says whether the module set it, and the limit counts only with its
  // flag. The team attribute has a maximum length of 8 and two valid values, but no minimum
  // length.
  EXPECT_TRUE(rTeam.m_bHasMaxLength && rTeam.m_bHasValidValues && rTeam.m_bIsUserSettable);
  EXPECT_FALSE(rTeam.m_bHasMinLength || rTeam.m_bIsMutex);
  EXPECT_EQ(8, rTeam.m_nMaxLength);
  ASSERT_EQ(2u, rTeam.m_vecValidValues.size());
  EXPECT_EQ(CBWString("blue"), rTeam.m_vecValidValues[1].m_strValue);
  EXPECT_EQ(CBWString("Blue"), rTeam.m_vecValidValues[1].m_strDisplay);
  EXPECT_EQ(CBWString("AI"), rData.m_vecUserAttrDefs[1].m_strName);
  ASSERT_EQ(1u, rData.m_vecServerAttrDefs.size());
  EXPECT_EQ(CBWString("Map One"), rData.m_mapServerAttrValues.at("map").m_strDisplay);
}

// Copies of module data; the module's memory is freed by the host (the leak checker of the
// test build would report it otherwise).
TEST_F(PocketTest, ServerAndClientDataCopies) {
  // The same steps run against both interface versions; only the texts of a single attribute's
  // value differ between them further down.
  for (const char* szModule : {"test_module_v2", "test_module_v1"}) {
    SCOPED_TRACE(szModule);
    Install(szModule);
    const CPocketPtr spPocket = Create(MakeDesc(true, true, "srv", 9));
    ASSERT_TRUE(spPocket);
    m_spModule->Configure("server_address=reported:1");
    ASSERT_TRUE(spPocket->StartServer());
    ASSERT_TRUE(spPocket->StartClient("u1", ExtClientResolution{640, 480, false, 0}, nullptr));

    PocketServerData objServer;
    ASSERT_TRUE(spPocket->GetServerData(objServer));
    ExpectServerData(objServer);
    EXPECT_EQ(spPocket->GetServer(), objServer.m_vxServer);
    // The pocket was created with "srv" and 9, yet the data carries the address the running server
    // reports.
    EXPECT_EQ(CBWString("reported:1"), objServer.m_strAddress);
    const bool bInterface2 = std::string(szModule) == "test_module_v2";
    // Interface 2 and V7 user records say who is connected (the low byte only).
    EXPECT_TRUE(objServer.m_vecUsers[0].m_bIsConnected);
    EXPECT_FALSE(objServer.m_vecUsers[1].m_bIsConnected);

    PocketClientData objClient;
    ASSERT_TRUE(spPocket->GetClientData(objClient));
    // The size comes from the module, not from the request: the client was started with 640x480 in
    // a window, and the module answers 800x600 in fullscreen.
    EXPECT_EQ(800, objClient.m_nWidth);
    EXPECT_EQ(600, objClient.m_nHeight);
    EXPECT_TRUE(objClient.m_bIsFullscreen);
    EXPECT_EQ(60, objClient.m_nRefreshRate);
    ASSERT_EQ(1u, objClient.m_vecAttrDefs.size());
    EXPECT_EQ(CBWString("10"), objClient.m_vecAttrDefs[0].m_strMaxValue);
    EXPECT_EQ(CBWString("Five"), objClient.m_mapAttrValues.at("volume").m_strDisplay);

    CBWString strValue;
    CBWString strDisplay;
    ASSERT_TRUE(spPocket->GetServerAttrValue("map", strValue, strDisplay));
    EXPECT_EQ(CBWString(bInterface2 ? "v-map" : "v4-map"), strValue);
    EXPECT_EQ(CBWString(bInterface2 ? "d-map" : "d4-map"), strDisplay);
    if (bInterface2) {
      // A pair without its display is refused, and both strings are still freed.
      LogCapture log;
      EXPECT_FALSE(spPocket->GetServerAttrValue("half", strValue, strDisplay));
      EXPECT_TRUE(log.ContainsSubstring("objValue.m_szDisplay"));
    }
  }
}

TEST_F(PocketTest, SaveResultsKeepTheLayersTheModuleKeeps) {
  Install("test_module_v2");
  const CPocketPtr spPocket = Create(MakeDesc(true, false, "srv", 9));
  ASSERT_TRUE(spPocket);
  ASSERT_TRUE(spPocket->StartServer());
  const CExtensionPtr& spExtension = spPocket->GetExtension();
  // The module is told to leave the binaries' layer out of its results, so one of the pocket's two
  // layers should be kept.
  m_spModule->Configure("drop_layer=" + m_pathBin.string());
  // Save returns a handle to the module's running operation. The results are read through it, so
  // it is finished only at the end of the test.
  void* pvSave = spExtension->Save(spPocket->GetServer(), "/tmp/new-save");
  ASSERT_NE(nullptr, pvSave);
  CBWString strParams;
  CBWString::StringList vecLayers;
  LogCapture log;
  ASSERT_TRUE(spExtension->GetSaveResults(spPocket->GetServer(), pvSave, strParams, vecLayers));
  EXPECT_EQ(CBWString("saved"), strParams);
  ASSERT_EQ(1u, vecLayers.size());
  EXPECT_EQ(m_pathData, fs::path(vecLayers[0].c_str()));
  EXPECT_TRUE(log.Contains("Not keeping: " + m_pathBin.string()));
  EXPECT_TRUE(log.Contains("Keeping: " + m_pathData.string()));

  // Layers alone do not make a result: without the playable parameters the whole read is refused,
  // as it is for a null handle. Neither refusal uses up the handle, which can still be finished
  // below.
  m_spModule->Configure("save_params=none");
  EXPECT_FALSE(spExtension->GetSaveResults(spPocket->GetServer(), pvSave, strParams, vecLayers));
  EXPECT_TRUE(log.ContainsSubstring("objSaveResults.m_szPlayableParams"));
  EXPECT_FALSE(spExtension->GetSaveResults(spPocket->GetServer(), nullptr, strParams, vecLayers));
  EXPECT_TRUE(spExtension->NotifySaveFinished(spPocket->GetServer(), 3, SAVE_SUCCEEDED));
  EXPECT_TRUE(spPocket->FinishVXOperation(pvSave));
}

// A module that never reports its stop done holds the shutdown only for the stop wait limit,
// and the pocket is destroyed anyway.
TEST_F(PocketTest, ShutdownOfAModuleThatNeverStops) {
  Install("test_module_v2");
  CPocketPtr spPocket = Create(MakeDesc(true, true, "srv", 9));
  ASSERT_TRUE(spPocket);
  // The module goes on answering 1 after it was told to stop, so only the time limit can end the
  // waits.
  m_spModule->Configure("status=1;stops=never");
  ASSERT_TRUE(spPocket->StartServer());
  ASSERT_TRUE(spPocket->StartClient("u1", ExtClientResolution{640, 480, false, 0}, nullptr));
  // The limit applies to each wait by itself. StopAll waits for the client and for the server, so
  // 300 ms twice gives the 600 ms expected as the least time below.
  CPocket::SetStopWaitLimit(std::chrono::milliseconds(300));
  LogCapture log;
  const auto timeStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(spPocket->StopAll(true));
  const auto elapsed = std::chrono::steady_clock::now() - timeStart;
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  // Two waits at the ten seconds that TearDown restores would take about 20 seconds, so the upper
  // bound shows that the shortened limit was used for both.
  EXPECT_LT(elapsed, velmora_test::HangBound(std::chrono::seconds(8)));
  EXPECT_TRUE(log.ContainsSubstring("Gave up waiting for the module client to stop"));
  EXPECT_TRUE(log.ContainsSubstring("Gave up waiting for the module server to stop"));
  // Dropping the pointer destroys the pocket while the module still claims to run. Client and
  // server must each be destroyed exactly once all the same.
  spPocket.reset();
  EXPECT_TRUE(log.Contains("Destroying pocket."));
  EXPECT_EQ(1u, m_spModule->Count("VX2_DestroyClient"));
  EXPECT_EQ(1u, m_spModule->Count("VX2_DestroyServer"));
}

// A module that reports its stop done ends the stop waits at once, long before their limit.
TEST_F(PocketTest, ShutdownWaitsOnlyUntilTheModuleReportsItsStop) {
  Install("test_module_v2");
  CPocketPtr spPocket = Create(MakeDesc(true, true, "srv", 9));
  ASSERT_TRUE(spPocket);
  // Without "stops=never" the module's status changes once it is told to stop, as the two statuses
  // read at the end confirm.
  m_spModule->Configure("status=1");
  ASSERT_TRUE(spPocket->StartServer());
  ASSERT_TRUE(spPocket->StartClient("u1", ExtClientResolution{640, 480, false, 0}, nullptr));
  LogCapture log;
  EXPECT_TRUE(spPocket->StopAll(true));
  // Neither wait ran to its limit.
  EXPECT_FALSE(log.ContainsSubstring("Gave up waiting"));
  EXPECT_EQ(EXT_RUN_STATUS_STOPPED, spPocket->GetClientStatus());
  EXPECT_EQ(EXT_RUN_STATUS_STOPPED, spPocket->GetServerStatus());
}

TEST_F(PocketTest, StopWaitsEndWithTheModulesStatus) {
  Install("test_module_v2");
  const CPocketPtr spPocket = Create(MakeDesc(true, true, "srv", 9));
  ASSERT_TRUE(spPocket);
  // A client that was never started reads as failed, and waiting for it to stop returns false.
  EXPECT_EQ(EXT_RUN_STATUS_FAILED, spPocket->GetClientStatus());
  EXPECT_FALSE(spPocket->WaitOnStopClient());
  // No stop is requested in this test: the waits only read the status. For the server the answer 2
  // keeps the wait going and 3 ends it with success.
  m_spModule->Configure("server_status=2,3;client_status=0");
  ASSERT_TRUE(spPocket->StartClient("u1", ExtClientResolution{640, 480, false, 0}, nullptr));
  ASSERT_TRUE(spPocket->StartServer());
  EXPECT_TRUE(spPocket->WaitOnStopServer());
  EXPECT_FALSE(spPocket->WaitOnStopClient());  // still starting
  EXPECT_FALSE(spPocket->StartServer());       // once per pocket
}

TEST_F(PocketTest, QuitOperationStopsWithoutWaiting) {
  Install("test_module_v2");
  const CPocketPtr spPocket = Create(MakeDesc(true, false, "srv", 9));
  ASSERT_TRUE(spPocket);
  ASSERT_TRUE(spPocket->StartServer());
  CVelmoraOperation* pQuit = spPocket->CreateQuitOperation();
  // A single Perform finishes the operation. The journal below has the stop call but no status
  // query, which shows that nothing waited for the server to stop.
  EXPECT_TRUE(pQuit->Perform());
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, pQuit->GetStatus());
  pQuit->Release();
  EXPECT_EQ(1u, m_spModule->Count("VX2_StopServer"));
  EXPECT_EQ(0u, m_spModule->Count("VX2_GetServerStatus"));
}

TEST_F(PocketTest, CodesAndRequests) {
  Install("test_module_v2");
  const CPocketPtr spPocket = Create(MakeDesc(true, false, "srv", 9));
  ASSERT_TRUE(spPocket);
  // The value 42 shows whether a failed read touches its output. The exit code leaves it alone,
  // while the fail error code sets it to 0, so the return value has to be checked in both cases.
  int nCode = 42;
  EXPECT_FALSE(spPocket->GetClientExitCode(nCode));
  EXPECT_EQ(42, nCode);
  EXPECT_FALSE(spPocket->GetClientFailErrorCode(nCode));
  EXPECT_EQ(0, nCode);
  spPocket->SetServerFailErrorCode(5);
  EXPECT_TRUE(spPocket->GetServerFailErrorCode(nCode));
  EXPECT_EQ(5, nCode);
  // The call succeeds although no server has been started yet.
  EXPECT_TRUE(spPocket->SuspendServer(nullptr));
  // A failed pocket ID change keeps the old one.
  EXPECT_EQ(nullptr, spPocket->SetPocketId("new"));
  EXPECT_EQ(CBWString("pocket-1"), spPocket->GetPocketID());
  ASSERT_TRUE(spPocket->StartServer());
  // The server runs now, so the module accepts the change and returns an operation. The pocket
  // takes on the new ID as soon as the call returns, before the operation has been waited for.
  void* pvOperation = spPocket->SetPocketId("new");
  ASSERT_NE(nullptr, pvOperation);
  EXPECT_EQ(CBWString("new"), spPocket->GetPocketID());
  EXPECT_TRUE(spPocket->WaitOnVXOperation(pvOperation));
}

}  // namespace
