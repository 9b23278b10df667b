// The update page driven through the page host against a stand-in librarian engine
// served on the test's librarian port, as the librarian service would serve it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/velmora_lib.h"
#include "tests/apps/plugin/plugin_host_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_port.h"
#include "tests/support/librarian_test_server.h"

namespace fs = std::filesystem;
using namespace velmora_test;
using std::chrono::milliseconds;

namespace {

// Drives update pages from an XML descriptor to their final state by calling their scripting
// methods, and compares the answers with the petitions an in-process engine recorded. With the
// first fixture a test may script the engine's status by operation and poll number, then creates a
// page, attaches a window and turns the run loop until an answer changes. The engine has to listen
// before a page's client looks for a librarian, and the pages have to go before it stops. The
// second fixture leaves the port empty and puts a shell script where the librarian program is
// looked for, so that a marker file shows whether it was started.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
// The pointer, host and port here are compared with the filed petitions in the first test, so a
// change to this text has to be made there as well.
const char* const kGoodVUD =
    "<?xml version=\"1.0\"?>\n<update>\n  <product name=\"Game\"/>\n  <playable type=\"standard\" name=\"main\"/>\n"
    "  <content_warehouse server=\"cw.example\" port=\"8080\"/>\n  <pointer value=\"game/live\"/>\n</update>\n";

// Builds a scripted answer from a state and two byte counts. The page's percentage follows from
// the two: 250 downloaded of 1000 gives 25. With both left at 0 only the state carries meaning.
CChangePlanStatus Status(ChangeState eState, uint64_t uToDownload = 0, uint64_t uDownloaded = 0) {
  CChangePlanStatus objStatus;
  objStatus.m_eState = eState;
  objStatus.m_objCost.m_uBytesToDownload = uToDownload;
  objStatus.m_objProgress.m_uBytesDownloaded = uDownloaded;
  return objStatus;
}

// The descriptors of the process above the standard three that a launched program would
// inherit (not close-on-exec).
std::vector<std::string> InheritableDescriptors() {
  // Each entry pairs the number with its target, as in "7 -> /some/file", so a number that was
  // closed and reused for something else counts as a different descriptor. A descriptor that is
  // gone by the time fcntl asks yields -1 and is left out, and the error code keeps a failed link
  // read from throwing.
  std::vector<std::string> vecFds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int nFd = std::stoi(entry.path().filename().string());
    if (nFd <= 2) continue;
    const int nFlags = fcntl(nFd, F_GETFD);
    std::error_code ec;
    if (nFlags >= 0 && (nFlags & FD_CLOEXEC) == 0)
      vecFds.push_back(std::to_string(nFd) + " -> " + fs::read_symlink(entry.path(), ec).string());
  }
  return vecFds;
}

