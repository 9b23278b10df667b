// The warehouse save destination against the librarian service program: the module's save
// reaches the service as an add-save-playable petition and becomes a save playable of the
// installed product. The service runs as a child on the test's own librarian port, with
// this test's home and machine folder. A save the service holds back (BLOCKED) is waited for,
// and a save of the same files as a save the game plays ends at once. All of it holds with a
// temporary folder (and so a home and content root) spelled through ".." or reached through a
// link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/model/cw_product_ref.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket.h"
#include "core/pocket/pocket_oper_save.h"
#include "core/pocket/pocket_oper_save_in_content_warehouse.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "core/warehouse/cw_connect_data.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/kernel_path.h"
#include "tests/support/librarian_port.h"
#include "tests/support/poll_until.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class PocketSaveWarehouseTest : public velmora_test::InstalledGameTest {
 protected:
  void SetUp() override {
    ASSERT_GT(velmora_test::UseOwnLibrarianPort(), 0);
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
    m_spQueue = CVelmoraOperationQueue::Create();
    // The service takes over this folder instead of the machine's.
    setenv(velmora_test::kMachineFolderVar, (s_pDir->path() / "machine").c_str(), 1);
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
    if (m_pidService > 0) {
      kill(m_pidService, SIGKILL);
      waitpid(m_pidService, nullptr, 0);
    }
    unsetenv(velmora_test::kMachineFolderVar);
    setenv("XDG_DATA_HOME", ContentRoot().parent_path().c_str(), 1);
  }

  // Starts the service program, with vecSettings ("NAME=value") added to its environment;
  // true once it answers on its port.
  bool StartService(CLibrarianUserPtr& rspUser, const std::vector<std::string>& vecSettings = {}) {
    rspUser = CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, velmora_test::HangBound(10s));
    if (!rspUser) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string strLog = (s_pDir->path() / "service.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string strProgram = VELMORA_CONTENT_LIBRARIAN;
    char* argv[] = {strProgram.data(), nullptr};
    std::vector<std::string> vecEnv(vecSettings);
    for (char** pp = environ; *pp != nullptr; ++pp) vecEnv.emplace_back(*pp);
    std::vector<char*> vecEnvp;
    for (std::string& str : vecEnv) vecEnvp.push_back(str.data());
    vecEnvp.push_back(nullptr);
    const int nError = posix_spawn(&m_pidService, strProgram.c_str(), &actions, nullptr, argv, vecEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (nError != 0) return false;
    bool bEnded = false;
    const bool bAnswers = velmora_test::PollUntil(30s, [&] {
      if (waitpid(m_pidService, nullptr, WNOHANG) == m_pidService) {
        m_pidService = -1;
        bEnded = true;
        return true;
      }
      return velmora_test::SomethingListensOn(velmora_test::LibrarianPort());
    });
    return bAnswers && !bEnded;
  }

  // The pocket of the playable of the product installed in pathProduct (as a content root
  // names it), saving to the service through spUser.
  CPocketPtr StartPocket(const CLibrarianUserPtr& spUser, const fs::path& pathProduct) {
    const CProductPtr spProduct = CProduct::CreateFromFile(CBWString((pathProduct / "product.xml").string()));
    if (!spProduct || !spProduct->LoadProduct(0)) return nullptr;
    const CPlayablePtr spPlayable = spProduct->GetReleases()[0]->GetPlayables()[0];
    const CPocketPtr spPocket = CPocket::Create(m_spQueue, spPlayable, "en", "127.0.0.1", 5000, spUser);
    if (!spPocket || !spPocket->StartServer()) return nullptr;
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_CONTENT_WAREHOUSE;
    return spPocket;
  }
  // A save made as the pocket's queue makes it: one step per turn, failed when a step fails;
  // released when the test leaves, by whichever way.
  struct ReleaseOperation {
    void operator()(CVelmoraOperation* pOperation) const { pOperation->Release(); }
  };
  using SaveOperation = std::unique_ptr<CPocketOperSaveInContentWarehouse, ReleaseOperation>;
  static SaveOperation NewSave(const CPocketPtr& spPocket, int nSaveID) {
    CPocketOperSave* pOperation =
        CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "Quick", "no progress", nSaveID, 0);
    EXPECT_TRUE(dynamic_cast<CPocketOperSaveInContentWarehouse*>(pOperation));
    return SaveOperation(static_cast<CPocketOperSaveInContentWarehouse*>(pOperation));
  }
  static bool Turn(CPocketOperSave* pOperation) {
    if (pOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_RUNNING) return false;
    if (!pOperation->Perform()) pOperation->MarkFailed();
    return pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING;
  }
  // Turns the save until it has ended; its status then.
  static int RunToEnd(CPocketOperSave* pOperation) {
    velmora_test::PollUntil(60s, [&] { return !Turn(pOperation); });
    return pOperation->GetStatus();
  }

  // The game saves through the service, the content root named as the environment spells
  // it: the user's data folder (XDG_DATA_HOME) is dataHome. The module's save becomes a
  // save playable of the installed product.
  void SaveThroughTheService(const fs::path& dataHome) {
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    const fs::path pathProduct = dataHome / "Brackwater Software" / m_strProduct;
    CLibrarianUserPtr spUser;
    ASSERT_TRUE(StartService(spUser)) << "the librarian service did not start:\n"
                                      << velmora_test::ReadFile(s_pDir->path() / "service.log");

    const CPocketPtr spPocket = StartPocket(spUser, pathProduct);
    ASSERT_TRUE(spPocket);

    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "Gate", "by the gate", 4, 0);
    ASSERT_NE(nullptr, pOperation);
    EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, RunToEnd(pOperation))
        << velmora_test::ReadFile(s_pDir->path() / "service.log");
    const std::string strHash = pOperation->GetNewPlayableHash().c_str();
    const fs::path pathDoc = pOperation->GetNewPlayablePath().c_str();
    const fs::path pathTemp = pOperation->GetTempSaveLayer().c_str();
    pOperation->Release();
    EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=4 result=0"));

    // The module's folder moved into the product, beside the save's documents.
    ASSERT_EQ(64u, strHash.size());
    EXPECT_EQ(pathProduct / ("save-playable-" + strHash + ".xml"), pathDoc);
    EXPECT_TRUE(fs::is_regular_file(pathDoc));
    EXPECT_FALSE(fs::exists(pathTemp));
    const fs::path pathSave = m_pathProduct / ".savelayers" / strHash.substr(0, 32);
    EXPECT_TRUE(fs::is_regular_file(pathSave / "game.sav"));
    EXPECT_TRUE(fs::is_regular_file(pathSave / "product_save.xml"));

    // Read back as the service keeps saves, the product has the new save playable.
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
    const CProductPtr spReread = CProduct::CreateFromFile(CBWString((pathProduct / "product.xml").string()));
    ASSERT_TRUE(spReread && spReread->LoadProduct(CProduct::LOAD_SAVES));
    const CPlayablePtr spSave = spReread->GetPlayableByHash(CBWString(strHash.c_str()));
    ASSERT_TRUE(spSave);
    EXPECT_EQ(PLAYABLE_TYPE_SAVE, spSave->GetType());
  }

  CVelmoraOperationQueuePtr m_spQueue;
  pid_t m_pidService = -1;
};

