#include "core/librarian/librarian_product.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/librarian/content_librarian.h"
#include "core/model/named_layer.h"
#include "core/model/release.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::ReadFile;

namespace {

constexpr const char* kHelperRootVar = "VELMORA_PRODUCT_HELPER_ROOT";
constexpr uint32_t kFlags = CProduct::LOAD_CONTINUE_ON_ERROR;

std::string Hash(char c) { return std::string(64, c); }

// Content roots and lock folders in a temporary folder per test; the helper processes see
// the same environment.
class LibrarianProductTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* szOld = std::getenv("XDG_RUNTIME_DIR");
    m_bHadRuntime = szOld != nullptr;
    if (m_bHadRuntime) m_strOldRuntime = szOld;
    fs::create_directories(root() / "runtime");
    fs::permissions(root() / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (root() / "runtime").c_str(), 1);
    fs::create_directories(content());
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_FILE;
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    if (m_bHadRuntime)
      setenv("XDG_RUNTIME_DIR", m_strOldRuntime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    TempDirTest::TearDown();
  }

  fs::path content() const { return root() / "content"; }
  CContentLibrarianPtr MakeEngine(LayerMatchMethod eMethod = LAYER_MATCH_BY_HASH_THEN_NAME) const {
    return CContentLibrarian::Create(CContentLocator(CBWString(content().string())), eMethod, false, false);
  }

  std::string m_strOldRuntime;
  bool m_bHadRuntime = false;
  CProduct::SavesLocation m_eOldLocation{};
};

// Another librarian process: it loads the product named in its environment, says
// "owned\n" and holds it until its standard input closes or it is killed.
class OwnerProcess {
 public:
  OwnerProcess(const std::string& strRoot, const std::string& strProduct) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    setenv(kHelperRootVar, (strRoot + "|" + strProduct).c_str(), 1);
    const int nSpawn = velmora_test::SpawnHelperTest("LibrarianProductHelper.DISABLED_OwnProduct", &actions, m_pid);
    unsetenv(kHelperRootVar);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    m_fdToChild = toChild[1];
    m_fdFromChild = fromChild[0];
    if (nSpawn != 0) throw std::runtime_error("posix_spawn");
  }
  ~OwnerProcess() {
    if (m_fdToChild >= 0) close(m_fdToChild);
    if (m_pid > 0) Kill();
    close(m_fdFromChild);
  }
  pid_t pid() const { return m_pid; }

  // Waits (at most 30 s) until the helper says it owns the product.
  bool WaitOwned() {
    std::string strOut;
    for (;;) {
      pollfd pfd{m_fdFromChild, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return false;
      char ch;
      if (read(m_fdFromChild, &ch, 1) != 1) return false;
      strOut.push_back(ch);
      if (strOut.find("owned\n") != std::string::npos) return true;
    }
  }
  void Kill() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_fdToChild = -1;
  int m_fdFromChild = -1;
};

TEST(LibrarianProductHelper, DISABLED_OwnProduct) {
  const char* szArg = std::getenv(kHelperRootVar);
  ASSERT_NE(szArg, nullptr);
  const std::string strArg = szArg;
  const size_t uBar = strArg.find('|');
  auto spEngine = CContentLibrarian::Create(CContentLocator(CBWString(strArg.substr(0, uBar))),
                                            LAYER_MATCH_BY_HASH_THEN_NAME, false, false);
  CLibrarianProductPtr spProduct = spEngine->LoadProduct(CBWString(strArg.substr(uBar + 1)), kFlags);
  ASSERT_TRUE(spProduct);
  ASSERT_EQ(spProduct->GetLoadResult(), LIBRARIAN_LOAD_LOADED);
  ASSERT_EQ(write(STDOUT_FILENO, "owned\n", 6), 6);
  char ch;
  while (read(STDIN_FILENO, &ch, 1) > 0) {
  }
}

