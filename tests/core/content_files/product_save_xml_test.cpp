/*
 * Tests how save documents (product_save.xml) are read into an installed product and written out
 * again, and how saves held in the product document move into folders of their own. The reader
 * tests feed text from SaveDocument to the parser, the writer tests build a one-save product with
 * MakeSaveProduct, and the move tests start from the product Prepare makes; the results are
 * checked in the model, on disk and in the captured log. The fixtures share the static
 * CProduct::ms_eSavesLocation, set before a test and put back after it. Expected folders are named
 * after the first 32 characters of a 64-character hash.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_save_xml_writer.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/model/save_playable_desc.h"
#include "platform/held_folder.h"
#include "tests/core/content_files/save_docs_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::kHashBin;
using velmora_test::kHashMain;
using velmora_test::LoadInstalledProduct;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

// Filler hashes of the full 64 characters, each of one repeated letter. The save and its layer
// differ, so a path built from the first 32 characters shows which of the two hashes named the
// folder.
const std::string kHashSaveLayer(64, 'd');
const std::string kHashSave(64, 'e');

// A product save document as the system writes it: the save layer named after its hash.
std::string SaveDocument(const std::string& strRelease, const std::string& strSaveHash = kHashSave,
                         const std::string& strFirstLayer = kHashSaveLayer) {
  // strFirstLayer changes only the reference inside the playable, not the layer the release
  // declares. With its default the reference resolves to the declared save layer; with a name such
  // as "Nowhere" the document stays well formed but refers to a layer nobody declared.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<product name=\"Game\">\n"
         "\t<release version=\"" +
         strRelease +
         "\">\n"
         "\t\t<layer hash=\"" +
         kHashSaveLayer + "\" size=\"42\" name=\"" + kHashSaveLayer +
         "\"/>\n"
         "\t\t<playable hash=\"" +
         strSaveHash +
         "\" owner=\"player\" type=\"save\" name=\"Slot 1\" version=\"1.0\" "
         "create-time=\"20240301T101500\">\n"
         "\t\t\t<client-playable hash=\"" +
         kHashMain +
         "\"/>\n"
         "\t\t\t<parameters>--main</parameters>\n"
         "\t\t\t<layer name=\"" +
         strFirstLayer +
         "\"/>\n"
         "\t\t\t<layer name=\"Bin\"/>\n"
         "\t\t\t<name locale=\"en\">First save</name>\n"
         "\t\t</playable>\n"
         "\t</release>\n"
         "</product>\n";
}

// Runs each test in its own temporary folder with saves kept in the product's sub-folder. The
// product is expected in P and its saves in P/.savelayers, and the helpers below build their paths
// on that layout.
class ProductSaveXMLTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The location is a static of CProduct and outlives the test, so the old value is kept here
    // and put back in TearDown. Without that, tests run later in the same process would see this
    // fixture's setting.
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    TempDirTest::TearDown();
  }

  fs::path ProductDir() const { return root() / "P"; }
  fs::path SavesDir() const { return ProductDir() / ".savelayers"; }
  CBWString Str(const fs::path& path) const { return CBWString(path.string()); }
  // Puts the document into the named folder under .savelayers and returns its path. The folder
  // name is taken as given and need not match the save's hash, which lets tests try wrong and
  // arbitrary names.
  fs::path WriteSave(const std::string& strFolder, const std::string& strDoc) const {
    return m_dir->WriteFile("P/.savelayers/" + strFolder + "/product_save.xml", strDoc);
  }

  // Holds a valid value from the start, so TearDown has something to store even if SetUp ends
  // before the old setting is read.
  CProduct::SavesLocation m_eOldLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
};

TEST_F(ProductSaveXMLTest, ExampleDocumentLaysTheSaveOverItsRelease) {
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0", "2.0"});
  ASSERT_TRUE(spProduct);
  // The folder has the name the reader derives from the save's hash, its first 32 characters, so
  // the folder written here and the layer folder expected below are the same.
  const fs::path file = WriteSave(kHashSave.substr(0, 32), SaveDocument("1.0"));

  ASSERT_TRUE(CProductSaveXMLParser::ParseProductFile(Str(file), spProduct));

  const CReleasePtr spRelease = spProduct->GetRelease(CVLVersion("1.0"));
  // Two playables are Main, which the installed release already had, and the save. The assertion
  // also guards the call to back() below, which relies on the save being added after Main.
  ASSERT_EQ(spRelease->GetPlayables().size(), 2u);
  const CPlayablePtr spSave = spRelease->GetPlayables().back();
  EXPECT_EQ(spSave->GetHash().GetUTF8(), kHashSave);
  EXPECT_EQ(spSave->GetType(), PLAYABLE_TYPE_SAVE);
  EXPECT_EQ(spSave->GetCreateTimeAsString(), "20240301T101500");
  ASSERT_EQ(spSave->GetLayers().size(), 2u);
  // Only the first layer element moves its layer into the save folder.
  EXPECT_EQ(spSave->GetSaveLayer()->GetLayerDir().GetUTF8(), (SavesDir() / kHashSave.substr(0, 32)).string());
  EXPECT_EQ(spSave->GetLayers()[1]->GetLayer()->GetLayerDir().GetUTF8(),
            (ProductDir() / kHashBin.substr(0, 32)).string());
  // The document's client-playable element carries Main's hash. The reader has to turn it into the
  // playable object of the same release, not just keep the text.
  EXPECT_EQ(spSave->GetSavedFromPlayable(), spRelease->GetPlayableByHash(CBWString(kHashMain)));
  // The save names release 1.0, so the other installed release must still hold nothing but its own
  // playable.
  EXPECT_EQ(spProduct->GetRelease(CVLVersion("2.0"))->GetPlayables().size(), 1u);
}

// The save's hash as the system computes it, read with its release 1.0 there.
std::string TrueSaveHash(const fs::path& folder, const std::string& strDocument) {
  CProductPtr spProduct = LoadInstalledProduct(folder, {"1.0"});
  const fs::path file = folder / "save.xml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
  // stream still open at the parse below could leave part of the text unwritten.
  std::ofstream(file) << strDocument;
  CBWString strHash;
  if (!spProduct || !CProductSaveXMLParser::ParseProductFile(CBWString(file.string()), spProduct)) return {};
  const CPlayablePtr spSave = spProduct->GetRelease(CVLVersion("1.0"))->GetPlayables().back();
  return spSave->ComputeHash(strHash) ? strHash.GetUTF8() : std::string();
}

// A save of a release the product no longer holds goes into the newest release, and plays
// there only with the layers it was made with: a layer it keeps found there by name counts
// only with the same hash, else the save is skipped (logged), never played with another
// release's content.
TEST_F(ProductSaveXMLTest, MissingReleaseSendsTheSaveToTheNewestReleaseOnlyWithItsOwnLayers) {
  // Computed in a separate folder, where release 1.0 still exists. The document used in the cases
  // then carries the hash its content gives with the original Bin, rather than the filler
  // kHashSave.
  const std::string strHash = TrueSaveHash(root() / "hashing", SaveDocument("1.0"));
  ASSERT_EQ(64u, strHash.size());
  // Both cases lack release 1.0 and differ only in the Bin of the newest release. That makes the
  // layer's hash, and not its name, the thing that decides whether the save is taken.
  const struct Case {
    const char* szWhat;
    std::string strNewestBin;
    bool bTaken;
  } kCases[] = {{"the newest release's Bin is the one the save keeps", kHashBin, true},
                {"the newest release's Bin has other content", std::string(64, 'f'), false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    fs::remove_all(ProductDir());
    std::string strInstalled = velmora_test::InstalledProductDocument({"2.0", "3.0"});
    // The last occurrence belongs to the release listed last, so only the Bin of 3.0 changes and
    // 2.0 keeps its own. In the first case the hash is replaced by itself and the document stays
    // as it was.
    const size_t nLastBin = strInstalled.rfind(kHashBin);
    strInstalled.replace(nLastBin, kHashBin.size(), c.strNewestBin);
    m_dir->WriteFile("P/product.xml", strInstalled);
    CProductPtr spProduct = CProduct::CreateFromFile(Str(ProductDir() / "product.xml"));
    ASSERT_TRUE(spProduct && spProduct->LoadProduct(0));
    const fs::path file = WriteSave(strHash.substr(0, 32), SaveDocument("1.0", strHash));
    LogCapture capture;

    // The parse succeeds in both cases: a save left out because of its layers is reported in the
    // log and does not fail its document.
    ASSERT_TRUE(CProductSaveXMLParser::ParseProductFile(Str(file), spProduct));

    EXPECT_TRUE(capture.Contains("Couldn't find version '1.0' in the product so forcing the latest release."));
    const CReleasePtr spNewest = spProduct->GetRelease(CVLVersion("3.0"));
    EXPECT_EQ(c.bTaken, spNewest->GetPlayableByHash(CBWString(strHash)) != nullptr);
    // Taken, the newest release holds its own playable and the save, so 2; skipped, it holds its
    // own alone, so 1. The count also catches a save added under some other hash.
    EXPECT_EQ(c.bTaken ? 2u : 1u, spNewest->GetPlayables().size());
    EXPECT_EQ(!c.bTaken,
              capture.ContainsSubstring("The save " + strHash + " cannot be played: the layers it keeps ('Bin')"));
    // Release 2.0 has the right Bin in both cases, yet it must not get the save: the reader falls
    // back to the newest release only and does not search for one that fits.
    EXPECT_EQ(spProduct->GetRelease(CVLVersion("2.0"))->GetPlayables().size(), 1u);
  }
}

TEST_F(ProductSaveXMLTest, UnresolvedFirstLayerSkipsThePlayableButKeepsTheSaveLayer) {
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spProduct);
  // The folder is called "x" on purpose: reading a document by path does not ask that its folder
  // be named after the save.
  const fs::path file = WriteSave("x", SaveDocument("1.0", kHashSave, "Nowhere"));
  LogCapture capture;

  // An unresolved layer costs the playable, not the document, so the result is still true and what
  // was read before the playable stays in the release.
  ASSERT_TRUE(CProductSaveXMLParser::ParseProductFile(Str(file), spProduct));

  EXPECT_TRUE(capture.Contains("Couldn't resolve layer 'Nowhere'"));
  EXPECT_TRUE(capture.Contains("Skipping playable because of parse errors. release=1.0 name=Slot 1 hash=" + kHashSave));
  const CReleasePtr spRelease = spProduct->GetRelease(CVLVersion("1.0"));
  EXPECT_EQ(spRelease->GetPlayables().size(), 1u);
  // The flag went to the unresolved element: the second layer element kept Bin where it was.
  const CLayerPtr spSaveLayer = spRelease->GetLayer(CBWString(kHashSaveLayer));
  ASSERT_TRUE(spSaveLayer);
  // The save layer keeps the folder derived from its own hash. It would move to the folder of the
  // save only through the playable's first layer element, and here that element named "Nowhere".
  EXPECT_EQ(spSaveLayer->GetLayerDir().GetUTF8(), (SavesDir() / kHashSaveLayer.substr(0, 32)).string());
  EXPECT_EQ(spRelease->GetLayer("Bin")->GetLayerDir().GetUTF8(), (ProductDir() / kHashBin.substr(0, 32)).string());
}

// Layer folders come from text in the document, so a parent reference, an absolute path and a hash
// with slashes in it must each fail the whole document. This is stricter than an unresolved layer
// name, which only skips the playable.
TEST_F(ProductSaveXMLTest, RefusesPathsAndHashesThatWouldLeaveTheSavesFolder) {
  struct Case {
    const char* szLayer;
    const char* szMessage;
  };
  // A null message means that only the refusal is checked for that case, not the words it is
  // logged with.
  const Case kCases[] = {
      {"<layer directory=\"../x\" name=\"L\"/>",
       "<layer> attribute 'directory' must be a relative path inside the product folder: '../x'"},
      {"<layer directory=\"/etc\" name=\"L\"/>",
       "<layer> attribute 'directory' must be a relative path inside the product folder: '/etc'"},
      {"<layer hash=\"../../../../tmp/evil/0000000000000000000000000000000000000000000000\" size=\"1\" name=\"L\"/>",
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szLayer);
    CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
    ASSERT_TRUE(spProduct);
    const fs::path file = m_dir->WriteFile("doc.xml", std::string("<product name=\"Game\"><release version=\"1.0\">") +
                                                          c.szLayer + "</release></product>");
    LogCapture capture;
    EXPECT_FALSE(CProductSaveXMLParser::ParseProductFile(Str(file), spProduct));
    if (c.szMessage != nullptr) {
      EXPECT_TRUE(capture.Contains(c.szMessage));
    }
    // The refused layer must not be left behind in the release, even though the release itself was
    // installed before the document was read.
    EXPECT_FALSE(spProduct->GetRelease(CVLVersion("1.0"))->HasLayer("L"));
  }
}

TEST_F(ProductSaveXMLTest, ReadsOneSaveByHashFromItsFolder) {
  struct Case {
    std::string strFolder;
    bool bFound;
  };
  // A save is found under its whole 64-character hash as well as under the first 32 characters. A
  // folder of another name is not searched, even though the document in it holds the very hash
  // asked for.
  const Case kCases[] = {{kHashSave, true}, {kHashSave.substr(0, 32), true}, {"elsewhere", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.strFolder);
    // Clears the folder written by the case before. Otherwise the save put there under a good name
    // would still be found in the last case, which expects none.
    fs::remove_all(SavesDir());
    CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
    ASSERT_TRUE(spProduct);
    WriteSave(c.strFolder, SaveDocument("1.0"));
    LogCapture capture;

    EXPECT_EQ(CProductSaveXMLParser::ParseSavePlayableDirectory(Str(SavesDir()), CBWString(kHashSave), spProduct),
              c.bFound);
    EXPECT_EQ(spProduct->GetPlayableByHash(CBWString(kHashSave)) != nullptr, c.bFound);
    if (!c.bFound) {
      // When neither name exists, the log gives the short, 32-character folder as the one missing.
      EXPECT_TRUE(capture.Contains("Couldn't find directory: " + (SavesDir() / kHashSave.substr(0, 32)).string()));
    }
  }
}

TEST_F(ProductSaveXMLTest, RefusesAHashThatCannotNameAFolder) {
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spProduct);
  // The saves folder is created so that the refusal below can come only from the form of the hash
  // and not from a missing folder.
  fs::create_directories(SavesDir());
  LogCapture capture;
  EXPECT_FALSE(CProductSaveXMLParser::ParseSavePlayableDirectory(Str(SavesDir()), "../../etc", spProduct));
  EXPECT_TRUE(capture.Contains(
      "Playable hash '../../etc' cannot name a save folder: 64 lowercase hexadecimal characters expected"));
  // The reverse of the check above: the hash is well formed and the folder is missing, which has a
  // message of its own.
  EXPECT_FALSE(
      CProductSaveXMLParser::ParseSavePlayableDirectory(Str(root() / "nothing"), CBWString(kHashSave), spProduct));
  EXPECT_TRUE(capture.Contains("Couldn't find directory: " + (root() / "nothing").string()));
}

// Releases 0.5 (a save and the layer it plays with), 1.0 (two saves and the own layer of one
// of them), 1.5 (a save and an autosave) and 2.0 (standard): reading a save by hash folds 1.0
// into 2.0, and leaves 1.5 (an autosave is not a save here) and 0.5, which holds a layer
// for its save: folded, the save would lose it.
TEST_F(ProductSaveXMLTest, ReadingByHashFoldsSaveOnlyReleasesIntoTheNewest) {
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"2.0"});
  ASSERT_TRUE(spProduct);
  // These releases are made in memory and never come from the product document. The last argument,
  // false, leaves them without the updating mark.
  const CReleasePtr spKept = CRelease::Create(spProduct, CVLVersion("0.5"), false);
  const CReleasePtr spOld = CRelease::Create(spProduct, CVLVersion("1.0"), false);
  const CReleasePtr spMiddle = CRelease::Create(spProduct, CVLVersion("1.5"), false);
  for (const CReleasePtr& spRelease : {spKept, spOld, spMiddle}) ASSERT_TRUE(spProduct->AddRelease(spRelease));
  const CNamedLayerPtr spOwnLayer = CNamedLayer::Create("Old", CLayer::CreateFromDirOnly("/x/old", true));
  ASSERT_TRUE(spOld->AddLayer(spOwnLayer));
  // Two saves without a hash, of which only "a" uses the release's own layer. Folding must carry
  // over both playables, and the layer "Old" along with them.
  for (const char* szName : {"a", "b"}) {
    const CPlayablePtr spSave = CPlayable::Create(spOld, CBWString(), szName, CVLVersion("1"), "p", PLAYABLE_TYPE_SAVE);
    if (std::string(szName) == "a") {
      ASSERT_TRUE(spSave->AddLayer(spOwnLayer));
    }
    spOld->AddPlayable(spSave);
  }
  const CNamedLayerPtr spKeptOwn = CNamedLayer::Create("Mine", CLayer::CreateFromDirOnly("/x/mine", true));
  // Shares its name with the Bin of release 2.0 but lies in another folder. Folded into 2.0, the
  // save "k" would meet a different layer under that name, which is why release 0.5 has to stay.
  const CNamedLayerPtr spKeptBin = CNamedLayer::Create("Bin", CLayer::CreateFromDirOnly("/x/bin", true));
  ASSERT_TRUE(spKept->AddLayer(spKeptOwn));
  ASSERT_TRUE(spKept->AddLayer(spKeptBin));
  const CPlayablePtr spKeptSave = CPlayable::Create(spKept, CBWString(), "k", CVLVersion("1"), "p", PLAYABLE_TYPE_SAVE);
  ASSERT_TRUE(spKeptSave->AddLayer(spKeptOwn));
  ASSERT_TRUE(spKeptSave->AddLayer(spKeptBin));
  spKept->AddPlayable(spKeptSave);
  spMiddle->AddPlayable(CPlayable::Create(spMiddle, CBWString(), "c", CVLVersion("1"), "p", PLAYABLE_TYPE_SAVE));
  // This single autosave is what keeps release 1.5 from counting as one that holds only saves;
  // with "c" alone it would be in the same position as 1.0.
  spMiddle->AddPlayable(CPlayable::Create(spMiddle, CBWString(), "d", CVLVersion("1"), "p", PLAYABLE_TYPE_AUTO_SAVE));
  // The save to be read belongs to 2.0, so it has nothing to do with the older releases. Folding
  // them is a side effect of reading by hash.
  WriteSave(kHashSave, SaveDocument("2.0"));
  LogCapture capture;

  ASSERT_TRUE(CProductSaveXMLParser::ParseSavePlayableDirectory(Str(SavesDir()), CBWString(kHashSave), spProduct));

  EXPECT_TRUE(capture.Contains("Release 1.0 contains only saves!"));
  EXPECT_FALSE(capture.Contains("Release 0.5 contains only saves!"));
  EXPECT_FALSE(spProduct->GetRelease(CVLVersion("1.0")));
  EXPECT_TRUE(spProduct->GetRelease(CVLVersion("1.5")));
  ASSERT_TRUE(spProduct->GetRelease(CVLVersion("0.5")));
  // Compares the layer object itself, so a release 0.5 that was kept but had its Bin swapped for
  // the one of 2.0 would fail here.
  EXPECT_EQ(spProduct->GetRelease(CVLVersion("0.5"))->GetNamedLayer("Bin"), spKeptBin);
  const CReleasePtr spNewest = spProduct->GetRelease(CVLVersion("2.0"));
  EXPECT_EQ(spNewest->GetPlayables().size(), 4u);  // Main, the save read, a, b
  // The layer has to arrive in 2.0 as the same object, since save "a" still refers to it.
  EXPECT_EQ(spNewest->GetNamedLayer("Old"), spOwnLayer);
}

TEST_F(ProductSaveXMLTest, WalksEverySaveFolderAndReportsTheBrokenOne) {
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spProduct);
  // A plain file and an empty folder lie among the saves, and neither may stop the walk or fail
  // it.
  m_dir->WriteFile("P/.savelayers/plain-file", "x");
  fs::create_directories(SavesDir() / "empty");
  WriteSave("one", SaveDocument("1.0", std::string(64, '1')));
  // Reading this document fails at the unknown element. The walk logs the failure, goes on to the
  // remaining folders and still returns true.
  WriteSave("broken", "<product name=\"Game\"><release version=\"1.0\"><bogus/></release></product>");
  std::string strSecond = SaveDocument("1.0", std::string(64, '2'));
  const std::string strOtherLayer(64, '9');
  // Gives the second save a layer of its own by changing the hash in all three places: the layer's
  // hash, its name and the playable's reference. The loop ends because the new text, all '9',
  // never contains the old one, all 'd'.
  for (size_t nPos; (nPos = strSecond.find(kHashSaveLayer)) != std::string::npos;)
    strSecond.replace(nPos, kHashSaveLayer.size(), strOtherLayer);
  WriteSave("two", strSecond);
  LogCapture capture;

  EXPECT_TRUE(CProductSaveXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));

  EXPECT_TRUE(spProduct->GetPlayableByHash(CBWString(std::string(64, '1'))));
  EXPECT_TRUE(spProduct->GetPlayableByHash(CBWString(std::string(64, '2'))));
  EXPECT_TRUE(capture.Contains("Call CProductSaveXMLParser::ParseProductFile(strFilename, spProduct) failed"));
  // A saves folder that does not exist means there are no saves, so the walk succeeds. Reading one
  // save by its hash fails in the same situation.
  EXPECT_TRUE(CProductSaveXMLParser::ParseSavesDirectory(Str(root() / "none"), spProduct));
}

// Whatever is under a save's name counts as a save that cannot be read, in every form it
// may take for a while (a link left by a folder moved to another disk, a named pipe, a file,
// a folder without its document, a document over the bound, another save's document, one
// whose playable is skipped): only a name that is gone is no save. Names of no save's form
// are passed over. Another save's document is never read as that save a second time.
TEST_F(ProductSaveXMLTest, EveryFormUnderASavesNameCountsAsASaveThatCannotBeRead) {
  const std::string strName = kHashSave.substr(0, 32);
  // A folder name of 64 hexadecimal characters has the form of a save's name too, so a folder
  // called this counts as a save even though no document refers to it.
  const std::string strWhole = std::string(64, '8');
  const std::string strOther = std::string(64, '1');
  // fnPut gets the path of the save's short name and puts something there; cases about the whole
  // hash ignore it and use the longer name. nRefused is how many saves the walk must count as
  // unreadable, and bRead, false unless given, says whether kHashSave must end up in the product.
  const struct Case {
    const char* szWhat;
    std::function<void(const fs::path&)> fnPut;
    size_t nRefused;
    bool bRead = false;
  } kCases[] = {
      {"a folder with its document", [&](const fs::path&) { WriteSave(strName, SaveDocument("1.0")); }, 0, true},
      {"nothing: the save is gone", [](const fs::path&) {}, 0},
      {"a link to the folder moved away",
       [&](const fs::path& at) {
         WriteSave("../moved", SaveDocument("1.0"));
         fs::create_directory_symlink(SavesDir() / "moved", at);
       },
       1},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(0, mkfifo(at.c_str(), 0600)); }, 1},
      {"a file", [&](const fs::path&) { m_dir->WriteFile("P/.savelayers/" + strName, "x"); }, 1},
      {"a folder without its document", [](const fs::path& at) { fs::create_directories(at / "saves"); }, 1},
      {"a document over the bound",
       [&](const fs::path&) {
         // The padding alone is as long as the bound, so together with the document it is over the
         // bound whatever that bound is. It sits in a comment after the root element, so the size
         // is the one thing wrong with it.
         WriteSave(strName, SaveDocument("1.0") + "<!--" + std::string(CProductSaveXMLParser::MaxDocumentBytes(), ' ') +
                                "-->\n");
       },
       1},
      {"the whole hash as its name, without its document",
       [&](const fs::path&) { fs::create_directories(SavesDir() / strWhole); }, 1},
      {"the whole hash as its name, with its document",
       [&](const fs::path&) { WriteSave(kHashSave, SaveDocument("1.0")); }, 0, true},
      {"another save's document", [&](const fs::path&) { WriteSave(strName, SaveDocument("1.0", strOther)); }, 1},
      {"another save's document under the whole hash",
       [&](const fs::path&) { WriteSave(kHashSave, SaveDocument("1.0", strOther)); }, 1},
      {"a document whose playable is skipped",
       [&](const fs::path&) { WriteSave(strName, SaveDocument("1.0", kHashSave, "NoSuchLayer")); }, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    // Every case starts from an empty product folder, since a pipe, link or file left under the
    // save's name would get in the way of the next one.
    fs::remove_all(ProductDir());
    CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
    ASSERT_TRUE(spProduct);
    fs::create_directories(SavesDir());
    // Names of no save: never counted.
    m_dir->WriteFile("P/.savelayers/notes.txt", "x");
    fs::create_directories(SavesDir() / "empty");
    // Runs once the product and the saves folder exist and before the folder is opened. A failed
    // assertion inside leaves only the lambda, not the test, so the checks below still run for
    // that case.
    c.fnPut(SavesDir() / strName);
    platform::HeldFolder objProduct;
    int nError = 0;
    ASSERT_TRUE(objProduct.Open(ProductDir().string(), nError));
    // Starts at a value no case expects, so a walk that left the count untouched would fail even
    // in the cases expecting 0.
    size_t nRefused = 99;

    // Returns true in all cases: unreadable saves are told through nRefused, and the result speaks
    // only for the walk as a whole.
    ASSERT_TRUE(CProductSaveXMLParser::ParseSavesFolderIn(objProduct, Str(SavesDir()), spProduct, nRefused));

    EXPECT_EQ(c.nRefused, nRefused);
    // What a link leads to is never read.
    EXPECT_EQ(c.bRead, spProduct->GetPlayableByHash(CBWString(kHashSave)) != nullptr);
    // Some cases store this save's document under the name of kHashSave. It must not be taken
    // under its own hash either, so a document counts only where its name and its hash agree.
    EXPECT_EQ(nullptr, spProduct->GetPlayableByHash(CBWString(strOther)));
  }
}

// A save document over the bound is refused before it is read, by path as through a folder
// held, and the log gives its size against the bound; one of the bound exactly reads.
TEST_F(ProductSaveXMLTest, ADocumentOverTheBoundIsRefusedUnread) {
  const std::string strDocument = SaveDocument("1.0");
  const uint64_t uBound = CProductSaveXMLParser::MaxDocumentBytes();
  // Tries both sides of the limit: a document of exactly uBound bytes is accepted and uBound + 1
  // is the smallest size refused. Both sizes go through both ways of reading.
  for (const uint64_t uSize : {uBound, uBound + 1}) {
    for (const bool bHeld : {false, true}) {
      SCOPED_TRACE(std::to_string(uSize) + (bHeld ? " bytes, through the folder held" : " bytes, by path"));
      fs::remove_all(ProductDir());
      CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
      ASSERT_TRUE(spProduct);
      // Padded with line ends after the root element, which a reader reads through.
      const fs::path file = WriteSave("s", strDocument + std::string(uSize - strDocument.size(), '\n'));
      // The sizes are meaningful only if the file on disk has exactly the length asked for, so
      // this is checked before anything is read.
      ASSERT_EQ(uSize, fs::file_size(file));
      platform::HeldFolder objSaves;
      int nError = 0;
      ASSERT_TRUE(objSaves.Open(SavesDir().string(), nError));
      LogCapture capture;

      // The held variant opens the document by its name relative to the saves folder. The full
      // path is passed along as well, and the same full path is expected in the log of both
      // variants.
      const bool bRead = bHeld ? CProductSaveXMLParser::ParseProductFileIn(objSaves, "s/product_save.xml", Str(file),
                                                                           spProduct, nError)
                               : CProductSaveXMLParser::ParseProductFile(Str(file), spProduct);

      EXPECT_EQ(uSize == uBound, bRead);
      EXPECT_EQ(uSize == uBound, spProduct->GetPlayableByHash(CBWString(kHashSave)) != nullptr);
      // Only the held variant has an error to give back. EFBIG lets its caller tell a document
      // that is too large from one that is missing or malformed.
      if (bHeld && uSize != uBound) {
        EXPECT_EQ(EFBIG, nError);
      }
      EXPECT_EQ(uSize != uBound,
                capture.ContainsSubstring("Not reading " + file.string() + ": " + std::to_string(uSize) +
                                          " bytes, above the " + std::to_string(uBound)));
    }
  }
}

// A walk over the saves folder reads each save's document once, however many saves were
// saved from it (a damaged one was read again for each of them, and again at each document
// read after them), and links each save to the save it was saved from once all are read.
TEST_F(ProductSaveXMLTest, AWalkReadsEachSaveOnceAndLinksSavesReadInIt) {
  const std::string strFrom(64, 'a');
  // Makes a save document whose client-playable is strFrom instead of Main and whose layer is
  // strLayer. Comparing the pointer picks the replacement that goes with each hash. A replacement
  // must not contain the text it replaces, or the inner loop would never end.
  auto fnSavedFrom = [&](const std::string& strHash, const std::string& strLayer) {
    std::string strDocument = SaveDocument("1.0", strHash);
    for (const std::string* pOld : {&kHashMain, &kHashSaveLayer})
      for (size_t nPos; (nPos = strDocument.find(*pOld)) != std::string::npos;)
        strDocument.replace(nPos, pOld->size(), pOld == &kHashMain ? strFrom : strLayer);
    return strDocument;
  };
  for (const bool bDamaged : {true, false}) {
    SCOPED_TRACE(bDamaged ? "the save saved from is over the bound" : "the save saved from reads");
    fs::remove_all(ProductDir());
    CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
    ASSERT_TRUE(spProduct);
    std::string strFromDocument = SaveDocument("1.0", strFrom);
    // As many line ends as the bound allows, added to a document that is already some length,
    // always exceed the bound.
    if (bDamaged) strFromDocument += std::string(CProductSaveXMLParser::MaxDocumentBytes(), '\n');
    const fs::path from = WriteSave(strFrom.substr(0, 32), strFromDocument);
    // Three saves made from the same one, so a reader that opened the origin again for each of
    // them would show up as several log lines below. Save '1' has layer '4' while '2' and '3'
    // share layer '5', so a layer used by two saves is covered as well.
    const std::string kSaves[] = {std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
    for (const std::string& strSave : kSaves)
      WriteSave(strSave.substr(0, 32), fnSavedFrom(strSave, std::string(64, strSave[0] == '1' ? '4' : '5')));
    platform::HeldFolder objProduct;
    int nError = 0;
    ASSERT_TRUE(objProduct.Open(ProductDir().string(), nError));
    // Ties the product to the folder held open. This has to come before ReadSaves, which takes no
    // folder and so depends on the one given here.
    ASSERT_TRUE(spProduct->ReadThrough(objProduct));
    LogCapture capture;
    size_t nRefused = 0;

    ASSERT_TRUE(spProduct->ReadSaves(nRefused));

    EXPECT_EQ(bDamaged ? 1u : 0u, nRefused);
    // Each attempt to read the oversized document logs one line with its path, so counting these
    // lines counts the attempts. A document that reads leaves none, hence 0 in the other case.
    size_t nReads = 0;
    for (const velmora_test::CapturedLine& rLine : capture.Lines())
      if (rLine.message.find("Not reading " + from.string()) != std::string::npos) ++nReads;
    EXPECT_EQ(bDamaged ? 1u : 0u, nReads);
    // A line of this kind would mean that a save looked up its origin separately during the walk
    // instead of being linked after it.
    EXPECT_FALSE(capture.ContainsSubstring("Resolving playable by hash"));
    const CPlayablePtr spFrom = spProduct->GetPlayableByHash(CBWString(strFrom));
    EXPECT_EQ(!bDamaged, spFrom != nullptr);
    for (const std::string& strSave : kSaves) {
      const CPlayablePtr spSave = spProduct->GetPlayableByHash(CBWString(strSave));
      ASSERT_TRUE(spSave) << strSave;
      // With the origin damaged, spFrom is null: the three saves are still read and simply have no
      // save they came from. Otherwise they must all point to the one object in the product.
      EXPECT_EQ(spFrom, spSave->GetSavedFromPlayable()) << strSave;
    }
  }
}

// ---- Writer ----

class ProductSaveWriterTest : public ProductSaveXMLTest {
 protected:
  // A one-save product as the pocket's save operation builds it.
  CProductPtr MakeSaveProduct(const CPlayablePtr& spRunning, const std::string& strOwner = "player",
                              const std::string& strParams = "--main",
                              const std::string& strDescription = "A <b> & c") {
    // Kept layers are recognised by their folder on disk.
    fs::create_directories(spRunning->GetLayers()[0]->GetLayer()->GetLayerDir().GetUTF8());
    // Made from a hash, so its folder would be .savelayers followed by the first 32 characters of
    // that hash. The size 42 is what the written layer element and the save read back must show.
    const CLayerPtr spSaveLayer = CLayer::CreateFromHash(Str(SavesDir()), CBWString(kHashSaveLayer), 42);
    const CNamedLayerPtr spSavedLayer = CNamedLayer::Create(CBWString(kHashSaveLayer), spSaveLayer);
    CPlayableDesc objDesc("Game", CVLVersion("1.0"), CBWString(), CBWString(strOwner), PLAYABLE_TYPE_SAVE, "Slot 1",
                          CVLVersion("1.0"));
    // The set names the folders of the running playable's layers that the save goes on using. It
    // holds only the first one, Bin, which therefore follows the save layer in the written
    // document.
    CSavePlayableDesc::LayerDirSet setKeep{spRunning->GetLayers()[0]->GetLayer()->GetLayerDir()};
    // Markup characters are placed in the name and the default description so that the writer has
    // to escape them. The locale "en" applies to both texts.
    CSavePlayableDesc objSaveDesc(objDesc, CBWString(strParams), CBWString(kHashMain), CBWString(kHashMain),
                                  CBWString(), setKeep, "en", "Saved <here> & now", CBWString(strDescription));
    // Overwrites m_strSaveHash on every call, so a test that builds two products must take folder
    // names from the hash only after the second call.
    return CProduct::CreateSavePlayableProduct(spRunning, spSavedLayer, objSaveDesc, &m_strSaveHash);
  }

  // Hash of the save most recently built by MakeSaveProduct. Tests name the save's folder after
  // its first 32 characters, which is where the reader looks.
  CBWString m_strSaveHash;
};

TEST_F(ProductSaveWriterTest, WritesTheOneSaveProductAsTheReaderExpects) {
  CProductPtr spInstalled = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spInstalled);
  const CPlayablePtr spMain = spInstalled->GetPlayableByHash(CBWString(kHashMain));
  CProductPtr spSaveProduct = MakeSaveProduct(spMain);
  ASSERT_TRUE(spSaveProduct);
  const CPlayablePtr spSave = spSaveProduct->GetReleases()[0]->GetPlayables()[0];
  const fs::path file = root() / "product_save.xml";

  ASSERT_TRUE(CProductSaveXMLWriter::WriteProductFile(spSaveProduct, Str(file)));

  // Compared as a whole, so the order of attributes and elements, the tabs and the final line end
  // are all fixed by this text. The hash and the creation time are taken from the built save
  // because they are not known beforehand.
  const std::string strExpected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<product name=\"Game\">\n"
      "\t<release version=\"1.0\">\n"
      "\t\t<layer hash=\"" +
      kHashSaveLayer + "\" size=\"42\" name=\"" + kHashSaveLayer +
      "\"/>\n"
      "\t\t<playable hash=\"" +
      m_strSaveHash.GetUTF8() +
      "\" owner=\"player\" type=\"save\" name=\"Slot 1\" "
      "version=\"1.0\" create-time=\"" +
      spSave->GetCreateTimeAsString().GetUTF8() +
      "\">\n"
      "\t\t\t<client-playable hash=\"" +
      kHashMain +
      "\"/>\n"
      "\t\t\t<parameters>--main</parameters>\n"
      "\t\t\t<layer name=\"" +
      kHashSaveLayer +
      "\"/>\n"
      "\t\t\t<layer name=\"Bin\"/>\n"
      "\t\t\t<name locale=\"en\">Saved &lt;here&gt; &amp; now</name>\n"
      "\t\t\t<description locale=\"en\">A &lt;b&gt; &amp; c</description>\n"
      "\t\t</playable>\n"
      "\t</release>\n"
      "</product>\n";
  EXPECT_EQ(ReadFile(file), strExpected);
}

// What the writer writes reads back over the installed product: also a save without owner
// (a save of a mod) and texts with markup characters.
TEST_F(ProductSaveWriterTest, RoundTripsThroughTheReader) {
  // An empty owner is the second case. It has to come back as an empty string and must not change
  // the hash computed at the end.
  for (const std::string strOwner : {"player", ""}) {
    SCOPED_TRACE(strOwner);
    fs::remove_all(root() / "P");
    CProductPtr spInstalled = LoadInstalledProduct(ProductDir(), {"1.0"});
    ASSERT_TRUE(spInstalled);
    CProductPtr spSaveProduct =
        MakeSaveProduct(spInstalled->GetPlayableByHash(CBWString(kHashMain)), strOwner, "--x <1> & 2");
    ASSERT_TRUE(spSaveProduct);
    // Names, descriptions and creation time are compared with this object rather than with fixed
    // texts, so a value lost or altered on the way to the file and back shows up.
    const CPlayablePtr spWritten = spSaveProduct->GetReleases()[0]->GetPlayables()[0];
    // LoadSaves finds the save by its folder, so the document must lie under the name derived from
    // the save's own hash.
    const fs::path folder = SavesDir() / m_strSaveHash.substr(0, 32);
    fs::create_directories(folder);
    ASSERT_TRUE(CProductSaveXMLWriter::WriteProductFile(spSaveProduct, Str(folder / "product_save.xml")));

    ASSERT_TRUE(spInstalled->LoadSaves());

    const CPlayablePtr spRead = spInstalled->GetPlayableByHash(m_strSaveHash);
    ASSERT_TRUE(spRead);
    EXPECT_EQ(spRead->GetOwner().GetUTF8(), strOwner);
    EXPECT_EQ(spRead->GetParameters(), "--x <1> & 2");
    EXPECT_EQ(spRead->GetLocalizedNames(), spWritten->GetLocalizedNames());
    EXPECT_EQ(spRead->GetLocalizedDescriptions(), spWritten->GetLocalizedDescriptions());
    EXPECT_EQ(spRead->GetCreateTime(), spWritten->GetCreateTime());
    // The layer was built with a folder named after its own hash; reading the document back moves
    // it to the folder the save lies in.
    EXPECT_EQ(spRead->GetSaveLayer()->GetLayerDir().GetUTF8(), folder.string());
    EXPECT_EQ(spRead->GetSaveLayer()->GetSize(), 42u);
    EXPECT_EQ(spRead->GetLayers().size(), 2u);
    CBWString strHash;
    // Recomputing the hash from what was read shows that everything entering it survived the round
    // trip. Comparing the hash attribute alone would only show that the text had been copied.
    ASSERT_TRUE(spRead->ComputeHash(strHash));
    EXPECT_EQ(strHash, m_strSaveHash);
  }
}

// Through a new save's folder held open, its document goes into that folder whatever the
// folder's path leads to by then (not into a user's folder put there), reads back over the
// installed product, and never replaces a document.
TEST_F(ProductSaveWriterTest, InAHeldFolderTheDocumentGoesIntoThatFolderAndReadsBack) {
  CProductPtr spInstalled = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spInstalled);
  CProductPtr spSaveProduct = MakeSaveProduct(spInstalled->GetPlayableByHash(CBWString(kHashMain)));
  ASSERT_TRUE(spSaveProduct);
  const fs::path newSave = ProductDir() / ".new-save-1";
  fs::create_directories(newSave);
  m_dir->WriteFile("user/product_save.xml", "the user's");
  platform::HeldFolder objFolder;
  int nError = 0;
  // The folder is opened before it is renamed. From here on objFolder stands for the directory
  // itself, while the path in newSave is about to lead somewhere else.
  ASSERT_TRUE(objFolder.Open(newSave.string(), nError)) << std::strerror(nError);
  // The folder moves to where the reader looks for the save; its old name leads to the user's.
  const fs::path folder = SavesDir() / m_strSaveHash.substr(0, 32);
  fs::create_directories(SavesDir());
  fs::rename(newSave, folder);
  // A writer that went by the old path would follow this link into the user's folder and meet the
  // document there, which the checks below would show.
  fs::create_directory_symlink(root() / "user", newSave);

  ASSERT_TRUE(CProductSaveXMLWriter::WriteProductFileIn(spSaveProduct, objFolder, CBWString("product_save.xml")));
  EXPECT_EQ(ReadFile(root() / "user" / "product_save.xml"), "the user's");
  // The user's folder still has a single entry, so no temporary file was put there and left behind
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "user"), fs::directory_iterator()), 1);
  ASSERT_TRUE(spInstalled->LoadSaves());
  const CPlayablePtr spRead = spInstalled->GetPlayableByHash(m_strSaveHash);
  ASSERT_TRUE(spRead);
  EXPECT_EQ(spRead->GetSaveLayer()->GetLayerDir().GetUTF8(), folder.string());

  // A second document where one is: refused, the first kept, nothing left beside it.
  const std::string strWritten = ReadFile(folder / "product_save.xml");
  LogCapture capture;
  EXPECT_FALSE(CProductSaveXMLWriter::WriteProductFileIn(spSaveProduct, objFolder, CBWString("product_save.xml")));
  EXPECT_EQ(ReadFile(folder / "product_save.xml"), strWritten);
  // The document is the only entry, since the folder was never given any save files. A leftover
  // from the refused second write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The writer writes nothing its reader would refuse: a document of the reader's bound exactly
// is written (the size measured in memory is the size written) and reads back; one byte more
// (a description of '&', each written "&amp;", one longer) is refused by path as through a
// folder held, the log naming both sizes, and leaves no file of either name.
TEST_F(ProductSaveWriterTest, ADocumentOverItsReadersBoundIsNeverWritten) {
  const uint64_t uBound = CProductSaveXMLParser::MaxDocumentBytes();
  for (const bool bHeld : {false, true}) {
    for (const uint64_t uSize : {uBound, uBound + 1}) {
      SCOPED_TRACE(std::to_string(uSize) + (bHeld ? " bytes, through the folder held" : " bytes, by path"));
      fs::remove_all(ProductDir());
      CProductPtr spInstalled = LoadInstalledProduct(ProductDir(), {"1.0"});
      ASSERT_TRUE(spInstalled);
      const CPlayablePtr spMain = spInstalled->GetPlayableByHash(CBWString(kHashMain));
      uint64_t uShort = 0;
      // Measures the document with a description of a single '&' to learn the length of everything
      // else. The creation time and the hash have a fixed width, so a second product built the
      // same way differs in length only by its description.
      ASSERT_TRUE(CProductSaveXMLWriter::MeasureDocument(MakeSaveProduct(spMain, "player", "--main", "&"), uShort));
      // The sizes are unsigned, so without this check a bound below the short document would make
      // the subtraction wrap round to a huge number.
      ASSERT_LT(uShort, uSize);
      // Ampersands for all but the last few bytes, whose rest a plain character pads.
      const uint64_t uMissing = uSize - uShort;
      // Each further '&' adds the 5 bytes of its escaped form, and each 'x' adds 1. For 12 missing
      // bytes this gives 1 + 12 / 5 = 3 ampersands, of which one was already measured, and 12 % 5
      // = 2 letters: 10 + 2 = 12.
      const std::string strDescription = std::string(1 + uMissing / 5, '&') + std::string(uMissing % 5, 'x');
      CProductPtr spSaveProduct = MakeSaveProduct(spMain, "player", "--main", strDescription);
      uint64_t uMeasured = 0;
      ASSERT_TRUE(CProductSaveXMLWriter::MeasureDocument(spSaveProduct, uMeasured));
      // Confirms the arithmetic before the write is tried, so a wrong length is reported here and
      // not mistaken for a wrong decision by the writer.
      ASSERT_EQ(uSize, uMeasured);
      const fs::path folder = SavesDir() / m_strSaveHash.substr(0, 32);
      fs::create_directories(folder);
      platform::HeldFolder objFolder;
      int nError = 0;
      ASSERT_TRUE(objFolder.Open(folder.string(), nError)) << std::strerror(nError);
      LogCapture capture;

      const bool bWritten =
          bHeld ? CProductSaveXMLWriter::WriteProductFileIn(spSaveProduct, objFolder, CBWString("product_save.xml"))
                : CProductSaveXMLWriter::WriteProductFile(spSaveProduct, Str(folder / "product_save.xml"));

      EXPECT_EQ(uSize == uBound, bWritten);
      if (uSize == uBound) {
        // The size on disk has to equal the size measured in memory; if they differed, a document
        // could pass the writer's check and still be refused by the reader.
        EXPECT_EQ(uBound, fs::file_size(folder / "product_save.xml"));
        ASSERT_TRUE(spInstalled->LoadSaves());
        const CPlayablePtr spRead = spInstalled->GetPlayableByHash(m_strSaveHash);
        ASSERT_TRUE(spRead);
        EXPECT_EQ(spRead->GetLocalizedDescriptions().at("en").GetUTF8(), strDescription);
        // The checks below are for the refused size only.
        continue;
      }
      // Nothing at all may remain, neither the document nor a file under a temporary name, because
      // a folder holding a partial document would later count as a save that cannot be read.
      EXPECT_TRUE(fs::is_empty(folder));
      EXPECT_TRUE(capture.ContainsSubstring(std::to_string(uSize) + " bytes, above the " + std::to_string(uBound) +
                                            " its reader takes"));
    }
  }
}

TEST_F(ProductSaveWriterTest, WritesReleaseFlagsSizesAndTextsAsGiven) {
  CProductPtr spProduct = CProduct::Create();
  spProduct->SetName("Game");
  const fs::path emptyFile = root() / "empty.xml";
  // A product without releases is still written with separate opening and closing tags, which the
  // comparison below fixes.
  ASSERT_TRUE(CProductSaveXMLWriter::WriteProductFile(spProduct, Str(emptyFile)));
  EXPECT_EQ(ReadFile(emptyFile), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Game\">\n</product>\n");

  // The last argument marks the release as updating, and the writer shows that as updating="true".
  const CReleasePtr spRelease = CRelease::Create(spProduct, CVLVersion("1.0"), true);
  ASSERT_TRUE(spProduct->AddRelease(spRelease));
  // The size is 3 * 2^30, more than the 2147483647 a signed 32-bit number can hold. Passed through
  // such a type it would turn negative, so finding it unchanged shows that the full width is kept.
  const CNamedLayerPtr spBig =
      CNamedLayer::Create("Big", CLayer::CreateFromHash("/s", CBWString(kHashSaveLayer), 3221225472ull));
  // Known only by its folder, this layer has no hash, and its element is expected to carry the
  // name alone, without hash or size.
  const CNamedLayerPtr spNoHash = CNamedLayer::Create("NoHash", CLayer::CreateFromDirOnly("/s/x", true));
  ASSERT_TRUE(spRelease->AddLayer(spBig));
  ASSERT_TRUE(spRelease->AddLayer(spNoHash));
  // Each layer gets an autosave that has it as its first layer. A playable without a save layer
  // would make the write fail, as the next test shows.
  for (const auto& [szName, spLayer] : {std::pair{"one", spBig}, std::pair{"two", spNoHash}}) {
    const CPlayablePtr spSave =
        CPlayable::Create(spRelease, CBWString(), szName, CVLVersion("1"), "o", PLAYABLE_TYPE_AUTO_SAVE);
    spSave->AddLayer(spLayer);
    // The names are added as "fr" and then "de", and the text is expected to have "de" first, so
    // the order written does not follow the order of adding.
    spSave->AddLocalizedName("fr", "Un");
    spSave->AddLocalizedName("de", "Eins");
    spRelease->AddPlayable(spSave);
  }
  const fs::path file = root() / "flags.xml";
  ASSERT_TRUE(CProductSaveXMLWriter::WriteProductFile(spProduct, Str(file)));
  const std::string strText = ReadFile(file);
  EXPECT_NE(strText.find("<release version=\"1.0\" updating=\"true\">"), std::string::npos);
  EXPECT_NE(strText.find("size=\"3221225472\" name=\"Big\"/>"), std::string::npos);
  EXPECT_NE(strText.find("\t\t<layer name=\"NoHash\"/>"), std::string::npos);
  EXPECT_LT(strText.find("locale=\"de\""), strText.find("locale=\"fr\""));
  EXPECT_EQ(strText.find("extension-path"), std::string::npos);
}

TEST_F(ProductSaveWriterTest, NeverTouchesAnExistingFileAndLeavesNoPartialDocument) {
  CProductPtr spProduct = CProduct::Create();
  spProduct->SetName("Game");
  // The product is valid and could be written, so the existing file is the only reason for the
  // refusal.
  const fs::path existing = m_dir->WriteFile("existing.xml", "keep me");
  LogCapture capture;
  EXPECT_FALSE(CProductSaveXMLWriter::WriteProductFile(spProduct, Str(existing)));
  EXPECT_TRUE(capture.Contains("File '" + existing.string() + "' already exists."));
  EXPECT_EQ(ReadFile(existing), "keep me");

  // A standard playable has no save layer: the write fails and no document appears.
  const CReleasePtr spRelease = CRelease::Create(spProduct, CVLVersion("1.0"), false);
  spProduct->AddRelease(spRelease);
  spRelease->AddPlayable(
      CPlayable::Create(spRelease, CBWString(), "std", CVLVersion("1"), "o", PLAYABLE_TYPE_STANDARD));
  // A folder of its own makes the last check simple: anything the failed write leaves behind,
  // under whatever name, makes the folder not empty.
  const fs::path file = root() / "out" / "product_save.xml";
  fs::create_directories(file.parent_path());
  EXPECT_FALSE(CProductSaveXMLWriter::WriteProductFile(spProduct, Str(file)));
  EXPECT_TRUE(capture.Contains("spSaveLayer is NULL"));
  EXPECT_TRUE(fs::is_empty(file.parent_path()));
}

}  // namespace

namespace {

// Saves kept in the product document move out into their own folders when the product
// document is written with saves kept in the product's save sub-folder.
class MoveSaveTest : public ProductSaveXMLTest {
 protected:
  // The base class has to go first, since Prepare needs the temporary folder and the saves
  // location it sets. Tests may call Prepare again with another folder, which replaces every
  // member below.
  void SetUp() override {
    ProductSaveXMLTest::SetUp();
    Prepare(ProductDir());
  }

  // An installed product in the folder whose release 1.0 holds a save of Main in the
  // product document, with the save's files in its layer folder.
  void Prepare(const fs::path& productDir) {
    // A failed assertion in this helper returns only from the helper, so a caller goes on with
    // whatever the members hold at that point.
    m_spProduct = LoadInstalledProduct(productDir, {"1.0"});
    ASSERT_TRUE(m_spProduct);
    const CReleasePtr spRelease = m_spProduct->GetRelease(CVLVersion("1.0"));
    const CLayerPtr spLayer = CLayer::CreateFromHash(Str(productDir), CBWString(kHashSaveLayer), 5);
    // The layer's name differs from its hash here, unlike in the save documents, so the move
    // cannot depend on the two being equal.
    m_spSaveLayer = CNamedLayer::Create("SaveLayer", spLayer);
    ASSERT_TRUE(spRelease->AddLayer(m_spSaveLayer));
    m_spSave = CPlayable::Create(spRelease, CBWString(kHashSave), "Slot", CVLVersion("1"), "me", PLAYABLE_TYPE_SAVE);
    // The save's own layer is added before Bin. The first layer is the one tied to the save's
    // folder; with the order turned round, Bin would take that place.
    m_spSave->AddLayer(m_spSaveLayer);
    m_spSave->AddLayer(spRelease->GetNamedLayer("Bin"));
    spRelease->AddPlayable(m_spSave);
    // The files start in a folder named after the layer's hash, next to product.xml, and should
    // end in one under .savelayers named after the save's hash.
    m_oldFolder = productDir / kHashSaveLayer.substr(0, 32);
    m_newFolder = productDir / ".savelayers" / kHashSave.substr(0, 32);
    fs::create_directories(m_oldFolder);
    FILE* pFile = std::fopen((m_oldFolder / "game.sav").c_str(), "wb");
    // The text is looked for after each move, so a test can tell the original file from an empty
    // or newly made one of the same name.
    std::fputs("progress", pFile);
    std::fclose(pFile);
  }

  CProductPtr m_spProduct;
  CNamedLayerPtr m_spSaveLayer;
  CPlayablePtr m_spSave;
  fs::path m_oldFolder;
  fs::path m_newFolder;
};

TEST_F(MoveSaveTest, WritingTheProductMovesTheSaveIntoItsFolder) {
  // Called directly with the target folder, so only the move is tested, without the product
  // document being written around it.
  ASSERT_TRUE(CProductSaveXMLWriter::MoveSaveToOwnFolder(m_spProduct.get(), m_spSave, Str(m_newFolder)));

  EXPECT_FALSE(fs::exists(m_oldFolder));
  EXPECT_EQ(ReadFile(m_newFolder / "game.sav"), "progress");
  // The layer in memory must follow the files; a model still pointing at the old folder would
  // refer to one that no longer exists.
  EXPECT_EQ(m_spSaveLayer->GetLayer()->GetLayerDir().GetUTF8(), m_newFolder.string());
  // The moved save reads back by hash into a product that has only its installed content.
  CProductPtr spFresh = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spFresh);
  ASSERT_TRUE(CProductSaveXMLParser::ParseSavePlayableDirectory(Str(SavesDir()), CBWString(kHashSave), spFresh));
  const CPlayablePtr spRead = spFresh->GetPlayableByHash(CBWString(kHashSave));
  ASSERT_TRUE(spRead);
  EXPECT_EQ(spRead->GetSaveLayer()->GetLayerDir().GetUTF8(), m_newFolder.string());
}

TEST_F(MoveSaveTest, ThroughTheProductWriterAnEmptyLeftoverFolderMakesWay) {
  // An empty folder under the save's name holds nothing that could be lost, so it may be replaced.
  // A folder with a file in it stops the move, as the next test shows.
  fs::create_directories(m_newFolder);
  ASSERT_TRUE(m_spProduct->WriteProductFile());
  EXPECT_TRUE(fs::is_regular_file(m_newFolder / "product_save.xml"));
  EXPECT_EQ(ReadFile(m_newFolder / "game.sav"), "progress");
}

// Every failure leaves the save's files where they were and the model pointing at them, and
// the save in the product document: the document is written all the same, unless the save's
// own text cannot be written at all.
TEST_F(MoveSaveTest, AFailedMoveLeavesTheSaveWhereItWas) {
  // fnInjectFault changes the product or the disk after Prepare. bWritten says whether the product
  // document is still written once the save could not be moved, which is true unless a case says
  // otherwise.
  struct Case {
    const char* szLabel;
    std::function<void()> fnInjectFault;
    std::string strMessage;
    bool bWritten = true;
  };
  // The lambdas capture by reference and read the members when they are called. They therefore act
  // on the product Prepare has just built for their case, not on the one SetUp made.
  const Case kCases[] = {
      {"save folder holds files",
       [&] {
         fs::create_directories(m_newFolder);
         std::fclose(std::fopen((m_newFolder / "other.sav").c_str(), "wb"));
       },
       "is in the way and not empty; the save is not moved"},
      // Text the XML writer cannot write fails the document after the folder was renamed.
      {"document fails", [&] { m_spSave->SetParameters(CBWString("bad \xff", 5)); },
       "Call CProductSaveXMLWriter::WriteProductFile(spNewProduct, pathSaveFile.file_string()) failed", false},
      {"layer shared", [&] { m_spProduct->GetPlayableByHash(CBWString(kHashMain))->AddLayer(m_spSaveLayer); },
       "is also used by playable 'Main'; the save is not moved"},
  };
  int nCase = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szLabel);
    // Every case gets a product folder of its own, so files left by one fault cannot cause or hide
    // the failure expected in the next.
    Prepare(root() / ("case" + std::to_string(nCase++)) / "P");
    c.fnInjectFault();
    LogCapture capture;

    EXPECT_EQ(c.bWritten, m_spProduct->WriteProductFile());

    EXPECT_TRUE(capture.ContainsSubstring(c.strMessage));
    if (c.bWritten) {
      EXPECT_TRUE(capture.ContainsSubstring("stays in the product document"));
      // The save's old folder lies directly in the product folder, so its parent leads to
      // product.xml. The hash must still be there, because a save that was neither moved nor
      // listed would be lost.
      EXPECT_NE(std::string::npos, ReadFile(m_oldFolder.parent_path() / "product.xml").find(kHashSave));
    }
    EXPECT_EQ(ReadFile(m_oldFolder / "game.sav"), "progress");
    // Matters most for the case that fails after the folder was renamed: both the rename and the
    // layer's folder in the model have to be undone.
    EXPECT_EQ(m_spSaveLayer->GetLayer()->GetLayerDir().GetUTF8(), m_oldFolder.string());
    // Only the document is looked for, not the folder, since in the first case the folder was
    // there before and keeps its own file.
    EXPECT_FALSE(fs::exists(m_newFolder / "product_save.xml"));
  }
}

}  // namespace