TEST_F(PocketSaveWarehouseTest, SaveBecomesAPlayableOfTheInstalledProduct) {
  Install("test_module_v2");
  SaveThroughTheService(ContentRoot().parent_path());
}

// The user's data folder on a second disk, reached through a link (or a home folder that
// is one): the game client names its folder through the link, as the service names the
// content root, and the save is taken.
TEST_F(PocketSaveWarehouseTest, SaveOfAContentRootBehindALinkBecomesAPlayable) {
  Install("test_module_v2");
  const fs::path link = s_pDir->path() / ("data-link-" + m_strProduct);
  fs::create_directory_symlink(ContentRoot().parent_path(), link);
  SaveThroughTheService(link);
}

// A game playing its save saves again with no progress: the same files, so the same own
// layer as the save it plays, which the game holds. The new save goes in beside it at once,
// and the game plays on.
TEST_F(PocketSaveWarehouseTest, ASaveOfTheFilesTheGamePlaysEndsAtOnce) {
  Install("test_module_v2");
  CLibrarianUserPtr spUser;
  ASSERT_TRUE(StartService(spUser)) << "the librarian service did not start:\n"
                                    << velmora_test::ReadFile(s_pDir->path() / "service.log");
  const CPocketPtr spPocket = StartPocket(spUser, m_pathProduct);
  ASSERT_TRUE(spPocket);

  const SaveOperation spFirst = NewSave(spPocket, 1);
  ASSERT_TRUE(spFirst);
  ASSERT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, RunToEnd(spFirst.get()))
      << velmora_test::ReadFile(s_pDir->path() / "service.log");
  const CBWString strPlayed = spFirst->GetNewPlayableHash();

  int nGame = -1;
  ASSERT_TRUE(spUser->PetitionPlayCWProductRef(
      &nGame, CCWProductRef::CreateForPlayableHash(CBWString(m_strProduct.c_str()), strPlayed), CCWConnectData()));
  CChangePlanStatus objPlay;
  velmora_test::PollUntil(60s, [&] {
    return spUser->RequestPetitionStatus(nGame, &objPlay) && objPlay.GetState() != CHANGE_STATE_UNKNOWN;
  });
  ASSERT_EQ(CHANGE_STATE_IN_PROGRESS, objPlay.GetState()) << velmora_test::ReadFile(s_pDir->path() / "service.log");

  const SaveOperation spAgain = NewSave(spPocket, 2);
  ASSERT_TRUE(spAgain);
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, RunToEnd(spAgain.get()))
      << velmora_test::ReadFile(s_pDir->path() / "service.log");
  const std::string strAgain = spAgain->GetNewPlayableHash().c_str();
  const fs::path pathTemp = spAgain->GetTempSaveLayer().c_str();
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=2 result=0"));
  ASSERT_EQ(64u, strAgain.size());
  EXPECT_NE(std::string(strPlayed.c_str()), strAgain) << "a save of its own";
  EXPECT_FALSE(fs::exists(pathTemp));
  EXPECT_EQ("saved game", velmora_test::ReadFile(m_pathProduct / ".savelayers" / strAgain.substr(0, 32) / "game.sav"));
  EXPECT_EQ("saved game", velmora_test::ReadFile(m_pathProduct / ".savelayers" /
                                                 std::string(strPlayed.c_str()).substr(0, 32) / "game.sav"));
  ASSERT_TRUE(spUser->RequestPetitionStatus(nGame, &objPlay));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objPlay.GetState()) << "the game plays on";
  spUser->RequestPetitionForget(nGame);
}

