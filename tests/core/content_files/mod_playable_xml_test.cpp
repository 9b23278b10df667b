/*
 * Checks ParseModsDirectory, which reads mod_playable.xml from the folders under a Mods directory
 * and adds the playable it describes to a release of an installed product. The fixture loads a
 * product with releases 1.0 and 2.0; a test then writes mod folders, runs the parser and looks at
 * the release's playables, its layers and the log. The call returns true even when a document is
 * refused, so the playable counts and log messages tell an accepted mod from a refused one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/content_files/mod_playable_xml_parser.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "tests/core/content_files/save_docs_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LoadInstalledProduct;
using velmora_test::LogCapture;

namespace {

// Both arguments go into the text unescaped, so a caller must pass well-formed attributes and
// child elements.
std::string ModDocument(const std::string& strAttrs, const std::string& strChildren = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mod " + strAttrs + ">\n" + strChildren + "</mod>\n";
}

// A complete, acceptable set of attributes: a refusal case that uses it fails because of its child
// elements and nothing else.
const char* const kGoodAttrs = "product=\"Game\" release=\"1.0\" type=\"mod\" name=\"Big Heads\"";

class ModPlayableXMLTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the product is loaded from under root(). The fatal
    // assertion keeps a test body from running with a null product.
    TempDirTest::SetUp();
    m_spProduct = LoadInstalledProduct(root() / "P", {"1.0", "2.0"});
    ASSERT_TRUE(m_spProduct);
  }
  fs::path ModsDir() const { return root() / "Mods"; }
  CBWString Str(const fs::path& path) const { return CBWString(path.string()); }
  void WriteMod(const std::string& strFolder, const std::string& strDoc) const {
    m_dir->WriteFile("Mods/" + strFolder + "/mod_playable.xml", strDoc);
  }
  // The version must be one the product has, since the release is used without a null check. Both
  // releases start with one playable of their own.
  size_t PlayableCount(const char* szVersion) const {
    return m_spProduct->GetRelease(CVLVersion(szVersion))->GetPlayables().size();
  }

  CProductPtr m_spProduct;
};

TEST_F(ModPlayableXMLTest, ExampleDocumentAddsTheModFolderAndItsPlayable) {
  WriteMod("bigheads", ModDocument(kGoodAttrs,
                                   "\t<parameters>--heads=big</parameters>\n"
                                   "\t<layer name=\"Bin\"/>\n"
                                   "\t<name locale=\"en\">Big Heads</name>\n"
                                   "\t<description locale=\"en\"></description>\n"));

  ASSERT_TRUE(CModPlayableXMLParser::ParseModsDirectory(Str(ModsDir()), m_spProduct));

  const CReleasePtr spRelease = m_spProduct->GetRelease(CVLVersion("1.0"));
  ASSERT_EQ(spRelease->GetPlayables().size(), 2u);
  // The mod is appended, so it follows the playable the release already had at index 0.
  const CPlayablePtr spMod = spRelease->GetPlayables()[1];
  EXPECT_EQ(spMod->GetType(), PLAYABLE_TYPE_MOD);
  EXPECT_EQ(spMod->GetName(), "Big Heads");
  EXPECT_EQ(spMod->GetVersion().ToString(), "1.0");
  EXPECT_TRUE(spMod->GetHash().empty());
  EXPECT_TRUE(spMod->GetOwner().empty());
  EXPECT_EQ(spMod->GetParameters(), "--heads=big");
  // The document names one layer, but the parser puts a layer for the mod's own folder in front of
  // it. That layer is called ModLayer- plus the folder name.
  ASSERT_EQ(spMod->GetLayers().size(), 2u);
  EXPECT_EQ(spMod->GetLayers()[0]->GetName(), "ModLayer-bigheads");
  const CLayerPtr& spModLayer = spMod->GetLayers()[0]->GetLayer();
  EXPECT_EQ(spModLayer->GetLayerDir().GetUTF8(), (ModsDir() / "bigheads").string());
  EXPECT_TRUE(spModLayer->IsExplicitDir());
  EXPECT_EQ(spModLayer->GetSize(), 0u);
  // Pointer equality: the mod shares the release's Bin layer instead of getting its own.
  EXPECT_EQ(spMod->GetLayers()[1], spRelease->GetNamedLayer("Bin"));
  EXPECT_TRUE(spRelease->HasLayer("ModLayer-bigheads"));
  // The description element is empty and still counts as one entry, unlike an empty parameters
  // element, which is refused.
  EXPECT_EQ(spMod->GetLocalizedDescriptions().size(), 1u);
}

TEST_F(ModPlayableXMLTest, NoModsFolderOrNoDocumentsChangeNothing) {
  EXPECT_TRUE(CModPlayableXMLParser::ParseModsDirectory(Str(ModsDir()), m_spProduct));
  // Neither a folder without the document nor a loose file beside the folders counts as an error.
  fs::create_directories(ModsDir() / "no-document");
  m_dir->WriteFile("Mods/loose.txt", "x");
  EXPECT_TRUE(CModPlayableXMLParser::ParseModsDirectory(Str(ModsDir()), m_spProduct));
  EXPECT_EQ(PlayableCount("1.0"), 1u);
  EXPECT_EQ(PlayableCount("2.0"), 1u);
}

TEST_F(ModPlayableXMLTest, RefusedDocumentsLeaveTheReleaseAndTheOtherModsLoad) {
  struct Case {
    std::string strDoc;
    std::string strMessage;
  };
  // The first two cases differ from accepted values by letter case alone: product names and type
  // values are compared case-sensitively.
  const Case kCases[] = {
      {ModDocument("product=\"game\" release=\"1.0\" type=\"mod\" name=\"M\""),
       "<mod> had product 'game'.  Expected 'Game'"},
      {ModDocument("product=\"Game\" release=\"1.0\" type=\"Mod\" name=\"M\""),
       "'Mod' is an invalid value for attribute 'type' in <mod>"},
      {ModDocument("product=\"Game\" type=\"mod\" name=\"M\""), "<mod> missing required attribute 'release'."},
      {ModDocument(kGoodAttrs, "<name locale=\"en\">A</name><name locale=\"en\">B</name>"),
       "Call m_spPlayable->AddLocalizedName(m_strLocale, m_strName) failed"},
      {ModDocument(kGoodAttrs, "<parameters></parameters>"),
       "Playable has parameters tag but contains no params text."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.strMessage);
    // Clears the folders of the previous case, which would otherwise be read again and add their
    // mods a second time.
    fs::remove_all(ModsDir());
    WriteMod("bad", c.strDoc);
    // The good mod targets 2.0 and the bad one 1.0, so the two counts show separately that the
    // refusal added nothing and that the other mod still loaded.
    WriteMod("good", ModDocument("product=\"Game\" release=\"2.0\" type=\"mod\" name=\"Good\""));
    const size_t nBefore = PlayableCount("1.0");
    const size_t nBefore2 = PlayableCount("2.0");
    LogCapture capture;
    EXPECT_TRUE(CModPlayableXMLParser::ParseModsDirectory(Str(ModsDir()), m_spProduct));
    EXPECT_TRUE(capture.Contains(c.strMessage));
    EXPECT_TRUE(capture.Contains("Call objParser.ParseFile(pathModPlayable.file_string()) failed"));
    EXPECT_EQ(PlayableCount("1.0"), nBefore);
    EXPECT_EQ(PlayableCount("2.0"), nBefore2 + 1);
    // The product outlives the loop pass, and the next one adds a layer named ModLayer-good again,
    // so this one has to go first. The counts are taken afresh in each pass.
    m_spProduct->GetRelease(CVLVersion("2.0"))
        ->RemoveLayer(m_spProduct->GetRelease(CVLVersion("2.0"))->GetNamedLayer("ModLayer-good"));
  }
}

TEST_F(ModPlayableXMLTest, LenientCasesStillAddTheMod) {
  // Three things are off at once: release 9.9 does not exist, the type is save instead of mod, and
  // layer Missing is unknown. Each is logged, and the playable is added all the same.
  WriteMod("later", ModDocument("product=\"Game\" release=\"9.9\" type=\"save\" name=\"Later\"",
                                "<layer name=\"Missing\"/><layer name=\"Bin\"/>"));
  LogCapture capture;

  ASSERT_TRUE(CModPlayableXMLParser::ParseModsDirectory(Str(ModsDir()), m_spProduct));

  const std::string strDoc = (ModsDir() / "later" / "mod_playable.xml").string();
  EXPECT_TRUE(
      capture.Contains("Didn't find release 9.9 for mod file '" + strDoc + "'. Using newest version 2.0 instead."));
  EXPECT_TRUE(capture.Contains("m_objModArgs.m_eType == PLAYABLE_TYPE_MOD is false"));
  EXPECT_TRUE(capture.Contains("Couldn't resolve layer 'Missing'"));
  const CPlayablePtr spMod = m_spProduct->GetRelease(CVLVersion("2.0"))->GetPlayables().back();
  EXPECT_EQ(spMod->GetName(), "Later");
  EXPECT_EQ(spMod->GetType(), PLAYABLE_TYPE_SAVE);
  // The playable keeps the version written in the document, although it was attached to release
  // 2.0.
  EXPECT_EQ(spMod->GetVersion().ToString(), "9.9");
  // The mod's folder layer and Bin; the unresolved layer is skipped and leaves no empty slot.
  EXPECT_EQ(spMod->GetLayers().size(), 2u);
}

}  // namespace
