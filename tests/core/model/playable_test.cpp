/*
 * Checks what a playable does with its own data and its place in the tree: identity hash,
 * validation, localized texts, layers, create time, saved-from link, references, updating and
 * cloning, and the search for its extension file. A playable belongs to a release, which belongs
 * to a product, and it reaches the release through a weak link, so the fixture keeps both alive.
 * NewPlayable only creates an object with an empty hash, while AddPlayable is used where the
 * release has to list the playable for a lookup. The extension tests need real files and work in a
 * temporary directory.
 */
#include "core/model/playable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/logging/validation_output.h"
#include "core/model/playable_desc.h"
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

class PlayableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_spProduct = CProduct::Create();
    // GetPlayableDesc reports this name as the product and the release version "2.0" as the
    // release.
    m_spProduct->SetName("Game");
    m_spRelease = AddRelease(m_spProduct, "2.0");
    ASSERT_TRUE(m_spRelease);
  }

  // The arguments stand in the order in which the identity hash takes them: name, owner,
  // parameters, type, version.
  CPlayablePtr NewPlayable(const CBWString& strName, const CBWString& strOwner, const CBWString& strParams,
                           PlayableType eType, const char* szVersion) {
    return CPlayable::Create(m_spRelease, "", strName, CVLVersion(szVersion), strOwner, eType, strParams);
  }

  static CBWString Hash(const CPlayablePtr& spPlayable) {
    CBWString strHash;
    // A non-fatal check is needed here, because ASSERT returns without a value and does not
    // compile in a function with a result.
    EXPECT_TRUE(spPlayable->ComputeHash(strHash));
    return strHash;
  }

  CProductPtr m_spProduct;
  CReleasePtr m_spRelease;
};

// Expected digests were computed outside the code, e.g.
//   printf 'standard' | sha256sum
TEST_F(PlayableTest, IdentityHashOfAnEmptyStandardPlayableIsTheHashOfItsTypeText) {
  // With empty texts, version and layer list, the type text is the whole input. The release
  // version "2.0" adds nothing to the digest.
  const CPlayablePtr spPlayable = NewPlayable("", "", "", PLAYABLE_TYPE_STANDARD, "");
  EXPECT_EQ("fe6d3468cf5c74d8ec2a95b40f2e05338c37a4202f8fad692d2b64a9cf9b468a", Hash(spPlayable));
}

TEST_F(PlayableTest, IdentityHashFeedsFieldsLocalesAndLayerHashesInOrder) {
  // printf 'abcdpmod1.2deHalloenHelloen_USHifrBonjour%s%s' $A $B | sha256sum
  const CPlayablePtr spPlayable = NewPlayable("ab", "cd", "p", PLAYABLE_TYPE_MOD, "1.2");
  // The locales are added as en_US, de, en but hashed as de, en, en_US, so the order of adding has
  // no effect. Each locale code is followed by its text, the description comes after all names,
  // and the layer hashes come last in list order.
  ASSERT_TRUE(spPlayable->AddLocalizedName("en_US", "Hi"));
  ASSERT_TRUE(spPlayable->AddLocalizedName("de", "Hallo"));
  ASSERT_TRUE(spPlayable->AddLocalizedName("en", "Hello"));
  ASSERT_TRUE(spPlayable->AddLocalizedDescription("fr", "Bonjour"));
  const CNamedLayerPtr spA = MakeNamedLayer("Bin", MakeLayer(Hash64('a')));
  const CNamedLayerPtr spB = MakeNamedLayer("Data", MakeLayer(Hash64('b')));
  ASSERT_TRUE(spPlayable->AddLayer(spA));
  ASSERT_TRUE(spPlayable->AddLayer(spB));
  EXPECT_EQ("3e8d11114aaee5a8a09b14a9ef3c87356227ef41038644f70711b8648de76ef0", Hash(spPlayable));

  // Swapping two layers of different hashes changes the identity.
  ASSERT_TRUE(spPlayable->RemoveLayer(spA));
  // Adding spA again puts it behind spB, so the input now ends with the hash of B followed by that
  // of A.
  ASSERT_TRUE(spPlayable->AddLayer(spA));
  EXPECT_EQ("36a7d1b611a6f23c7e7776f4b3f4da6292f9e2ad4cb407f169472db443dc8e54", Hash(spPlayable));

  // Layer names do not count, only the layer hashes.
  const CPlayablePtr spRenamed = NewPlayable("ab", "cd", "p", PLAYABLE_TYPE_MOD, "1.2");
  spRenamed->AddLocalizedName("de", "Hallo");
  spRenamed->AddLocalizedName("en", "Hello");
  spRenamed->AddLocalizedName("en_US", "Hi");
  spRenamed->AddLocalizedDescription("fr", "Bonjour");
  // The order b, a repeats the one the swap above left behind. The layer names and one folder
  // differ, and neither reaches the digest.
  spRenamed->AddLayer(MakeNamedLayer("Other", MakeLayer(Hash64('b'), "/elsewhere")));
  spRenamed->AddLayer(MakeNamedLayer("Names", MakeLayer(Hash64('a'))));
  EXPECT_EQ(Hash(spPlayable), Hash(spRenamed));
}