// Serves the engine from the test's own process, so a test can script the statuses and read back
// the filed and forgotten petitions directly. SetUp and TearDown run in opposite orders around the
// plug-in: it is loaded last and released first.
class UpdatePlayableTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    // Taken before the library, the server and the plug-in are started, so that whatever they open
    // without close-on-exec shows up as new.
    m_vecInheritedFromParent = InheritableDescriptors();
    // The serving side of this process reads requests through its own type registries.
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spEngine = CLibrarianEngineHost::Create();
    ASSERT_TRUE(m_objServer.Start(LibrarianHandler(m_spEngine), LibrarianEndpoint()))
        << "the test's librarian port is in use";
    // Last, because the server must already answer on the port: a page's client that finds nobody
    // there would start a librarian program instead.
    LoadPlugin();
  }
  void TearDown() override {
    m_pHost.reset();  // stops the petition threads while the engine still answers
    // The server stops before the library is cleaned up, since its request handling still uses the
    // type registries that the cleanup ends.
    m_objServer.Stop();
    CVelmoraLib::CleanupLibrary();
    PluginHostTest::TearDown();
  }

  // A page object whose descriptor is the text served from its own file URL.
  std::string CreateUpdatePage(const std::string& strId, const std::string& strVUD,
                               const CPageHost::StreamOptions& rOptions = {}) {
    const fs::path file = m_dir->WriteFile(strId + ".vud", strVUD);
    const std::string strURL = "file://" + file.string();
    // The options are keyed by the URL and set before the page exists, so they are in place by the
    // time its stream is opened.
    m_pHost->SetStreamOptions(strURL, rOptions);
    CreatePage(strId, kMimeUpdate, {{"data", FB::variant(strURL)}});
    return strURL;
  }
  bool WaitFor(const std::string& strId, const char* szMethod, const FB::variant& expected,
               milliseconds tdTimeout = milliseconds(20000)) {
    // The method is called anew on each turn of the loop, so a value that shows only briefly can
    // be missed; wait for states that last. The result is false if the time runs out first.
    return m_pHost->RunUntil([&] { return Call(strId, szMethod) == expected; }, tdTimeout);
  }
  // The operation names in the order the engine lists its petitions. Tests compare the whole list,
  // so an extra petition fails them just as a missing one does.
  std::vector<std::string> Operations() const {
    std::vector<std::string> vecOps;
    for (const FiledPetition& petition : m_spEngine->GetPetitions()) vecOps.push_back(petition.strOperation);
    return vecOps;
  }

  // Inheritable descriptors opened since the test started (the test runner's own are not ours).
  std::vector<std::string> NewInheritableDescriptors() const {
    // Compares number and target together with the list from SetUp, so an inherited number that
    // now points elsewhere is reported too.
    std::vector<std::string> vecNew;
    for (const std::string& strFd : InheritableDescriptors())
      if (std::find(m_vecInheritedFromParent.begin(), m_vecInheritedFromParent.end(), strFd) ==
          m_vecInheritedFromParent.end())
        vecNew.push_back(strFd);
    return vecNew;
  }

  std::shared_ptr<CLibrarianEngineHost> m_spEngine;
  CLibrarianTestServer m_objServer;
  std::vector<std::string> m_vecInheritedFromParent;
};