// A save the service holds back answers BLOCKED while it waits: here for another save of the
// same files, held by the service just before it is put in place. The game's save polls on
// through the wait, as while the service is at work, and ends once the other has.
TEST_F(PocketSaveWarehouseTest, ASaveHeldBackIsWaitedFor) {
  Install("test_module_v2");
  const fs::path hold = s_pDir->path() / ("hold-" + m_strProduct);
  fs::create_directories(hold);
  CLibrarianUserPtr spUser;
  // The service renames through the folders it holds, which the recorder names by the
  // kernel's path for them: links and ".." resolved, however the product folder is spelled here.
  ASSERT_TRUE(StartService(
      spUser, {std::string("LD_PRELOAD=") + VELMORA_SYSCALL_RECORDER,
               "VELMORA_HOLD_CALL=rename|" + (velmora_test::KernelPath(m_pathProduct) / ".savelayers").string() +
                   "/*|" + hold.string()}))
      << "the librarian service did not start:\n"
      << velmora_test::ReadFile(s_pDir->path() / "service.log");
  const CPocketPtr spPocket = StartPocket(spUser, m_pathProduct);
  ASSERT_TRUE(spPocket);

  const SaveOperation spHeld = NewSave(spPocket, 1);
  ASSERT_TRUE(spHeld);
  velmora_test::PollUntil(60s, [&] { return !Turn(spHeld.get()) || fs::exists(hold / "held"); });
  ASSERT_TRUE(fs::exists(hold / "held")) << velmora_test::ReadFile(s_pDir->path() / "service.log");

  const SaveOperation spWaiting = NewSave(spPocket, 2);
  ASSERT_TRUE(spWaiting);
  // Its petition answers BLOCKED while the save is turned, and the save goes on waiting.
  CChangePlanStatus objStatus;
  velmora_test::PollUntil(60s, [&] {
    Turn(spHeld.get());
    const bool bRunning = Turn(spWaiting.get());
    const int nToken = spWaiting->GetPetitionToken();
    if (nToken >= 0) spUser->RequestPetitionStatus(nToken, &objStatus);
    return !bRunning || objStatus.GetState() == CHANGE_STATE_BLOCKED;
  });
  ASSERT_EQ(CHANGE_STATE_BLOCKED, objStatus.GetState()) << velmora_test::ReadFile(s_pDir->path() / "service.log");
  EXPECT_TRUE(Turn(spWaiting.get())) << "the save waits through BLOCKED";
  EXPECT_TRUE(Turn(spWaiting.get())) << "the save waits through BLOCKED";

  std::ofstream(hold / "release").close();
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, RunToEnd(spHeld.get()));
  EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, RunToEnd(spWaiting.get()))
      << velmora_test::ReadFile(s_pDir->path() / "service.log");
  for (const SaveOperation* pOperation : {&spHeld, &spWaiting}) {
    const std::string strHash = (*pOperation)->GetNewPlayableHash().c_str();
    ASSERT_EQ(64u, strHash.size());
    EXPECT_FALSE(fs::exists((*pOperation)->GetTempSaveLayer().c_str()));
    EXPECT_EQ("saved game", velmora_test::ReadFile(m_pathProduct / ".savelayers" / strHash.substr(0, 32) / "game.sav"));
  }
  EXPECT_EQ(1u, m_spModule->Count("VX2_NotifySaveFinished id=2 result=0"));
}

