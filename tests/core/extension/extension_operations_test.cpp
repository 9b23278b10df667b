// Module operations through the test game modules: which slot serves an operation for each
// interface and set of slots, and the refusals that never reach the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/util/velmora_operation.h"
#include "core/extension/extension.h"
#include "core/pocket/pocket_launch_data.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_modules/test_module_control.h"

using velmora_test::LogCapture;
using velmora_test::TestModule;

namespace {

// The caller passes a bare name: "test_module_v1" gives VELMORA_TEST_MODULE_DIR followed by
// "/test_module_v1.so".
std::string ModulePath(const std::string& strName) {
  // Built in place: GCC 12 (-O2 and up) warns that moving a temporary string built with +
  // reads past the temporary's short-string buffer.
  std::string strPath(VELMORA_TEST_MODULE_DIR "/");
  strPath.append(strName).append(".so");
  return strPath;
}

// What the host needs of a pocket to start a module's server and client.
class CStandInPocket : public CExtPocket {
 public:
  // The pocket has no queue and hands out no operations; the setters below just answer true.
  CVelmoraOperationQueuePtr GetOperationQueue() override { return nullptr; }
  CVelmoraOperation* CreateQuitOperation() override { return nullptr; }
  CVelmoraOperation* SaveServer(PlayableType, const CBWString&, const CBWString&, int, int) override { return nullptr; }
  bool SuspendServer(const ExtDateTime*) override { return true; }
  bool SetClientExitCode(int) override { return true; }
  bool SetClientFailErrorCode(int) override { return true; }
  bool SetServerExitCode(int) override { return true; }
  bool SetServerFailErrorCode(int) override { return true; }
  const CPocketLaunchData* GetServerLaunchData() const override { return &m_objLaunch; }
  const CPocketLaunchData* GetClientLaunchData() const override { return &m_objLaunch; }
  const CBWString& GetServerAddress() const override { return m_strAddress; }