TEST_F(UpdatePlayableTest, StatusCostThenUpdatingWithProgressToTheEnd) {
  // The status petition costs 5 GiB to go past 32 bits: 5368709120 less 4294967296 leaves
  // 1073741824, which is kGiB. The authorization then passes through 25 and 50 percent, one poll
  // each, before it finishes.
  m_spEngine->SetStatusScript([](const FiledPetition& rPetition, int nPoll) {
    if (rPetition.strOperation == "PetitionStatusOfInstallCWProductRef")
      return Status(CHANGE_STATE_READY_TO_START, 5 * kGiB);
    if (nPoll == 0) return Status(CHANGE_STATE_IN_PROGRESS, 1000, 250);
    if (nPoll == 1) return Status(CHANGE_STATE_IN_PROGRESS, 1000, 500);
    return Status(CHANGE_STATE_FINISHED, 1000, 1000);
  });
  CPageHost::StreamOptions objOptions;
  objOptions.nPieceSize = 16;
  CreateUpdatePage("u", kGoodVUD, objOptions);
  EXPECT_EQ(Call("u", "isReady"), FB::variant(false));
  // Until a status arrives the page assumes that an update is needed, although it is not ready
  // yet.
  EXPECT_EQ(Call("u", "shouldUpdate"), FB::variant(true));
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));

  ASSERT_TRUE(WaitFor("u", "isReady", true));
  // The low 32 bits of 5 GiB.
  EXPECT_EQ(Call("u", "getBytesToDownload"), FB::variant(static_cast<unsigned int>(kGiB)));
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(0));
  EXPECT_EQ(Call("u", "hasFinished"), FB::variant(false));
  EXPECT_EQ(Call("u", "hasErrors"), FB::variant(false));
  EXPECT_EQ(NewInheritableDescriptors(), std::vector<std::string>{});

  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  std::set<int64_t> setSeen;
  ASSERT_TRUE(m_pHost->RunUntil(
      [&] {
        setSeen.insert(Call("u", "getProgress").convert_cast<int64_t>());
        return Call("u", "hasFinished") == FB::variant(true);
      },
      HangBound(milliseconds(20000))));
  // One of the two values is enough, because the loop samples the page and may miss a step that
  // lasts for a single poll.
  EXPECT_TRUE(setSeen.count(25) == 1 || setSeen.count(50) == 1);
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(100));
  EXPECT_EQ(Call("u", "getBytesDownloaded"), FB::variant(1000));
  EXPECT_EQ(Call("u", "shouldUpdate"), FB::variant(false));
  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));  // nothing more is filed

  const std::vector<FiledPetition> vecPetitions = m_spEngine->GetPetitions();
  // Exactly two petitions: the repeated startUpdating after the end added no third.
  ASSERT_EQ(Operations(),
            (std::vector<std::string>{"PetitionStatusOfInstallCWProductRef", "PetitionAuthorizeInstallCWProductRef"}));
  for (const FiledPetition& petition : vecPetitions) {
    EXPECT_EQ(petition.objProductRef.GetType(), CCWProductRef::REF_TYPE_POINTER);
    EXPECT_EQ(petition.objProductRef.GetRef(), CBWString("game/live"));
    EXPECT_EQ(petition.objConnectData.m_strCWHost, CBWString("cw.example"));
    EXPECT_EQ(petition.objConnectData.m_nCWPort, 8080);
  }
  EXPECT_FALSE(vecPetitions[1].bFlag);  // no forced update
  const std::vector<int> vecForgotten = m_spEngine->GetForgetRequests();
  // Starting the update has to release the status petition it replaces. The token is searched for,
  // not expected at a fixed place, as other tokens may be in the list.
  EXPECT_NE(std::find(vecForgotten.begin(), vecForgotten.end(), vecPetitions[0].nToken), vecForgotten.end());
  EXPECT_EQ(NewInheritableDescriptors(), std::vector<std::string>{});
}

// The librarian's counts give back the bytes of a transfer thrown away, and can pass the cost
// for a moment: the page shows at most 100 and never less than it showed before.
TEST_F(UpdatePlayableTest, ProgressNeverPassesAHundredNorGoesBack) {
  // The three polls amount to 50, 30 and 170 percent. The page has to hold 50 through the second
  // and cap the third at 100. The index into kDownloaded is guarded by nPoll < 3, after which the
  // petition finishes.
  m_spEngine->SetStatusScript([](const FiledPetition& rPetition, int nPoll) {
    if (rPetition.strOperation == "PetitionStatusOfInstallCWProductRef")
      return Status(CHANGE_STATE_READY_TO_START, 1000);
    const uint64_t kDownloaded[] = {500, 300, 1700};
    if (nPoll < 3) return Status(CHANGE_STATE_IN_PROGRESS, 1000, kDownloaded[nPoll]);
    return Status(CHANGE_STATE_FINISHED, 1000, 1000);
  });
  CreateUpdatePage("u", kGoodVUD);
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));
  ASSERT_TRUE(WaitFor("u", "isReady", true));
  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  const UpdateShown objShown = WatchUpdateToItsEnd("u", milliseconds(20000));
  ASSERT_TRUE(objShown.bEnded);
  EXPECT_EQ(Call("u", "hasFinished"), FB::variant(true));
  // The 0 comes from before the first download count. The drop to 30 leaves no entry, and neither
  // does the finish, which shows the same 100 as the capped poll.
  EXPECT_EQ(objShown.vecProgress, (std::vector<int64_t>{0, 50, 100}));
  // The byte count is held to the cost as well: the 1700 must not show as 700 bytes past 1000.
  EXPECT_EQ(0, objShown.nMostBytesPastCost);
}

