// The warehouse save destination against the librarian service program: the module's save
// reaches the service as an add-save-playable petition and becomes a save playable of the
// installed product. The service runs as a child on the test's own librarian port, with
// this test's home and machine folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket.h"
#include "core/pocket/pocket_oper_save.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "tests/core/pocket/pocket_test_support.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/librarian_port.h"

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

  // Starts the service program; true once it answers on its port.
  bool StartService(CLibrarianUserPtr& rspUser) {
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
    const int nError = posix_spawn(&m_pidService, strProgram.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nError != 0) return false;
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(30s);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(m_pidService, nullptr, WNOHANG) == m_pidService) {
        m_pidService = -1;
        return false;
      }
      if (velmora_test::SomethingListensOn(velmora_test::LibrarianPort())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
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

    const CProductPtr spProduct = CProduct::CreateFromFile(CBWString((pathProduct / "product.xml").string()));
    ASSERT_TRUE(spProduct && spProduct->LoadProduct(0));
    const CPlayablePtr spPlayable = spProduct->GetReleases()[0]->GetPlayables()[0];
    const CPocketPtr spPocket = CPocket::Create(m_spQueue, spPlayable, "en", "127.0.0.1", 5000, spUser);
    ASSERT_TRUE(spPocket);
    ASSERT_TRUE(spPocket->StartServer());
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_CONTENT_WAREHOUSE;

    CPocketOperSave* pOperation = CPocketOperSave::Create(spPocket, PLAYABLE_TYPE_SAVE, "Gate", "by the gate", 4, 0);
    ASSERT_NE(nullptr, pOperation);
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(60s);
    while (pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING &&
           std::chrono::steady_clock::now() < end) {
      if (!pOperation->Perform()) pOperation->MarkFailed();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(CVelmoraOperation::OPER_STATUS_FINISHED, pOperation->GetStatus())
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

}  // namespace
