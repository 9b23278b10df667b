/*
 * Runs save documents through the parser and the writer against files in a temporary folder, and
 * checks the playables that end up in an installed product. A test loads a product first and then
 * places save_playable.xml files in folders below Saves, because a save is built from a release
 * and a playable that the product already holds. The writer tests start from a parsed save, change
 * its folder or its contents and look at the file that results. The saves location and the map of
 * save-breaking releases are static state of the product class, so the fixture puts back the first
 * and empties the second after a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/content_files/save_playable_xml_parser.h"
#include "core/content_files/save_playable_xml_writer.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "tests/core/content_files/save_docs_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::kHashMain;
using velmora_test::LoadInstalledProduct;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

// The children go between the playable element and the names, so a params element passed here
// comes after playable, as the parser needs. Text is inserted as it stands: a caller must escape
// markup itself, as in "--own &lt;x&gt;".
std::string SaveDocument(const std::string& strProduct, const std::string& strRelease,
                         const std::string& strChildren = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<save product=\"" +
         strProduct +
         "\" type=\"save\" name=\"Slot 1\" version=\"1.0\" "
         "create-time=\"20240301T101500\">\n"
         "\t<playable release=\"" +
         strRelease + "\" name=\"Main\" version=\"1.0\"/>\n" + strChildren +
         "\t<name locale=\"en\">First save</name>\n"
         "\t<description locale=\"en\">Before the boss</description>\n"
         "</save>\n";
}

class SavePlayableXMLTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The location is static and outlives the test, so the value found here is kept for TearDown
    // to put back.
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
    CProduct::ms_eSavesLocation = CProduct::SAVES_IN_USER_DIR;
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    // The lock is held to the end of the function. The map is emptied, not restored, so a test
    // must add the entries it needs itself.
    std::lock_guard<std::recursive_mutex> lock(CProduct::ms_mutexSaveBreakingReleases);
    CProduct::ms_mapSaveBreakingReleases.clear();
    TempDirTest::TearDown();
  }

  fs::path SavesDir() const { return root() / "Saves"; }
  CBWString Str(const fs::path& path) const { return CBWString(path.string()); }
  // The folder name matters beyond the path: the save's own layer is named after it, so "s1" gives
  // "SaveLayer-s1".
  void WriteSave(const std::string& strFolder, const std::string& strDoc) const {
    m_dir->WriteFile("Saves/" + strFolder + "/save_playable.xml", strDoc);
  }
  // Returns the first save in release order, or null when there is none. An autosave has a type of
  // its own and is not found here.
  static CPlayablePtr FindSave(const CProductPtr& spProduct) {
    for (const CReleasePtr& spRelease : spProduct->GetReleases())
      for (const CPlayablePtr& spPlayable : spRelease->GetPlayables())
        if (spPlayable->GetType() == PLAYABLE_TYPE_SAVE) return spPlayable;
    return nullptr;
  }

  CProduct::SavesLocation m_eOldLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
};

// Both releases hold a playable Main 1.0, so the release attribute alone decides that the save
// belongs to 1.0.
TEST_F(SavePlayableXMLTest, ExampleDocumentBuildsTheSaveFromItsPlayable) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.0", "2.0"});
  ASSERT_TRUE(spProduct);
  WriteSave("s1", SaveDocument("Game", "1.0"));

  ASSERT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));

  const CReleasePtr spRelease = spProduct->GetRelease(CVLVersion("1.0"));
  // The installed release has one playable. The save is appended to it, which gives Main index 0
  // and the save index 1.
  ASSERT_EQ(spRelease->GetPlayables().size(), 2u);
  const CPlayablePtr spSave = spRelease->GetPlayables()[1];
  const CPlayablePtr spMain = spRelease->GetPlayables()[0];
  EXPECT_EQ(spSave->GetName(), "Slot 1");
  // Main has the owner "maker" and a hash, but the save document names neither. They must stay
  // empty instead of being taken over from Main.
  EXPECT_TRUE(spSave->GetOwner().empty());
  EXPECT_TRUE(spSave->GetHash().empty());
  EXPECT_EQ(spSave->GetCreateTimeAsString(), "20240301T101500");
  EXPECT_EQ(spSave->GetSavedFromPlayable(), spMain);
  // Without a params element the save has no parameters of its own: Main stays its client playable
  // and supplies "--main".
  EXPECT_EQ(spSave->GetClientPlayable(), spMain);
  EXPECT_EQ(spSave->GetParameters(), "--main");
  // The save's own layer comes first, followed by the one layer of Main: 1 + 1 = 2.
  ASSERT_EQ(spSave->GetLayers().size(), 2u);
  EXPECT_EQ(spSave->GetLayers()[0]->GetName(), "SaveLayer-s1");
  EXPECT_EQ(spSave->GetSaveLayer()->GetLayerDir().GetUTF8(), (SavesDir() / "s1").string());
  EXPECT_TRUE(spSave->GetSaveLayer()->GetHash().empty());
  // Pointers are compared, so the save must share Main's layer object; an equal copy would fail.
  EXPECT_EQ(spSave->GetLayers()[1], spMain->GetLayers()[0]);
  EXPECT_TRUE(spRelease->HasLayer("SaveLayer-s1"));
  CBWString strText;
  EXPECT_TRUE(spSave->GetLocalizedDescription("en", strText));
  EXPECT_EQ(strText, "Before the boss");
}

TEST_F(SavePlayableXMLTest, ASaveOfAnotherProductIsRefusedAndTheOthersStillLoad) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.0"});
  ASSERT_TRUE(spProduct);
  WriteSave("other", SaveDocument("Other", "1.0"));
  WriteSave("mine", SaveDocument("Game", "1.0"));
  // A file directly below Saves and a folder without a document are not saves, and neither may
  // make the directory call fail.
  m_dir->WriteFile("Saves/loose.xml", "x");
  fs::create_directories(SavesDir() / "empty");
  LogCapture capture;

  // The result stays true although one document is refused. That failure shows only in the log,
  // and the remaining folders are still read.
  EXPECT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));

  EXPECT_TRUE(capture.Contains("<save> had product 'Other'.  Expected 'Game'"));
  EXPECT_TRUE(capture.Contains("Call objParser.ParseFile(pathSavePlayable.file_string()) failed"));
  // Main and the save from "mine" make 2; the save of the other product must add nothing.
  EXPECT_EQ(spProduct->GetRelease(CVLVersion("1.0"))->GetPlayables().size(), 2u);
  // A saves folder that does not exist counts as having no saves, not as an error.
  EXPECT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(root() / "none"), spProduct));
}

// The save asks for release 1.0 but only 1.1 is installed. Nothing marks 1.1 as breaking older
// saves, so it may stand in.
TEST_F(SavePlayableXMLTest, FindsTheSavedFromPlayableInACompatibleRelease) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.1"});
  ASSERT_TRUE(spProduct);
  WriteSave("s1", SaveDocument("Game", "1.0"));
  LogCapture capture;

  ASSERT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));

  EXPECT_TRUE(capture.Contains(
      "For playable release=1.0 name='Main' version='1.0' using compatible release 1.1 and version '1.0'"));
  // The save joins the release in which its playable was found: Main plus the save makes 2.
  EXPECT_EQ(spProduct->GetRelease(CVLVersion("1.1"))->GetPlayables().size(), 2u);
}

// With 1.1 breaking saves of 1.0, the playable is found but refused: the save is skipped,
// unless it has a params element, which then refuses the document.
TEST_F(SavePlayableXMLTest, AnIncompatibleReleaseSkipsTheSave) {
  {
    // The inner scope gives the lock back before any parsing starts.
    std::lock_guard<std::recursive_mutex> lock(CProduct::ms_mutexSaveBreakingReleases);
    CProduct::ms_mapSaveBreakingReleases["Game"].insert(CVLVersion("1.1"));
  }
  struct Case {
    const char* szChildren;
    bool bAccepted;
  };
  for (const Case& c : {Case{"", true}, Case{"\t<params>--own</params>\n", false}}) {
    SCOPED_TRACE(c.szChildren);
    // The saves folder is emptied and the product loaded anew for each case, so the playable count
    // below cannot include anything from the case before.
    fs::remove_all(SavesDir());
    CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.1"});
    ASSERT_TRUE(spProduct);
    WriteSave("s1", SaveDocument("Game", "1.0", c.szChildren));
    LogCapture capture;
    // ParseFile is called directly because ParseSavesDirectory returns true even when a document
    // is refused, which would hide the difference between the two cases.
    CSavePlayableXMLParser objParser(spProduct);
    EXPECT_EQ(objParser.ParseFile(Str(SavesDir() / "s1" / "save_playable.xml")), c.bAccepted);
    EXPECT_TRUE(capture.Contains("Playable release=1.0 name='Main' version='1.0' is not compatible with release 1.1"));
    EXPECT_TRUE(
        capture.Contains("Couldn't find playable release=1.0 name='Main' version='1.0' in its release or "
                         "newest release, even looking for a different version."));
    // Only Main is left in both cases. An accepted document therefore does not imply that a save
    // was added.
    EXPECT_EQ(spProduct->GetRelease(CVLVersion("1.1"))->GetPlayables().size(), 1u);
  }
}

TEST_F(SavePlayableXMLTest, ElementOrderAndOwnParameters) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.0"});
  ASSERT_TRUE(spProduct);
  // params before playable: there is no save playable yet, so the document is refused.
  const std::string strEarlyParams =
      "<save product=\"Game\" type=\"save\" name=\"S\" version=\"1\"><params>x</params>"
      "<playable release=\"1.0\" name=\"Main\" version=\"1.0\"/></save>";
  WriteSave("early", strEarlyParams);
  // The parser is a temporary, so no state from this refused document reaches the next one.
  EXPECT_FALSE(CSavePlayableXMLParser(spProduct).ParseFile(Str(SavesDir() / "early" / "save_playable.xml")));
  // A name before playable is ignored; own params make the save its own client playable.
  WriteSave("own",
            "<save product=\"Game\" type=\"autosave\" name=\"S\" version=\"\">"
            "<name locale=\"en\">ignored</name><playable release=\"1.0\" name=\"Main\" version=\"1.0\"/>"
            "<params>--own</params></save>");
  ASSERT_TRUE(CSavePlayableXMLParser(spProduct).ParseFile(Str(SavesDir() / "own" / "save_playable.xml")));
  // The new save is appended after Main, so the last playable is the one just read. Its empty
  // version and its lack of a create-time do not stop it from loading.
  const CPlayablePtr spSave = spProduct->GetRelease(CVLVersion("1.0"))->GetPlayables().back();
  EXPECT_EQ(spSave->GetType(), PLAYABLE_TYPE_AUTO_SAVE);
  EXPECT_TRUE(spSave->GetLocalizedNames().empty());
  // The save's own parameters replace Main's "--main"; they are not added to it.
  EXPECT_EQ(spSave->GetParameters(), "--own");
  EXPECT_EQ(spSave->GetClientPlayable(), spSave);
}

// ---- Writer ----

TEST_F(SavePlayableXMLTest, WrittenSavesReadBackIntoAFreshProduct) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.0"});
  ASSERT_TRUE(spProduct);
  // The text is escaped in the document, held unescaped as "--own <x> & y" in the save, and
  // escaped again on writing. The checks below cover each of these steps.
  WriteSave("s1", SaveDocument("Game", "1.0", "\t<params>--own &lt;x&gt; &amp; y</params>\n"));
  ASSERT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));
  const CPlayablePtr spSave = FindSave(spProduct);
  ASSERT_TRUE(spSave);
  // Written elsewhere: move the save's layer to a new folder below another saves folder.
  const fs::path otherSaves = root() / "Other";
  // The test does not create this folder, so writing the save has to.
  spSave->GetSaveLayer()->SetLayerDir(Str(otherSaves / "s1"));
  // Added after the "en" name but expected before it in the file, so the order of adding does not
  // decide the order of output.
  spSave->AddLocalizedName("de", "Erster");
  LogCapture capture;

  ASSERT_TRUE(CSavePlayableXMLWriter::WriteSavesDirectory(spProduct.get(), Str(otherSaves)));
  const fs::path file = otherSaves / "s1" / "save_playable.xml";
  EXPECT_TRUE(capture.Contains("New file exists '" + file.string() + "'"));
  // The whole text is compared, so tabs and attribute order count too. The element order is needed
  // for reading back: params before playable refuses the document, and a name before playable is
  // ignored.
  EXPECT_EQ(ReadFile(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<save product=\"Game\" type=\"save\" name=\"Slot 1\" version=\"1.0\" create-time=\"20240301T101500\">\n"
            "\t<playable release=\"1.0\" name=\"Main\" version=\"1.0\"/>\n"
            "\t<params>--own &lt;x&gt; &amp; y</params>\n"
            "\t<name locale=\"de\">Erster</name>\n"
            "\t<name locale=\"en\">First save</name>\n"
            "\t<description locale=\"en\">Before the boss</description>\n"
            "</save>\n");

  // A second product in its own folder starts without saves, so whatever FindSave returns below
  // came from the written file.
  CProductPtr spFresh = LoadInstalledProduct(root() / "P2", {"1.0"});
  ASSERT_TRUE(spFresh);
  ASSERT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(otherSaves), spFresh));
  const CPlayablePtr spRead = FindSave(spFresh);
  ASSERT_TRUE(spRead);
  EXPECT_EQ(spRead->GetParameters(), "--own <x> & y");
  EXPECT_EQ(spRead->GetLocalizedNames(), spSave->GetLocalizedNames());
  EXPECT_EQ(spRead->GetCreateTime(), spSave->GetCreateTime());
}

TEST_F(SavePlayableXMLTest, WriterKeepsExistingDocumentsAndRefusesFoldersOutsideTheSaves) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.0"});
  ASSERT_TRUE(spProduct);
  WriteSave("s1", SaveDocument("Game", "1.0"));
  ASSERT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));
  const CPlayablePtr spSave = FindSave(spProduct);
  ASSERT_TRUE(spSave);
  // This text is not a save document, so any rewrite of the file would show in the comparison
  // below.
  m_dir->WriteFile("Saves/s1/save_playable.xml", "keep");
  // An existing document counts as success even though nothing is written.
  EXPECT_TRUE(CSavePlayableXMLWriter::WriteSavePlayableFile(spSave.get(), Str(SavesDir())));
  EXPECT_EQ(ReadFile(SavesDir() / "s1" / "save_playable.xml"), "keep");

  LogCapture capture;
  spSave->GetSaveLayer()->SetLayerDir(Str(root() / "elsewhere"));
  EXPECT_FALSE(CSavePlayableXMLWriter::WriteSavePlayableFile(spSave.get(), Str(SavesDir())));
  EXPECT_TRUE(capture.Contains("Save layer directory '" + (root() / "elsewhere").string() +
                               "' is not inside the saves directory '" + SavesDir().string() + "'"));
  // The refusal has to come before any folder is created, so that a refused path leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST_F(SavePlayableXMLTest, WriterWarnsAboutLayersButStillWrites) {
  CProductPtr spProduct = LoadInstalledProduct(root() / "P", {"1.0"});
  ASSERT_TRUE(spProduct);
  WriteSave("s1", SaveDocument("Game", "1.0"));
  ASSERT_TRUE(CSavePlayableXMLParser::ParseSavesDirectory(Str(SavesDir()), spProduct));
  const CPlayablePtr spSave = FindSave(spProduct);
  // The save's layers are its own at index 0 and Bin at index 1. Without Bin it has 1 layer, the
  // same number as Main, where a save built by the parser has one more than its playable.
  ASSERT_TRUE(spSave->RemoveLayer(spSave->GetLayers()[1]));
  // The writer keeps an existing document, so without this removal it would write nothing and the
  // file check below would pass on the old file.
  fs::remove(SavesDir() / "s1" / "save_playable.xml");
  LogCapture capture;

  EXPECT_TRUE(CSavePlayableXMLWriter::WriteSavePlayableFile(spSave.get(), Str(SavesDir())));

  EXPECT_TRUE(capture.Contains("Save playable has 1 layers and original playable has 1 layers."));
  EXPECT_TRUE(fs::is_regular_file(SavesDir() / "s1" / "save_playable.xml"));
  // A save cannot become its own saved-from playable (the link would never be freed).
  EXPECT_FALSE(spSave->SetSavedFromPlayable(spSave));
  EXPECT_TRUE(capture.Contains("Playable 'Slot 1' cannot be saved from 'Slot 1': that playable is saved from it"));
  // The refused call must not leave the save linked to itself.
  EXPECT_NE(spSave->GetSavedFromPlayable(), spSave);
}

}  // namespace