TEST_F(UpdatePlayableTest, StartUpdatingBeforeTheDescriptorArrivesFilesOnlyTheAuthorization) {
  CPageHost::StreamOptions objOptions;
  // Long enough for the calls below to run while the descriptor is still on its way; without the
  // delay the early start would not be exercised.
  objOptions.nDelayMs = 1500;
  CreateUpdatePage("u", kGoodVUD, objOptions);
  ASSERT_TRUE(m_pHost->AttachWindow("u", 300, 20));
  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  // The request is remembered once, however often it is made: the list below holds a single
  // authorization, and no status petition comes before it.
  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  EXPECT_EQ(Call("u", "isReady"), FB::variant(false));
  ASSERT_TRUE(WaitFor("u", "isReady", true));
  m_pHost->RunFor(milliseconds(1200));  // a further poll files nothing new
  EXPECT_EQ(Operations(), std::vector<std::string>{"PetitionAuthorizeInstallCWProductRef"});
  // A second attachment requests nothing.
  EXPECT_TRUE(m_pHost->DetachWindow("u") == false);
  EXPECT_FALSE(m_pHost->AttachWindow("u", 300, 20));
}

// Three cases fail in the stream (no length, a failed open, an empty body) and three in the text
// (no warehouse, the port "80x" that is not wholly a number, a pointer element left open). The
// pages run side by side in one host, so a single petition from any of them fails the test.
TEST_F(UpdatePlayableTest, UnusableDescriptorsFileNoPetition) {
  struct Case {
    const char* szId;
    std::string strVUD;
    CPageHost::StreamOptions objOptions;
  };
  CPageHost::StreamOptions objNoLength;
  objNoLength.bAnnounceLength = false;
  objNoLength.nPieceSize = 20;
  CPageHost::StreamOptions objFailOpen;
  objFailOpen.bFailOpen = true;
  CPageHost::StreamOptions objEmpty;
  objEmpty.bEmptyBody = true;
  const Case kCases[] = {
      {"no_length", kGoodVUD, objNoLength},
      {"fail_open", kGoodVUD, objFailOpen},
      {"empty_body", kGoodVUD, objEmpty},
      {"no_warehouse", "<update><pointer value=\"game/live\"/></update>", {}},
      {"bad_port", "<update><pointer value=\"p\"/><content_warehouse server=\"s\" port=\"80x\"/></update>", {}},
      {"broken", "<update><pointer value=\"p\"></update>", {}},
  };
  for (const Case& c : kCases) {
    CreateUpdatePage(c.szId, c.strVUD, c.objOptions);
    ASSERT_TRUE(m_pHost->AttachWindow(c.szId, 10, 10));
  }
  ASSERT_TRUE(m_pHost->RunUntil(
      [&] {
        // One detached event is awaited for each case, six in all, so that no stream is still
        // under way when the petitions are counted.
        return std::count_if(m_pHost->StreamEvents().begin(), m_pHost->StreamEvents().end(), [](const std::string& s) {
                 return s.find(" detached -> ") != std::string::npos;
               }) == static_cast<long>(std::size(kCases));
      },
      HangBound(milliseconds(20000))));
  // Petitions are filed after the stream has ended, so an unwanted one is given time to appear
  // before the list is expected to be empty.
  m_pHost->RunFor(milliseconds(1200));
  EXPECT_TRUE(m_spEngine->GetPetitions().empty());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szId);
    EXPECT_EQ(Call(c.szId, "isReady"), FB::variant(false));
    EXPECT_EQ(Call(c.szId, "hasErrors"), FB::variant(false));
    EXPECT_EQ(Call(c.szId, "shouldUpdate"), FB::variant(true));
    EXPECT_EQ(Call(c.szId, "getProgress"), FB::variant(0));
    // True here means that the request was taken, not that anything was filed; the last
    // expectation of the test shows that nothing was.
    EXPECT_EQ(Call(c.szId, "startUpdating"), FB::variant(true));
  }
  // Without an announced length every piece is refused.
  for (const std::string& strEvent : m_pHost->StreamEvents())
    if (strEvent.find("no_length.vud data") != std::string::npos) {
      EXPECT_NE(strEvent.find("-> false"), std::string::npos);
    }
  m_pHost->RunFor(milliseconds(300));
  EXPECT_TRUE(m_spEngine->GetPetitions().empty());
}