TEST_F(PlayableTest, NeighbouringFieldsRunTogetherInTheHash) {
  // Fields are joined without a separator, so both inputs read "abcdstandard1". Putting one in
  // would change computed digests, and hashes stored earlier would no longer match.
  EXPECT_EQ(Hash(NewPlayable("ab", "cd", "", PLAYABLE_TYPE_STANDARD, "1")),
            Hash(NewPlayable("abc", "d", "", PLAYABLE_TYPE_STANDARD, "1")));
  // Here the type text differs, "abcdstandard1" against "abcddemo1", so the digests do too.
  EXPECT_NE(Hash(NewPlayable("ab", "cd", "", PLAYABLE_TYPE_STANDARD, "1")),
            Hash(NewPlayable("ab", "cd", "", PLAYABLE_TYPE_DEMO, "1")));
}

TEST_F(PlayableTest, UpdateHashStoresTheIdentityAndFailsOnALayerlessNamedLayer) {
  const CPlayablePtr spPlayable = NewPlayable("", "", "", PLAYABLE_TYPE_STANDARD, "");
  ASSERT_TRUE(spPlayable->UpdateHash());
  EXPECT_EQ("fe6d3468cf5c74d8ec2a95b40f2e05338c37a4202f8fad692d2b64a9cf9b468a", spPlayable->GetHash());

  const CPlayablePtr spBroken = NewPlayable("x", "", "", PLAYABLE_TYPE_STANDARD, "");
  // AddLayer accepts a named layer that has no layer behind it; the failure shows up only when the
  // hash is computed.
  std::shared_ptr<CNamedLayer> spUnbound = std::make_shared<CNamedLayer>("Bin", nullptr);
  ASSERT_TRUE(spBroken->AddLayer(spUnbound));
  LogCapture log;
  EXPECT_FALSE(spBroken->UpdateHash());
  EXPECT_TRUE(log.Contains("spLayer is NULL"));
  EXPECT_TRUE(log.Contains("Call ComputeHash(m_strHash) failed"));
  // A failed update leaves no partial digest in the stored hash.
  EXPECT_TRUE(spBroken->GetHash().empty());
}

TEST_F(PlayableTest, ValidateReportsAWrongStoredHashThroughTheOutput) {
  const CPlayablePtr spGood = NewPlayable("Main", "me", "", PLAYABLE_TYPE_STANDARD, "1.0");
  // NewPlayable leaves the stored hash empty, so it has to be filled before validation can find it
  // equal to the computed one.
  ASSERT_TRUE(spGood->UpdateHash());
  CValidationOutput goodOutput;
  EXPECT_TRUE(spGood->ValidateWithoutLayers(goodOutput));
  EXPECT_TRUE(goodOutput.IsValid());

  const CPlayablePtr spBad =
      CPlayable::Create(m_spRelease, Hash64('0'), "Main", CVLVersion("1.0"), "me", PLAYABLE_TYPE_STANDARD);
  CValidationOutput output;
  // The return value is true although the playable is invalid: it tells that the check ran, and
  // the verdict is in the output. The specific error comes first and the summary line after it.
  EXPECT_TRUE(spBad->Validate(output, false));
  ASSERT_EQ(2u, output.GetErrors().size());
  EXPECT_EQ("Playable hash does not match computed hash: Main 1.0", output.GetErrors()[0]);
  EXPECT_EQ("Playable is invalid: Main 1.0", output.GetErrors()[1]);
}