TEST_F(LibrarianProductTest, AnotherProcessBlocksUntilItIsKilled) {
  const fs::path lockFile = content() / "Game" / ".librarian.lock";
  OwnerProcess owner(content().string(), "Game");
  ASSERT_TRUE(owner.WaitOwned());
  EXPECT_EQ(ReadFile(lockFile), std::to_string(owner.pid()));

  auto spEngine = MakeEngine();
  {
    CLibrarianProductPtr spBlocked = spEngine->LoadProduct("Game", kFlags);
    ASSERT_TRUE(spBlocked);
    EXPECT_EQ(spBlocked->GetLoadResult(), LIBRARIAN_LOAD_BLOCKED_BY_LIBRARIAN);
    EXPECT_EQ(spBlocked->GetLockFilePID(), owner.pid());
    EXPECT_FALSE(spBlocked->GetProduct());
  }
  // A refused librarian leaves the owner's lock file alone.
  EXPECT_EQ(ReadFile(lockFile), std::to_string(owner.pid()));

  owner.Kill();
  // The dead owner's PID is still in the file, but the file no longer decides anything.
  CLibrarianProductPtr spOwned = spEngine->LoadProduct("Game", kFlags);
  ASSERT_TRUE(spOwned);
  EXPECT_EQ(spOwned->GetLoadResult(), LIBRARIAN_LOAD_LOADED);
  EXPECT_EQ(ReadFile(lockFile), std::to_string(getpid()));
  spOwned.reset();
  // Released: the file stays, empty.
  ASSERT_TRUE(fs::exists(lockFile));
  EXPECT_EQ(ReadFile(lockFile), "");
}

TEST_F(LibrarianProductTest, OneProcessOwnsTwoProductsAndSharesEachAmongItsPlans) {
  auto spEngine = MakeEngine();
  CLibrarianProductPtr spA = spEngine->LoadProduct("Alpha", kFlags);
  CLibrarianProductPtr spB = spEngine->LoadProduct("Beta", kFlags);
  ASSERT_TRUE(spA && spB);
  EXPECT_EQ(spA->GetLoadResult(), LIBRARIAN_LOAD_LOADED);
  EXPECT_EQ(spB->GetLoadResult(), LIBRARIAN_LOAD_LOADED);
  EXPECT_EQ(spA->GetName(), CBWString("Alpha"));
  EXPECT_EQ(ReadFile(content() / "Alpha" / ".librarian.lock"), std::to_string(getpid()));
  EXPECT_EQ(ReadFile(content() / "Beta" / ".librarian.lock"), std::to_string(getpid()));
  EXPECT_EQ(spEngine->LoadProduct("Alpha", kFlags), spA);

  // A second engine (another librarian) is refused, and names this process.
  auto spOther = MakeEngine();
  CLibrarianProductPtr spRefused = spOther->LoadProduct("Alpha", kFlags);
  ASSERT_TRUE(spRefused);
  EXPECT_EQ(spRefused->GetLoadResult(), LIBRARIAN_LOAD_BLOCKED_BY_LIBRARIAN);
  EXPECT_EQ(spRefused->GetLockFilePID(), getpid());
}

// An owner killed while writing a document leaves its temporary beside it; the next owner
// removes those, where the librarian writes them (the product folder, the layer folders
// named by hash, and those product.xml names by folder), and nothing else: a user's folder
// and a save's hold none of ours, whatever their files are called.
TEST_F(LibrarianProductTest, NewOwnerRemovesTemporaryDocumentsOfAKilledOwner) {
  const fs::path product = content() / "Alpha";
  const fs::path layer = product / Hash('3').substr(0, 32);
  const fs::path named = product / "bin-explicit";
  fs::create_directories(layer);
  fs::create_directories(named);
  fs::create_directories(product / ".savelayers" / "s1");
  fs::create_directories(product / "my-mods");
  m_dir->WriteFile(
      "content/Alpha/product.xml",
      "<product name=\"Alpha\">\n\t<release version=\"1.0\">\n\t\t<layer directory=\"bin-explicit\" hash=\"" +
          Hash('4') + "\" name=\"Bin\"/>\n\t</release>\n</product>\n");
  const std::vector<fs::path> vecLeftovers = {product / "product-123456789.xml", layer / "chunks-42.xml",
                                              named / "chunks-43.xml"};
  const std::vector<fs::path> vecKept = {product / "product.xml.bak",
                                         product / "product-notes.xml",
                                         layer / "chunks.xml",
                                         layer / "chunks-1a.xml",
                                         product / ".savelayers" / "s1" / "chunks-7.xml",
                                         product / "my-mods" / "chunks-7.xml",
                                         layer / "product-9.xml"};
  for (const fs::path& path : vecLeftovers) std::ofstream(path) << "<partial";
  for (const fs::path& path : vecKept) std::ofstream(path) << "kept";

  auto spEngine = MakeEngine();
  CLibrarianProductPtr spProduct = spEngine->LoadProduct("Alpha", kFlags);
  ASSERT_TRUE(spProduct);
  EXPECT_EQ(spProduct->GetLoadResult(), LIBRARIAN_LOAD_LOADED);
  for (const fs::path& path : vecLeftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : vecKept) EXPECT_EQ(ReadFile(path), "kept") << path;
}