TEST_F(UpdatePlayableTest, ALibrarianErrorEndsThePetitionAndStartUpdatingTriesTheAuthorization) {
  // The first status poll succeeds and the next reports an error, so the page fails after it
  // already had a cost of 1000. The authorization gets a cost of 2000 to tell its status apart
  // from the earlier one.
  m_spEngine->SetStatusScript([](const FiledPetition& rPetition, int nPoll) {
    if (rPetition.strOperation == "PetitionStatusOfInstallCWProductRef" && nPoll == 0)
      return Status(CHANGE_STATE_READY_TO_START, 1000);
    if (rPetition.strOperation == "PetitionStatusOfInstallCWProductRef") return Status(CHANGE_STATE_ERROR, 1000);
    return Status(CHANGE_STATE_READY_TO_START, 2000);
  });
  CreateUpdatePage("u", kGoodVUD);
  ASSERT_TRUE(m_pHost->AttachWindow("u", 10, 10));
  ASSERT_TRUE(WaitFor("u", "hasErrors", true));
  // The librarian's own ERROR status is not kept: the counts read 0.
  EXPECT_EQ(Call("u", "isReady"), FB::variant(true));
  EXPECT_EQ(Call("u", "getBytesToDownload"), FB::variant(0));
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(0));
  EXPECT_EQ(Call("u", "hasFinished"), FB::variant(false));

  EXPECT_EQ(Call("u", "startUpdating"), FB::variant(true));
  // Only the authorization reports 2000, so this value proves that the page recovered through the
  // new petition.
  ASSERT_TRUE(WaitFor("u", "getBytesToDownload", FB::variant(2000)));
  EXPECT_EQ(Operations(),
            (std::vector<std::string>{"PetitionStatusOfInstallCWProductRef", "PetitionAuthorizeInstallCWProductRef"}));
}

TEST_F(UpdatePlayableTest, AScriptingObjectOutlivingItsPageAnswersNeutrally) {
  CreateUpdatePage("u", kGoodVUD);
  ASSERT_TRUE(m_pHost->AttachWindow("u", 10, 10));
  ASSERT_TRUE(WaitFor("u", "isReady", true));
  // The counter covers the whole host, so the test compares it before and after and expects
  // exactly one more call for the destroyed page.
  const int nFreedBefore = m_pHost->FreeRetainedObjectsCalls();
  ASSERT_TRUE(m_pHost->DestroyPage("u"));
  EXPECT_EQ(m_pHost->FreeRetainedObjectsCalls(), nFreedBefore + 1);
  // Without its page the object answers false or 0, even for shouldUpdate, which a page still
  // waiting for its status answers with true. The version does not depend on the page and stays
  // available.
  const std::vector<std::pair<const char*, FB::variant>> kNeutral = {
      {"isReady", false},        {"shouldUpdate", false},  {"startUpdating", false},
      {"hasFinished", false},    {"hasErrors", false},     {"getProgress", 0},
      {"getBytesToDownload", 0}, {"getBytesInstalled", 0}, {"getPlayerVersion", "2.7.49938.245"},
  };
  for (const auto& [szMethod, expected] : kNeutral) {
    SCOPED_TRACE(szMethod);
    EXPECT_EQ(Call("u", szMethod), expected);
  }
  // The page object forgot its petition when it went.
  m_pHost->RunFor(milliseconds(100));
  EXPECT_FALSE(m_spEngine->GetForgetRequests().empty());
}