// A user's temporary folder spelled through ".." (TMPDIR=<folder>/x/../dd) or reached through
// a link (a TMPDIR on another disk), from which the test's home, and so the content root,
// takes its spelling: the game client and the service spell the root alike, and every case
// above passes. They run again in a child with that TMPDIR.
TEST(PocketSaveWarehouseSpellingTest, TheSavesAreTakenWithATemporaryFolderSpelledThroughDotDotOrALink) {
  velmora_test::TempDir dir;
  fs::create_directories(dir.path() / "x");
  fs::create_directories(dir.path() / "dd");
  fs::create_directory_symlink(dir.path() / "dd", dir.path() / "link");
  const char* szOld = std::getenv("TMPDIR");
  const std::string strOld = szOld != nullptr ? szOld : "";
  for (const std::string& strTemp : {dir.str() + "/x/../dd", dir.str() + "/link"}) {
    SCOPED_TRACE(strTemp);
    setenv("TMPDIR", strTemp.c_str(), 1);
    pid_t pid = -1;
    const int nStarted = velmora_test::SpawnHelperTest("PocketSaveWarehouseTest.*", nullptr, pid);
    if (szOld != nullptr)
      setenv("TMPDIR", strOld.c_str(), 1);
    else
      unsetenv("TMPDIR");
    ASSERT_EQ(0, nStarted) << std::strerror(nStarted);
    EXPECT_TRUE(velmora_test::WaitForSuccess(pid))
        << "the cases failed with TMPDIR=" << strTemp << " (their output is above)";
  }
}

}  // namespace