TEST_F(PlayableTest, LocalizedTextsKeepTheFirstEntryPerLocale) {
  const CPlayablePtr spPlayable = NewPlayable("n", "", "", PLAYABLE_TYPE_STANDARD, "1");
  LogCapture log;
  ASSERT_TRUE(spPlayable->AddLocalizedName("en", "First"));
  EXPECT_FALSE(spPlayable->AddLocalizedName("en", "Second"));
  EXPECT_TRUE(log.Contains("Playable already has name for locale 'en'"));
  // Names and descriptions are kept apart, so "en" is still free here after a name was added for
  // it.
  ASSERT_TRUE(spPlayable->AddLocalizedDescription("en", "D"));
  EXPECT_FALSE(spPlayable->AddLocalizedDescription("en", "E"));
  EXPECT_TRUE(log.Contains("Playable already has description for locale 'en'"));
  CBWString strText = "untouched";
  ASSERT_TRUE(spPlayable->GetLocalizedName("en", strText));
  EXPECT_EQ("First", strText);
  // The marker text shows that a lookup without a match leaves the caller's string as it was.
  strText = "untouched";
  EXPECT_FALSE(spPlayable->GetLocalizedDescription("de", strText));
  EXPECT_EQ("untouched", strText);
}

TEST_F(PlayableTest, RemoveLayerTakesOnlyTheFirstOfARepeatedEntry) {
  const CPlayablePtr spPlayable = NewPlayable("n", "", "", PLAYABLE_TYPE_STANDARD, "1");
  const CNamedLayerPtr spA = MakeNamedLayer("A", MakeLayer(Hash64('a')));
  const CNamedLayerPtr spB = MakeNamedLayer("B", MakeLayer(Hash64('b')));
  spPlayable->AddLayer(spA);
  spPlayable->AddLayer(spB);
  // The list is now A, B, A. Removing A once must leave B, A, so later entries move up and keep
  // their order.
  spPlayable->AddLayer(spA);
  ASSERT_TRUE(spPlayable->RemoveLayer(spA));
  ASSERT_EQ(2u, spPlayable->GetLayers().size());
  EXPECT_EQ(spB, spPlayable->GetLayers()[0]);
  EXPECT_EQ(spA, spPlayable->GetLayers()[1]);
  LogCapture log;
  // A layer is found by object, not by content: this one has the same name and hash as spA but was
  // never added.
  EXPECT_FALSE(spPlayable->RemoveLayer(MakeNamedLayer("A", MakeLayer(Hash64('a')))));
  EXPECT_TRUE(log.Contains("Couldn't find layer."));
}

TEST_F(PlayableTest, SaveLayerIsTheFirstLayerOfASave) {
  LogCapture log;
  const CPlayablePtr spMod = CPlayable::Create(m_spRelease, "h1", "m", CVLVersion("1"), "", PLAYABLE_TYPE_MOD);
  // spMod has no layers either, yet the message is about its type, so the type is checked before
  // the layer list.
  EXPECT_FALSE(spMod->GetNamedSaveLayer());
  EXPECT_TRUE(log.Contains("Playable is not a save: h1"));
  const CPlayablePtr spSave = CPlayable::Create(m_spRelease, "h2", "s", CVLVersion("1"), "", PLAYABLE_TYPE_SAVE);
  EXPECT_FALSE(spSave->GetSaveLayer());
  EXPECT_TRUE(log.Contains("Playable has no layers: h2"));
  const CLayerPtr spLayer = MakeLayer(Hash64('5'));
  spSave->AddLayer(MakeNamedLayer("Save", spLayer));
  // The second layer makes the test fail if the search took the last entry instead of the first.
  spSave->AddLayer(MakeNamedLayer("Bin", MakeLayer(Hash64('6'))));
  EXPECT_EQ(spLayer, spSave->GetSaveLayer());
}

