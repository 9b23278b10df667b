/*
 * Checks the core library's set-up and clean-up and the three name registries they fill: request
 * types, response types and pocket server command types. The fixture installs an observer that
 * records the name of each step, so order can be compared as a list, and captures the log, so a
 * refusal can be told apart by its message. The type objects are globals that outlive a single
 * test while the registries hold pointers to them, so the fixture's clean-up has to empty the
 * registries between tests.
 */
#include "core/velmora_lib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pocket/pocket_server_command_type.h"
#include "core/protocol/librarian_request_type.h"
#include "core/protocol/librarian_response_type.h"
#include "core/warehouse/lib_chromium.h"
#include "tests/support/log_capture.h"

namespace {

// Global because the observer is a plain function pointer and cannot carry the fixture with it.
std::vector<std::string> g_vecSteps;
void RecordStep(const char* szStep) { g_vecSteps.push_back(szStep); }

// Tells a factory that ran and returned null from one that was not reached.
int g_nCreated = 0;
CLibrarianRequestPtr CreateNothing() {
  ++g_nCreated;
  return CLibrarianRequestPtr();
}

// Not names the core library registers, so they can join a filled registry.
CLibrarianRequestType g_typeQuit("TestOnlyQuit", &CreateNothing);
// A second object under the name of g_typeQuit, for the clash of names as opposed to the same
// object registered twice.
CLibrarianRequestType g_typeQuitAgain("TestOnlyQuit", &CreateNothing);
// Can be registered, but creating from it must fail for want of a factory.
CLibrarianRequestType g_typeNoFactory("NoFactory", nullptr);
// Not a name the core library registers, so it can join a filled registry.
CLibrarianResponseType g_typeOK("TestOnlyResponse", nullptr);
CPocketServerCommandType g_typeSave("TestOnlySave", nullptr);

// Records every step and leaves the registries empty and the set-up working.
class VelmoraLibTest : public ::testing::Test {
 protected:
  // The globals keep their values from one test to the next, so they are reset before recording
  // starts.
  void SetUp() override {
    g_vecSteps.clear();
    g_nCreated = 0;
    CVelmoraLib::SetStepObserverForTesting(&RecordStep);
  }
  // The observer goes first, so this clean-up is not recorded, and the simulated failure is
  // switched off so that it cannot reach the next test.
  void TearDown() override {
    CVelmoraLib::SetStepObserverForTesting(nullptr);
    CLibChromium::SimulateSetUpFailureForTesting(false);
    CVelmoraLib::CleanupLibrary();
  }
  velmora_test::LogCapture m_capture;
};

TEST_F(VelmoraLibTest, InitAndCleanupRunTheirStepsInOrder) {
  ASSERT_TRUE(CVelmoraLib::InitLibrary());
  ASSERT_TRUE(CVelmoraLib::CleanupLibrary());
  // Unregistering runs in the reverse order of registering. The network set-up comes first and has
  // no matching step in the clean-up.
  const std::vector<std::string> kExpected = {
      "CLibChromium::VerifyInitialized()",
      "CLibrarianRequestType::RegisterAllTypes()",
      "CLibrarianResponseType::RegisterAllTypes()",
      "CPocketServerCommandType::RegisterAllTypes()",
      "CPocketServerCommandType::UnregisterAllTypes()",
      "CLibrarianResponseType::UnregisterAllTypes()",
      "CLibrarianRequestType::UnregisterAllTypes()",
  };
  EXPECT_EQ(g_vecSteps, kExpected);
}

TEST_F(VelmoraLibTest, FailedNetworkSetUpRegistersNothing) {
  CLibChromium::SimulateSetUpFailureForTesting(true);
  EXPECT_FALSE(CLibChromium::VerifyInitialized());
  // Drops anything the direct call above recorded, so the list holds InitLibrary's steps alone.
  g_vecSteps.clear();
  EXPECT_FALSE(CVelmoraLib::InitLibrary());
  // One step means that InitLibrary stopped before it touched a registry.
  EXPECT_EQ(g_vecSteps, std::vector<std::string>{"CLibChromium::VerifyInitialized()"});
  EXPECT_TRUE(m_capture.Contains("CLibChromium::VerifyInitialized() is false"));
  // Clean-up after a failed set-up still succeeds.
  EXPECT_TRUE(CVelmoraLib::CleanupLibrary());
  CLibChromium::SimulateSetUpFailureForTesting(false);
  EXPECT_TRUE(CLibChromium::VerifyInitialized());
}

TEST_F(VelmoraLibTest, CleanupEmptiesEveryRegistry) {
  ASSERT_TRUE(CVelmoraLib::InitLibrary());
  // The library's own types are already in the maps here; the test types join them under names of
  // their own.
  ASSERT_TRUE(CLibrarianRequestType::GetTypeMap().Register(&g_typeQuit));
  ASSERT_TRUE(CLibrarianResponseType::GetTypeMap().Register(&g_typeOK));
  ASSERT_TRUE(CPocketServerCommandType::GetTypeMap().Register(&g_typeSave));
  EXPECT_EQ(CLibrarianRequestType::GetType("TestOnlyQuit"), &g_typeQuit);
  EXPECT_EQ(CLibrarianResponseType::GetType("TestOnlyResponse"), &g_typeOK);
  EXPECT_EQ(CPocketServerCommandType::GetType("TestOnlySave"), &g_typeSave);

  { CVelmoraLib::Scope scope; }  // a second set-up and its clean-up
  // The first InitLibrary has had no clean-up yet, but the scope's clean-up empties the maps all
  // the same: set-ups are not counted against clean-ups.
  EXPECT_EQ(CLibrarianRequestType::GetType("TestOnlyQuit"), nullptr);
  EXPECT_EQ(CLibrarianResponseType::GetType("TestOnlyResponse"), nullptr);
  EXPECT_EQ(CPocketServerCommandType::GetType("TestOnlySave"), nullptr);
  EXPECT_FALSE(g_typeQuit.IsRegistered());
  EXPECT_FALSE(g_typeOK.IsRegistered());
  EXPECT_FALSE(g_typeSave.IsRegistered());
  // Every flag was cleared, so registering again works.
  EXPECT_TRUE(CLibrarianRequestType::GetTypeMap().Register(&g_typeQuit));
}

TEST_F(VelmoraLibTest, RegistryRefusesDuplicates) {
  CLibrarianRequestType::CTypeMap& map = CLibrarianRequestType::GetTypeMap();
  ASSERT_TRUE(map.Register(&g_typeQuit));
  EXPECT_FALSE(map.Register(&g_typeQuit));
  EXPECT_TRUE(m_capture.Contains("Type was already registered: 'TestOnlyQuit'"));
  // Refused by name, although this object itself is new to the map; its registered flag must stay
  // false.
  EXPECT_FALSE(map.Register(&g_typeQuitAgain));
  EXPECT_TRUE(m_capture.Contains("Another type was registered with same name: 'TestOnlyQuit'"));
  EXPECT_FALSE(g_typeQuitAgain.IsRegistered());
  EXPECT_FALSE(map.Register(nullptr));
  EXPECT_TRUE(m_capture.Contains("Handed in NULL pType"));
  // None of the three refusals above changed the map.
  EXPECT_EQ(map.GetCount(), 1u);
  EXPECT_EQ(CLibrarianRequestType::GetType("TestOnlyQuit"), &g_typeQuit);
  // The library's own types can still be added to a map that already holds a test type.
  EXPECT_TRUE(CLibrarianRequestType::RegisterAllTypes());
}

TEST_F(VelmoraLibTest, CreatingByName) {
  ASSERT_TRUE(CLibrarianRequestType::GetTypeMap().Register(&g_typeQuit));
  ASSERT_TRUE(CLibrarianRequestType::GetTypeMap().Register(&g_typeNoFactory));

  // Names are exact: another letter case is another name.
  EXPECT_FALSE(CLibrarianRequestType::CreateRequest("testonlyquit"));
  EXPECT_TRUE(m_capture.Contains("Unknown librarian request type: 'testonlyquit'"));
  // An unknown name stops before any factory runs.
  EXPECT_EQ(g_nCreated, 0);

  // The name is found and the factory runs once; its null result is then reported as a failure to
  // create.
  EXPECT_FALSE(CLibrarianRequestType::CreateRequest("TestOnlyQuit"));
  EXPECT_EQ(g_nCreated, 1);
  EXPECT_TRUE(m_capture.Contains("Failed to create request of type 'TestOnlyQuit'"));

  EXPECT_FALSE(CLibrarianRequestType::CreateRequest("NoFactory"));
  EXPECT_TRUE(m_capture.Contains("m_pfCreateRequest is NULL"));

  EXPECT_FALSE(CLibrarianResponseType::CreateResponse("OK"));
  EXPECT_TRUE(m_capture.Contains("Unknown librarian response type: 'OK'"));
  // The type object exists, but a lookup sees only what was registered, so the name is unknown
  // until the Register call below.
  EXPECT_FALSE(CPocketServerCommandType::CreateCommand("TestOnlySave"));
  EXPECT_TRUE(m_capture.Contains("Unknown pocket server command type: 'TestOnlySave'"));
  ASSERT_TRUE(CPocketServerCommandType::GetTypeMap().Register(&g_typeSave));
  EXPECT_FALSE(CPocketServerCommandType::CreateCommand("TestOnlySave"));
  EXPECT_TRUE(m_capture.Contains("m_pfCreateCommand is NULL"));
  // A missing factory leaves two lines in the log: the null pointer itself and the failed creation
  // that follows from it.
  EXPECT_TRUE(m_capture.Contains("Failed to create command of type 'TestOnlySave'"));
}

}  // namespace