TEST_F(LibrarianProductTest, RefusedOwnerReadsMinusOneFromAnEmptyOrForeignLockFile) {
  auto spEngine = MakeEngine();
  CLibrarianProductPtr spOwned = spEngine->LoadProduct("Game", kFlags);
  ASSERT_TRUE(spOwned);
  const fs::path lockFile = content() / "Game" / ".librarian.lock";
  for (const char* szText : {"", "not a pid", "4242"}) {
    {
      std::FILE* pFile = std::fopen(lockFile.c_str(), "w");
      ASSERT_NE(pFile, nullptr);
      std::fputs(szText, pFile);
      std::fclose(pFile);
    }
    CLibrarianProductPtr spRefused = MakeEngine()->LoadProduct("Game", kFlags);
    ASSERT_TRUE(spRefused);
    EXPECT_EQ(spRefused->GetLockFilePID(), std::string(szText) == "4242" ? 4242 : -1) << szText;
  }
}

// An installed product of five layers, each used by its own playable.
std::string FiveLayerProduct() {
  std::string strDoc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n";
  strDoc += "\t<release version=\"1.0\">\n";
  for (char c = 'a'; c <= 'e'; ++c)
    strDoc += "\t\t<layer hash=\"" + Hash(c) + "\" size=\"10\" name=\"L" + std::string(1, c) + "\"/>\n";
  for (char c = 'a'; c <= 'e'; ++c)
    strDoc += "\t\t<playable hash=\"" + Hash(static_cast<char>(c + 5)) +
              "\" owner=\"maker\" type=\"standard\" name=\"P" + std::string(1, c) +
              "\" version=\"1.0\">\n\t\t\t<layer name=\"L" + std::string(1, c) + "\"/>\n\t\t</playable>\n";
  return strDoc + "\t</release>\n</product>\n";
}

// The wanted product: the same document read on its own, as a plan's CW product would be.
CProductPtr WantedProduct(const fs::path& path) {
  CProductPtr spProduct = CProduct::CreateFromFile(CBWString(path.string()));
  EXPECT_TRUE(spProduct && spProduct->LoadProduct(0));
  return spProduct;
}