TEST_F(PlayableTest, CreateTimeRoundTripsInIsoBasicForm) {
  const CPlayablePtr spPlayable = NewPlayable("n", "", "", PLAYABLE_TYPE_STANDARD, "1");
  // A playable without a create time reads as this text, but the table below shows that
  // SetCreateTime does not take the same text back.
  EXPECT_EQ("not-a-date-time", spPlayable->GetCreateTimeAsString());
  ASSERT_TRUE(spPlayable->SetCreateTime("20120131T235959"));
  EXPECT_EQ("20120131T235959", spPlayable->GetCreateTimeAsString());
  // 29 February exists in 2000 because the year is divisible by 400. The fraction has six digits,
  // so .000250 is 250 microseconds and its zeros must survive the round trip.
  ASSERT_TRUE(spPlayable->SetCreateTime("20000229T000000.000250"));
  EXPECT_EQ("20000229T000000.000250", spPlayable->GetCreateTimeAsString());

  struct Case {
    const char* szText;
    const char* szMessage;
  };
  // The rows cover separators, 30 February, hour 24, a point without digits and empty text. The
  // last row has its own message because the text parses and is turned down by the check that
  // follows.
  const Case kCases[] = {
      {"2012-01-31T23:59:59", "Failed to parse '2012-01-31T23:59:59' as a date-time."},
      {"20120230T000000", "Failed to parse '20120230T000000' as a date-time."},
      {"20120131T245959", "Failed to parse '20120131T245959' as a date-time."},
      {"20120131T235959.", "Failed to parse '20120131T235959.' as a date-time."},
      {"", "Failed to parse '' as a date-time."},
      {"not-a-date-time", "!objTime.is_not_a_date_time() is false"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szText);
    LogCapture log;
    EXPECT_FALSE(spPlayable->SetCreateTime(c.szText));
    EXPECT_TRUE(log.Contains(c.szMessage));
    // A refused text must leave the time set before the loop in place.
    EXPECT_EQ("20000229T000000.000250", spPlayable->GetCreateTimeAsString());
  }
  ASSERT_TRUE(spPlayable->SetCreateTimeToNow());
  // Fifteen characters are eight for the date, the T and six for the time, so the current time is
  // stored without a fraction.
  EXPECT_EQ(15u, spPlayable->GetCreateTimeAsString().size());
}

TEST_F(PlayableTest, SavedFromLinkAndHashReplaceEachOther) {
  const CPlayablePtr spSave = AddPlayable(m_spRelease, "s", "Save", "1", PLAYABLE_TYPE_SAVE);
  const CPlayablePtr spBase = AddPlayable(m_spRelease, Hash64('b'), "Base");
  // Without a saved-from link a playable is its own client playable.
  EXPECT_EQ(spSave, spSave->GetClientPlayable());

  ASSERT_TRUE(spSave->SetSavedFromPlayable(spBase));
  EXPECT_EQ(spBase, spSave->GetClientPlayable());
  // Only the link was set; the hash is then read from the linked playable.
  EXPECT_EQ(Hash64('b'), spSave->GetSavedFromPlayableHash());

  LogCapture log;
  ASSERT_TRUE(spSave->SetSavedFromPlayableHash("h"));
  EXPECT_TRUE(log.Contains("Playable already has saved from playable. Changing to saved from playable hash 'h'."));
  EXPECT_TRUE(log.Contains("Setting the saved from hash for playable 'Save' to 'h'"));
  // Setting a hash drops the link, so the client playable falls back to the save itself until
  // ResolveSavedFromPlayable finds a playable for the hash.
  EXPECT_EQ(spSave, spSave->GetClientPlayable());
  EXPECT_FALSE(spSave->GetSavedFromPlayable());
  EXPECT_EQ("h", spSave->GetSavedFromPlayableHash());
}