  CPocketLaunchData m_objLaunch{{"/layers/a", "/layers/b"}, "-p", "English"};
  // The table rows that expect "connect=host:1" in the journal take that text from here, so the
  // two change together.
  CBWString m_strAddress = "host:1";
};

using Operation = std::function<bool(CExtension&, CStandInPocket&)>;

// Tells whether the module gave a server. A started server is destroyed at once, while its pocket
// is still alive; after that the pointer is only compared with null, not followed.
bool StartServer(CExtension& rExt, CStandInPocket& rPocket) {
  ExtServerPtr vxServer = rExt.StartServer(&rPocket);
  if (vxServer != nullptr) rExt.DestroyServer(vxServer);
  return vxServer != nullptr;
}

bool StartClient(CExtension& rExt, CStandInPocket& rPocket) {
  // The client rows look for this refresh rate: the V3 slot journals refresh=60, while the plain
  // slot journals refresh=0 and the host logs that the rate was ignored.
  ExtClientPtr vxClient = rExt.StartClient(&rPocket, "u1", ExtClientResolution{640, 480, false, 60}, nullptr);
  if (vxClient != nullptr) rExt.DestroyClient(vxClient);
  return vxClient != nullptr;
}

// Runs the operation on a server handle made by hand (the module is not asked to start).
Operation OnServer(std::function<bool(CExtension&, ExtServerPtr)> fn) {
  // fn is captured by value because the returned operation outlives this call. Rows that need a
  // client use the same handle, as with SetClientResolution and HandleInputEvent.
  return [fn](CExtension& rExt, CStandInPocket& rPocket) {
    ExtHandle objHandle{&rPocket, nullptr};
    return fn(rExt, &objHandle);
  };
}

// Each row loads a module with a chosen set of slots, runs one operation through CExtension, then
// checks the result, the module's journal and the host's log.
TEST(ExtensionOperations, SlotChoicePerInterfaceAndVersion) {
  struct Case {
    const char* szModule;
    // Handed to the module as "slots=..."; besides comma-separated slot names the rows use the
    // words all and none.
    const char* szSlots;
    Operation fnOperation;
    bool bResult;
    const char* szCalled;  // the slot the module journals; null: none of szNotCalled either
    // The V8 client row lists VX_StartClient here although its journal holds a VX_StartClientV8
    // line, so the count has to tell a whole slot name from the beginning of a longer one.
    std::vector<std::string> vecNotCalled;
    // Null means the log isn't checked for the row, not that it must be empty.
    const char* szLog;
  };
  const Operation fnServerData = OnServer([](CExtension& rExt, ExtServerPtr vxServer) {
    PocketServerData objData;
    // Asking for exactly two users shows that the module's data came through, not just a success
    // value.
    return rExt.GetServerData(vxServer, objData) && objData.m_vecUsers.size() == 2;
  });
  const Operation fnResolution = OnServer([](CExtension& rExt, ExtServerPtr vxClient) {
    void* pvOperation = rExt.SetClientResolution(vxClient, ExtClientResolution{1, 2, false, 75});
    // The module's operation has to be finished too, which is why the rows for this function offer
    // VX_FinishOperation beside the resolution slots.
    return pvOperation != nullptr && rExt.FinishOperation(pvOperation);
  });
  // The first three rows take slots away one by one: with V8 present it is called, without it V3
  // is, and with neither the plain slot serves the call.
  const Case arrCases[] = {
      {"test_module_v1",
       "VX_StartClient,VX_StartClientV3,VX_StartClientV8,VX_DestroyClient",
       StartClient,
       true,
       "VX_StartClientV8",
       {"VX_StartClientV3", "VX_StartClient"},
       nullptr},
      {"test_module_v1",
       "VX_StartClient,VX_StartClientV3,VX_DestroyClient",
       StartClient,
       true,
       "VX_StartClientV3 connect=host:1 refresh=60",
       {"VX_StartClient"},
       nullptr},
      {"test_module_v1",
       "VX_StartClient,VX_DestroyClient",
       StartClient,
       true,
       "VX_StartClient connect=host:1 refresh=0",
       {},
       "Ignoring refresh rate of 60"},
      {"test_module_v2", "all", StartClient, true, "VX2_StartClient connect=host:1", {}, nullptr},
      {"test_module_v1",
       "VX_StartServer,VX_StartServerV8,VX_DestroyServer",
       StartServer,
       true,
       "VX_StartServerV8",
       {"VX_StartServer"},
       nullptr},
      {"test_module_v1", "VX_StartServer,VX_DestroyServer", StartServer, true, "VX_StartServer", {}, nullptr},
      {"test_module_v1", "none", StartServer, false, nullptr, {}, "Extension didn't have a StartServer function."},
      {"test_module_v2",
       "VX2_StopServer",
       StartServer,
       false,
       nullptr,
       {},
       "Extension didn't have a StartServer function."},
      {"test_module_v1",
       "VX_GetServerData,VX_GetServerDataV4,VX_GetServerDataV7",
       fnServerData,
       true,
       "VX_GetServerDataV7",
       {"VX_GetServerDataV4", "VX_GetServerData"},
       nullptr},
      {"test_module_v2", "all", fnServerData, true, "VX2_GetServerData", {}, nullptr},
      {"test_module_v1",
       "VX_SetClientResolution,VX_SetClientResolutionV3,VX_FinishOperation",
       fnResolution,
       true,
       "VX_SetClientResolutionV3",
       {"VX_SetClientResolution"},
       nullptr},
      {"test_module_v1",
       "VX_SetClientResolution,VX_FinishOperation",
       fnResolution,
       true,
       "VX_SetClientResolution",
       {},
       "Ignoring refresh rate of 75"},
      {"test_module_v1",
       "all",
       OnServer([](CExtension& rExt, ExtServerPtr vxClient) { return rExt.HandleInputEvent(vxClient, 0, nullptr); }),
       false,
       nullptr,
       {},
       "m_pVX2Funcs"},
      {"test_module_v1",
       "VX_GetPocketId",
       OnServer([](CExtension& rExt, ExtServerPtr vxServer) {
         // The older VX_GetPocketId slot is on offer, yet the row expects a refusal that names
         // VX_GetPocketIdV5: there is no fallback to the older slot as there is for StartServer.
         CBWString strID;
         return rExt.GetPocketId(vxServer, strID);
       }),
       false,
       nullptr,
       {},
       "m_pVXFuncs->VX_GetPocketIdV5"},
      {"test_module_v2",
       "all",
       OnServer([](CExtension& rExt, ExtServerPtr vxServer) { return rExt.Join(vxServer, "", "u1") != nullptr; }),
       false,
       nullptr,
       {"VX2_Join"},
       "!rStrUserName.empty()"},
      {"test_module_v2",
       "all",
       OnServer([](CExtension& rExt, ExtServerPtr vxServer) { return rExt.Join(vxServer, "Ann", "") != nullptr; }),
       false,
       nullptr,
       {"VX2_Join"},
       "!rStrUserID.empty()"},
      {"test_module_v2",
       "all",
       OnServer([](CExtension& rExt, ExtServerPtr vxServer) {
         CBWString strParams;
         CBWString::StringList vecLayers;
         return rExt.GetSaveResults(vxServer, nullptr, strParams, vecLayers);
       }),
       false,
       nullptr,
       {"VX2_GetSaveResults"},
       "pvOperation"},
  };
  for (const Case& rCase : arrCases) {
    SCOPED_TRACE(std::string(rCase.szModule) + " " + rCase.szSlots + " " + (rCase.szCalled ? rCase.szCalled : ""));
    TestModule objModule(ModulePath(rCase.szModule));
    // Configured before the load, because loading already runs the module's init.
    objModule.Configure(std::string("slots=") + rCase.szSlots);
    CExtensionPtr spExtension = CExtension::LoadExtension(CBWString(objModule.Path().c_str()));
    ASSERT_TRUE(spExtension);
    CStandInPocket objPocket;
    // The capture begins after the load, so lines logged while loading can't satisfy szLog.
    LogCapture log;
    EXPECT_EQ(rCase.bResult, rCase.fnOperation(*spExtension, objPocket));
    // Read before the extension is released, so whatever the release journals isn't part of the
    // check.
    const std::vector<std::string> vecJournal = objModule.Journal();
    if (rCase.szCalled != nullptr) {
      const bool bFound = std::any_of(vecJournal.begin(), vecJournal.end(), [&](const std::string& strLine) {
        // A match at position 0 makes szCalled a prefix: "VX_StartClientV8" accepts a line that
        // goes on with arguments, and a row can add them to be stricter, as "VX_StartClient
        // connect=host:1 refresh=0" does.
        return strLine.rfind(rCase.szCalled, 0) == 0;
      });
      EXPECT_TRUE(bFound);
    }
    for (const std::string& strNot : rCase.vecNotCalled)
      EXPECT_EQ(0u, TestModule::CountIn(vecJournal, strNot)) << strNot;
    if (rCase.szLog != nullptr) {
      EXPECT_TRUE(log.ContainsSubstring(rCase.szLog));
    }
    // Releases the extension while its pocket and the log capture still exist; left to the end of
    // the block it would go after them, as locals are destroyed in reverse order.
    spExtension.reset();
  }
}

// Null handles and a missing table give the failure values without calling the module.
TEST(ExtensionOperations, NullHandlesGiveTheFailureValues) {
  TestModule objModule(ModulePath("test_module_v2"));
  CExtensionPtr spExtension = CExtension::LoadExtension(CBWString(objModule.Path().c_str()));
  ASSERT_TRUE(spExtension);
  LogCapture log;
  // A null handle reports the failed status, so a caller polling it gets a final answer rather
  // than waiting on.
  EXPECT_EQ(EXT_RUN_STATUS_FAILED, spExtension->GetClientStatus(nullptr));
  EXPECT_EQ(EXT_RUN_STATUS_FAILED, spExtension->GetServerStatus(nullptr));
  EXPECT_EQ(EXT_OPER_STATUS_FAILED, spExtension->GetOperationStatus(nullptr));
  EXPECT_FALSE(spExtension->DestroyClient(nullptr));
  EXPECT_EQ(nullptr, spExtension->Save(nullptr, "/x"));
  EXPECT_TRUE(log.ContainsSubstring("vxClient"));
  EXPECT_TRUE(log.ContainsSubstring("vxServer"));
  EXPECT_EQ(1u, objModule.Journal().size());  // the init only
}

}  // namespace
