/*
 * Checks how a release combines its named layers, playables, locales and extension with the layer
 * table of its product, and how it merges, uninstalls and validates them. The product keeps one
 * layer object per hash for its releases to share, so tests that add, merge or uninstall layers
 * look at both the release and the product. The first group of tests works in memory on a small
 * fixture; the second adds a temporary directory with real layer folders, because uninstalling and
 * validating act on files. Many failures are told apart by their log text, not just by the
 * returned false.
 */
#include "core/model/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/logging/validation_output.h"
#include "core/model/playable_ref.h"
#include "tests/core/model/model_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::AddPlayable;
using velmora_test::AddRelease;
using velmora_test::Hash64;
using velmora_test::LogCapture;
using velmora_test::MakeLayer;
using velmora_test::MakeNamedLayer;

// Gives each test a product named "Game" with one empty release. The fixture holds the product
// pointer for the whole test because a release does not keep its product alive, and adding a layer
// with a hash needs the product's table.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_spProduct = CProduct::Create();
    m_spProduct->SetName("Game");
    m_spRelease = AddRelease(m_spProduct, "1");
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
    // m_spRelease without checking it.
    ASSERT_TRUE(m_spRelease);
  }
  CProductPtr m_spProduct;
  CReleasePtr m_spRelease;
};

TEST_F(ReleaseTest, NamedLayersOfOneHashShareTheProductsLayerObject) {
  const CReleasePtr spOther = AddRelease(m_spProduct, "2");
  const CLayerPtr spFirst = MakeLayer(Hash64('a'), "/p/aaaa");
  ASSERT_TRUE(m_spRelease->AddLayer(MakeNamedLayer("Bin", spFirst)));
  EXPECT_EQ(spFirst, m_spProduct->GetLayerByHash(Hash64('a')));

  // A fresh object for the same content, as a reader would make for the next release.
  const CNamedLayerPtr spSecond = MakeNamedLayer("Code", MakeLayer(Hash64('a'), "/p/aaaa"));
  // AddLayer changes its argument: spSecond arrives with a layer object of its own and leaves
  // pointing to spFirst, the object the product already has for that hash. The different names,
  // "Bin" and "Code", do not matter for the sharing.
  ASSERT_TRUE(spOther->AddLayer(spSecond));
  EXPECT_EQ(spFirst, spSecond->GetLayer());
  EXPECT_EQ(spFirst, spOther->GetLayerByHash(Hash64('a')));
  EXPECT_EQ(spSecond, spOther->GetNamedLayerByHash(Hash64('a')));
  EXPECT_EQ(1u, m_spProduct->GetLayers().size());
}