// Without a librarian on its port the page's client starts the librarian program from the
// folder the test gave the plug-in, and with nothing answering the page ends in error.
class UnreachableLibrarianTest : public PluginHostTest {
 protected:
  // The port must be silent, or the client would talk to whatever listens there and never start a
  // program. The plug-in is not loaded here, because each test first puts its stub in place.
  void SetUp() override {
    PluginHostTest::SetUp();
    ASSERT_FALSE(SomethingListensOn(LibrarianPort())) << "the test's librarian port is in use";
  }
  // A stand-in librarian program in the folder that only notes that it was started; the
  // note's path.
  fs::path WriteLibrarianStub(const fs::path& folder) {
    // WriteFile takes a path below the test's root, hence the relative form. The script appends to
    // a file named after its own path, so the marker lands beside the stub in whichever folder it
    // was started from.
    const fs::path stub = m_dir->WriteFile(fs::relative(folder / "velmora_content_librarian", root()).string(),
                                           "#!/bin/sh\necho started >> \"$0.started\"\n");
    // Without the execute permission the stub could not be started and the marker would never
    // appear.
    fs::permissions(stub, fs::perms::owner_all);
    return folder / "velmora_content_librarian.started";
  }
  void StartUpdatePage() {
    const fs::path file = m_dir->WriteFile("u.vud", kGoodVUD);
    CreatePage("u", kMimeUpdate, {{"data", FB::variant("file://" + file.string())}});
    ASSERT_TRUE(m_pHost->AttachWindow("u", 10, 10));
  }
};

TEST_F(UnreachableLibrarianTest, TheLibrarianIsStartedFromTheGivenFolderAndThePageEndsInError) {
  // The stub exits at once and serves nothing, so the client's attempts to reach a librarian have
  // to run out before the page shows an error. That is why the wait below is far longer than in
  // the tests with an engine.
  const fs::path started = WriteLibrarianStub(root() / "programs");
  LoadPlugin();
  StartUpdatePage();
  ASSERT_TRUE(
      m_pHost->RunUntil([&] { return Call("u", "hasErrors") == FB::variant(true); }, HangBound(milliseconds(90000))));
  // Ready means that the page has an outcome, and a failure counts as one; the update is still
  // wanted and has made no progress.
  EXPECT_EQ(Call("u", "isReady"), FB::variant(true));
  EXPECT_EQ(Call("u", "hasFinished"), FB::variant(false));
  EXPECT_EQ(Call("u", "shouldUpdate"), FB::variant(true));
  EXPECT_EQ(Call("u", "getProgress"), FB::variant(0));
  EXPECT_TRUE(fs::exists(started));
}

TEST_F(UnreachableLibrarianTest, WithoutAGivenFolderTheProgramsAreLookedForBesideThePluginLibrary) {
  // A copy of the plug-in in a folder of its own, with the stand-in librarian beside it.
  const fs::path pluginDir = root() / "installed";
  fs::create_directories(pluginDir);
  // The library is copied because the search starts from the folder it was loaded from; loaded
  // from its usual place, it would not look in this test's folder.
  fs::copy_file(VELMORA_PLUGIN_LIBRARY, pluginDir / "libVelmoraPlayer.so");
  const fs::path started = WriteLibrarianStub(pluginDir);
  // The program folder is left unset on purpose, which makes the plug-in fall back to its own
  // folder.
  CPageHost::Options objOptions;
  objOptions.strPluginPath = (pluginDir / "libVelmoraPlayer.so").string();
  std::string strError;
  m_pHost = CPageHost::Create(objOptions, strError);
  ASSERT_TRUE(m_pHost) << strError;
  StartUpdatePage();
  // The marker alone settles which folder was searched, so the test does not wait for the page to
  // end in an error.
  EXPECT_TRUE(m_pHost->RunUntil([&] { return fs::exists(started); }, HangBound(milliseconds(120000))));
}

}  // namespace
