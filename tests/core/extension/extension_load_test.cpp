/*
 * Loads test modules from shared libraries through the extension host and checks which interface
 * is used, when init and cleanup run, and which function slot serves an operation. A test usually
 * names a module with TestModule, gives it settings, loads it with LoadExtension, and then reads
 * the module's journal of calls and the captured log. Settings have to be in place before the
 * load, because init acts on them. The returned pointer counts references and its last release
 * runs the module's cleanup, so scopes and resets in these tests are part of what is tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/extension/extension.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_modules/test_module_control.h"

namespace {

using velmora_test::LogCapture;
using velmora_test::TestModule;

// Takes the name without its extension. The folder is a macro that has to be defined when the
// tests are compiled.
std::string ModulePath(const std::string& strName) {
  return std::string(VELMORA_TEST_MODULE_DIR) + "/" + strName + ".so";
}

// Passes the length along with the bytes, so the text does not depend on a terminating zero.
CBWString Text(const std::string& str) { return CBWString(str.data(), str.size()); }

class ExtensionLoadTest : public velmora_test::TempDirTest {
 protected:
  // As a member it outlives the locals of a test body, so it also captures what is logged when an
  // extension is released at the end of a test.
  LogCapture m_log;
};

TEST_F(ExtensionLoadTest, LoadsThroughTheInterfaceTheModuleExports) {
  struct Case {
    const char* szModule;
    bool bInterface2;
    const char* szInitLine;
    const char* szVersionLine;
  };
  // The init lines are compared whole, so a change to a table's size or to the host version must
  // be repeated here. The host reports version 9 through interface 2 and version 8 through
  // interface 1.
  const Case kCases[] = {
      {"test_module_v2", true, "VX2_Init size=248 zeroed=1 host_size=240 host_version=9",
       "Extension implements version 2.9"},
      {"test_module_v1", false, "VX_Init size=304 zeroed=1 host_size=240 host_version=8",
       "Extension implements version 1.8"},
      // Interface 2 is tried first; the interface-1 entry points are never touched.
      {"test_module_both", true, "VX2_Init size=248 zeroed=1 host_size=240 host_version=9",
       "Extension implements version 2.9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szModule);
    // Declared outside the inner scope so that the journal can still be read after the extension
    // is gone.
    TestModule module(ModulePath(c.szModule));
    m_log.Clear();
    {
      // This is the only reference. It ends with the inner scope, and the checks after that scope
      // rely on the cleanup having run by then.
      CExtensionPtr spExtension = CExtension::LoadExtension(Text(module.Path()));
      ASSERT_NE(spExtension, nullptr);
      EXPECT_EQ(spExtension->IsInterface2(), c.bInterface2);
      if (c.bInterface2) {
        ASSERT_NE(spExtension->GetHostFuncs2(), nullptr);
        // The host table points back to the extension that owns it, and the table of the interface
        // not in use stays null.
        EXPECT_EQ(spExtension->GetHostFuncs2()->m_pvContext, spExtension.get());
        EXPECT_EQ(spExtension->GetHostFuncs(), nullptr);
        EXPECT_EQ(spExtension->GetModuleFuncs2()->m_size, sizeof(VL2ExtensionFuncs));
      } else {
        ASSERT_NE(spExtension->GetHostFuncs(), nullptr);
        EXPECT_EQ(spExtension->GetHostFuncs()->m_pvContext, spExtension.get());
        EXPECT_EQ(spExtension->GetHostFuncs2(), nullptr);
        EXPECT_EQ(spExtension->GetModuleFuncs()->m_size, sizeof(VLExtensionFuncs));
      }
      // The journal must hold this one line and nothing else. For the module with both interfaces,
      // this shows that VX_Init was not called as well.
      EXPECT_EQ(module.Journal(), std::vector<std::string>{c.szInitLine});
      EXPECT_TRUE(m_log.Contains(c.szVersionLine));
    }
    EXPECT_TRUE(m_log.Contains("Destroying extension."));
    // Cleanup has to go through the same interface as init, once, and not through the other one.
    EXPECT_EQ(module.Count(c.bInterface2 ? "VX2_Cleanup" : "VX_Cleanup"), 1u);
    EXPECT_EQ(module.Count(c.bInterface2 ? "VX_Cleanup" : "VX2_Cleanup"), 0u);
  }
}

TEST_F(ExtensionLoadTest, TwoUsersShareOneHostObjectAndCleanupRunsOnceAfterBoth) {
  TestModule module(ModulePath("test_module_v2"));
  const std::string strJournalFile = (root() / "journal.txt").string();
  // The journal goes to a file as well as to memory, so the two records can be compared at the
  // end.
  module.Configure("journal=" + strJournalFile);

  CExtensionPtr spFirst = CExtension::LoadExtension(Text(module.Path()));
  CExtensionPtr spSecond = CExtension::LoadExtension(Text(module.Path()));
  ASSERT_NE(spFirst, nullptr);
  // The same path text gives the same object while a reference to it is alive.
  EXPECT_EQ(spFirst, spSecond);
  // The two references are spFirst and spSecond. Whatever the host keeps to find the object again
  // is not counted, otherwise the last release here could not run cleanup.
  EXPECT_EQ(spFirst->GetRefCount(), 2);

  spFirst.reset();
  // One reference is left, so cleanup must not have run yet.
  EXPECT_EQ(module.Count("VX2_Cleanup"), 0u);
  spSecond.reset();

  // The file journal holds the same calls as the in-process one.
  const std::vector<std::string> vecFile = TestModule::SplitLines(velmora_test::ReadFile(strJournalFile));
  EXPECT_EQ(vecFile, module.Journal());
  EXPECT_EQ(TestModule::CountIn(vecFile, "VX2_Init"), 1u);
  EXPECT_EQ(TestModule::CountIn(vecFile, "VX2_Cleanup"), 1u);

  // Once released, the path loads afresh: the library is still there and init runs again.
  CExtensionPtr spAgain = CExtension::LoadExtension(Text(module.Path()));
  ASSERT_NE(spAgain, nullptr);
  // The journal was not cleared, so this counts the first init and the new one: 1 + 1 = 2.
  EXPECT_EQ(module.Count("VX2_Init"), 2u);
  spAgain.reset();
  EXPECT_EQ(module.Count("VX2_Cleanup"), 2u);
}

// Loads and last releases race on several threads: a load never gets an object that is
// being destroyed, and every host object that was made is cleaned up exactly once.
TEST_F(ExtensionLoadTest, ConcurrentLoadsAndReleasesPairInitWithCleanup) {
  TestModule module(ModulePath("test_module_v2"));
  const CBWString strPath = Text(module.Path());
  std::vector<std::thread> vecThreads;
  // Atomic because four threads add to it. The threads only count failures, and the check is made
  // once after they have ended.
  std::atomic<int> nFailures{0};
  for (int nThread = 0; nThread < 4; ++nThread)
    vecThreads.emplace_back([&] {
      // Four threads make 400 loads in all. The pointer dies at the end of each pass, so a last
      // release in one thread can meet a load in another.
      for (int i = 0; i < 100; ++i) {
        CExtensionPtr spExtension = CExtension::LoadExtension(strPath);
        if (spExtension == nullptr || spExtension->GetRefCount() < 1 || spExtension->GetModuleFuncs2() == nullptr)
          ++nFailures;
      }
    });
  // The counts below are final only after every thread has ended and dropped its reference.
  for (std::thread& thread : vecThreads) thread.join();
  EXPECT_EQ(nFailures, 0);
  EXPECT_GE(module.Count("VX2_Init"), 1u);
  // How often loads share an object depends on timing, so the number of inits can be anything from
  // 1 to 400. Only its match with the number of cleanups is fixed.
  EXPECT_EQ(module.Count("VX2_Init"), module.Count("VX2_Cleanup"));
  EXPECT_FALSE(m_log.ContainsSubstring("deleted CRefObject"));
}

TEST_F(ExtensionLoadTest, TwoSpellingsOfOnePathAreTwoHostObjectsOverOneLibrary) {
  TestModule module(ModulePath("test_module_v2"));
  CExtensionPtr spPlain = CExtension::LoadExtension(Text(module.Path()));
  // The doubled slash names the same file, but the host tells extensions apart by the text of the
  // path. The system still maps the library once, so both inits show up in one journal.
  CExtensionPtr spDoubled =
      CExtension::LoadExtension(Text(std::string(VELMORA_TEST_MODULE_DIR) + "//test_module_v2.so"));
  ASSERT_NE(spPlain, nullptr);
  ASSERT_NE(spDoubled, nullptr);
  EXPECT_NE(spPlain, spDoubled);
  EXPECT_EQ(module.Count("VX2_Init"), 2u);
  spPlain.reset();
  spDoubled.reset();
  // The two host objects are independent, so each runs cleanup for its own init, although the
  // library is shared.
  EXPECT_EQ(module.Count("VX2_Cleanup"), 2u);
}

TEST_F(ExtensionLoadTest, RefusedModulesLeaveNothingBehindAndAreNotCleanedUp) {
  struct Case {
    const char* szName;
    const char* szModule;
    const char* szConfig;
    std::vector<std::string> vecLog;  // lines that must have been logged
    size_t nInits;                    // init calls per load attempt
  };
  // The module without a cleanup function is refused before its init is called, hence 0. In the
  // other cases init runs once for each attempt, even where the version is what gets the module
  // refused.
  const Case kCases[] = {
      {"v2 init without cleanup", "test_module_v2_no_cleanup", "", {"pfCleanup2 is NULL"}, 0},
      {"init fails", "test_module_v2", "init=fail", {"Call pfInit(pVLFuncs, pVXFuncs) failed"}, 1},
      {"interface-1 init fails", "test_module_v1", "init=fail", {"Call pfInit(pVLFuncs, pVXFuncs) failed"}, 1},
      {"interface 1 above version 8",
       "test_module_v1",
       "version=9",
       {"Extension implements version 1.9", "pVXFuncs->m_version <= 8 is false"},
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    TestModule module(ModulePath(c.szModule));
    module.Configure(c.szConfig);
    m_log.Clear();
    EXPECT_EQ(CExtension::LoadExtension(Text(module.Path())), nullptr);
    for (const std::string& strLine : c.vecLog) EXPECT_TRUE(m_log.Contains(strLine)) << strLine;
    // The missing cleanup function is reported by its own message, so either line is accepted as
    // the sign of a refusal.
    EXPECT_TRUE(m_log.Contains("Creation of spExtension failed") || m_log.Contains("pfCleanup2 is NULL"));
    // No cache entry stays: a second attempt goes through the module again.
    EXPECT_EQ(CExtension::LoadExtension(Text(module.Path())), nullptr);
    // Two attempts were made, so a case with one init per attempt gives 2 x 1 = 2, and the case
    // without one gives 0. A refusal that was remembered would give half of that.
    EXPECT_EQ(module.Count("VX2_Init") + module.Count("VX_Init"), 2 * c.nInits);
    // Cleanup belongs to a successful load. It must not run for a refused module, not even for one
    // whose init was called.
    EXPECT_EQ(module.Count("VX2_Cleanup") + module.Count("VX_Cleanup"), 0u);
  }
}

TEST_F(ExtensionLoadTest, AMissingFileIsReportedWithTheSystemsReason) {
  const std::string strPath = (root() / "missing.so").string();
  EXPECT_EQ(CExtension::LoadExtension(Text(strPath)), nullptr);
  EXPECT_TRUE(m_log.Contains("Error loading module dylib '" + strPath + "'"));
  // The system's wording is not fixed, so the loop looks for a line of level 0 that names the file
  // but is not the host's own "Error loading" line.
  bool bReason = false;
  for (const velmora_test::CapturedLine& line : m_log.Lines())
    bReason = bReason || (line.level == 0 && line.message.find("missing.so") != std::string::npos &&
                          line.message.find("Error loading") == std::string::npos);
  EXPECT_TRUE(bReason);
}

// A module path is opened as a path: a bare file name means the working folder, never a
// library found on the system's search path; text that cannot name a file is refused.
TEST_F(ExtensionLoadTest, ModulePathsAreOpenedAsPathsOnly) {
  // A name without a slash would make the system loader search its library folders, where this one
  // is normally found. The host puts "./" in front, so the load fails in the working folder
  // instead.
  EXPECT_EQ(CExtension::LoadExtension(CBWString("libc.so.6")), nullptr);
  EXPECT_TRUE(m_log.Contains("Error loading module dylib './libc.so.6'"));

  // The working folder belongs to the whole process. It is changed for a single load and put back
  // before the checks.
  const std::filesystem::path oldDir = std::filesystem::current_path();
  std::filesystem::current_path(VELMORA_TEST_MODULE_DIR);
  TestModule module(ModulePath("test_module_v2"));
  CExtensionPtr spExtension = CExtension::LoadExtension(CBWString("test_module_v2.so"));
  std::filesystem::current_path(oldDir);
  EXPECT_NE(spExtension, nullptr);
  // The bare name reached the same library as the full path, so its init appears in this module's
  // journal.
  EXPECT_EQ(module.Count("VX2_Init"), 1u);

  m_log.Clear();
  // The part before the NUL is the path of a real module. Code that stops at the first zero byte
  // would load it, so the whole text has to be checked before it goes to the loader.
  const std::string strWithNul = module.Path() + std::string(1, '\0') + "x";
  EXPECT_EQ(CExtension::LoadExtension(CBWString(strWithNul.data(), strWithNul.size())), nullptr);
  EXPECT_TRUE(m_log.Contains("Module path contains a NUL character."));
  // The byte FF cannot occur in UTF-8, so this text is not a valid path for the host.
  const std::string strInvalid = std::string(VELMORA_TEST_MODULE_DIR) + "/\xFF.so";
  m_log.Clear();
  EXPECT_EQ(CExtension::LoadExtension(Text(strInvalid)), nullptr);
  // No loader error may appear: the text is turned down before the system is asked to open
  // anything.
  EXPECT_FALSE(m_log.ContainsSubstring("Error loading module dylib"));
  // Still the one init from the load by bare name; neither refused text ran any module code.
  EXPECT_EQ(module.Count("VX2_Init"), 1u);
}

TEST_F(ExtensionLoadTest, VersionLimitAppliesToInterfaceOneOnly) {
  struct Case {
    const char* szModule;
    const char* szConfig;
    bool bAccepted;
  };
  // Interface 1 is accepted up to and including version 8, with 0 allowed too. The same 100 that
  // is refused there passes through interface 2.
  const Case kCases[] = {
      {"test_module_v1", "version=8", true},
      {"test_module_v1", "version=0", true},
      {"test_module_v2", "version=100", true},
      {"test_module_v1", "version=100", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szModule) + " " + c.szConfig);
    TestModule module(ModulePath(c.szModule));
    module.Configure(c.szConfig);
    // The returned pointer is a temporary that dies with this statement, so an accepted extension
    // is released before the next case starts.
    EXPECT_EQ(CExtension::LoadExtension(Text(module.Path())) != nullptr, c.bAccepted);
  }
}

// Settings from the environment reach modules that a child process loads; the control
// export's own settings win.
TEST_F(ExtensionLoadTest, TestModulesTakeSettingsFromTheEnvironment) {
  const std::string strJournalFile = (root() / "env-journal.txt").string();
  // Set before any load, since the module takes its settings from here. The last argument replaces
  // a value that may already be set.
  setenv("VELMORA_TEST_MODULE_CONFIG", ("version=9;journal=" + strJournalFile).c_str(), 1);
  // The destructor removes the variable however the test ends, so that modules loaded by later
  // tests in this process do not pick it up.
  struct Unset {
    ~Unset() { unsetenv("VELMORA_TEST_MODULE_CONFIG"); }
  } unsetAtEnd;
  TestModule module(ModulePath("test_module_v1"));
  // The environment asks for version 9, which interface 1 refuses because it is above 8.
  EXPECT_EQ(CExtension::LoadExtension(Text(module.Path())), nullptr);
  // Only the version is overridden. The journal file still comes from the environment, which shows
  // that settings are merged one by one.
  module.Configure("version=8");
  EXPECT_NE(CExtension::LoadExtension(Text(module.Path())), nullptr);
  // The refused load and the accepted load both ran init and both wrote to the file named in the
  // environment: 1 + 1 = 2.
  EXPECT_EQ(TestModule::CountIn(TestModule::SplitLines(velmora_test::ReadFile(strJournalFile)), "VX_Init"), 2u);
}

TEST_F(ExtensionLoadTest, InitMayCallHostCallbacks) {
  TestModule module(ModulePath("test_module_v2"));
  // Makes the module log this text from inside its init, so the host's callbacks must already work
  // before the load has finished.
  module.Configure("init_log=hello from init");
  CExtensionPtr spExtension = CExtension::LoadExtension(Text(module.Path()));
  ASSERT_NE(spExtension, nullptr);
  bool bFound = false;
  // The line is looked up by its text because the host logs lines of its own during a load. The
  // checks inside then show that source, level and function name arrive with it.
  for (const velmora_test::CapturedLine& line : m_log.Lines())
    if (line.message == "hello from init") {
      bFound = true;
      EXPECT_EQ(line.source, "Velmora Extension");
      EXPECT_EQ(line.level, 7);
      EXPECT_EQ(line.function, "VX2_Init");
    }
  EXPECT_TRUE(bFound);
}

// Slot choice: interface 2 consults its own slot only; interface 1 takes the newest filled
// slot among those that serve the operation.
TEST_F(ExtensionLoadTest, SlotChoicePerFilledSlots) {
// A slot is identified by its byte offset in the function table, and 0 means that no slot was
// chosen. That works as long as no function slot lies at offset 0.
#define V1(slot) offsetof(VLExtensionFuncs, slot)
#define V2(slot) offsetof(VL2ExtensionFuncs, slot)
  using Op = ExtModuleOperation;
  struct Case {
    const char* szModule;
    const char* szSlots;
    Op eOperation;
    size_t nExpected;
  };
  // With the plain, V3 and V8 slots of StartClient filled, V8 is taken; without V8 the choice
  // falls to V3, and without both to the plain slot. A filled slot of another operation does not
  // help: with only VX_StopClient filled, GetPocketId gives 0. The same goes for an operation that
  // interface 1 cannot serve, such as HandleInputEvent, even when all its slots are filled.
  const Case kCases[] = {
      {"test_module_v1", "VX_StartClient,VX_StartClientV3,VX_StartClientV8", Op::StartClient, V1(VX_StartClientV8)},
      {"test_module_v1", "VX_StartClient,VX_StartClientV8", Op::StartClient, V1(VX_StartClientV8)},
      {"test_module_v1", "VX_StartClient,VX_StartClientV3", Op::StartClient, V1(VX_StartClientV3)},
      {"test_module_v1", "VX_StartClient", Op::StartClient, V1(VX_StartClient)},
      {"test_module_v1", "VX_StartServer,VX_StartServerV8", Op::StartServer, V1(VX_StartServerV8)},
      {"test_module_v1", "VX_StartServer", Op::StartServer, V1(VX_StartServer)},
      {"test_module_v1", "VX_SetClientResolution,VX_SetClientResolutionV3", Op::SetClientResolution,
       V1(VX_SetClientResolutionV3)},
      {"test_module_v1", "VX_GetClientData,VX_GetClientDataV4", Op::GetClientData, V1(VX_GetClientDataV4)},
      {"test_module_v1", "VX_GetClientData", Op::GetClientData, V1(VX_GetClientData)},
      {"test_module_v1", "all", Op::GetServerData, V1(VX_GetServerDataV7)},
      {"test_module_v1", "VX_GetServerData,VX_GetServerDataV4", Op::GetServerData, V1(VX_GetServerDataV4)},
      {"test_module_v1", "VX_GetServerData", Op::GetServerData, V1(VX_GetServerData)},
      {"test_module_v1", "all", Op::GetClientAttrValue, V1(VX_GetClientAttrValueV4)},
      {"test_module_v1", "VX_GetServerAttrValue", Op::GetServerAttrValue, V1(VX_GetServerAttrValue)},
      {"test_module_v1", "all", Op::GetUserAttrValue, V1(VX_GetUserAttrValueV4)},
      {"test_module_v1", "VX_GetSaveResults,VX_GetSaveResultsV6", Op::GetSaveResults, V1(VX_GetSaveResultsV6)},
      {"test_module_v1", "VX_GetSaveResults", Op::GetSaveResults, V1(VX_GetSaveResults)},
      {"test_module_v1", "all", Op::SetPocketId, V1(VX_SetPocketIdV5)},
      {"test_module_v1", "VX_StopClient", Op::GetPocketId, 0},
      {"test_module_v1", "VX_StopClient", Op::StopClient, V1(VX_StopClient)},
      {"test_module_v1", "none", Op::StartClient, 0},
      {"test_module_v1", "all", Op::HandleInputEvent, 0},
      {"test_module_v1", "all", Op::StartHeadlessClient, 0},
      {"test_module_v1", "all", Op::SetFrameRenderedCallback, 0},
      {"test_module_v2", "all", Op::StartClient, V2(VX2_StartClient)},
      {"test_module_v2", "all", Op::GetServerData, V2(VX2_GetServerData)},
      {"test_module_v2", "all", Op::HandleInputEvent, V2(VX2_HandleInputEvent)},
      {"test_module_v2", "all", Op::SetFrameRenderedCallback, V2(VX2_SetFrameRenderedCallbackV7)},
      {"test_module_v2", "VX2_StopClient", Op::StartClient, 0},
      {"test_module_v2", "VX2_StopClient", Op::StopClient, V2(VX2_StopClient)},
      // A module with both interfaces is served by interface 2 alone.
      {"test_module_both", "all", Op::StartServer, V2(VX2_StartServer)},
      {"test_module_both", "VX_StartClient", Op::StartClient, 0},
  };
#undef V1
#undef V2
  for (const Case& c : kCases) {
    // Many cases share a module and differ only in slots or operation, so a failure message needs
    // all three to identify its case.
    SCOPED_TRACE(std::string(c.szModule) + " " + c.szSlots + " operation " +
                 std::to_string(static_cast<int>(c.eOperation)));
    TestModule module(ModulePath(c.szModule));
    // The setting decides which slots the module fills during init, so it has to be given before
    // the load.
    module.Configure(std::string("slots=") + c.szSlots);
    CExtensionPtr spExtension = CExtension::LoadExtension(Text(module.Path()));
    ASSERT_NE(spExtension, nullptr);
    EXPECT_EQ(spExtension->ChooseModuleSlot(c.eOperation), c.nExpected);
  }
}

TEST_F(ExtensionLoadTest, FrameCallbacksNeedInterfaceTwoAndTheSlot) {
  struct Case {
    const char* szModule;
    const char* szSlots;
    bool bSupported;
  };
  // Both conditions are needed: interface 2 without the callback slot is not enough, and neither
  // is interface 1 with all of its slots filled.
  const Case kCases[] = {
      {"test_module_v2", "all", true},
      {"test_module_v2", "VX2_StartClient", false},
      {"test_module_v1", "all", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szModule) + " " + c.szSlots);
    TestModule module(ModulePath(c.szModule));
    module.Configure(std::string("slots=") + c.szSlots);
    CExtensionPtr spExtension = CExtension::LoadExtension(Text(module.Path()));
    ASSERT_NE(spExtension, nullptr);
    EXPECT_EQ(spExtension->DoClientsSupportOnFrameRendered(), c.bSupported);
  }
}

}  // namespace