TEST_F(ReleaseTest, AddLayerRefusals) {
  // This one layer is the whole state that each refused call below has to leave untouched.
  ASSERT_TRUE(m_spRelease->AddLayer(MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/p/aaaa"))));
  struct Case {
    const char* szWhy;
    CNamedLayerPtr spNamedLayer;
    std::string strMessage;
  };
  // The first two cases reuse hash 'a' but differ in directory or explicit flag, so an equal hash
  // alone is not enough for sharing. The two name cases use the otherwise unused hash 'b', which
  // leaves the name as the only possible cause.
  const Case kCases[] = {
      {"other directory", MakeNamedLayer("X", MakeLayer(Hash64('a'), "/elsewhere")),
       "Layer with hash '" + Hash64('a').GetUTF8() +
           "' already existed in product, but was not compatible with newly added layer."},
      {"other explicit flag", MakeNamedLayer("X", MakeLayer(Hash64('a'), "/p/aaaa", true)),
       "Layer with hash '" + Hash64('a').GetUTF8() +
           "' already existed in product, but was not compatible with newly added layer."},
      {"name in use", MakeNamedLayer("Bin", MakeLayer(Hash64('b'))), "Already had layer named 'Bin'"},
      {"empty name", MakeNamedLayer("", MakeLayer(Hash64('b'))), "!rStrLayerName.empty() is false"},
      {"no named layer", nullptr, "Handed in NULL spNamedLayer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhy);
    LogCapture log;
    EXPECT_FALSE(m_spRelease->AddLayer(c.spNamedLayer));
    EXPECT_TRUE(log.Contains(c.strMessage));
    EXPECT_EQ(1u, m_spRelease->GetLayers().size());
    // A refused name must not leave hash 'b' behind in the product table, so the product's count
    // is checked as well as the release's.
    EXPECT_EQ(1u, m_spProduct->GetLayers().size());
  }
  // Without a hash the layer belongs to the release only.
  ASSERT_TRUE(m_spRelease->AddLayer(MakeNamedLayer("Loose", MakeLayer("", "/p/loose", true))));
  EXPECT_TRUE(m_spRelease->HasLayer("Loose"));
  EXPECT_EQ(1u, m_spProduct->GetLayers().size());
  LogCapture log;
  EXPECT_FALSE(m_spRelease->GetLayer("Nope"));
  EXPECT_TRUE(log.Contains("spNamedLayer is NULL"));
}

TEST_F(ReleaseTest, RemoveLayerLogsWhatIsMissingAndKeepsTheReleaseConsistent) {
  const CNamedLayerPtr spBin = MakeNamedLayer("Bin", MakeLayer(Hash64('a')));
  ASSERT_TRUE(m_spRelease->AddLayer(spBin));
  {
    LogCapture log;
    // Removing a layer that was never added still returns true. Name map and ordered vector are
    // searched separately, and each logs its own miss.
    EXPECT_TRUE(m_spRelease->RemoveLayer(MakeNamedLayer("Other", MakeLayer(Hash64('b')))));
    EXPECT_TRUE(log.Contains("Couldn't find layer named 'Other' in map"));
    EXPECT_TRUE(log.Contains("Couldn't find layer named 'Other' in vector"));
  }
  {
    // Another object under a name in use: the release keeps listing its own layer.
    LogCapture log;
    // Name and hash are equal here, but the object's identity decides. The call returns true
    // although nothing is removed, so callers cannot read the result as proof of removal.
    EXPECT_TRUE(m_spRelease->RemoveLayer(MakeNamedLayer("Bin", MakeLayer(Hash64('a')))));
    EXPECT_TRUE(log.Contains("spLayerToRemove == spNamedLayer is false"));
    EXPECT_TRUE(
        log.Contains("Layer map has layer with name 'Bin' but the layer pointer argument doesn't match the "
                     "layer in the release!"));
    EXPECT_EQ(spBin, m_spRelease->GetNamedLayer("Bin"));
    EXPECT_EQ(1u, m_spRelease->GetLayers().size());
  }
  EXPECT_TRUE(m_spRelease->RemoveLayer(spBin));
  EXPECT_FALSE(m_spRelease->HasLayer("Bin"));
  EXPECT_TRUE(m_spRelease->GetLayers().empty());
}

TEST_F(ReleaseTest, PlayableQueriesAndRemoval) {
  EXPECT_FALSE(m_spRelease->ContainsOnlySavePlayables());
  // The two playables differ only in their hash, which is what lets the removal below show which
  // one was taken.
  const CPlayablePtr spFirst = AddPlayable(m_spRelease, Hash64('1'), "Main", "1.0", PLAYABLE_TYPE_STANDARD, "me");
  const CPlayablePtr spSecond = AddPlayable(m_spRelease, Hash64('2'), "Main", "1.0", PLAYABLE_TYPE_STANDARD, "me");
  EXPECT_EQ(spSecond, m_spRelease->GetPlayableByHash(Hash64('2')));

  // Owner and hash are not compared: the first of the same name, type and version goes.
  const CPlayablePtr spLookalike =
      CPlayable::Create(m_spRelease, Hash64('9'), "Main", CVLVersion("1.0"), "someone", PLAYABLE_TYPE_STANDARD);
  // The lookalike was never added to the release. It matches both playables by name, type and
  // version, and spFirst goes because it stands first in the list.
  ASSERT_TRUE(m_spRelease->RemovePlayable(spLookalike));
  EXPECT_EQ((PlayableVec{spSecond}), m_spRelease->GetPlayables());

  LogCapture log;
  const CPlayablePtr spOtherVersion =
      CPlayable::Create(m_spRelease, "", "Main", CVLVersion("1.00"), "me", PLAYABLE_TYPE_STANDARD);
  // Version 1.00 does not match the remaining playable of version 1.0, so nothing is removed and
  // the call fails.
  EXPECT_FALSE(m_spRelease->RemovePlayable(spOtherVersion));
  EXPECT_TRUE(log.Contains("Version 1.00 not found."));
}

TEST_F(ReleaseTest, ExtensionAndLocales) {
  ASSERT_TRUE(m_spRelease->SetExtension("Bin/game.so", false));
  LogCapture log;
  // With false as the second argument an extension that is already set stays and the call fails;
  // with true it is replaced.
  EXPECT_FALSE(m_spRelease->SetExtension("other.so", false));
  EXPECT_EQ("Bin/game.so", m_spRelease->GetExtension());
  EXPECT_TRUE(m_spRelease->SetExtension("other.so", true));
  EXPECT_EQ("other.so", m_spRelease->GetExtension());

  ASSERT_TRUE(m_spRelease->AddLocale("en", "Hello"));
  EXPECT_FALSE(m_spRelease->AddLocale("en", "Hi"));
  EXPECT_TRUE(log.Contains("Locale en has already been added."));
  CBWString strValue;
  ASSERT_TRUE(m_spRelease->GetLocale("en", strValue));
  EXPECT_EQ("Hello", strValue);
  EXPECT_FALSE(m_spRelease->GetLocale("de", strValue));
  EXPECT_TRUE(log.Contains("Couldn't find locale."));
  EXPECT_FALSE(m_spRelease->RemoveLocale("de"));
  EXPECT_TRUE(log.Contains("Locale de can't be found."));
  // Merging only fills gaps: "en" keeps "Hello" and "de" is added. An entry that already exists is
  // no failure here, unlike in AddLocale.
  ASSERT_TRUE(m_spRelease->UpdateLocales({{"en", "Changed"}, {"de", "Hallo"}}));
  ASSERT_TRUE(m_spRelease->GetLocale("en", strValue));
  EXPECT_EQ("Hello", strValue);
  ASSERT_TRUE(m_spRelease->GetLocale("de", strValue));
  EXPECT_EQ("Hallo", strValue);
  EXPECT_TRUE(m_spRelease->RemoveLocale("de"));
}

TEST_F(ReleaseTest, UpdateReleaseMergesAReleaseJustRead) {
  // The state before the merge: one layer, one locale and one playable with hash '1' that uses the
  // layer.
  const CNamedLayerPtr spBin = MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/p/a"));
  ASSERT_TRUE(m_spRelease->AddLayer(spBin));
  ASSERT_TRUE(m_spRelease->AddLocale("en", "Mine"));
  const CPlayablePtr spMine = AddPlayable(m_spRelease, Hash64('1'), "Main");
  spMine->AddLayer(spBin);

  // What the warehouse says about the same release; its new layer is already in the
  // product table, as the layers document reader puts it there.
  const CLayerPtr spData = MakeLayer(Hash64('d'), "/p/d");
  ASSERT_TRUE(m_spProduct->AddLayer(spData));
  // The read release lives in a product of its own, so its layer objects are different from those
  // of m_spProduct even where the hashes are equal. The merge has to map them onto the existing
  // ones.
  const CProductPtr spReadProduct = CProduct::Create();
  const CReleasePtr spRead = CRelease::Create(spReadProduct, CVLVersion("1"), "Bin/game.so", false);
  spRead->AddLocale("en", "Theirs");
  spRead->AddLocale("fr", "Leur");
  const CNamedLayerPtr spReadBin = MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/p/a"));
  const CNamedLayerPtr spReadData = MakeNamedLayer("Data", MakeLayer(Hash64('d'), "/p/d"));
  spRead->AddLayer(spReadBin);
  spRead->AddLayer(spReadData);
  // Has the hash of spMine but a new version and an additional layer, so the merge must change
  // spMine instead of adding a second playable.
  const CPlayablePtr spUpdated = AddPlayable(spRead, Hash64('1'), "Main", "1.1");
  spUpdated->AddLayer(spReadBin);
  spUpdated->AddLayer(spReadData);
  const CPlayablePtr spNew = AddPlayable(spRead, Hash64('2'), "Extra");
  spNew->AddLayer(spReadData);
  const CPlayablePtr spBroken = AddPlayable(spRead, Hash64('3'), "Broken");
  // The "Unknown" layer is added neither to spRead nor to the product, so this playable's layers
  // cannot be resolved and its update fails.
  spBroken->AddLayer(MakeNamedLayer("Unknown", MakeLayer(Hash64('e'))));

  LogCapture log;
  // False reports the broken playable, yet the other changes have been applied. A failed merge
  // therefore does not mean an unchanged release.
  EXPECT_FALSE(m_spRelease->UpdateRelease(spRead));
  EXPECT_TRUE(log.Contains("Call spCurPlayable->UpdatePlayable(spPlayable) failed"));
  EXPECT_EQ("Bin/game.so", m_spRelease->GetExtension());
  CBWString strValue;
  m_spRelease->GetLocale("en", strValue);
  // For locales the existing text wins over the one just read, while "fr", which was absent, is
  // taken over.
  EXPECT_EQ("Mine", strValue);
  EXPECT_TRUE(m_spRelease->GetLocale("fr", strValue));
  ASSERT_EQ(2u, m_spRelease->GetLayers().size());
  // The merged "Data" refers to the product's own object, not to the one made for the read
  // release.
  EXPECT_EQ(spData, m_spRelease->GetLayer("Data"));

  // The existing playable was updated in place; the new one added; the broken one dropped.
  ASSERT_EQ(2u, m_spRelease->GetPlayables().size());
  // The same object must still be in place, so that pointers to the playable held elsewhere see
  // the update.
  EXPECT_EQ(spMine, m_spRelease->GetPlayables()[0]);
  EXPECT_EQ("1.1", spMine->GetVersion().ToString());
  // The updated playable lists the release's own named layers. Had it kept spReadBin, it would
  // refer to a named layer of another release.
  EXPECT_EQ((CPlayable::LayerVec{spBin, m_spRelease->GetNamedLayer("Data")}), spMine->GetLayers());
  EXPECT_EQ("Extra", m_spRelease->GetPlayables()[1]->GetName());
  EXPECT_FALSE(m_spRelease->GetPlayableByHash(Hash64('3')));

  LogCapture log2;
  // UpdateLayers does not add to the product table itself: hash 'f' is not there, so the layer is
  // refused.
  EXPECT_FALSE(m_spRelease->UpdateLayers({MakeNamedLayer("New", MakeLayer(Hash64('f')))}));
  EXPECT_TRUE(log2.Contains("No layer with hash=" + Hash64('f').GetUTF8() + " in product 'Game'"));
}

// Folders on disk: uninstalling and validating real layers.
class ReleaseDiskTest : public velmora_test::TempDirTest {
 protected:
  // The base SetUp has to run first, because root() is used below to build the product directory.
  void SetUp() override {
    TempDirTest::SetUp();
    m_spProduct = CProduct::Create();
    m_spProduct->SetName("Game");
    m_spProduct->SetProductDirectory(CBWString((root() / "Game").string()));
    m_spRelease = AddRelease(m_spProduct, "1");
  }

  // A named layer over a real folder holding one file.
  CNamedLayerPtr FolderLayer(const char* szName, char chHash) {
    // The hash is made from chHash and has no relation to the file's content. That is enough for
    // the uninstall tests, which only look at folders and at who uses them.
    const std::string strDir = (root() / "Game" / szName).string();
    m_dir->WriteFile(std::string("Game/") + szName + "/data.bin", szName);
    return MakeNamedLayer(szName, MakeLayer(Hash64(chHash), CBWString(strDir), true));
  }

  // A layer as installed: files hashed into "chunks.xml", folder named after the hash;
  // returned as a fresh object without chunks, as a product document gives it.
  CNamedLayerPtr InstalledLayer(const char* szName, const char* szFile, const char* szContent) {
    m_dir->WriteFile(std::string("Game/src_") + szName + "/" + szFile, szContent);
    const CLayerPtr spBuilt =
        CLayer::CreateFromSingleChunkDir(CBWString((root() / "Game" / ("src_" + std::string(szName))).string()), false);
    EXPECT_TRUE(spBuilt);
    // A fatal assertion cannot be used in a function that returns a value, so a failed build is
    // recorded above and handed on as null. The callers stop on it with their own ASSERT_TRUE.
    if (!spBuilt) return nullptr;
    return MakeNamedLayer(szName, std::make_shared<CLayer>(spBuilt->GetLayerDir(), spBuilt->GetHash(), 0, false));
  }

  bool Exists(const char* szName) { return std::filesystem::exists(root() / "Game" / szName); }

  CProductPtr m_spProduct;
  CReleasePtr m_spRelease;
};

TEST_F(ReleaseDiskTest, UninstallPlayableRemovesOnlyFoldersNoOneElseUses) {
  // Each layer stands for one case: "A" is used only by the playable to be uninstalled, "B" also
  // by spKeep in the same release, and "C" also by release 2 through its own named layer.
  const CNamedLayerPtr spOnlyMine = FolderLayer("A", 'a');
  const CNamedLayerPtr spShared = FolderLayer("B", 'b');
  const CNamedLayerPtr spOtherRelease = FolderLayer("C", 'c');
  for (const auto& spNamedLayer : {spOnlyMine, spShared, spOtherRelease})
    ASSERT_TRUE(m_spRelease->AddLayer(spNamedLayer));
  const CPlayablePtr spOld = AddPlayable(m_spRelease, Hash64('1'), "Autosave", "1", PLAYABLE_TYPE_AUTO_SAVE);
  for (const auto& spNamedLayer : {spOnlyMine, spShared, spOtherRelease}) spOld->AddLayer(spNamedLayer);
  const CPlayablePtr spKeep = AddPlayable(m_spRelease, Hash64('2'), "Main");
  spKeep->AddLayer(spShared);

  // The next release lists the same content under its own named layer.
  const CReleasePtr spNext = AddRelease(m_spProduct, "2");
  const CNamedLayerPtr spNextC =
      MakeNamedLayer("C", MakeLayer(Hash64('c'), spOtherRelease->GetLayer()->GetLayerDir(), true));
  ASSERT_TRUE(spNext->AddLayer(spNextC));
  // The case of "C" depends on both releases sharing one layer object, so this is confirmed before
  // anything is uninstalled.
  ASSERT_EQ(spOtherRelease->GetLayer(), spNextC->GetLayer());

  ASSERT_TRUE(m_spRelease->UninstallPlayable(spOld->CreateRef()));
  EXPECT_FALSE(Exists("A"));
  EXPECT_TRUE(Exists("B"));
  EXPECT_TRUE(Exists("C"));
  EXPECT_TRUE(Exists("C/data.bin"));
  EXPECT_EQ((PlayableVec{spKeep}), m_spRelease->GetPlayables());
  EXPECT_FALSE(m_spRelease->HasLayer("A"));
  EXPECT_TRUE(m_spRelease->HasLayer("B"));
  // Leaving the release and leaving the disk are separate steps. No remaining playable of release
  // 1 uses "C", so its entry goes, but the folder stays for release 2.
  EXPECT_FALSE(m_spRelease->HasLayer("C"));
  EXPECT_TRUE(spNext->HasLayer("C"));
  // The product table still has the entries for 'a', 'b' and 'c', although the folder of "A" is
  // gone.
  EXPECT_EQ(3u, m_spProduct->GetLayers().size());
}

// A layer folder name cut short at a NUL would name the product folder itself.
TEST_F(ReleaseDiskTest, UninstallLayerRemovesOnlyTheWholeLayerFolder) {
  m_dir->WriteFile("Game/keep.bin", "keep");
  // The explicit length 3 counts the NUL, the slash and the "A". Without it the literal would end
  // at the NUL and add nothing to the path.
  const std::string strCut = (root() / "Game").string() + std::string("\0/A", 3);
  const CNamedLayerPtr spLayer = MakeNamedLayer("A", MakeLayer(Hash64('a'), CBWString(strCut.data(), strCut.size())));
  ASSERT_TRUE(m_spRelease->AddLayer(spLayer));
  LogCapture capture;
  EXPECT_FALSE(m_spRelease->UninstallLayer(spLayer));
  // The file lies directly in the product folder, so it would disappear if the path were cut at
  // the NUL and the folder removed.
  EXPECT_TRUE(Exists("keep.bin"));
}

TEST_F(ReleaseDiskTest, UninstallRefusesAPlayableOfAnotherRelease) {
  const CReleasePtr spNext = AddRelease(m_spProduct, "2");
  const CPlayablePtr spForeign = AddPlayable(spNext, Hash64('1'), "Main");
  LogCapture log;
  // The playable exists but belongs to release 2, so the owner check refuses it. The reference
  // below fails earlier, because no playable has hash '7'.
  EXPECT_FALSE(m_spRelease->UninstallPlayable(spForeign));
  EXPECT_TRUE(log.Contains("spPlayable->GetRelease().get() == this is false"));
  EXPECT_FALSE(m_spRelease->UninstallPlayable(CPlayableRef_Hash::Create(Hash64('7'))));
  EXPECT_TRUE(log.Contains("spPlayable is NULL"));
  EXPECT_EQ(1u, spNext->GetPlayables().size());
}

TEST_F(ReleaseDiskTest, ValidateGoodTreeTwiceAndThroughASharingRelease) {
  const CNamedLayerPtr spBin = InstalledLayer("Bin", "game.so", "code");
  ASSERT_TRUE(spBin);
  ASSERT_TRUE(m_spRelease->AddLayer(spBin));
  const CPlayablePtr spPlayable = AddPlayable(m_spRelease, "", "Main");
  spPlayable->AddLayer(spBin);
  // The playable was added with an empty hash. UpdateHash fills it in, so that validation, which
  // compares the stored hash with a computed one, finds them equal.
  ASSERT_TRUE(spPlayable->UpdateHash());

  const CReleasePtr spNext = AddRelease(m_spProduct, "2");
  const CNamedLayerPtr spNextBin = MakeNamedLayer("Bin", MakeLayer(spBin->GetHash(), spBin->GetLayer()->GetLayerDir()));
  ASSERT_TRUE(spNext->AddLayer(spNextBin));
  ASSERT_EQ(spBin->GetLayer(), spNextBin->GetLayer());

  // m_spRelease is listed twice because the second run meets the layer object as the first run
  // left it. spNext then reaches the same object through another release. The log check shows that
  // the layer is verified on every pass.
  for (const CReleasePtr& spRelease : {m_spRelease, m_spRelease, spNext}) {
    LogCapture log;
    CValidationOutput output;
    EXPECT_TRUE(spRelease->Validate(output));
    EXPECT_TRUE(output.IsValid());
    EXPECT_TRUE(output.GetErrors().empty());
    EXPECT_TRUE(log.Contains("Verifying layer: Bin " + spBin->GetHash().GetUTF8()));
  }
}

TEST_F(ReleaseDiskTest, ValidateBrokenTreesGivesTheSameAnswerEachTime) {
  const CNamedLayerPtr spBin = InstalledLayer("Bin", "game.so", "code");
  ASSERT_TRUE(spBin);
  ASSERT_TRUE(m_spRelease->AddLayer(spBin));
  // This hash is chosen freely instead of being computed with UpdateHash, which gives validation a
  // mismatch to report.
  const CPlayablePtr spPlayable =
      CPlayable::Create(m_spRelease, Hash64('0'), "Main", CVLVersion("1"), "", PLAYABLE_TYPE_STANDARD);
  m_spRelease->AddPlayable(spPlayable);
  spPlayable->AddLayer(spBin);
  const std::filesystem::path fileModule =
      std::filesystem::path(spBin->GetLayer()->GetLayerDir().GetUTF8()) / "game.so";
  {
    // Truncating replaces "code" with other content after the chunks were recorded. The inner
    // scope closes the stream, so the new text is on disk before validation reads it.
    std::ofstream out(fileModule, std::ios::trunc);
    out << "tampered";
  }

  std::vector<CBWString> vecFirst;
  for (int nRun = 0; nRun < 2; ++nRun) {
    SCOPED_TRACE(nRun);
    CValidationOutput output;
    // Validate returns true because the check could be carried out; what it found is in the
    // output. False is kept for a check that could not be done, as with the damaged chunk list
    // below.
    EXPECT_TRUE(m_spRelease->Validate(output));
    EXPECT_FALSE(output.IsValid());
    // The first run stores its errors, so the comparison only has force on the second run, which
    // must give the same errors in the same order.
    if (nRun == 0) vecFirst = output.GetErrors();
    EXPECT_EQ(vecFirst, output.GetErrors());
  }
  const std::string strHash = spBin->GetHash().GetUTF8();
  auto Has = [&](const std::string& strText) {
    return std::find(vecFirst.begin(), vecFirst.end(), CBWString(strText)) != vecFirst.end();
  };
  EXPECT_TRUE(Has("Layer '" + strHash + "' does not validate. Some chunks invalid."));
  EXPECT_TRUE(Has("Playable hash does not match computed hash: Main 1"));
  EXPECT_TRUE(Has("Playable is invalid: Main 1"));

  // A damaged chunk list cannot be checked at all.
  const CNamedLayerPtr spData = InstalledLayer("Data", "level.dat", "level");
  ASSERT_TRUE(spData);
  ASSERT_TRUE(m_spRelease->AddLayer(spData));
  // WriteFile takes paths relative to the temporary directory, so the layer's absolute folder is
  // converted first.
  m_dir->WriteFile(std::filesystem::relative(
                       std::filesystem::path(spData->GetLayer()->GetLayerDir().GetUTF8()) / "chunks.xml", root())
                       .string(),
                   "<chunks><broken");
  // The second run shows that a failed load is not remembered as a finished one: it has to fail
  // with the same message again.
  for (int nRun = 0; nRun < 2; ++nRun) {
    LogCapture log;
    CValidationOutput output;
    EXPECT_FALSE(m_spRelease->Validate(output));
    EXPECT_TRUE(log.Contains("Call spLayer->LoadLayerDir() failed"));
  }
}

}  // namespace