// Upgrading to change locks touches neither the product file nor the layers: the installed
// release stays whole until the install records the new one.
TEST_F(LibrarianProductTest, AnUpgradeChangesNothingWhetherRefusedOrGranted) {
  const fs::path productFile = m_dir->WriteFile("content/Game/product.xml", FiveLayerProduct());
  const fs::path wantedFile = m_dir->WriteFile("wanted/product.xml", FiveLayerProduct());
  const std::string strBefore = ReadFile(productFile);
  auto spEngine = MakeEngine();
  CLibrarianProductPtr spProduct = spEngine->LoadProduct("Game", CProduct::LOAD_CONTINUE_ON_ERROR);
  ASSERT_TRUE(spProduct && spProduct->GetProduct());
  CProductPtr spWanted = WantedProduct(wantedFile);

  CLibrarianLayerLockSetPtr spDiffing = spProduct->AcquireLocksForDiffing(spWanted);
  ASSERT_TRUE(spDiffing);
  ASSERT_TRUE(spDiffing->IsLocked());
  EXPECT_EQ(spDiffing->GetLayerLocks().size(), 5u);
  // Another plan plays one layer: the upgrade to WRITE locks is refused as a whole.
  CNamedLayerPtr spPlayed = WantedProduct(wantedFile)->GetReleases()[0]->GetNamedLayer("Lc");
  ASSERT_TRUE(spPlayed);
  CLibrarianLayerLockPtr spPlayLock = spProduct->AcquireLayerLock(spPlayed, LAYER_LOCK_TYPE_PLAY);
  ASSERT_TRUE(spPlayLock && spPlayLock->IsLocked());

  EXPECT_TRUE(spProduct->UpgradeToChangeLocks(spDiffing));
  EXPECT_EQ(spDiffing->GetLockResult(), CNamedMutex::LOCK_RESULT_NOLOCK);
  EXPECT_EQ(spDiffing->GetBlockedByLocks(), CLibrarianLayerLockSet::LockTypeSet{LAYER_LOCK_TYPE_PLAY});
  EXPECT_TRUE(spDiffing->GetLayerLocks().empty());
  EXPECT_EQ(ReadFile(productFile), strBefore);
  PlayableVec vecPlayables;
  ASSERT_TRUE(spProduct->GetProduct()->GetAllPlayables(vecPlayables));
  EXPECT_EQ(vecPlayables.size(), 5u);

  // Without the player the upgrade is granted; the product file still names every layer.
  spPlayLock.reset();
  CLibrarianLayerLockSetPtr spAgain = spProduct->AcquireLocksForDiffing(spWanted);
  ASSERT_TRUE(spAgain && spAgain->IsLocked());
  EXPECT_TRUE(spProduct->UpgradeToChangeLocks(spAgain));
  EXPECT_TRUE(spAgain->IsLocked());
  EXPECT_EQ(ReadFile(productFile), strBefore);
  vecPlayables.clear();
  ASSERT_TRUE(spProduct->GetProduct()->GetAllPlayables(vecPlayables));
  EXPECT_EQ(vecPlayables.size(), 5u);
}

