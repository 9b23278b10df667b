/*
 * Builds product documents as strings, reads them into a product model with the parser, writes the
 * model out again and compares bytes, model values, log texts and what is left on disk. A fixture
 * binds each test's product to a folder in a temporary directory and numbers the files it reads
 * and writes, so that calls do not collide. The process-wide saves location decides how saves are
 * treated both on reading and on writing, so tests change it on purpose and the fixture puts it
 * back. Many expected strings are in the writer's exact layout, so a change to its tabs, attribute
 * order or escapes shows up here as a byte difference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/content_files/product_xml_parser.h"
#include "core/content_files/product_xml_writer.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "platform/held_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

// These must stay above the document strings built from them: globals in one source file are
// initialised from top to bottom, and a string used earlier would still be unconstructed. A layer
// folder is named by 32 of the 64 characters. As each hash repeats a single character, the
// expected folder name is simply 32 copies of it, for example 32 times 'a' for this one.
const std::string kHashBin(64, 'a');
const std::string kHashMain(64, '1');
const std::string kHashSave(64, '2');

// A product document in the writer's own layout, so reading it and writing it again must
// give the same bytes.
const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<product name=\"Skyward\">\n"
    "\t<release version=\"1.2\" updating=\"true\">\n"
    "\t\t<extension-path>Bin/libskyward.so</extension-path>\n"
    "\t\t<layer hash=\"" +
    kHashBin +
    "\" size=\"3221225472\" name=\"Bin\"/>\n"
    "\t\t<layer directory=\"layers/Data\" name=\"Data\"/>\n"
    "\t\t<playable hash=\"" +
    kHashMain +
    "\" owner=\"brackwater\" type=\"standard\" name=\"main\" "
    "version=\"1.0\" create-time=\"20240131T235959\">\n"
    "\t\t\t<parameters>--level=1 &amp; --fast &lt;x&gt;&#13;\n--next</parameters>\n"
    "\t\t\t<layer name=\"Bin\"/>\n"
    "\t\t\t<layer name=\"Data\"/>\n"
    "\t\t\t<name locale=\"de\">Himmelw\xc3\xa4rts</name>\n"
    "\t\t\t<name locale=\"en\">Skyward &lt;1&gt;</name>\n"
    "\t\t\t<description locale=\"en\">A game &amp; more.</description>\n"
    "\t\t\t<description locale=\"fr\"/>\n"
    "\t\t</playable>\n"
    "\t\t<playable hash=\"" +
    kHashSave +
    "\" owner=\"player\" type=\"save\" name=\"My save\" version=\"1.0\">\n"
    "\t\t\t<client-playable hash=\"" +
    kHashMain +
    "\"/>\n"
    "\t\t\t<parameters/>\n"
    "\t\t\t<layer name=\"Bin\"/>\n"
    "\t\t</playable>\n"
    "\t\t<locale name=\"title\" value=\"Sky &quot;ward&quot;\"/>\n"
    "\t\t<locale name=\"motto\" value=\"Up&#13;&#10;high\"/>\n"
    "\t\t<locale name=\"about\" value=\"a\"/>\n"
    "\t</release>\n"
    "\t<release version=\"1.1\">\n"
    "\t\t<extension-path/>\n"
    "\t\t<layer hash=\"" +
    kHashBin +
    "\" size=\"3221225472\" name=\"Bin\"/>\n"
    "\t</release>\n"
    "</product>\n";

// Product documents read into a product bound to <tmp>/A/P; the saves location is put
// back after each test.
class ProductXMLTest : public velmora_test::TempDirTest {
 protected:
  // The base class runs first because the paths below are built on its root(). The product comes
  // last, since NewProduct() reads m_strProductDir and would bind to an empty path if called
  // earlier.
  void SetUp() override {
    TempDirTest::SetUp();
    // Read before the assignment below overwrites it. The setting is static, so without this copy
    // a test that changes it would alter how later tests in the same process read and write saves.
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
    // Saves stay in the product document unless a test says otherwise.
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_FILE;
    m_strProductDir = (root() / "A" / "P").string();
    fs::create_directories(m_strProductDir);
    m_spProduct = NewProduct();
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    TempDirTest::TearDown();
  }

  // Each call gives a separate product bound to the same folder, with no name and no releases yet.
  // Tests use it to read text back without anything left over from the product that was written.
  CProductPtr NewProduct() const {
    CProductPtr spProduct = CProduct::Create();
    spProduct->SetProductDirectory(CBWString(m_strProductDir));
    spProduct->SetProductFile(CProduct::ms_strDefaultProductFilename);
    return spProduct;
  }
  // The text goes through a real file, because ParseProductFile takes a path. The counter gives
  // every call its own name, so a test may parse several documents in turn.
  bool Parse(const std::string& strText, const CProductPtr& spProduct) {
    const fs::path path = m_dir->WriteFile("in-" + std::to_string(m_nFiles++) + ".xml", strText);
    return CProductXMLParser::ParseProductFile(CBWString(path.string()), spProduct);
  }
  bool Parse(const std::string& strText) { return Parse(strText, m_spProduct); }
  // A document of one release holding the given children.
  static std::string Release(const std::string& strChildren) {
    // The children are inserted as raw XML without escaping, so callers pass finished markup. The
    // product is always "P" and the release "1", and some expected log texts rely on those two
    // values.
    return "<product name=\"P\"><release version=\"1\">" + strChildren + "</release></product>";
  }
  // A new file name is needed for each call, since WriteProductFile refuses a path that exists.
  // Failure is reported with EXPECT because ASSERT macros cannot be used in a function that
  // returns a value; the caller's comparison then fails as well. Depending on the saves location,
  // writing may also move save folders and change the product.
  std::string Write(CProduct* pProduct) {
    const fs::path path = root() / ("out-" + std::to_string(m_nFiles++) + ".xml");
    EXPECT_TRUE(CProductXMLWriter::WriteProductFile(pProduct, CBWString(path.string())));
    return ReadFile(path);
  }

  CProduct::SavesLocation m_eOldLocation{};
  std::string m_strProductDir;
  CProductPtr m_spProduct;
  // Shared by Parse() and Write(), so numbers run across both: a first parse makes in-0.xml and
  // the write after it out-1.xml.
  int m_nFiles = 0;
};

// Checks each kind of element in kDocument after one read: attributes, escaped text, locales, both
// forms of layer, playables and the link from a save to its game. ASSERT guards the sizes and
// pointers that the following lines index or dereference.
TEST_F(ProductXMLTest, ReadsTheWholeDocument) {
  ASSERT_TRUE(Parse(kDocument));
  EXPECT_EQ(CBWString("Skyward"), m_spProduct->GetName());
  ASSERT_EQ(2u, m_spProduct->GetReleases().size());

  const CReleasePtr spRelease = m_spProduct->GetReleases()[0];
  EXPECT_EQ(CBWString("1.2"), spRelease->GetVersion().ToString());
  EXPECT_TRUE(spRelease->IsUpdating());
  EXPECT_EQ(CBWString("Bin/libskyward.so"), spRelease->GetExtension());
  CBWString strTitle;
  ASSERT_TRUE(spRelease->GetLocale("title", strTitle));
  EXPECT_EQ(CBWString("Sky \"ward\""), strTitle);
  // Locales keep the order of the document.
  ASSERT_EQ(3u, spRelease->GetLocales().size());
  EXPECT_EQ(CBWString("motto"), spRelease->GetLocales()[1].first);
  // The line break is written as character references in the attribute. An XML parser turns a
  // literal line break in an attribute value into a space, so only the references bring back both
  // characters.
  EXPECT_EQ(CBWString("Up\r\nhigh"), spRelease->GetLocales()[1].second);

  ASSERT_EQ(2u, spRelease->GetLayers().size());
  const CLayerPtr spBin = spRelease->GetLayer("Bin");
  ASSERT_TRUE(spBin);
  // 3221225472 is above the signed 32-bit limit of 2147483647. Cut to that type it would become
  // -1073741824, so this value shows that large sizes survive the reading.
  EXPECT_EQ(3221225472u, spBin->GetSize());
  EXPECT_FALSE(spBin->IsExplicitDir());
  // A layer given by hash has no directory in the document; its folder is derived as the product
  // folder plus 32 characters of the hash. The Data layer below names its own directory, which is
  // resolved against the same product folder.
  EXPECT_EQ(CBWString(m_strProductDir + "/" + std::string(32, 'a')), spBin->GetLayerDir());
  const CLayerPtr spData = spRelease->GetLayer("Data");
  ASSERT_TRUE(spData);
  EXPECT_TRUE(spData->IsExplicitDir());
  EXPECT_EQ(CBWString(m_strProductDir + "/layers/Data"), spData->GetLayerDir());
  EXPECT_EQ(0u, spData->GetSize());
  // One layer object per hash for the whole product.
  EXPECT_EQ(spBin, m_spProduct->GetReleases()[1]->GetLayer("Bin"));
  // The two releases each declare Bin with the same hash. Comparing the pointers, not the fields,
  // shows that the second declaration reused the first layer object, which the product can also
  // find by its hash.
  EXPECT_EQ(spBin, m_spProduct->GetLayerByHash(CBWString(kHashBin)));

  ASSERT_EQ(2u, spRelease->GetPlayables().size());
  const CPlayablePtr spMain = spRelease->GetPlayables()[0];
  EXPECT_EQ(CBWString(kHashMain), spMain->GetHash());
  EXPECT_EQ(CBWString("brackwater"), spMain->GetOwner());
  EXPECT_EQ(PLAYABLE_TYPE_STANDARD, spMain->GetType());
  EXPECT_EQ(CBWString("20240131T235959"), spMain->GetCreateTimeAsString());
  // XML parsers turn a literal carriage return in text into a line feed. The document therefore
  // holds the carriage return as a reference followed by a plain line feed, and both must arrive.
  EXPECT_EQ(CBWString("--level=1 & --fast <x>\r\n--next"), spMain->GetParameters());
  ASSERT_EQ(2u, spMain->GetLayers().size());
  EXPECT_EQ(CBWString("Data"), spMain->GetLayers()[1]->GetName());
  CBWString strText;
  ASSERT_TRUE(spMain->GetLocalizedName("de", strText));
  EXPECT_EQ(CBWString("Himmelw\xc3\xa4rts"), strText);
  ASSERT_TRUE(spMain->GetLocalizedName("en", strText));
  EXPECT_EQ(CBWString("Skyward <1>"), strText);
  // An empty description element is stored as an entry with empty text, which differs from having
  // none: the lookup succeeds. strText still held the English name before this call, so the empty
  // check also proves that it was overwritten.
  ASSERT_TRUE(spMain->GetLocalizedDescription("fr", strText));
  EXPECT_TRUE(strText.empty());

  const CPlayablePtr spSave = spRelease->GetPlayables()[1];
  EXPECT_EQ(PLAYABLE_TYPE_SAVE, spSave->GetType());
  EXPECT_EQ(spMain, spSave->GetSavedFromPlayable());  // linked at the release's end tag
  EXPECT_TRUE(spSave->GetParameters().empty());

  const CReleasePtr spOld = m_spProduct->GetReleases()[1];
  EXPECT_FALSE(spOld->IsUpdating());
  EXPECT_TRUE(spOld->GetExtension().empty());
}

// The first round compares the writer's output with the hand-written text, the second feeds that
// output to a fresh product. The save appears inline in both, because the fixture keeps saves in
// the product document.
TEST_F(ProductXMLTest, WritingWhatWasReadGivesTheSameBytes) {
  ASSERT_TRUE(Parse(kDocument));
  const std::string strWritten = Write(m_spProduct.get());
  EXPECT_EQ(kDocument, strWritten);

  // And a second round changes nothing either.
  const CProductPtr spAgain = NewProduct();
  ASSERT_TRUE(Parse(strWritten, spAgain));
  EXPECT_EQ(kDocument, Write(spAgain.get()));
}

// Covers values that kDocument does not have: a playable without hash or creation time, a layer in
// the product folder itself, and a product without releases. Going through the model's own
// factories shows that the writer needs nothing left behind by the parser.
TEST_F(ProductXMLTest, WritesAProductBuiltInMemory) {
  const CProductPtr spProduct = NewProduct();
  spProduct->SetName("Odd & <Name>");
  const CReleasePtr spRelease = CRelease::Create(spProduct, CVLVersion("2.0b"), false);
  ASSERT_TRUE(spProduct->AddRelease(spRelease));
  // A layer that is the product folder itself, and one made from a 32-bit size text.
  const CLayerPtr spSelf = CLayer::CreateFromExplicitDir(CBWString(m_strProductDir), CBWString(kHashSave), 0);
  ASSERT_TRUE(spRelease->AddLayer(CNamedLayer::Create("Self", spSelf)));
  const CPlayablePtr spPlayable =
      CPlayable::Create(spRelease, CBWString(), "bare", CVLVersion("3"), "me", PLAYABLE_TYPE_DEMO);
  // The named layer is looked up in the release, so it has to be added there first. The playable
  // then refers to it by name, which is all the document stores inside a playable.
  ASSERT_TRUE(spPlayable->AddLayer(spRelease->GetNamedLayer("Self")));
  ASSERT_TRUE(spRelease->AddPlayable(spPlayable));

  // Attributes without a value are left out: the playable has no hash and no create-time. The
  // layer directory equal to the product folder becomes ".", and size="0" is written along with
  // the hash, whereas the Data layer in kDocument, which has no hash, carries neither.
  const std::string strExpected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<product name=\"Odd &amp; &lt;Name&gt;\">\n"
      "\t<release version=\"2.0b\">\n"
      "\t\t<extension-path/>\n"
      "\t\t<layer directory=\".\" hash=\"" +
      kHashSave +
      "\" size=\"0\" name=\"Self\"/>\n"
      "\t\t<playable owner=\"me\" type=\"demo\" name=\"bare\" version=\"3\">\n"
      "\t\t\t<parameters/>\n"
      "\t\t\t<layer name=\"Self\"/>\n"
      "\t\t</playable>\n"
      "\t</release>\n"
      "</product>\n";
  const std::string strWritten = Write(spProduct.get());
  EXPECT_EQ(strExpected, strWritten);

  const CProductPtr spRead = NewProduct();
  ASSERT_TRUE(Parse(strWritten, spRead));
  EXPECT_EQ(CBWString("Odd & <Name>"), spRead->GetName());
  const CLayerPtr spReadSelf = spRead->GetReleases()[0]->GetLayer("Self");
  ASSERT_TRUE(spReadSelf);
  // The "." is resolved back to the plain product folder, with no trailing "/." left in the path.
  EXPECT_EQ(CBWString(m_strProductDir), spReadSelf->GetLayerDir());
  EXPECT_TRUE(spRead->GetReleases()[0]->GetPlayables()[0]->GetHash().empty());

  // A product without releases is the product element alone.
  const CProductPtr spEmpty = NewProduct();
  spEmpty->SetName("Empty");
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"Empty\">\n</product>\n", Write(spEmpty.get()));
}

// Two refusals are checked by their log text, so that one cannot pass for the other: a target that
// exists, and a layer whose directory cannot be expressed inside the product folder. The null
// product in between must simply return false.
TEST_F(ProductXMLTest, WriterRefusesAnExistingFileAndLayersOutsideTheProduct) {
  ASSERT_TRUE(Parse(kDocument));
  const fs::path pathExisting = m_dir->WriteFile("existing.xml", "keep me");
  LogCapture log;
  EXPECT_FALSE(CProductXMLWriter::WriteProductFile(m_spProduct.get(), CBWString(pathExisting.string())));
  EXPECT_TRUE(log.Contains("File '" + pathExisting.string() + "' already exists."));
  // The content is read back because a writer that truncated the file before refusing would also
  // return false.
  EXPECT_EQ("keep me", ReadFile(pathExisting));
  EXPECT_FALSE(CProductXMLWriter::WriteProductFile(nullptr, CBWString((root() / "x.xml").string())));

  // Its own reader would refuse a directory that leads out of the product folder.
  const CLayerPtr spOutside = CLayer::CreateFromExplicitDir(CBWString((root() / "elsewhere").string()), "", 0);
  // The layer lies at <root>/elsewhere and the product at <root>/A/P, so a relative directory
  // would have to start with "../../". The parser refuses such paths, as the "../X" case further
  // down shows.
  ASSERT_TRUE(m_spProduct->GetReleases()[1]->AddLayer(CNamedLayer::Create("Outside", spOutside)));
  log.Clear();
  EXPECT_FALSE(CProductXMLWriter::WriteProductFile(m_spProduct.get(), CBWString((root() / "y.xml").string())));
  EXPECT_TRUE(log.Contains("Layer directory '" + (root() / "elsewhere").string() +
                           "' is not inside the product directory '" + m_strProductDir + "'"));
}

// Through the product folder held open, a document is replaced in that folder in one step,
// whatever the folder's path leads to by then, and reads back as it was written; a failed
// write keeps the old document and leaves no temporary file.
TEST_F(ProductXMLTest, InAHeldFolderTheDocumentIsReplacedThereAndReadsBack) {
  // Parsed before the folder is moved. The product goes on carrying the old path as its directory,
  // while the open folder handle follows the folder itself.
  ASSERT_TRUE(Parse(kDocument));
  const std::string kName = "save-playable-x.xml";
  m_dir->WriteFile("A/P/" + kName, "old");
  m_dir->WriteFile("user/" + kName, "the user's");
  platform::HeldFolder objFolder;
  int nError = 0;
  ASSERT_TRUE(objFolder.Open(m_strProductDir, nError)) << std::strerror(nError);
  const fs::path moved = root() / "A" / "moved";
  // After these two steps the old path is a link to the user's folder, and the held folder is
  // reachable as "moved". A write that went by path would replace the user's file of the same
  // name, which is why both folders hold one and both are read afterwards.
  fs::rename(m_strProductDir, moved);
  fs::create_directory_symlink(root() / "user", m_strProductDir);

  ASSERT_TRUE(
      CProductXMLWriter::WriteProductFileIn(m_spProduct.get(), objFolder, CBWString(kName), "save-playable-%lld.tmp"));
  EXPECT_EQ(kDocument, ReadFile(moved / kName));
  EXPECT_EQ("the user's", ReadFile(root() / "user" / kName));
  const CProductPtr spRead = NewProduct();
  ASSERT_TRUE(CProductXMLParser::ParseProductFile(CBWString((moved / kName).string()), spRead));
  EXPECT_EQ(CBWString("Skyward"), spRead->GetName());
  EXPECT_EQ(2u, spRead->GetReleases().size());

  // Refused half way (a layer its reader could not read back): the old document stays.
  const CLayerPtr spOutside = CLayer::CreateFromExplicitDir(CBWString((root() / "elsewhere").string()), "", 0);
  // Added to the second release, so the writer has already dealt with the whole first release when
  // it meets the layer it refuses.
  ASSERT_TRUE(m_spProduct->GetReleases()[1]->AddLayer(CNamedLayer::Create("Outside", spOutside)));
  LogCapture log;
  EXPECT_FALSE(
      CProductXMLWriter::WriteProductFileIn(m_spProduct.get(), objFolder, CBWString(kName), "save-playable-%lld.tmp"));
  EXPECT_EQ(kDocument, ReadFile(moved / kName));
  std::vector<std::string> vecNames;
  for (const fs::directory_entry& entry : fs::directory_iterator(moved))
    vecNames.push_back(entry.path().filename().string());
  // Comparing the full listing with the single document name catches a leftover temporary file,
  // whatever number its name was given.
  EXPECT_EQ(std::vector<std::string>{kName}, vecNames);
}

// Differs from the other hashes so that the save gets a layer of its own. If it shared a layer
// with the main playable, the writer would decline to move it.
const std::string kHashSlot(64, '3');

// A release with a main playable, as installed; and the same with a save in it, whose layer
// "Slot" lies in the product folder by its hash.
std::string InstalledDocument() {
  // Kept in the writer's exact layout, because tests compare it byte for byte with the product
  // document once the save has left. By then the Slot layer has gone too, since only the save used
  // it.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<product name=\"Skyward\">\n"
         "\t<release version=\"1.2\">\n"
         "\t\t<extension-path/>\n"
         "\t\t<layer hash=\"" +
         kHashBin +
         "\" size=\"5\" name=\"Bin\"/>\n"
         "\t\t<playable hash=\"" +
         kHashMain +
         "\" owner=\"brackwater\" type=\"standard\" name=\"main\" "
         "version=\"1.0\">\n"
         "\t\t\t<parameters/>\n"
         "\t\t\t<layer name=\"Bin\"/>\n"
         "\t\t</playable>\n"
         "\t</release>\n"
         "</product>\n";
}
std::string DocumentWithASave() {
  std::string strWithSave = InstalledDocument();
  // The first "<playable" belongs to the main playable, so the new layer line lands after Bin and
  // before every playable that names it. A playable's layers are looked up as they are read, so a
  // later position would make the save fail to load.
  strWithSave.insert(strWithSave.find("\t\t<playable"),
                     "\t\t<layer hash=\"" + kHashSlot + "\" size=\"3\" name=\"Slot\"/>\n");
  // The position is searched for again in the changed string, since the first insertion moved
  // everything behind it. The save ends up last in the release, after the playable it refers to.
  strWithSave.insert(strWithSave.find("\t</release>"), "\t\t<playable hash=\"" + kHashSave +
                                                           "\" owner=\"player\" type=\"save\" name=\"Mine\" "
                                                           "version=\"1.0\">\n"
                                                           "\t\t\t<client-playable hash=\"" +
                                                           kHashMain +
                                                           "\"/>\n"
                                                           "\t\t\t<parameters/>\n"
                                                           "\t\t\t<layer name=\"Slot\"/>\n"
                                                           "\t\t\t<layer name=\"Bin\"/>\n"
                                                           "\t\t</playable>\n");
  return strWithSave;
}

// With saves in the product's save sub-folder each save needs its own document there
// before the product document is written; the product document then leaves the save out.
TEST_F(ProductXMLTest, SavesInTheSaveSubFolderNeedTheirOwnDocument) {
  const std::string strInstalled = InstalledDocument();
  const std::string strWithSave = DocumentWithASave();
  ASSERT_TRUE(Parse(strWithSave));
  // The folder is named after the layer's hash of 3s, while the folder expected after the write is
  // named after the save's hash of 2s. The file inside lets the test see that the contents
  // travelled with the rename.
  m_dir->WriteFile("A/P/" + std::string(32, '3') + "/slot.dat", "saved");
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;

  // The save layer's folder becomes the save folder, with the save's document beside it.
  const fs::path pathSaveDir = fs::path(m_strProductDir) / ".savelayers" / std::string(32, '2');
  LogCapture log;
  EXPECT_EQ(strInstalled, Write(m_spProduct.get()));
  EXPECT_EQ("saved", ReadFile(pathSaveDir / "slot.dat"));
  EXPECT_TRUE(fs::is_regular_file(pathSaveDir / "product_save.xml"));
  // The old folder must be gone: the save is moved, not copied.
  EXPECT_FALSE(fs::exists(fs::path(m_strProductDir) / std::string(32, '3')));
  EXPECT_TRUE(log.Contains("Renaming '" + m_strProductDir + "/" + std::string(32, '3') + "' to '" +
                           pathSaveDir.string() + "'"));

  // Written again, the save is known to be in its own folder and still left out: nothing
  // there is looked at, so a folder since emptied changes nothing.
  fs::remove_all(pathSaveDir);
  fs::create_directories(pathSaveDir);
  log.Clear();
  // The emptied folder separates two behaviours: a writer that looked there again would find no
  // save document and could write a new one or put the save back into the product document. Equal
  // bytes and a folder that is still empty rule out both.
  EXPECT_EQ(strInstalled, Write(m_spProduct.get()));
  EXPECT_FALSE(log.ContainsSubstring("Renaming")) << "the save moved again";
  EXPECT_TRUE(fs::is_empty(pathSaveDir));
}

// Through the held product folder a save moves out the same way, each folder reached through
// no link: a saves folder that a link to a user's folder stands in for is refused, and nothing
// is moved, written or left there; the save stays in the product document, which is written.
TEST_F(ProductXMLTest, ThroughAHeldFolderASaveMovesOutThroughNoLink) {
  // Two refused writes are followed by one that succeeds and a repeat of it, all on the same
  // product. A refusal must therefore leave the model as it was, or the later move could not work.
  ASSERT_TRUE(Parse(DocumentWithASave()));
  const fs::path product(m_strProductDir);
  const fs::path slot = product / std::string(32, '3');
  m_dir->WriteFile("A/P/" + std::string(32, '3') + "/slot.dat", "saved");
  m_dir->WriteFile("A/P/product.xml", "old");
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  platform::HeldFolder objFolder;
  int nError = 0;
  ASSERT_TRUE(objFolder.Open(m_strProductDir, nError)) << std::strerror(nError);
  const fs::path saves = product / ".savelayers";
  const fs::path user = root() / "user";
  struct Case {
    fs::path link;  // the folder a link to the user's folder stands in for
    const char* szLogged;
  };
  const std::string strSavesRefused = "Unable to open the saves folder " + saves.string();
  // The first case replaces the destination's parent, the second the source folder of the move.
  // szLogged points into strSavesRefused, so that string has to outlive the array.
  const Case kCases[] = {{saves, strSavesRefused.c_str()}, {slot, "is not a folder inside the product folder"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link.string());
    fs::create_directories(user);
    fs::create_directories(saves);
    // The real layer folder is set aside, not deleted, because its contents are needed again after
    // this pass and for the final move.
    if (c.link == slot) fs::rename(slot, root() / "slot-aside");
    // In the first case this removes the empty saves folder just created. In the second the path
    // is already free, and removing a path that does not exist is no error.
    fs::remove(c.link);
    fs::create_directory_symlink(user, c.link);
    LogCapture log;
    // Succeeds although the save could not move: the refusal concerns only the save, and the
    // document is still replaced with the save inside. An existing product.xml is expected here,
    // as this call replaces a file where WriteProductFile would refuse.
    EXPECT_TRUE(CProductXMLWriter::WriteProductFileIn(m_spProduct.get(), objFolder, CBWString("product.xml"),
                                                      CProduct::kProductTempPattern));
    EXPECT_TRUE(log.ContainsSubstring(c.szLogged));
    EXPECT_TRUE(log.ContainsSubstring("stays in the product document"));
    EXPECT_TRUE(fs::is_empty(user));
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(DocumentWithASave(), ReadFile(product / "product.xml"));
    // Removes the link itself and leaves the user's folder it points to. The real layer folder can
    // then return to its name for the next pass.
    fs::remove(c.link);
    if (c.link == slot) fs::rename(root() / "slot-aside", slot);
    EXPECT_EQ("saved", ReadFile(slot / "slot.dat"));
  }

  // The second pass left a saves folder behind. Without it, the successful write also has to
  // create that folder.
  fs::remove_all(saves);
  const fs::path pathSaveDir = saves / std::string(32, '2');
  LogCapture log;
  ASSERT_TRUE(CProductXMLWriter::WriteProductFileIn(m_spProduct.get(), objFolder, CBWString("product.xml"),
                                                    CProduct::kProductTempPattern));
  EXPECT_EQ(InstalledDocument(), ReadFile(product / "product.xml"));
  EXPECT_EQ("saved", ReadFile(pathSaveDir / "slot.dat"));
  EXPECT_TRUE(fs::is_regular_file(pathSaveDir / "product_save.xml"));
  EXPECT_FALSE(fs::exists(slot));
  EXPECT_TRUE(log.Contains("Renaming '" + slot.string() + "' to '" + pathSaveDir.string() + "'"));
  const CPlayablePtr spSave = m_spProduct->GetPlayableByHash(CBWString(kHashSave));
  ASSERT_TRUE(spSave);
  // The model must follow the move. If the layer kept its old folder, later use of the save would
  // look for a path that no longer exists.
  EXPECT_EQ(CBWString(pathSaveDir.string()), spSave->GetSaveLayer()->GetLayerDir());

  // Written again, the save is known to be in its own folder and still left out, whatever
  // its name holds by now (a link to the user's folder here): nothing there is looked at.
  fs::rename(pathSaveDir, root() / "save-aside");
  // The link would lead any lookup or write by name into the user's folder, so that folder being
  // empty at the end shows that nothing went through it.
  fs::create_directory_symlink(user, pathSaveDir);
  log.Clear();
  ASSERT_TRUE(CProductXMLWriter::WriteProductFileIn(m_spProduct.get(), objFolder, CBWString("product.xml"),
                                                    CProduct::kProductTempPattern));
  EXPECT_EQ(InstalledDocument(), ReadFile(product / "product.xml"));
  EXPECT_FALSE(log.ContainsSubstring("Renaming")) << "the save moved again";
  EXPECT_TRUE(fs::is_empty(user));
}

// Where saves have documents of their own, a release that holds nothing at all is still
// written, as it always was: stored documents may hold one, and only a release holding
// saves and nothing else says nothing here.
TEST_F(ProductXMLTest, AnEmptyReleaseIsWrittenWhereSavesHaveDocumentsOfTheirOwn) {
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  ASSERT_TRUE(Parse("<product name=\"P\"><release version=\"0.5\"/><release version=\"1\"><layer hash=\"" + kHashBin +
                    "\" size=\"5\" name=\"Bin\"/><playable hash=\"" + kHashMain +
                    "\" owner=\"o\" type=\"standard\" name=\"main\" version=\"1.0\"><layer name=\"Bin\"/>"
                    "</playable></release></product>"));
  // Confirms that the empty release survived the reading, so that its absence from the output
  // could only come from the writer.
  ASSERT_TRUE(m_spProduct->GetRelease(CVLVersion("0.5")));
  const std::string strWritten = Write(m_spProduct.get());
  EXPECT_NE(std::string::npos, strWritten.find("<release version=\"0.5\"")) << strWritten;
  EXPECT_NE(std::string::npos, strWritten.find("<release version=\"1\"")) << strWritten;
}

// A save layer that another playable plays is not the save's to move: nothing is moved, and
// the save stays in the document, written as it was read.
TEST_F(ProductXMLTest, ASaveLayerSharedWithAnotherPlayableIsNotMoved) {
  // In kDocument the save and the main playable both play Bin, and both get the same layer object.
  // Renaming its folder to the save's folder would take the game's own files away from main.
  ASSERT_TRUE(Parse(kDocument));
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  const fs::path pathOut = root() / "out.xml";
  LogCapture log;
  EXPECT_TRUE(CProductXMLWriter::WriteProductFile(m_spProduct.get(), CBWString(pathOut.string())));
  EXPECT_TRUE(log.Contains("Save layer '" + m_strProductDir + "/" + std::string(32, 'a') +
                           "' is also used by playable 'main'; the save is not moved"));
  EXPECT_EQ(kDocument, ReadFile(pathOut));
  // The sharing is noticed before anything is prepared on disk, so not even the saves folder
  // appears.
  EXPECT_FALSE(fs::exists(fs::path(m_strProductDir) / ".savelayers"));
}

// The document and message are owned strings because several are put together at run time from
// Release() and a hash; the label is a literal that only names the case in a failure.
struct RefusedCase {
  const char* szLabel;
  std::string strDocument;
  std::string strMessage;
};

TEST_F(ProductXMLTest, RefusedDocumentsSayWhy) {
  const std::string kHash = kHashBin;
  // Names are matched by exact case, so "Release" is unknown. An empty required attribute counts
  // as missing. A size that is not a plain number is refused even where a directory alone would be
  // enough. Directories must be relative and stay inside the product folder. The last case
  // declares its prefix properly, so it is well-formed XML and fails only because the prefixed
  // name is not the expected one.
  const RefusedCase kCases[] = {
      {"top element", "<products name=\"P\"/>", "<products> is not a valid top level element"},
      {"unknown child", "<product name=\"P\"><Release version=\"1\"/></product>",
       "<Release> is not a valid child of <product>"},
      {"unknown attribute", "<product name=\"P\" id=\"7\"/>", "Unknown attribute 'id' for element <product>"},
      {"empty required", "<product name=\"\"/>", "<product> missing required attribute 'name'."},
      {"no version", "<product name=\"P\"><release/></product>", "<release> missing required attribute 'version'."},
      {"layer without content", Release("<layer name=\"Bin\"/>"),
       "<layer> requires attribute 'directory' or attributes 'hash' and 'size'."},
      {"layer with hash only", Release("<layer name=\"Bin\" hash=\"" + kHash + "\"/>"),
       "<layer> requires attribute 'directory' or attributes 'hash' and 'size'."},
      {"directory and bad size", Release("<layer name=\"D\" directory=\"d\" size=\"ten\"/>"),
       "Invalid value 'ten' for attribute 'size' in <layer>"},
      {"hash and bad size", Release("<layer name=\"B\" hash=\"" + kHash + "\" size=\"1k\"/>"),
       "Invalid value '1k' for attribute 'size' in <layer>"},
      {"directory out of the product", Release("<layer name=\"D\" directory=\"../X\"/>"),
       "<layer> attribute 'directory' must be a relative path inside the product folder: '../X'"},
      {"absolute directory", Release("<layer name=\"D\" directory=\"/etc\"/>"),
       "<layer> attribute 'directory' must be a relative path inside the product folder: '/etc'"},
      {"locale without value", Release("<locale name=\"k\"/>"), "<locale> missing required attribute 'value'."},
      {"bad type", Release("<playable owner=\"o\" type=\"game\" name=\"n\" version=\"1\"/>"),
       "'game' is an invalid value for attribute 'type' in <playable>"},
      {"bad create time",
       Release("<playable owner=\"o\" type=\"standard\" name=\"n\" version=\"1\" create-time=\"yesterday\"/>"),
       "'yesterday' is an invalid value for attribute 'create-time' in <playable>"},
      {"missing owner", Release("<playable type=\"standard\" name=\"n\" version=\"1\"/>"),
       "<playable> missing required attribute 'owner'."},
      {"empty name text",
       Release("<playable owner=\"o\" type=\"standard\" name=\"n\" version=\"1\"><name locale=\"en\"></name>"
               "</playable>"),
       "Playable has name tag but contains no name text."},
      {"parameters with attribute",
       Release("<playable owner=\"o\" type=\"standard\" name=\"n\" version=\"1\"><parameters a=\"1\"/></playable>"),
       "Element 'parameters' takes no attributes"},
      {"prefixed attribute", "<product xmlns:x=\"urn:x\" x:name=\"P\"/>", "Unknown attribute"},
  };
  for (const RefusedCase& c : kCases) {
    SCOPED_TRACE(c.szLabel);
    LogCapture log;
    // A fresh product per case matters: many of these documents use release "1", and anything kept
    // from an earlier case could cause a different refusal from the one under test.
    EXPECT_FALSE(Parse(c.strDocument, NewProduct()));
    EXPECT_TRUE(log.ContainsSubstring(c.strMessage));
  }
}

// The "." step is removed from a directory, so "layers/./Bin" gives the folder "layers/Bin". The
// size is only taken together with a hash: 12 on the directory layer leaves 0, although a text
// that is no number would still be refused there.
TEST_F(ProductXMLTest, LayerDirectoriesAndSizes) {
  ASSERT_TRUE(
      Parse(Release("<layer name=\"Bin\" directory=\"layers/./Bin\"/>"
                    "<layer name=\"Sized\" directory=\"s\" size=\"12\"/>"
                    "<layer name=\"Old\" hash=\"" +
                    kHashBin + "\" size=\"-1\"/>")));
  const CReleasePtr spRelease = m_spProduct->GetReleases()[0];
  EXPECT_EQ(CBWString(m_strProductDir + "/layers/Bin"), spRelease->GetLayer("Bin")->GetLayerDir());
  EXPECT_EQ(0u, spRelease->GetLayer("Sized")->GetSize());
  // A 32-bit size text is widened with its sign, as it always was.
  EXPECT_EQ(UINT64_MAX, spRelease->GetLayer("Old")->GetSize());
}

// These mistakes cost one entry, not the whole document. "early" names Late before that layer is
// declared and is dropped, while "fine" names it afterwards and loads. A second extension path is
// ignored in favour of the first, and an empty description is accepted.
TEST_F(ProductXMLTest, SoftFailuresDropOnlyTheEntry) {
  LogCapture log;
  ASSERT_TRUE(Parse(Release("<playable hash=\"" + kHashMain +
                            "\" owner=\"o\" type=\"standard\" name=\"early\" version=\"1\">"
                            "<layer name=\"Late\"/></playable>"
                            "<layer name=\"Late\" directory=\"late\"/>"
                            "<extension-path>first</extension-path><extension-path>second</extension-path>"
                            "<playable owner=\"o\" type=\"standard\" name=\"fine\" version=\"1\"><layer name=\"Late\"/>"
                            "<name locale=\"en\"> </name><description locale=\"en\"></description></playable>")));
  const CReleasePtr spRelease = m_spProduct->GetReleases()[0];
  ASSERT_EQ(1u, spRelease->GetPlayables().size());
  EXPECT_EQ(CBWString("fine"), spRelease->GetPlayables()[0]->GetName());
  EXPECT_EQ(CBWString("first"), spRelease->GetExtension());
  EXPECT_TRUE(log.Contains("Couldn't resolve layer 'Late'"));
  EXPECT_TRUE(log.Contains("Skipping playable because of parse errors. release=1 name=early hash=" + kHashMain));
  CBWString strName;
  ASSERT_TRUE(spRelease->GetPlayables()[0]->GetLocalizedName("en", strName));
  // A single space counts as name text and is kept untrimmed. Only a name element with no
  // characters at all refuses the document.
  EXPECT_EQ(CBWString(" "), strName);
}

// The document has one game, one save and one autosave, so a product keeps either all 3 playables
// or just the game. A location given as the bare number 6 behaves like the user folder setting:
// both save types are skipped.
TEST_F(ProductXMLTest, SavesAreKeptOnlyWhereTheProductDocumentHoldsThem) {
  const std::string strDoc = Release(
      "<playable owner=\"o\" type=\"standard\" name=\"game\" version=\"1\"/>"
      "<playable hash=\"" +
      kHashSave +
      "\" owner=\"o\" type=\"save\" name=\"s1\" version=\"1\"/>"
      "<playable owner=\"o\" type=\"autosave\" name=\"s2\" version=\"1\"/>");
  struct Case {
    CProduct::SavesLocation eLocation;
    size_t nPlayables;
  };
  const Case kCases[] = {{CProduct::SAVES_IN_USER_DIR, 1},
                         {static_cast<CProduct::SavesLocation>(6), 1},
                         {CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY, 3},
                         {CProduct::SAVES_IN_PRODUCT_FILE, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.eLocation));
    CProduct::ms_eSavesLocation = c.eLocation;
    LogCapture log;
    const CProductPtr spProduct = NewProduct();
    ASSERT_TRUE(Parse(strDoc, spProduct));
    EXPECT_EQ(c.nPlayables, spProduct->GetReleases()[0]->GetPlayables().size());
    // One comparison covers both directions: the message must appear when only the game was kept,
    // and must not appear when all three were.
    EXPECT_EQ(c.nPlayables == 1, log.Contains("Skipping save playable named 's1' with hash '" + kHashSave +
                                              "' because the loading of this product (P) says saves are not "
                                              "in the product."));
  }
}

// The word is compared without regard to case. Other values, even "1" and "yes", mean false and do
// not refuse the document, so each parse here has to succeed.
TEST_F(ProductXMLTest, UpdatingIsTrueOnlyForTheWordTrue) {
  const struct {
    const char* szValue;
    bool bUpdating;
  } kCases[] = {{"TRUE", true}, {"true", true}, {"yes", false}, {"1", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szValue);
    const CProductPtr spProduct = NewProduct();
    ASSERT_TRUE(
        Parse(std::string("<product name=\"P\"><release version=\"1\" updating=\"") + c.szValue + "\"/></product>",
              spProduct));
    EXPECT_EQ(c.bUpdating, spProduct->GetReleases()[0]->IsUpdating());
  }
}

TEST_F(ProductXMLTest, ARefusalKeepsWhatWasCompleted) {
  LogCapture log;
  // 1.01 counts as the same version as 1.1 although the text differs. The refusal ends the parse,
  // so release 2 is never added, while 1.1, completed before it, stays in the product. The caller
  // is thus left with a partly filled product when false is returned.
  EXPECT_FALSE(
      Parse("<product name=\"P\">"
            "<release version=\"1.1\"/>"
            "<release version=\"1.01\"><locale name=\"k\" value=\"v\"/></release>"
            "<release version=\"2\"/>"
            "</product>"));
  // The second release is refused at its end tag, after its children were read.
  EXPECT_TRUE(log.Contains("Version 1.01 already added."));
  ASSERT_EQ(1u, m_spProduct->GetReleases().size());
  // Looks at the text because the two versions compare equal: it shows that the first one stayed
  // and was not replaced by 1.01.
  EXPECT_EQ(CBWString("1.1"), m_spProduct->GetReleases()[0]->GetVersion().ToString());
}

TEST_F(ProductXMLTest, WarehouseRepliesStreamIntoAProductWithoutFolder) {
  // No directory is set on purpose, so the layer folders checked at the end come out relative: the
  // 32 hash characters alone, and "x/y".
  const CProductPtr spProduct = CProduct::Create();
  CProductXMLParser objParser(spProduct);
  ASSERT_TRUE(objParser.StartParsing("CWC-Product-XML"));
  const std::string strReply =
      Release("<layer name=\"Bin\" hash=\"" + kHashBin + "\" size=\"5\"/><layer name=\"D\" directory=\"x/./y\"/>");
  // Fed in two pieces, split inside a tag.
  const size_t nSplit = strReply.size() / 2;
  // Each round follows the parser's order: ask for a buffer of the piece's size, copy the bytes
  // in, then hand over the same count. No terminating zero is copied, since the length is passed.
  // The flag is true only for the second piece, which tells the parser that the document ends
  // there.
  for (int nPiece = 0; nPiece < 2; ++nPiece) {
    const std::string strPiece = nPiece == 0 ? strReply.substr(0, nSplit) : strReply.substr(nSplit);
    void* pBuffer = objParser.GetParseBuffer(static_cast<int>(strPiece.size()));
    ASSERT_NE(nullptr, pBuffer);
    std::memcpy(pBuffer, strPiece.data(), strPiece.size());
    ASSERT_TRUE(objParser.ParseLastBuffer(static_cast<int>(strPiece.size()), nPiece == 1));
  }
  const CReleasePtr spRelease = spProduct->GetReleases()[0];
  EXPECT_EQ(CBWString(std::string(32, 'a')), spRelease->GetLayer("Bin")->GetLayerDir());
  EXPECT_EQ(CBWString("x/y"), spRelease->GetLayer("D")->GetLayerDir());
}

TEST_F(ProductXMLTest, NullProductsAreRefused) {
  LogCapture log;
  // The file does not exist either, so the return value alone would not tell which argument was
  // refused; the log text shows that the null product was noticed.
  EXPECT_FALSE(CProductXMLParser::ParseProductFile(CBWString((root() / "none.xml").string()), nullptr));
  EXPECT_TRUE(log.Contains("Handed in NULL spProduct"));
}

}  // namespace
