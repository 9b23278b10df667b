/*
 * Checks how a CProduct is bound to a product.xml, loaded from it and written back, using real
 * files in a temporary folder. The fixture sets the saves location and the folder for lock files,
 * because both are process-wide and shape what a load or a write does. Most tests write a small
 * document, bind and load it, change the model, write it, and then compare the file text and the
 * captured log. The last tests start helper processes that run the disabled helper test, so that
 * the product mutex is contended between processes and not just inside one.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/hash/sha256_hasher.h"
#include "common/logging/log.h"
#include "core/model/content_locator.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "platform/held_folder.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

// These two variables carry the arguments of a helper: HelperProcess sets them around the spawn
// and the disabled test reads them in the child.
constexpr const char* kHelperFileVar = "VELMORA_PRODUCT_FILE_HELPER_FILE";
constexpr const char* kHelperTagVar = "VELMORA_PRODUCT_FILE_HELPER_TAG";
// A helper runs this many rounds unless its tag is "once". The parent's read loop in the
// two-process test uses the same count.
constexpr int kHelperRounds = 40;

// Many tests compare the file with this text byte for byte to prove that a refused write left it
// alone. The helper insists on exactly one release, and other tests take GetReleases()[0], so keep
// one release here.
const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<product name=\"Game\">\n"
    "\t<release version=\"1.0\">\n"
    "\t\t<extension-path>Bin/game.so</extension-path>\n"
    "\t\t<playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\">\n"
    "\t\t\t<parameters>-x</parameters>\n"
    "\t\t</playable>\n"
    "\t</release>\n"
    "</product>\n";

// Lists the entries of a folder whose name begins with "product-". An empty result is how the
// tests prove that a write left no temporary file behind. The folder must exist, since
// directory_iterator throws otherwise.
std::vector<fs::path> TempDocuments(const fs::path& dir) {
  std::vector<fs::path> vecFound;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // "product.xml" has a dot where the dash would be and is not counted.
    if (entry.path().filename().string().rfind("product-", 0) == 0) vecFound.push_back(entry.path());
  }
  return vecFound;
}

// A product folder <tmp>/content/Game, lock files in the test's own runtime folder (shared
// with helper processes), and the saves location restored afterwards.
class ProductFileTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The saves location is a static shared by the tests of the process, so the old value is kept
    // before it is overwritten.
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_FILE;
    const char* szRuntime = std::getenv("XDG_RUNTIME_DIR");
    m_bHadRuntime = szRuntime != nullptr;
    // The text is copied because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (m_bHadRuntime) m_strOldRuntime = szRuntime;
    fs::create_directories(root() / "run");
    // The XDG base directory rules ask for a runtime folder that only its owner can enter, so the
    // other permission bits are taken away.
    fs::permissions(root() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
    // Only the folder is made. A test that needs a document calls WriteDocument, and the
    // missing-document test relies on there being none.
    fs::create_directories(ProductDir());
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    // A variable that was unset before is unset again, and not left as an empty string, which
    // other code could read differently.
    if (m_bHadRuntime)
      setenv("XDG_RUNTIME_DIR", m_strOldRuntime.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    TempDirTest::TearDown();
  }

  fs::path ProductDir() const { return root() / "content" / "Game"; }
  fs::path ProductFile() const { return ProductDir() / "product.xml"; }
  // The stream is a temporary, so the text is flushed and the file closed at the end of the
  // statement. It writes straight to the final path without the product mutex, so call it before a
  // helper process is started.
  void WriteDocument(const std::string& strText) const { std::ofstream(ProductFile(), std::ios::trunc) << strText; }
  // Creates the product for the path without reading the document, which need not exist yet.
  CProductPtr Bind() const { return CProduct::CreateFromFile(CBWString(ProductFile().string())); }
  // Returns null both when binding fails and when loading fails. A test that wants to look at a
  // product after a failed load has to bind and load in two steps itself.
  CProductPtr Load(uint32_t uiFlags = 0) const {
    CProductPtr spProduct = Bind();
    if (!spProduct || !spProduct->LoadProduct(uiFlags)) return nullptr;
    return spProduct;
  }

  CProduct::SavesLocation m_eOldLocation{};
  std::string m_strOldRuntime;
  // Tells a variable that was unset from one that was set to an empty text, which m_strOldRuntime
  // alone could not.
  bool m_bHadRuntime = false;
};

// The captured levels count downwards in severity, so a level greater than LVL_ERROR means a line
// milder than an error.
TEST_F(ProductFileTest, BindingSplitsThePathAndNamesTheMutex) {
  LogCapture bindLog;
  const CProductPtr spProduct = Bind();
  // A normal bind names the lock without any failed check.
  for (const velmora_test::CapturedLine& line : bindLog.Lines()) EXPECT_GT(line.level, LVL_ERROR) << line.message;
  ASSERT_TRUE(spProduct);
  EXPECT_EQ(CBWString("product.xml"), spProduct->GetProductFile());
  EXPECT_EQ(CBWString(ProductDir().string()), spProduct->GetProductDirectory());
  // Binding reads nothing. Although the folder is called Game, the product name stays empty until
  // a load or SetName fills it.
  EXPECT_FALSE(spProduct->IsLoaded());
  EXPECT_TRUE(spProduct->GetName().empty());

  // SHA-256 of the lower-cased folder text followed by the lower-cased file name, cut to 30.
  CSHA256Hasher hasher;
  ASSERT_TRUE(hasher.StartHashing());
  // Folder and file name are joined without a separator, so a folder ending in "content/Game" is
  // hashed as "content/gameproduct.xml". Adding a slash here would give another lock name.
  ASSERT_TRUE(hasher.ConsumeRawUTF8String(CBWString(ProductDir().string()).ToLower() + "product.xml"));
  ASSERT_TRUE(hasher.FinishHashing());
  ASSERT_NE(nullptr, spProduct->GetProductMutex());
  EXPECT_EQ(hasher.GetHash().substr(0, 30), spProduct->GetProductMutex()->GetLockName());

  // Any letter case of the same folder and file shares the lock (the paths need not exist).
  std::string strUpper = ProductFile().string();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold for non-ASCII path bytes.
  for (char& ch : strUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const CProductPtr spUpper = CProduct::CreateFromFile(CBWString(strUpper));
  ASSERT_TRUE(spUpper);
  EXPECT_EQ(spProduct->GetProductMutex()->GetLockName(), spUpper->GetProductMutex()->GetLockName());
  // The folder is the same and only the file name differs, so two documents side by side do not
  // block each other.
  const CProductPtr spOtherFile = CProduct::CreateFromFile(CBWString((ProductDir() / "product2.xml").string()));
  EXPECT_NE(spProduct->GetProductMutex()->GetLockName(), spOtherFile->GetProductMutex()->GetLockName());

  LogCapture log;
  // A path that stops at the folder gives a null product instead of one bound to a file named
  // "Game".
  EXPECT_FALSE(CProduct::CreateFromFile(CBWString(ProductDir().string())));
  EXPECT_TRUE(log.Contains("Invalid filename '" + ProductDir().string() + "'"));
}

TEST_F(ProductFileTest, LoadingReadsTheDocumentOnce) {
  WriteDocument(kDocument);
  // The load flags are bits and can be combined. LOAD_SAVES is what makes AreSavesLoaded true
  // below.
  const CProductPtr spProduct = Load(CProduct::LOAD_SAVES | CProduct::LOAD_MODS);
  ASSERT_TRUE(spProduct);
  EXPECT_TRUE(spProduct->IsLoaded());
  EXPECT_TRUE(spProduct->AreSavesLoaded());
  EXPECT_EQ(CBWString("Game"), spProduct->GetName());
  ASSERT_EQ(1u, spProduct->GetReleases().size());
  EXPECT_EQ(CBWString("Bin/game.so"), spProduct->GetReleases()[0]->GetExtension());

  LogCapture log;
  // A second load into the same object is refused, so the releases cannot be read in twice. To see
  // newer content, bind a new product.
  EXPECT_FALSE(spProduct->LoadProduct(0));
  EXPECT_TRUE(log.Contains("!m_bIsLoaded is false"));
  // The locking variant reports through a lock result instead of a bool, and the same refusal
  // comes back as LOCK_RESULT_FAILED.
  EXPECT_EQ(CNamedMutex::LOCK_RESULT_FAILED, spProduct->LockAndLoadProduct(0));

  // The refusal belongs to the loaded object and not to the file: a second product bound to the
  // same path loads normally.
  const CProductPtr spOther = Bind();
  EXPECT_EQ(CNamedMutex::LOCK_RESULT_LOCKED, spOther->LockAndLoadProduct(0));
  EXPECT_EQ(1u, spOther->GetReleases().size());
}

TEST_F(ProductFileTest, MissingAndBrokenDocuments) {
  {
    LogCapture log;
    EXPECT_FALSE(Load());
    EXPECT_TRUE(log.Contains("Product file doesn't exist: " + ProductFile().string()));
    // With this flag a missing document gives a loaded product without releases. That is how a new
    // product starts, as the test with two roots does.
    const CProductPtr spProduct = Load(CProduct::LOAD_CONTINUE_ON_ERROR);
    ASSERT_TRUE(spProduct);
    EXPECT_TRUE(spProduct->GetReleases().empty());
  }
  {
    // The first release is complete, the second is refused.
    WriteDocument("<product name=\"Game\"><release version=\"1\"/><release version=\"2\" bad=\"x\"/></product>");
    // Bind and LoadProduct are called separately because Load would drop the product on failure,
    // and its state after the failure is what matters here.
    const CProductPtr spStrict = Bind();
    EXPECT_FALSE(spStrict->LoadProduct(0));
    // A release can be present although the load failed, so callers must go by the result or
    // IsLoaded, never by the releases they find.
    EXPECT_FALSE(spStrict->IsLoaded());
    EXPECT_EQ(1u, spStrict->GetReleases().size());  // what the reader completed stays

    LogCapture log;
    const CProductPtr spLenient = Load(CProduct::LOAD_CONTINUE_ON_ERROR);
    ASSERT_TRUE(spLenient);
    // The lenient load keeps nothing of a broken document. Even release 1, which the strict load
    // had completed, is gone, so a caller gets an empty product and not half of one.
    EXPECT_TRUE(spLenient->GetReleases().empty());
    EXPECT_TRUE(log.Contains("Ignoring parse errors..."));
  }
  {
    // A product not bound through a factory has no mutex: it neither reads nor writes.
    WriteDocument(kDocument);
    const CProductPtr spUnbound = CProduct::Create();
    // Folder, file and name are all set by hand, so the missing mutex is the only reason left for
    // the two refusals.
    spUnbound->SetProductDirectory(CBWString(ProductDir().string()));
    spUnbound->SetProductFile(CProduct::ms_strDefaultProductFilename);
    spUnbound->SetName("Game");
    LogCapture log;
    EXPECT_FALSE(spUnbound->LoadProduct(0));
    EXPECT_FALSE(spUnbound->WriteProductFile());
    // Two lines means one failed check for each call, with nothing attempted or logged after it.
    EXPECT_EQ(2u, log.Lines().size());
    EXPECT_TRUE(log.Contains("m_pProductMutex != __null is false"));
    EXPECT_EQ(kDocument, ReadFile(ProductFile()));
  }
}

TEST_F(ProductFileTest, WritingReplacesTheDocumentAndLeavesNoTemporaryFile) {
  WriteDocument(kDocument);
  const CProductPtr spProduct = Load();
  ASSERT_TRUE(spProduct);
  // The ampersand has to be escaped on writing and turned back on reading. The check on strTitle
  // below covers both directions.
  ASSERT_TRUE(spProduct->GetReleases()[0]->AddLocale("title", "Game & more"));
  ASSERT_TRUE(spProduct->WriteProductFile());
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());

  const CProductPtr spAgain = Load();
  ASSERT_TRUE(spAgain);
  CBWString strTitle;
  ASSERT_TRUE(spAgain->GetReleases()[0]->GetLocale("title", strTitle));
  EXPECT_EQ(CBWString("Game & more"), strTitle);
  // The text is taken after the first write, because kDocument lacks the title. Writing what was
  // just read must then give the same bytes, so repeated load and write rounds do not let the
  // document drift.
  const std::string strFirst = ReadFile(ProductFile());
  ASSERT_TRUE(spAgain->WriteProductFile());
  EXPECT_EQ(strFirst, ReadFile(ProductFile()));

  // A product folder that went away is made again.
  fs::remove_all(ProductDir());
  // The model in memory is enough to build the document anew, so folder and file come back with
  // the same bytes as before.
  ASSERT_TRUE(spAgain->WriteProductFile());
  EXPECT_EQ(strFirst, ReadFile(ProductFile()));
}

// Through the product folder held open, the document is replaced in that folder, whatever
// its path leads to by then: a user's product.xml behind a link put there stays as it is. A
// write that fails keeps the old document and leaves no temporary file.
TEST_F(ProductFileTest, ThroughTheHeldFolderTheDocumentIsReplacedThereWhateverItsPathLeadsTo) {
  WriteDocument(kDocument);
  const CProductPtr spProduct = Load();
  ASSERT_TRUE(spProduct);
  ASSERT_TRUE(spProduct->GetReleases()[0]->AddLocale("title", "Game & more"));
  platform::HeldFolder objFolder;
  int nError = 0;
  // The folder must be opened before the rename. The open folder goes along to its new name, while
  // the old path becomes free for something else.
  ASSERT_TRUE(objFolder.Open(ProductDir().string(), nError)) << std::strerror(nError);
  const fs::path moved = root() / "content" / "moved";
  fs::rename(ProductDir(), moved);
  // The name is the same as the document's, so a write that followed the path would overwrite this
  // file.
  m_dir->WriteFile("user/product.xml", "the user's");
  // From here on content/Game leads to the user folder, while objFolder still stands for
  // content/moved.
  fs::create_directory_symlink(root() / "user", ProductDir());

  ASSERT_TRUE(spProduct->WriteProductFile(objFolder));
  EXPECT_EQ("the user's", ReadFile(root() / "user" / "product.xml"));
  // One entry means only product.xml itself. A temporary file made behind the link would bring the
  // count to two.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(root() / "user"), fs::directory_iterator()));
  EXPECT_TRUE(TempDocuments(moved).empty());
  // The lock name comes from the path text, so this product uses another mutex than spProduct
  // although both reach the same file. That is fine here because nothing else is writing.
  const CProductPtr spRead = CProduct::CreateFromFile(CBWString((moved / "product.xml").string()));
  ASSERT_TRUE(spRead);
  ASSERT_TRUE(spRead->LoadProduct(0));
  CBWString strTitle;
  ASSERT_TRUE(spRead->GetReleases()[0]->GetLocale("title", strTitle));
  EXPECT_EQ(CBWString("Game & more"), strTitle);

  const std::string strWritten = ReadFile(moved / "product.xml");
  // The second write has to fail half-way, and a control character that XML cannot carry brings
  // that about. The comparison afterwards uses strWritten, since the first write has already
  // replaced kDocument.
  ASSERT_TRUE(spProduct->GetReleases()[0]->AddLocale("bad", CBWString("ctl\x01name")));
  LogCapture log;
  EXPECT_FALSE(spProduct->WriteProductFile(objFolder));
  EXPECT_EQ(strWritten, ReadFile(moved / "product.xml"));
  EXPECT_TRUE(TempDocuments(moved).empty());
  EXPECT_EQ("the user's", ReadFile(root() / "user" / "product.xml"));
}

// A value the document cannot carry exactly fails the whole write: the old document stays,
// nothing temporary is left, and the error names the value.
TEST_F(ProductFileTest, AValueTheDocumentCannotCarryFailsTheWholeWrite) {
  WriteDocument(kDocument);
  const CProductPtr spProduct = Load();
  ASSERT_TRUE(spProduct);
  // The hex escape ends at the n, which is no hex digit, so the value holds the single byte 0x01.
  // XML 1.0 cannot express it, not even as a character reference.
  ASSERT_TRUE(spProduct->GetReleases()[0]->AddLocale("title", CBWString("ctl\x01name")));
  LogCapture log;
  EXPECT_FALSE(spProduct->WriteProductFile());
  // The log shows the byte as the four characters of its escape, hence the doubled backslash in
  // the expected text. The message speaks of leaving the value out, but the write as a whole fails
  // and no shortened document reaches the disk.
  EXPECT_TRUE(
      log.ContainsSubstring("Attribute value of <locale> holds the control character 0x01, which XML cannot "
                            "encode; it was left out: \"ctl\\x01name\""));
  EXPECT_EQ(kDocument, ReadFile(ProductFile()));
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());
}

TEST_F(ProductFileTest, WritingRefusesBeforeTouchingTheDisk) {
  // A successful write would make the folder again, so its absence at the end shows that the name
  // was checked before anything was created.
  fs::remove_all(ProductDir());
  const CProductPtr spProduct = Bind();
  LogCapture log;
  EXPECT_FALSE(spProduct->WriteProductFile());
  EXPECT_TRUE(log.Contains("!m_strName.empty() is false"));
  EXPECT_FALSE(fs::exists(ProductDir()));

  // Saves were loaded from the user folder: this document does not hold them.
  fs::create_directories(ProductDir());
  WriteDocument(kDocument);
  const CProductPtr spLoaded = Load(CProduct::LOAD_SAVES);
  ASSERT_TRUE(spLoaded);
  // The refusal depends on the location at the time of writing, not at the time of loading. The
  // saves were loaded while the document was their place, and switching the static afterwards is
  // enough to make the write fail.
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_USER_DIR;
  log.Clear();
  EXPECT_FALSE(spLoaded->WriteProductFile());
  EXPECT_TRUE(
      log.Contains("Tried to write a product file product.xml when saves were loaded but saves are not "
                   "located in the product file."));
  EXPECT_EQ(kDocument, ReadFile(ProductFile()));
}

// While saves live in their own documents, a product that holds one is written without it,
// and put in place like any other: a write reported done has happened. So is a product
// with no release left.
TEST_F(ProductFileTest, WithSavesInTheSaveSubFolderTheDocumentIsWrittenWithoutThem) {
  // As long as a SHA-256 in hex digits. Its first 32 characters become the name of the save's
  // folder.
  const std::string strSaveHash(64, 'b');
  WriteDocument(
      "<product name=\"Game\"><release version=\"1\">"
      "<playable hash=\"" +
      strSaveHash +
      "\" owner=\"o\" type=\"save\" name=\"s\" version=\"1\"/>"
      "<playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\"/>"
      "</release></product>");
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  // LOAD_SAVES is not given, yet the save in the document itself is read, as the next check shows.
  // The writer therefore has to leave it out on its own.
  const CProductPtr spProduct = Load();
  ASSERT_TRUE(spProduct);
  ASSERT_TRUE(spProduct->ContainsSavePlayables());
  // The save already has its own document, so nothing needs moving.
  const fs::path pathSaveDoc = ProductDir() / ".savelayers" / strSaveHash.substr(0, 32) / "product_save.xml";
  fs::create_directories(pathSaveDoc.parent_path());
  std::ofstream(pathSaveDoc) << "<product name=\"Game\"/>";

  LogCapture log;
  ASSERT_TRUE(spProduct->WriteProductFile());
  // Without this check a write could report success and still have kept the old document in place.
  EXPECT_FALSE(log.ContainsSubstring("Not replacing"));
  // The save is gone, the standard playable stays, and extension-path and parameters appear as
  // empty elements although the source document had neither.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<product name=\"Game\">\n"
      "\t<release version=\"1\">\n"
      "\t\t<extension-path/>\n"
      "\t\t<playable owner=\"o\" type=\"standard\" name=\"main\" version=\"1\">\n"
      "\t\t\t<parameters/>\n"
      "\t\t</playable>\n"
      "\t</release>\n"
      "</product>\n",
      ReadFile(ProductFile()));
  // An existing save document is left as it was and is not written again from the model.
  EXPECT_EQ("<product name=\"Game\"/>", ReadFile(pathSaveDoc));
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());

  // Writing needs a name but not a load. The product was only bound, so the write replaces the
  // whole document and drops the release it held: load first when the content must survive.
  const CProductPtr spEmpty = Bind();
  spEmpty->SetName("Game");
  ASSERT_TRUE(spEmpty->WriteProductFile());
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n</product>\n",
            ReadFile(ProductFile()));
}

TEST_F(ProductFileTest, WithoutTheMutexNothingIsReadOrReplaced) {
  WriteDocument(kDocument);
  // This load shows that the document can be read while the runtime folder works, so the failures
  // below come from the mutex alone.
  const CProductPtr spWriter = Load();
  ASSERT_TRUE(spWriter);
  // Lock files can't be made below a plain file: binding works, locking does not.
  m_dir->WriteFile("not-a-folder", "x");
  setenv("XDG_RUNTIME_DIR", (root() / "not-a-folder").c_str(), 1);
  const CProductPtr spProduct = Bind();
  ASSERT_TRUE(spProduct);
  LogCapture log;
  // The lenient flag forgives a missing or broken document, but not a mutex that cannot be taken.
  EXPECT_FALSE(spProduct->LoadProduct(CProduct::LOAD_CONTINUE_ON_ERROR));
  EXPECT_TRUE(log.Contains("Unable to take the product mutex for '" + ProductFile().string() + "'"));
  EXPECT_FALSE(spProduct->IsLoaded());

  // Without a name the write would already stop at the empty-name check and never get as far as
  // the mutex.
  spProduct->SetName("Other");
  log.Clear();
  EXPECT_FALSE(spProduct->WriteProductFile());
  EXPECT_TRUE(log.Contains("Unable to take the product mutex for '" + ProductFile().string() + "'"));
  EXPECT_EQ(kDocument, ReadFile(ProductFile()));
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());
  // Through the held folder the same: the rename waits for the mutex it cannot take.
  platform::HeldFolder objFolder;
  int nError = 0;
  ASSERT_TRUE(objFolder.Open(ProductDir().string(), nError)) << std::strerror(nError);
  log.Clear();
  EXPECT_FALSE(spProduct->WriteProductFile(objFolder));
  EXPECT_TRUE(log.Contains("Unable to take the product mutex for '" + ProductFile().string() + "'"));
  EXPECT_EQ(kDocument, ReadFile(ProductFile()));
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());
}

TEST_F(ProductFileTest, ProductsAcrossTwoRoots) {
  const fs::path pathMachine = machineAppSupport() / "Brackwater Software";
  const fs::path pathUser = userAppSupport() / "Brackwater Software";
  fs::create_directories(pathMachine);
  fs::create_directories(pathUser);
  CContentLocator objLocator;
  // The order counts: the root added first is where a new product goes.
  ASSERT_TRUE(objLocator.AddContentDirectory(CBWString(pathMachine.string())));
  ASSERT_TRUE(objLocator.AddContentDirectory(CBWString(pathUser.string())));

  // A new product goes to the first root; the user's copy wins once there is one.
  const CProductPtr spNew = CProduct::CreateFromContentDir(objLocator, "Alpha");
  ASSERT_TRUE(spNew);
  EXPECT_EQ(CBWString((pathMachine / "Alpha").string()), spNew->GetProductDirectory());
  // Neither folder nor document exists yet, so only the lenient load can succeed. The write below
  // creates both.
  ASSERT_TRUE(spNew->LoadProduct(CProduct::LOAD_CONTINUE_ON_ERROR));
  spNew->SetName("Alpha");
  ASSERT_TRUE(spNew->WriteProductFile());
  EXPECT_TRUE(fs::is_regular_file(pathMachine / "Alpha" / "product.xml"));

  // The user's folder is left empty. The folder alone is enough to win over the machine's complete
  // product, and the returned path names a file that does not exist yet.
  fs::create_directories(pathUser / "Alpha");
  CBWString strFile;
  ASSERT_TRUE(CProduct::GetProductFile(objLocator, "Alpha", strFile));
  EXPECT_EQ(CBWString((pathUser / "Alpha" / "product.xml").string()), strFile);

  LogCapture log;
  // This name would step out of the content root and land beside it, which is the place the last
  // check looks at.
  EXPECT_FALSE(CProduct::CreateFromContentDir(objLocator, "../Alpha"));
  EXPECT_TRUE(log.ContainsSubstring("a product name must be a single folder name"));
  EXPECT_TRUE(log.Contains("Creation of spProduct failed") ||
              log.Contains("Call GetProductFile(rObjContentLocator, rStrProductName, strFilename) failed"));
  EXPECT_FALSE(fs::exists(machineAppSupport() / "Alpha"));
}

TEST_F(ProductFileTest, LayersDocumentsFillTheProductsOwnLayers) {
  const std::string strHash(64, 'c');
  // The layer comes with a hash and a size but no chunks, so the chunk found later can only come
  // from the layers document.
  WriteDocument("<product name=\"Game\"><release version=\"1\"><layer name=\"Bin\" hash=\"" + strHash +
                "\" size=\"9\"/></release></product>");
  const CProductPtr spProduct = Load();
  ASSERT_TRUE(spProduct);
  const fs::path pathLayers = m_dir->WriteFile("layers.xml", "<layers><layer hash=\"" + strHash +
                                                                 "\"><chunk hash=\"k\" size=\"9\" archive-size=\"4\"/>"
                                                                 "</layer><layer hash=\"other\"/></layers>");
  // Layers are matched by hash. The first entry fills the layer Bin with its chunk, while "other"
  // belongs to no layer of the product: it is passed over, neither added nor treated as an error.
  ASSERT_TRUE(spProduct->LoadLayersFile(CBWString(pathLayers.string())));
  EXPECT_EQ(1u, spProduct->GetReleases()[0]->GetLayer("Bin")->GetChunks().size());
  EXPECT_FALSE(spProduct->GetLayerByHash("other"));

  LogCapture log;
  EXPECT_FALSE(spProduct->LoadLayersFile(CBWString((root() / "missing.xml").string())));
  EXPECT_TRUE(log.Contains("fs_exists(pathLayersFile) is false"));
}

// ---- Two processes and one product document ----

// Helper process: rewrites the product named by the environment kHelperRounds times, each
// time reading the document first; exits 0 only when every read and write succeeded.
TEST(ProductFileHelper, DISABLED_UpdateProduct) {
  // The DISABLED_ prefix keeps GoogleTest from running this with the normal tests. Started by hand
  // without the two variables, it fails at the asserts below.
  const char* szFile = std::getenv(kHelperFileVar);
  const char* szTag = std::getenv(kHelperTagVar);
  ASSERT_NE(nullptr, szFile);
  ASSERT_NE(nullptr, szTag);
  const int nRounds = std::string(szTag) == "once" ? 1 : kHelperRounds;
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    // A product can be loaded only once, so each round binds a new one.
    const CProductPtr spProduct = CProduct::CreateFromFile(szFile);
    ASSERT_TRUE(spProduct);
    ASSERT_TRUE(spProduct->LoadProduct(0)) << "round " << nRound;
    ASSERT_EQ(1u, spProduct->GetReleases().size());
    const CReleasePtr& spRelease = spProduct->GetReleases()[0];
    // The value of the previous round is removed before the new one is added. In the first round
    // there is nothing to remove, so the result is not looked at.
    spRelease->RemoveLocale(szTag);
    ASSERT_TRUE(spRelease->AddLocale(szTag, std::to_string(nRound).c_str()));
    ASSERT_TRUE(spProduct->WriteProductFile()) << "round " << nRound;
  }
}

// Runs the disabled helper test in a child process and owns that child until it has been waited
// for.
class HelperProcess {
 public:
  // The child gets its copy of the environment when it is spawned, so the variables can be cleared
  // at once. Two helpers with different tags can thus be started one after the other.
  HelperProcess(const fs::path& pathFile, const std::string& strTag) {
    setenv(kHelperFileVar, pathFile.c_str(), 1);
    setenv(kHelperTagVar, strTag.c_str(), 1);
    m_nSpawn = velmora_test::SpawnHelperTest("ProductFileHelper.DISABLED_UpdateProduct", nullptr, m_pid);
    unsetenv(kHelperFileVar);
    unsetenv(kHelperTagVar);
  }
  // Covers a test that leaves early through a failed ASSERT. Waiting here lets the child end
  // before the fixture's TearDown runs, and it is skipped when nothing was started or WaitSuccess
  // has already waited.
  ~HelperProcess() {
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  bool Started() const { return m_nSpawn == 0; }
  // True when the helper ended normally with status 0.
  bool WaitSuccess() {
    const bool bSuccess = velmora_test::WaitForSuccess(m_pid);
    // Forgetting the pid keeps the destructor from waiting for the same child a second time.
    m_pid = -1;
    return bSuccess;
  }

 private:
  pid_t m_pid = -1;
  // Zero stands for a successful spawn, so the starting value makes Started false until one has
  // happened.
  int m_nSpawn = -1;
};

TEST_F(ProductFileTest, TheDocumentIsReplacedOnlyWhileTheMutexIsHeld) {
  WriteDocument(kDocument);
  const CProductPtr spHolder = Bind();
  // The lock must be held before the helper starts, or the helper could finish its update before
  // the first look at the file.
  ASSERT_TRUE(spHolder->GetProductMutex()->Lock());

  HelperProcess helper(ProductFile(), "once");
  ASSERT_TRUE(helper.Started());
  // The helper reads under the mutex, so while we hold it the document stays as it is and
  // no temporary file can appear yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Looks at the folder at most 15 times, 300 ms in steps of at least 20 ms. A helper that is slow
  // to start cannot make the loop fail.
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(kDocument, ReadFile(ProductFile()));
    EXPECT_TRUE(TempDocuments(ProductDir()).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The unlock has to come before the wait, since the helper is itself waiting for this mutex.
  ASSERT_TRUE(spHolder->GetProductMutex()->Unlock());
  EXPECT_TRUE(helper.WaitSuccess());

  const CProductPtr spAfter = Load();
  ASSERT_TRUE(spAfter);
  CBWString strValue;
  // The value under the tag "once" shows that the helper's update went through after the unlock.
  EXPECT_TRUE(spAfter->GetReleases()[0]->GetLocale("once", strValue));
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());
}

TEST_F(ProductFileTest, TwoProcessesUpdatingOneProductAlwaysReadAWholeDocument) {
  WriteDocument(kDocument);
  HelperProcess first(ProductFile(), "first");
  HelperProcess second(ProductFile(), "second");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(second.Started());
  // This process reads along; every read must find a complete document.
  for (int nRead = 0; nRead < kHelperRounds; ++nRead) {
    // Load is strict here, so a document caught half-written would fail to parse and come back as
    // null.
    const CProductPtr spProduct = Load();
    ASSERT_TRUE(spProduct) << "read " << nRead;
    EXPECT_EQ(1u, spProduct->GetReleases().size());
  }
  EXPECT_TRUE(first.WaitSuccess());
  EXPECT_TRUE(second.WaitSuccess());

  // Only the wholeness of the document is checked, not that the values of both helpers are in it.
  const CProductPtr spFinal = Load();
  ASSERT_TRUE(spFinal);
  EXPECT_EQ(CBWString("Game"), spFinal->GetName());
  EXPECT_TRUE(TempDocuments(ProductDir()).empty());
}

}  // namespace