// Only a hold that could have refused a request moves the product's let-go count as it goes
// (what a plan refused a lock waits for): a WRITE, READ or PLAY hold let go of, not a
// REVOKABLE one, let go of or taken away. A set that is refused takes no lock on the way, so
// trying one moves nothing: plans that wait for locks do not wake each other by trying.
TEST_F(LibrarianProductTest, OnlyHoldsThatCouldRefuseMoveTheLetGoCountAsTheyGo) {
  m_dir->WriteFile("content/Game/product.xml", FiveLayerProduct());
  const fs::path wantedFile = m_dir->WriteFile("wanted/product.xml", FiveLayerProduct());
  auto spEngine = MakeEngine();
  CLibrarianProductPtr spProduct = spEngine->LoadProduct("Game", kFlags);
  ASSERT_TRUE(spProduct && spProduct->GetProduct());
  const CProductPtr spWanted = WantedProduct(wantedFile);
  const CNamedLayerPtr spLast = WantedProduct(wantedFile)->GetReleases()[0]->GetNamedLayer("Le");
  ASSERT_TRUE(spLast);
  const auto fnHeld = [](const CLibrarianLayerLockSetPtr& sp) { return sp && sp->IsLocked(); };
  CLibrarianLayerLockPtr spWrite;
  struct Case {
    const char* szWhat;
    std::function<bool()> fnDo;  // false: the case could not be set up
    bool bMoves;
  };
  const Case kCases[] = {
      {"a PLAY set let go of", [&] { return fnHeld(spProduct->AcquireLocksForPlaying(spWanted)); }, true},
      {"a READ and WRITE set let go of",
       [&] {
         CLibrarianLayerLockSetPtr sp = spProduct->AcquireLocksForDiffing(spWanted);
         return fnHeld(sp) && spProduct->UpgradeToChangeLocks(sp) && sp->IsLocked();
       },
       true},
      {"a REVOKABLE set let go of", [&] { return fnHeld(spProduct->AcquireLocksForDiffing(spWanted)); }, false},
      {"a REVOKABLE set taken away by a WRITE",
       [&] {
         CLibrarianLayerLockSetPtr sp = spProduct->AcquireLocksForDiffing(spWanted);
         // The WRITE hold stays (for the next case), so that only the revocation counts.
         spWrite = spProduct->AcquireLayerLock(spLast, LAYER_LOCK_TYPE_WRITE);
         return sp && !sp->IsLocked() && spWrite && spWrite->IsLocked();
       },
       false},
      {"a PLAY set refused by that WRITE on its last layer",
       [&] {
         CLibrarianLayerLockSetPtr sp = spProduct->AcquireLocksForPlaying(spWanted);
         return sp && sp->GetBlockedByLocks() == CLibrarianLayerLockSet::LockTypeSet{LAYER_LOCK_TYPE_WRITE};
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    const uint64_t uBefore = spProduct->GetLockLetGoCount();
    ASSERT_TRUE(c.fnDo());
    EXPECT_EQ(c.bMoves, spProduct->GetLockLetGoCount() != uBefore);
  }
  const uint64_t uBefore = spProduct->GetLockLetGoCount();
  spWrite.reset();
  EXPECT_EQ(uBefore + 1, spProduct->GetLockLetGoCount());
}

TEST_F(LibrarianProductTest, WantedLayerOfANewHashMatchesByNameOnlyWhenAsked) {
  struct Case {
    LayerMatchMethod eMethod;
    LayerLockType eType;
    bool bUsesOldFolder;  // the wanted layer points at the installed folder of that name
    bool bOldHashKept;    // the installed layer keeps its hash
  };
  const Case cases[] = {
      {LAYER_MATCH_BY_HASH, LAYER_LOCK_TYPE_READ, false, true},
      {LAYER_MATCH_BY_HASH_THEN_NAME, LAYER_LOCK_TYPE_READ, true, true},
      // Written: still the installed folder and hash, both untouched until the install
      // records the layer it builds beside them.
      {LAYER_MATCH_BY_HASH_THEN_NAME, LAYER_LOCK_TYPE_WRITE, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.eMethod) * 10 + static_cast<int>(c.eType));
    fs::remove_all(content() / "Game");
    const fs::path productFile = m_dir->WriteFile("content/Game/product.xml", FiveLayerProduct());
    auto spEngine = MakeEngine(c.eMethod);
    CLibrarianProductPtr spProduct = spEngine->LoadProduct("Game", kFlags);
    ASSERT_TRUE(spProduct && spProduct->GetProduct());
    const CBWString strOldDir = spProduct->GetProduct()->GetLayerByHash(CBWString(Hash('a')))->GetLayerDir();
    fs::create_directories(fs::path(strOldDir.c_str()));

    CLayerPtr spExternal = CLayer::CreateFromHash(CBWString("/elsewhere"), CBWString(Hash('9')), 0);
    CNamedLayerPtr spNamed = CNamedLayer::Create("La", spExternal);
    CLibrarianLayerLockPtr spLock = spProduct->AcquireLayerLock(spNamed, c.eType);
    ASSERT_TRUE(spLock && spLock->IsLocked());
    EXPECT_EQ(spExternal->GetLayerDir() == strOldDir, c.bUsesOldFolder);
    EXPECT_EQ(spExternal->GetLayerDir().find(Hash('9').substr(0, 32)) != CBWString::npos, !c.bUsesOldFolder);
    EXPECT_EQ(spProduct->GetProduct()->GetLayerByHash(CBWString(Hash('a'))) != nullptr, c.bOldHashKept);
    EXPECT_TRUE(fs::is_directory(fs::path(strOldDir.c_str())));
  }
}

TEST_F(LibrarianProductTest, MetadataRemovesPlayablesWithTheirLayerAndMergesWithoutDuplicates) {
  const fs::path productFile = m_dir->WriteFile("content/Game/product.xml", FiveLayerProduct());
  auto spEngine = MakeEngine();
  CLibrarianProductPtr spProduct = spEngine->LoadProduct("Game", kFlags);
  ASSERT_TRUE(spProduct && spProduct->GetProduct());

  // A hash no release names: nothing is written.
  const auto timeBefore = fs::last_write_time(productFile);
  EXPECT_TRUE(spProduct->RemoveLayerFromMetadata(CBWString(Hash('9'))));
  EXPECT_EQ(fs::last_write_time(productFile), timeBefore);

  // Installed means named, with the folder of each layer there.
  const CBWString strPlayableA(Hash('f'));
  EXPECT_FALSE(spProduct->IsPlayableInstalled(strPlayableA));
  for (const auto& [strHash, spLayer] : spProduct->GetProduct()->GetLayers())
    fs::create_directories(fs::path(spLayer->GetLayerDir().c_str()));
  EXPECT_TRUE(spProduct->IsPlayableInstalled(strPlayableA));
  EXPECT_TRUE(spProduct->IsProductRefInstalled(CCWProductRef::CreateForPlayableHash("Game", strPlayableA)));
  CProductPtr spCopy = spProduct->GetInstalledProduct(CCWProductRef::CreateForPlayableHash("Game", strPlayableA));
  ASSERT_TRUE(spCopy);
  EXPECT_TRUE(spProduct->RemoveLayerFromMetadata(CBWString(Hash('a'))));
  EXPECT_FALSE(spProduct->IsPlayableInstalled(strPlayableA));
  EXPECT_EQ(ReadFile(productFile).find(Hash('f')), std::string::npos);

  // Merging the copy back restores the playable once.
  EXPECT_TRUE(spProduct->AddProductToMetadata(spCopy));
  EXPECT_TRUE(spProduct->AddProductToMetadata(spCopy));
  std::unique_ptr<CCWProductRef[]> arrRefs;
  int nCount = 0;
  ASSERT_TRUE(spProduct->GetAllInstalledPlayables(&arrRefs, &nCount));
  EXPECT_EQ(nCount, 5);
  const std::string strAfter = ReadFile(productFile);
  EXPECT_NE(strAfter.find(Hash('f')), std::string::npos);
  EXPECT_EQ(strAfter.find(Hash('f')), strAfter.rfind(Hash('f')));
}

// What a product folder may hold besides the layer folders product.xml names: the folders
// the librarian makes and no plan uses go (renamed aside at once, deleted on the engine's
// lane); those of a layer a plan of this process holds a lock on stay until it lets go;
// everything the librarian does not make stays, and so does every layer folder while the
// product file cannot be read. A stepped-aside folder goes where its layer folder is in
// place or product.xml does not name its layer; where a named layer's folder is missing, it
// is the only copy and goes back under the layer's name.
TEST_F(LibrarianProductTest, LeftoversGoButNotWhatAPlanHoldsNorWhatIsNotOurs) {
  const fs::path product = content() / "Game";
  const std::string strFree = Hash('8').substr(0, 32);
  const std::string strHeld = Hash('9').substr(0, 32);
  const std::vector<std::string> vecFree = {strFree, strFree + "-archives", strFree + "-new", strFree + "-new.old",
                                            ".removing-00000000000000ab"};
  // (A "-new" folder goes as soon as ownership is taken: no plan can hold it then.)
  const std::vector<std::string> vecHeld = {strHeld, strHeld + "-archives"};
  const std::vector<std::string> vecOthers = {Hash('a').substr(0, 32), ".savelayers/s1", "my saves", "0123abcd",
                                              Hash('8').substr(0, 31) + "g"};
  auto fnMake = [&] {
    fs::remove_all(product);
    m_dir->WriteFile("content/Game/product.xml", FiveLayerProduct());
    m_dir->WriteFile("content/Game/save-playable-" + Hash('c') + ".xml", "<product/>");
    for (const auto* pList : {&vecFree, &vecHeld, &vecOthers})
      for (const std::string& strName : *pList) m_dir->WriteFile("content/Game/" + strName + "/file.bin", "bytes");
    // A link under a leftover's name leads out of the product folder: neither it nor what
    // it leads to is touched.
    m_dir->WriteFile("outside/kept.bin", "outside");
    fs::create_directory_symlink(root() / "outside", product / Hash('7').substr(0, 32));
  };
  // Every entry of the product folder once the removals queued have ended.
  auto fnEntries = [&] {
    std::set<std::string> setNames;
    const auto end = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(20));
    do {
      setNames.clear();
      bool bRemoving = false;
      for (const auto& entry : fs::directory_iterator(product)) {
        setNames.insert(entry.path().filename().string());
        bRemoving = bRemoving || entry.path().filename().string().rfind(".removing-", 0) == 0;
      }
      if (!bRemoving) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return setNames;
  };
  auto fnExpect = [&](const std::vector<const std::vector<std::string>*>& vecKept,
                      const std::vector<const std::vector<std::string>*>& vecGone) {
    const std::set<std::string> setNames = fnEntries();
    for (const auto* pList : vecKept)
      for (const std::string& strName : *pList)
        EXPECT_EQ(1u, setNames.count(fs::path(strName).begin()->string())) << "removed: " << strName;
    for (const auto* pList : vecGone)
      for (const std::string& strName : *pList) EXPECT_EQ(0u, setNames.count(strName)) << "kept: " << strName;
    EXPECT_EQ(1u, setNames.count("save-playable-" + Hash('c') + ".xml"));
    EXPECT_EQ(ReadFile(root() / "outside" / "kept.bin"), "outside");
  };

  fnMake();
  auto spEngine = MakeEngine();
  {
    CLibrarianProductPtr spProduct = spEngine->LoadProduct("Game", kFlags);
    ASSERT_TRUE(spProduct && spProduct->GetProduct());
    // A plan writes the layer of hash 9 (an install of a layer new to the product).
    CLayerPtr spWanted = CLayer::CreateFromHash(CBWString("/elsewhere"), CBWString(Hash('9')), 0);
    CLibrarianLayerLockPtr spLock =
        spProduct->AcquireLayerLock(CNamedLayer::Create("Lz", spWanted), LAYER_LOCK_TYPE_WRITE);
    ASSERT_TRUE(spLock && spLock->IsLocked());
    // Stepped aside since the product was taken: one of a named layer whose folder is
    // missing, one of a layer no product file names.
    const std::string strNamed = Hash('b').substr(0, 32);
    const std::string strUnnamed = Hash('6').substr(0, 32);
    m_dir->WriteFile("content/Game/" + strNamed + "-new.old/file.bin", "only copy");
    m_dir->WriteFile("content/Game/" + strUnnamed + "-new.old/file.bin", "bytes");
    spProduct->RemoveLeftovers();
    fnExpect({&vecHeld, &vecOthers}, {&vecFree});
    EXPECT_EQ(ReadFile(product / strNamed / "file.bin"), "only copy");
    for (const std::string& strGone : {strNamed + "-new.old", strUnnamed + "-new.old", strUnnamed})
      EXPECT_FALSE(fs::exists(product / strGone)) << strGone;
    // Let go of: the plan's folders are leftovers too.
    spLock.reset();
    spProduct->RemoveLeftovers();
    fnExpect({&vecOthers}, {&vecFree, &vecHeld});
  }

  // A product file that cannot be read names nothing for sure: no layer folder goes.
  fnMake();
  m_dir->WriteFile("content/Game/product.xml", "<product name=\"Game\"><release");
  auto spOther = MakeEngine();
  CLibrarianProductPtr spProduct = spOther->LoadProduct("Game", kFlags);
  ASSERT_TRUE(spProduct);
  spProduct->RemoveLeftovers();
  const std::vector<std::string> vecLayers = {strFree, strHeld};
  const std::vector<std::string> vecOthersGone = {strFree + "-archives", strFree + "-new", strHeld + "-archives"};
  fnExpect({&vecLayers, &vecOthers}, {&vecOthersGone});
}

}  // namespace