TEST_F(PlayableTest, ResolveSavedFromPlayableLinksWithinTheReleaseOrKeepsTheHash) {
  // This fixture does not restore the static location, so its value is kept here and written back
  // in the last statement.
  const auto eOldLocation = CProduct::ms_eSavesLocation.load();
  const CPlayablePtr spBase = AddPlayable(m_spRelease, Hash64('b'), "Base");
  const CPlayablePtr spSave = AddPlayable(m_spRelease, "s", "Save", "1", PLAYABLE_TYPE_SAVE);

  spSave->SetSavedFromPlayableHash(Hash64('b'));
  // spBase is listed in the same release under this hash, so resolving turns the hash into a link.
  ASSERT_TRUE(spSave->ResolveSavedFromPlayable());
  EXPECT_EQ(spBase, spSave->GetSavedFromPlayable());
  EXPECT_EQ(Hash64('b'), spSave->GetSavedFromPlayableHash());

  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_CONTENT_WAREHOUSE;
  spSave->SetSavedFromPlayableHash(Hash64('c'));
  // No playable has this hash, and that still counts as success: the result is true, the link
  // stays null and the hash is kept. A later call can therefore try again, as the one further down
  // does.
  EXPECT_TRUE(spSave->ResolveSavedFromPlayable());
  EXPECT_FALSE(spSave->GetSavedFromPlayable());
  EXPECT_EQ(Hash64('c'), spSave->GetSavedFromPlayableHash());

  // With saves kept per product, an unknown hash is read from disk only when a save folder
  // has it: a playable an update replaced is simply gone, and the hash stays.
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
  LogCapture log;
  EXPECT_TRUE(spSave->ResolveSavedFromPlayable());
  // The check is for a substring, so any message that contains "failed" breaks the test, whichever
  // call logged it.
  EXPECT_FALSE(log.ContainsSubstring("failed"));
  EXPECT_TRUE(log.Contains("The playable " + std::string(Hash64('c').c_str()) +
                           " that s was saved from is no longer installed"));
  EXPECT_FALSE(spSave->GetSavedFromPlayable());
  EXPECT_EQ(Hash64('c'), spSave->GetSavedFromPlayableHash());
  CProduct::ms_eSavesLocation = eOldLocation;
}

TEST_F(PlayableTest, ReferencesAndDescriptionsNameThePlayable) {
  const CPlayablePtr spHashed = AddPlayable(m_spRelease, Hash64('e'), "Main", "1.5", PLAYABLE_TYPE_DEMO, "me");
  // A stored hash makes CreateRef choose a hash reference, which needs no release, owner or name
  // to find the playable again.
  const CPlayableRefPtr spHashRef = spHashed->CreateRef();
  ASSERT_TRUE(std::dynamic_pointer_cast<CPlayableRef_Hash>(spHashRef));
  EXPECT_EQ(spHashed, spHashRef->Resolve(m_spProduct.get()));

  // With an empty hash CreateRef falls back to a name reference. It must carry the release
  // version, owner and type as well, since a name alone could match another playable.
  const CPlayablePtr spUnhashed = AddPlayable(m_spRelease, "", "Other", "3", PLAYABLE_TYPE_MOD, "you");
  const auto spNameRef = std::dynamic_pointer_cast<CPlayableRef_Name>(spUnhashed->CreateRef());
  ASSERT_TRUE(spNameRef);
  EXPECT_EQ("2.0", spNameRef->GetReleaseVersion().ToString());
  EXPECT_EQ("you", spNameRef->GetOwner());
  EXPECT_EQ(PLAYABLE_TYPE_MOD, spNameRef->GetType());
  EXPECT_EQ(spUnhashed, spNameRef->Resolve(m_spProduct.get()));

  CPlayableDesc desc;
  ASSERT_TRUE(spHashed->GetPlayableDesc(desc));
  EXPECT_EQ("Game", desc.GetProduct());
  EXPECT_EQ("2.0", desc.GetRelease().ToString());
  EXPECT_EQ(Hash64('e'), desc.GetHash());
  EXPECT_EQ("me", desc.GetOwner());
  EXPECT_EQ(PLAYABLE_TYPE_DEMO, desc.GetType());
  EXPECT_EQ("Main", desc.GetName());
  EXPECT_EQ("1.5", desc.GetVersion().ToString());
}

