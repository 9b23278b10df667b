/*
 * Checks where a product's saves and mods are kept for the different saves locations, and that one
 * CProduct can load what another has written. The saves location and the map of save-breaking
 * releases are statics of CProduct, so the fixture puts the first back and empties the second
 * after each test. The end-to-end tests prepare a product document, bring in a save or mod as text
 * or as model objects, and check what a load finds; where they write first, a second product reads
 * the files back. Where a save starts from a running playable, MakeSaveProduct builds it as a
 * small product of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logging/log_source.h"
#include "core/content_files/product_save_xml_writer.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/model/save_playable_desc.h"
#include "tests/core/content_files/save_docs_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::kHashMain;
using velmora_test::LoadInstalledProduct;
using velmora_test::LogCapture;

namespace {

// Serves as both the hash and the name of the save layer. Its first 32 characters name the save's
// folder under the user's saves.
const std::string kHashSaveLayer(64, 'd');

// SetUp only remembers the saves location and does not choose one, so a test that depends on it
// calls SetLocation itself.
class ProductSavesTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldLocation;
    {
      // The map outlives a test. A version 2.0 left behind for "Game" would break the first check
      // of the compatibility test, which expects no entry. The map is guarded by this mutex, here
      // as where it is filled.
      std::lock_guard<std::recursive_mutex> lock(CProduct::ms_mutexSaveBreakingReleases);
      CProduct::ms_mapSaveBreakingReleases.clear();
    }
    TempDirTest::TearDown();
  }
  // Takes a plain number so that the table of locations can also try 6, which CProduct refuses.
  static void SetLocation(int nLocation) {
    CProduct::ms_eSavesLocation = static_cast<CProduct::SavesLocation>(nLocation);
  }
  CBWString Str(const fs::path& path) const { return CBWString(path.string()); }
  fs::path ProductDir() const { return root() / "P"; }
  // Put together by hand and not asked from CProduct, so the expected paths do not depend on the
  // code under test.
  fs::path VelmoraDir() const { return userAppSupport() / "Brackwater Software" / "Velmora"; }

  // The product of a new save of the running playable, keeping the given layers' folders.
  CProductPtr MakeSaveProduct(const CPlayablePtr& spRunning, const CBWString& strSaveLayerDir,
                              const CSavePlayableDesc::LayerDirSet& setKeep, CBWString& strHash) {
    const CLayerPtr spLayer = CLayer::CreateFromHash(strSaveLayerDir, CBWString(kHashSaveLayer), 7);
    const CNamedLayerPtr spSavedLayer = CNamedLayer::Create(CBWString(kHashSaveLayer), spLayer);
    // Release version, parameters and hash come from the running playable, which ties the save to
    // it. The result is a separate product that holds the save, and strHash receives the hash of
    // the new save playable.
    CPlayableDesc objDesc("Game", spRunning->GetRelease()->GetVersion(), CBWString(), CBWString(), PLAYABLE_TYPE_SAVE,
                          "Slot", CVLVersion("1.0"));
    CSavePlayableDesc objSaveDesc(objDesc, spRunning->GetParameters(), spRunning->GetHash(), spRunning->GetHash(),
                                  CBWString(), setKeep, "en", "My save", "");
    return CProduct::CreateSavePlayableProduct(spRunning, spSavedLayer, objSaveDesc, &strHash);
  }

  // The error lines of a load, without the product mutex's note that it shortens its name.
  static std::string ReadErrors(const LogCapture& capture) {
    std::string strErrors;
    for (const velmora_test::CapturedLine& line : capture.Lines()) {
      // A smaller level is more severe, so this skips everything milder than an error. The lines
      // are returned as text and not as a count, so a comparison with "" prints the offending
      // messages when it fails.
      if (line.level > LVL_ERROR || line.message.find("kSemNameMaxLen") != std::string::npos) continue;
      strErrors += line.message + "\n";
    }
    return strErrors;
  }

  CProduct::SavesLocation m_eOldLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
};

TEST_F(ProductSavesTest, SavesFolderFollowsTheSavesLocation) {
  // The folder is called P while the product is called Game, so the results show which of the two
  // names a location goes by.
  const CBWString strFile = Str(root() / "folder" / "P" / "product.xml");
  struct Case {
    int nLocation;
    std::string strExpected;  // empty: fails
  };
  // Only location 2 goes by the product name and ignores the folder of the file. Locations 0, 1
  // and 3 give the folder itself, 4 and 5 its .savelayers folder, and 6 is no location at all.
  const Case kCases[] = {
      {0, (root() / "folder" / "P").string()},
      {1, (root() / "folder" / "P").string()},
      {2, (VelmoraDir() / "Game" / "Saves").string()},
      {3, (root() / "folder" / "P").string()},
      {4, (root() / "folder" / "P" / ".savelayers").string()},
      {5, (root() / "folder" / "P" / ".savelayers").string()},
      {6, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nLocation);
    SetLocation(c.nLocation);
    LogCapture capture;
    CBWString strDir;
    // The result must be true exactly when a path is expected, so one line covers both the working
    // locations and the refused one.
    EXPECT_EQ(CProduct::GetSavesDirectory(strFile, "Game", strDir), !c.strExpected.empty());
    if (c.strExpected.empty()) {
      EXPECT_TRUE(capture.Contains("Unexpected saves location 6"));
    } else {
      EXPECT_EQ(strDir.GetUTF8(), c.strExpected);
    }
  }
}

TEST_F(ProductSavesTest, UserFoldersDefaultToTheApplicationSupportFolder) {
  CBWString strMods;
  ASSERT_TRUE(CProduct::GetUserModsDirectory("Game", strMods));
  EXPECT_EQ(strMods.GetUTF8(), (VelmoraDir() / "Game" / "Mods").string());
  EXPECT_TRUE(fs::is_directory(userAppSupport() / "Brackwater Software"));
  CBWString strSaves;
  ASSERT_TRUE(CProduct::GetUserSavesDirectory("Game", strSaves));
  EXPECT_EQ(strSaves.GetUTF8(), (VelmoraDir() / "Game" / "Saves").string());
  // A product name is one folder name.
  LogCapture capture;
  // Taken as a path, this name would lead out of the Velmora folder, so the call fails and gives
  // no directory.
  EXPECT_FALSE(CProduct::GetUserSavesDirectory("../x", strSaves));
  EXPECT_TRUE(capture.Contains("Product name '../x' cannot name a folder"));
}

TEST_F(ProductSavesTest, SaveBreakingVersionsSeparateSaves) {
  // No save-breaking release is recorded for the product yet, so even distant versions fit
  // together.
  EXPECT_TRUE(CProduct::AreSavesCompatible("Game", CVLVersion("1.0"), CVLVersion("9.0")));
  {
    std::lock_guard<std::recursive_mutex> lock(CProduct::ms_mutexSaveBreakingReleases);
    CProduct::ms_mapSaveBreakingReleases["Game"].insert(CVLVersion("2.0"));
  }
  struct Case {
    const char* szA;
    const char* szB;
    bool bCompatible;
  };
  // With 2.0 recorded, two versions fit when both are below it or neither is. 1.0 and 1.5 are both
  // below. 1.0 and 2.0 do not fit because 2.0 itself already counts as the new side, which is also
  // why 2.0 and 2.5 fit. 2.5 with 1.9 shows that the order of the arguments does not matter.
  for (const Case& c :
       {Case{"1.0", "1.5", true}, Case{"1.0", "2.0", false}, Case{"2.5", "1.9", false}, Case{"2.0", "2.5", true}}) {
    SCOPED_TRACE(std::string(c.szA) + " " + c.szB);
    EXPECT_EQ(CProduct::AreSavesCompatible("Game", CVLVersion(c.szA), CVLVersion(c.szB)), c.bCompatible);
  }
  // The record is kept for each product name, so the entry for "Game" does not separate versions
  // of another product.
  EXPECT_TRUE(CProduct::AreSavesCompatible("Other", CVLVersion("1.0"), CVLVersion("3.0")));
}

TEST_F(ProductSavesTest, SaveProductKeepsTheChosenLayersAfterTheSaveLayer) {
  CProductPtr spProduct = CProduct::Create();
  spProduct->SetName("Game");
  const CReleasePtr spRelease = CRelease::Create(spProduct, CVLVersion("1.0"), false);
  spProduct->AddRelease(spRelease);
  const CPlayablePtr spRunning =
      CPlayable::Create(spRelease, CBWString(kHashMain), "Main", CVLVersion("1.0"), "maker", PLAYABLE_TYPE_STANDARD);
  CSavePlayableDesc::LayerDirSet setKeep;
  std::vector<CNamedLayerPtr> vecLayers;
  for (const char* szName : {"A", "B", "C"}) {
    const fs::path dir = root() / szName;
    fs::create_directories(dir);
    vecLayers.push_back(CNamedLayer::Create(szName, CLayer::CreateFromDirOnly(Str(dir), true)));
    spRunning->AddLayer(vecLayers.back());
    // Layers are chosen by their folder and not by their name. B is left out here and must be
    // missing from the save.
    if (std::string(szName) != "B") setKeep.insert(Str(dir));
  }
  LogCapture capture;
  CBWString strHash;

  CProductPtr spSaveProduct = MakeSaveProduct(spRunning, Str(root() / "saves"), setKeep, strHash);

  ASSERT_TRUE(spSaveProduct);
  const CPlayablePtr spSave = spSaveProduct->GetReleases()[0]->GetPlayables()[0];
  EXPECT_EQ(strHash, spSave->GetHash());
  EXPECT_EQ(strHash.size(), 64u);
  // Three layers are the save layer followed by A and C, in the order they have in the running
  // playable.
  ASSERT_EQ(spSave->GetLayers().size(), 3u);
  EXPECT_EQ(spSave->GetLayers()[0]->GetName(), CBWString(kHashSaveLayer));
  // The shared pointers are compared, so the save uses the very layer objects of the running
  // playable and not copies of them.
  EXPECT_EQ(spSave->GetLayers()[1], vecLayers[0]);
  EXPECT_EQ(spSave->GetLayers()[2], vecLayers[2]);
  const CRelease::LayerVec& vecReleaseLayers = spSaveProduct->GetReleases()[0]->GetLayers();
  ASSERT_EQ(vecReleaseLayers.size(), 3u);
  // In the release the save layer comes last, while in the playable it comes first. Code that
  // looks for it by position must know which list it has.
  EXPECT_EQ(vecReleaseLayers[2]->GetName(), CBWString(kHashSaveLayer));
  EXPECT_EQ(spSave->GetSavedFromPlayableHash(), CBWString(kHashMain));
  EXPECT_TRUE(spSave->GetCreateTime().has_value());
  // Two folders are in the keep set and three layers in the playable, and the one left over gets a
  // skip line of its own.
  EXPECT_TRUE(capture.Contains("We're keeping 2 layers"));
  EXPECT_TRUE(capture.Contains("And there are 3 layers in the playable"));
  EXPECT_TRUE(capture.Contains("Skipping layer dir named B: '" + (root() / "B").string() + "'"));
  EXPECT_TRUE(capture.Contains("Playable Type:    save"));
}

TEST_F(ProductSavesTest, LoadingChecksAndLocationsThatReadNothing) {
  CProductPtr spUnloaded = CProduct::Create();
  LogCapture capture;
  // Saves and mods are added to a product that is already loaded, so both calls fail on a fresh
  // one.
  EXPECT_FALSE(spUnloaded->LoadSaves());
  EXPECT_FALSE(spUnloaded->LoadMods());
  EXPECT_TRUE(capture.Contains("m_bIsLoaded is false"));

  SetLocation(CProduct::SAVES_IN_CONTENT_WAREHOUSE);
  // Any attempt to parse this file would fail. It lies where the product subfolder location looks
  // for saves, and the load below succeeds because the warehouse location does not read it.
  m_dir->WriteFile("P/.savelayers/x/product_save.xml", "not even XML");
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"}, CProduct::LOAD_SAVES);
  ASSERT_TRUE(spProduct);
  // The saves count as loaded although nothing was read, so this does not tell that any were
  // found.
  EXPECT_TRUE(spProduct->AreSavesLoaded());

  SetLocation(CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY);
  // WriteSaves works only for the user folder. For the other locations it fails at its check and
  // writes nothing.
  EXPECT_FALSE(spProduct->WriteSaves());
  EXPECT_TRUE(capture.Contains("ms_eSavesLocation == SAVES_IN_USER_DIR is false"));
}

// Location 0: saves are part of the product document.
TEST_F(ProductSavesTest, EndToEndSavesInTheProductFile) {
  SetLocation(CProduct::SAVES_IN_PRODUCT_FILE);
  std::string strDoc = velmora_test::InstalledProductDocument({"1.0"});
  // Inserting before the closing tag makes the save the last playable of the release, after the
  // main playable that its client-playable entry points to.
  strDoc.insert(strDoc.find("</release>"), "<playable hash=\"" + std::string(64, 'e') +
                                               "\" owner=\"me\" type=\"save\" name=\"S\" "
                                               "version=\"1\"><client-playable hash=\"" +
                                               kHashMain + "\"/><layer name=\"Bin\"/></playable>\n");
  m_dir->WriteFile("P/product.xml", strDoc);
  CProductPtr spProduct = CProduct::CreateFromFile(Str(ProductDir() / "product.xml"));
  ASSERT_TRUE(spProduct->LoadProduct(CProduct::LOAD_SAVES));
  const CPlayablePtr spSave = spProduct->GetPlayableByHash(CBWString(std::string(64, 'e')));
  ASSERT_TRUE(spSave);
  // The hash in client-playable has been turned into a link to the playable object of the same
  // product, not just to one with equal content.
  EXPECT_EQ(spSave->GetSavedFromPlayable(), spProduct->GetPlayableByHash(CBWString(kHashMain)));
}

// Location 2: a save made in one product instance is written to the user's saves folder
// and loaded by the next.
TEST_F(ProductSavesTest, EndToEndSavesInTheUserFolder) {
  SetLocation(CProduct::SAVES_IN_USER_DIR);
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"}, CProduct::LOAD_SAVES);
  ASSERT_TRUE(spProduct);
  CBWString strUserSaves;
  ASSERT_TRUE(CProduct::GetUserSavesDirectory("Game", strUserSaves));
  const CPlayablePtr spMain = spProduct->GetPlayableByHash(CBWString(kHashMain));
  fs::create_directories(spMain->GetLayers()[0]->GetLayer()->GetLayerDir().GetUTF8());
  CBWString strHash;
  CProductPtr spSaveProduct =
      MakeSaveProduct(spMain, strUserSaves, {spMain->GetLayers()[0]->GetLayer()->GetLayerDir()}, strHash);
  ASSERT_TRUE(spSaveProduct);
  // The save joins the running playable's release, as the librarian's add-save does.
  const CPlayablePtr spSave = spSaveProduct->GetReleases()[0]->GetPlayables()[0];
  ASSERT_TRUE(spSave->ResolveSavedFromPlayable());
  // The save was built in a product of its own, so it is linked to the main playable of the
  // product it is about to join.
  ASSERT_TRUE(spSave->SetSavedFromPlayable(spMain));
  const CReleasePtr spRelease = spProduct->GetRelease(CVLVersion("1.0"));
  // The layer goes into the release before the playable that uses it.
  ASSERT_TRUE(spRelease->AddLayer(spSave->GetNamedSaveLayer()));
  ASSERT_TRUE(spRelease->AddPlayable(spSave));

  ASSERT_TRUE(spProduct->WriteSaves());
  // The folder takes its name from the hash of the save layer, here 32 times the letter d. In the
  // product subfolder the hash of the save playable is used instead.
  const fs::path saveFolder = fs::path(strUserSaves.GetUTF8()) / kHashSaveLayer.substr(0, 32);
  ASSERT_TRUE(fs::is_regular_file(saveFolder / "save_playable.xml"));

  // The second product lies in another folder, P2, and still finds the save, because the user's
  // saves folder depends only on the product name.
  CProductPtr spNext = LoadInstalledProduct(root() / "P2", {"1.0"}, CProduct::LOAD_SAVES);
  ASSERT_TRUE(spNext);
  EXPECT_TRUE(spNext->AreSavesLoaded());
  // The document of P2 holds no save, so the last playable is the one that came from the user's
  // folder.
  const CPlayablePtr spRead = spNext->GetRelease(CVLVersion("1.0"))->GetPlayables().back();
  EXPECT_EQ(spRead->GetType(), PLAYABLE_TYPE_SAVE);
  EXPECT_EQ(spRead->GetName(), "Slot");
  // The layer folder is the one in which the save's document was found.
  EXPECT_EQ(spRead->GetSaveLayer()->GetLayerDir().GetUTF8(), saveFolder.string());
  EXPECT_EQ(spRead->GetSavedFromPlayable(), spNext->GetPlayableByHash(CBWString(kHashMain)));
}

// Location 4: the save's document in .savelayers is read with the product and by hash.
TEST_F(ProductSavesTest, EndToEndSavesInTheProductSubfolder) {
  SetLocation(CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY);
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spProduct);
  const CPlayablePtr spMain = spProduct->GetPlayableByHash(CBWString(kHashMain));
  CBWString strSavesDir;
  ASSERT_TRUE(spProduct->GetSavesDirectory(strSavesDir));
  CBWString strHash;
  // With an empty keep set, none of the layers of the main playable are carried over into the
  // save.
  CProductPtr spSaveProduct = MakeSaveProduct(spMain, strSavesDir, {}, strHash);
  ASSERT_TRUE(spSaveProduct);
  // Here the folder is named after the first 32 characters of the save playable's hash, which is
  // how a save can be found from its hash alone.
  const fs::path saveFolder = fs::path(strSavesDir.GetUTF8()) / strHash.GetUTF8().substr(0, 32);
  // The document is written directly with the XML writer, so the test makes the folder itself.
  fs::create_directories(saveFolder);
  ASSERT_TRUE(CProductSaveXMLWriter::WriteProductFile(spSaveProduct, Str(saveFolder / "product_save.xml")));

  CProductPtr spWithSaves = LoadInstalledProduct(ProductDir(), {"1.0"}, CProduct::LOAD_SAVES);
  ASSERT_TRUE(spWithSaves);
  const CPlayablePtr spRead = spWithSaves->GetPlayableByHash(strHash);
  ASSERT_TRUE(spRead);
  EXPECT_EQ(spRead->GetSaveLayer()->GetLayerDir().GetUTF8(), saveFolder.string());
  EXPECT_EQ(spRead->GetSavedFromPlayable(), spWithSaves->GetPlayableByHash(CBWString(kHashMain)));

  // A product loaded without saves reads the one save on demand.
  CProductPtr spOnDemand = LoadInstalledProduct(ProductDir(), {"1.0"});
  ASSERT_TRUE(spOnDemand);
  // Looking up a hash does not read from disk. The save is unknown until LoadSavePlayableFromHash
  // fetches it.
  EXPECT_FALSE(spOnDemand->GetPlayableByHash(strHash));
  ASSERT_TRUE(spOnDemand->LoadSavePlayableFromHash(strHash));
  EXPECT_TRUE(spOnDemand->GetPlayableByHash(strHash));
}

// Location 4: a save kept in the product document moves to its own folder when the product
// is written; the next load reads it from there, once, with its layer in the save folder.
TEST_F(ProductSavesTest, EndToEndAMovedSaveReadsBackFromItsOwnFolderOnly) {
  SetLocation(CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY);
  const std::string strSaveHash(64, 'f');
  const std::string strLayerHash(64, 'e');
  std::string strDoc = velmora_test::InstalledProductDocument({"1.0"});
  // An autosave: a product holding only autosaves replaces its document.
  strDoc.insert(strDoc.find("<playable"), "<layer hash=\"" + strLayerHash + "\" size=\"3\" name=\"Slot\"/>\n");
  strDoc.insert(strDoc.find("</release>"), "<playable hash=\"" + strSaveHash +
                                               "\" owner=\"me\" type=\"autosave\" name=\"Auto\" "
                                               "version=\"1\"><client-playable hash=\"" +
                                               kHashMain +
                                               "\"/><layer name=\"Slot\"/>"
                                               "<layer name=\"Bin\"/></playable>\n");
  m_dir->WriteFile("P/product.xml", strDoc);
  // The data lies under the first 32 characters of the layer hash, all e. After the write it is
  // expected under the save's hash, all f, so the move also renames the folder.
  m_dir->WriteFile("P/" + strLayerHash.substr(0, 32) + "/data", "abc");
  CProductPtr spProduct = CProduct::CreateFromFile(Str(ProductDir() / "product.xml"));
  ASSERT_TRUE(spProduct->LoadProduct(CProduct::LOAD_SAVES));

  LogCapture capture;
  ASSERT_TRUE(spProduct->WriteProductFile());
  const fs::path saveFolder = ProductDir() / ".savelayers" / strSaveHash.substr(0, 32);
  // The save document and the layer's data must end up in the same folder, since the next load
  // takes that folder as the layer's own.
  ASSERT_TRUE(fs::is_regular_file(saveFolder / "product_save.xml"));
  EXPECT_TRUE(fs::is_regular_file(saveFolder / "data"));

  // Drops the lines of the write, so that ReadErrors sees only what the next load reports.
  capture.Clear();
  CProductPtr spNext = CProduct::CreateFromFile(Str(ProductDir() / "product.xml"));
  ASSERT_TRUE(spNext->LoadProduct(CProduct::LOAD_SAVES));
  EXPECT_EQ(ReadErrors(capture), "");
  const CReleasePtr spRelease = spNext->GetRelease(CVLVersion("1.0"));
  // The main playable and the autosave. A third would mean that the save was read both from the
  // product document and from its own folder.
  ASSERT_EQ(spRelease->GetPlayables().size(), 2u);
  ASSERT_EQ(spRelease->GetLayers().size(), 2u);
  const CPlayablePtr spSave = spNext->GetPlayableByHash(CBWString(strSaveHash));
  ASSERT_TRUE(spSave);
  EXPECT_EQ(spSave->GetType(), PLAYABLE_TYPE_AUTO_SAVE);
  // The layer folder is now the save's own folder and no longer the one under the product where
  // the data began.
  EXPECT_EQ(spSave->GetSaveLayer()->GetLayerDir().GetUTF8(), saveFolder.string());
  ASSERT_EQ(spSave->GetLayers().size(), 2u);
  EXPECT_EQ(spSave->GetLayers()[1]->GetName(), CBWString("Bin"));
  EXPECT_EQ(spSave->GetSavedFromPlayable(), spNext->GetPlayableByHash(CBWString(kHashMain)));
}

// Mods live in their own documents in the user's mods folder: a product loaded with them
// is written without them, and the next load with mods has each mod once.
TEST_F(ProductSavesTest, EndToEndAProductLoadedWithModsIsWrittenWithoutThem) {
  // One location keeps saves in the product document and the other does not. Mods must be left out
  // of the document in both cases.
  for (int nLocation : {CProduct::SAVES_IN_PRODUCT_FILE, CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY}) {
    SCOPED_TRACE(nLocation);
    SetLocation(nLocation);
    m_dir->WriteFile("home/.local/share/Brackwater Software/Velmora/Game/Mods/m1/mod_playable.xml",
                     "<mod product=\"Game\" release=\"1.0\" type=\"mod\" name=\"M\"><layer name=\"Bin\"/></mod>");
    // Each round has its own product folder, so the second does not meet the document written by
    // the first. The mod itself lies in the user's folder and is shared by both.
    const fs::path folder = root() / ("P" + std::to_string(nLocation));
    CProductPtr spProduct = LoadInstalledProduct(folder, {"1.0"}, CProduct::LOAD_MODS);
    ASSERT_TRUE(spProduct);
    spProduct->SetName("Game");
    LogCapture capture;
    ASSERT_TRUE(spProduct->WriteProductFile());
    const std::string strWritten = velmora_test::ReadFile(folder / "product.xml");
    // Both the mod's layer and its playable have to stay out of the document.
    EXPECT_EQ(strWritten.find("ModLayer-"), std::string::npos);
    EXPECT_EQ(strWritten.find("type=\"mod\""), std::string::npos);

    CProductPtr spNext = CProduct::CreateFromFile(Str(folder / "product.xml"));
    capture.Clear();
    ASSERT_TRUE(spNext->LoadProduct(CProduct::LOAD_MODS));
    EXPECT_EQ(ReadErrors(capture), "");
    const CReleasePtr spRelease = spNext->GetRelease(CVLVersion("1.0"));
    // The main playable and the mod. A mod that had also been written into the document would turn
    // up twice here, and its layer in the count below.
    ASSERT_EQ(spRelease->GetPlayables().size(), 2u);
    EXPECT_EQ(spRelease->GetPlayables().back()->GetType(), PLAYABLE_TYPE_MOD);
    EXPECT_EQ(spRelease->GetLayers().size(), 2u);
  }
}

TEST_F(ProductSavesTest, EndToEndModsInTheUserFolder) {
  m_dir->WriteFile("home/.local/share/Brackwater Software/Velmora/Game/Mods/m1/mod_playable.xml",
                   "<mod product=\"Game\" release=\"1.0\" type=\"mod\" name=\"M\"><layer name=\"Bin\"/></mod>");
  CProductPtr spProduct = LoadInstalledProduct(ProductDir(), {"1.0"}, CProduct::LOAD_MODS);
  ASSERT_TRUE(spProduct);
  EXPECT_TRUE(spProduct->AreModsLoaded());
  const CPlayablePtr spMod = spProduct->GetRelease(CVLVersion("1.0"))->GetPlayables().back();
  EXPECT_EQ(spMod->GetType(), PLAYABLE_TYPE_MOD);
  // The first layer of the mod is its own folder, the one that holds mod_playable.xml. The layer
  // Bin named in that document does not come first.
  EXPECT_EQ(spMod->GetLayers()[0]->GetLayer()->GetLayerDir().GetUTF8(),
            (VelmoraDir() / "Game" / "Mods" / "m1").string());
}

}  // namespace