TEST_F(PlayableTest, WeakReleaseLinkReadsAsNullOnceTheTreeIsGone) {
  const CPlayablePtr spPlayable = AddPlayable(m_spRelease, "", "Orphan");
  // The product holds the release too, so both pointers have to go before the weak link in
  // spPlayable expires. spPlayable itself stays alive and must report null from then on.
  m_spRelease.reset();
  m_spProduct.reset();
  LogCapture log;
  EXPECT_FALSE(spPlayable->GetRelease());
  EXPECT_TRUE(log.Contains("spRelease is NULL"));
  EXPECT_FALSE(spPlayable->CreateRef());
  CPlayableDesc desc;
  EXPECT_FALSE(spPlayable->GetPlayableDesc(desc));
  // A failed call leaves the description at its initial type.
  EXPECT_EQ(PLAYABLE_TYPE_COUNT, desc.GetType());
}

TEST_F(PlayableTest, UpdatePlayableTakesOverContentAndBindsLayersByName) {
  const CNamedLayerPtr spBin = MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/p/a"));
  // UpdatePlayable looks layers up by name in the playable's own release, so "Bin" has to be
  // registered there first.
  ASSERT_TRUE(m_spRelease->AddLayer(spBin));
  const CPlayablePtr spMine = AddPlayable(m_spRelease, Hash64('1'), "Old");

  // A copy read from elsewhere, with its own named-layer objects.
  const CProductPtr spOtherProduct = CProduct::Create();
  const CReleasePtr spOtherRelease = AddRelease(spOtherProduct, "2.0");
  const CPlayablePtr spTheirs = AddPlayable(spOtherRelease, Hash64('2'), "New", "4", PLAYABLE_TYPE_MOD, "they");
  spTheirs->AddLocalizedName("en", "New");
  spTheirs->SetParameters("-x");
  spTheirs->AddLayer(MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/p/a")));
  const CPlayablePtr spBase = AddPlayable(spOtherRelease, Hash64('9'), "Base");
  spTheirs->SetSavedFromPlayable(spBase);

  ASSERT_TRUE(spMine->UpdatePlayable(spTheirs));
  EXPECT_EQ(Hash64('2'), spMine->GetHash());
  EXPECT_EQ("New", spMine->GetName());
  EXPECT_EQ("4", spMine->GetVersion().ToString());
  EXPECT_EQ("they", spMine->GetOwner());
  EXPECT_EQ("-x", spMine->GetParameters());
  EXPECT_EQ(1u, spMine->GetLocalizedNames().size());
  // The link to spBase points into the other product's tree and is not taken over. Its hash is,
  // and can be resolved later within this release.
  EXPECT_EQ(Hash64('9'), spMine->GetSavedFromPlayableHash());
  EXPECT_FALSE(spMine->GetSavedFromPlayable());
  ASSERT_EQ(1u, spMine->GetLayers().size());
  // The update binds the object registered in this release, not the equal one that came with
  // spTheirs.
  EXPECT_EQ(spBin, spMine->GetLayers()[0]);

  // This release has no layer of that name, so the lookup gives null and the update fails. The
  // list must not grow to two entries.
  spTheirs->AddLayer(MakeNamedLayer("Unknown", MakeLayer(Hash64('c'))));
  LogCapture log;
  EXPECT_FALSE(spMine->UpdatePlayable(spTheirs));
  EXPECT_TRUE(log.Contains("spReleaseLayer is NULL"));
  EXPECT_EQ(1u, spMine->GetLayers().size());
}

TEST_F(PlayableTest, CloneCopiesIdentityAndLayers) {
  m_spProduct->SetProductDirectory("/products/Game");
  const CNamedLayerPtr spBin = MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/products/Game/a"));
  const CNamedLayerPtr spData = MakeNamedLayer("Data", MakeLayer(Hash64('d'), "/products/Game/d"));
  ASSERT_TRUE(m_spRelease->AddLayer(spBin));
  ASSERT_TRUE(m_spRelease->AddLayer(spData));
  const CPlayablePtr spSource = AddPlayable(m_spRelease, Hash64('1'), "Main", "1.01");
  spSource->AddLayer(spBin);
  spSource->AddLayer(spData);
  spSource->AddLocalizedName("en", "not copied");
  spSource->SetCreateTimeToNow();

  const CPlayablePtr spSame = spSource->Clone();
  ASSERT_TRUE(spSame);
  EXPECT_EQ(m_spRelease, spSame->GetRelease());
  EXPECT_EQ(Hash64('1'), spSame->GetHash());
  EXPECT_EQ("1.01", spSame->GetVersion().ToString());
  // Within the same release the clone shares the named-layer objects of its source instead of
  // copying them.
  EXPECT_EQ(spSource->GetLayers(), spSame->GetLayers());
  EXPECT_TRUE(spSame->GetLocalizedNames().empty());
  EXPECT_EQ("not-a-date-time", spSame->GetCreateTimeAsString());
  EXPECT_EQ(1u, m_spRelease->GetPlayables().size());  // the copy is not added

  const CProductPtr spCopyProduct = CProduct::Create();
  // The target product needs a directory of its own, because folders for newly made layers are
  // placed beneath it.
  spCopyProduct->SetProductDirectory("/copy");
  const CReleasePtr spCopyRelease = AddRelease(spCopyProduct, "2.0");
  const CNamedLayerPtr spCopyBin = MakeNamedLayer("Bin", MakeLayer(Hash64('a'), "/copy/a"));
  // The target release gets "Bin" but not "Data", so that one clone call meets both a layer that
  // is present and one that is missing.
  ASSERT_TRUE(spCopyRelease->AddLayer(spCopyBin));

  const CPlayablePtr spCopy = spSource->Clone(spCopyRelease);
  ASSERT_TRUE(spCopy);
  // Unlike the clone without an argument, this one adds the copy to the given release.
  ASSERT_EQ(1u, spCopyRelease->GetPlayables().size());
  ASSERT_EQ(2u, spCopy->GetLayers().size());
  EXPECT_EQ(spBin, spCopy->GetLayers()[0]);  // the target had the name: the source's object is listed
  const CNamedLayerPtr spNewData = spCopy->GetLayers()[1];
  EXPECT_EQ("Data", spNewData->GetName());
  // "Data" was missing in the target, so a new layer was made for it. Its folder lies in the
  // target's product directory and takes its name from the hash, not from the source folder "d".
  // The new layer must then be found both by name in the release and by hash in the product.
  EXPECT_EQ("/copy/dddddddddddddddddddddddddddddddd", spNewData->GetLayer()->GetLayerDir());
  EXPECT_EQ(spNewData, spCopyRelease->GetNamedLayer("Data"));
  EXPECT_EQ(spNewData->GetLayer(), spCopyProduct->GetLayerByHash(Hash64('d')));
}

class PlayableExtensionTest : public velmora_test::TempDirTest {
 protected:
  // Creates the folder on disk as well, because the extension search looks for real files inside
  // the layers.
  CNamedLayerPtr LayerDir(const char* szName, const char* szDir) {
    const std::filesystem::path dir = root() / szDir;
    std::filesystem::create_directories(dir);
    return MakeNamedLayer(szName, MakeLayer("", CBWString(dir.string()), true));
  }
  void Touch(const char* szDir, const char* szFile) { m_dir->WriteFile(std::string(szDir) + "/" + szFile, "x"); }
  CBWString Path(const char* szDir, const char* szFile) { return CBWString((root() / szDir / szFile).string()); }
};

TEST_F(PlayableExtensionTest, BinLayerWinsElseTheLastLayerWithTheFile) {
  // "Bin" stands in the middle, so neither a first-match nor a last-match rule alone could pass
  // both halves of this test.
  const CPlayable::LayerVec vecLayers = {LayerDir("One", "l1"), LayerDir("Bin", "l2"), LayerDir("Three", "l3")};
  Touch("l1", "game.so");
  Touch("l3", "game.so");
  {
    LogCapture log;
    CBWString strPath;
    ASSERT_TRUE(GetExtensionPath(vecLayers, "game.so", strPath));
    // The file is in l1 and l3 but not in "Bin", so the later layer wins and a message says that
    // "Bin" did not have it.
    EXPECT_EQ(Path("l3", "game.so"), strPath);
    EXPECT_TRUE(log.Contains("Found 'game.so' but not in 'Bin'"));
  }
  Touch("l2", "game.so");
  LogCapture log;
  CBWString strPath;
  ASSERT_TRUE(GetExtensionPath(vecLayers, "game.so", strPath));
  // Once "Bin" has the file it wins over l3, although l3 comes later in the list, and the message
  // is gone.
  EXPECT_EQ(Path("l2", "game.so"), strPath);
  EXPECT_FALSE(log.ContainsSubstring("but not in"));

  strPath = "untouched";
  EXPECT_FALSE(GetExtensionPath(vecLayers, "missing.so", strPath));
  EXPECT_EQ("untouched", strPath);
}

TEST_F(PlayableExtensionTest, ModulePathOutsideTheLayerIsRefused) {
  const CPlayable::LayerVec vecLayers = {LayerDir("Bin", "l1")};
  Touch("l1", "game.so");
  // The first path leads back to a file that exists, so it is the climb out of the layer that is
  // refused, not a missing file. "sub/../../x" goes down one level and up two, which also ends
  // outside. An absolute path and an empty one are turned down in the same way.
  for (const char* szPath : {"../l1/game.so", "/etc/passwd", "sub/../../x", ""}) {
    SCOPED_TRACE(szPath);
    LogCapture log;
    CBWString strPath;
    EXPECT_FALSE(GetExtensionPath(vecLayers, szPath, strPath));
    EXPECT_TRUE(log.ContainsSubstring("Refusing extension path"));
  }
}

TEST_F(PlayableExtensionTest, PlayableRetriesWithTheLibPrefixToggled) {
  const CProductPtr spProduct = CProduct::Create();
  // The extension asks for "mods/libgame.so" while the disk holds "mods/game.so". The retry has to
  // change the prefix of the file name only and keep the folder.
  const CReleasePtr spRelease = CRelease::Create(spProduct, CVLVersion("1"), "mods/libgame.so", false);
  ASSERT_TRUE(spProduct->AddRelease(spRelease));
  const CPlayablePtr spPlayable = AddPlayable(spRelease, "", "Main");
  spPlayable->AddLayer(LayerDir("Bin", "bin"));
  Touch("bin/mods", "game.so");

  LogCapture log;
  CBWString strPath;
  ASSERT_TRUE(spPlayable->GetExtensionPath(strPath));
  EXPECT_EQ(Path("bin/mods", "game.so"), strPath);
  // The first attempt logs its failure even though the whole call succeeds, so this message alone
  // does not mean that the extension is missing.
  EXPECT_TRUE(log.Contains("Call ::GetExtensionPath(m_vecLayers, rStrExtension, rStrExtPath) failed"));

  // Here neither attempt finds a file. The retry logs its own failure, and the closing message
  // names the extension as it was set, not the changed form.
  ASSERT_TRUE(spRelease->SetExtension("nothing.so", true));
  EXPECT_FALSE(spPlayable->GetExtensionPath(strPath));
  EXPECT_TRUE(log.Contains("Call ::GetExtensionPath(m_vecLayers, pathExtension.file_string(), rStrExtPath) failed"));
  EXPECT_TRUE(log.Contains("Couldn't find extension path in any layers: 'nothing.so'"));
}

}  // namespace
