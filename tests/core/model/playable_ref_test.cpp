/*
 * Checks how a reference to a playable, held by name or by hash, finds that playable in a product,
 * and how it is written as XML attributes, warehouse product references and debug lines. The
 * fixture builds a product with releases "1" and "2", the tests put playables into them, and the
 * references then search that tree. Log text is part of the expected result, so a LogCapture is
 * set up before the call whose messages matter.
 */
#include "core/model/playable_ref.h"

#include <gtest/gtest.h>

#include "common/logging/log_source.h"
#include "common/xml/xml_attr_list.h"
#include "core/model/cw_product_ref.h"
#include "tests/core/model/model_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::AddPlayable;
using velmora_test::AddRelease;
using velmora_test::Hash64;
using velmora_test::LogCapture;

class PlayableRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_spProduct = CProduct::Create();
    m_sp1 = AddRelease(m_spProduct, "1");
    m_sp2 = AddRelease(m_spProduct, "2");
    // The location is a static of CProduct that one test overwrites. TearDown runs even when an
    // ASSERT ends a test early, so restoring it there keeps the change out of later tests.
    m_eOldLocation = CProduct::ms_eSavesLocation.load();
  }
  void TearDown() override { CProduct::ms_eSavesLocation = m_eOldLocation; }

  // Takes a raw pointer so that a test can also pass a null product.
  static CPlayablePtr Resolve(const CPlayableRefPtr& spRef, CProduct* pProduct) { return spRef->Resolve(pProduct); }

  CProductPtr m_spProduct;
  CReleasePtr m_sp1;
  CReleasePtr m_sp2;
  CProduct::SavesLocation m_eOldLocation = CProduct::SAVES_IN_PRODUCT_SUBDIRECTORY;
};

TEST_F(PlayableRefTest, NameReferenceTakesTheGreatestVersionFirstInReleaseOrder) {
  AddPlayable(m_sp2, "", "Game", "1.0");
  // Two playables share version 1.2, so a tie must keep the one added first. Version 9 of "Other"
  // and version 7 in release 1 are greater still and would win if the name or the release were
  // ignored.
  const CPlayablePtr spFirst12 = AddPlayable(m_sp2, "", "Game", "1.2");
  AddPlayable(m_sp2, "", "Game", "1.2");
  AddPlayable(m_sp2, "", "Other", "9");
  AddPlayable(m_sp1, "", "Game", "7");  // an older release is not looked at
  LogCapture log;
  // The empty release version means the newest release, the empty owner and PLAYABLE_TYPE_COUNT
  // accept any value, and the empty last version asks for the greatest one.
  const CPlayableRefPtr spRef = CPlayableRef_Name::Create(CVLVersion(), "", PLAYABLE_TYPE_COUNT, "Game", CVLVersion());
  EXPECT_EQ(spFirst12, Resolve(spRef, m_spProduct.get()));
  EXPECT_TRUE(log.Contains("Resolving playable by name: Game"));
}

TEST_F(PlayableRefTest, NameReferenceLooksOnlyInTheNamedRelease) {
  const CPlayablePtr spOld = AddPlayable(m_sp1, "", "Game", "1");
  AddPlayable(m_sp2, "", "Game", "1");
  // Both releases hold the same name and version, so only the release version "1" can select
  // spOld.
  EXPECT_EQ(spOld, Resolve(CPlayableRef_Name::Create(CVLVersion("1"), "", PLAYABLE_TYPE_COUNT, "Game", CVLVersion()),
                           m_spProduct.get()));
  // There is no release 3, and the result is null rather than a match from another release.
  EXPECT_FALSE(Resolve(CPlayableRef_Name::Create(CVLVersion("3"), "", PLAYABLE_TYPE_COUNT, "Game", CVLVersion()),
                       m_spProduct.get()));
  LogCapture log;
  EXPECT_FALSE(
      Resolve(CPlayableRef_Name::Create(CVLVersion(), "", PLAYABLE_TYPE_COUNT, "Game", CVLVersion()), nullptr));
  EXPECT_TRUE(log.Contains("Handed in NULL pProduct"));
}

TEST_F(PlayableRefTest, MatchingFieldsAndOpenValues) {
  const CPlayablePtr spPlayable = AddPlayable(m_sp2, "", "Game", "1.01", PLAYABLE_TYPE_MOD, "me");
  const CPlayablePtr spUnnamed = AddPlayable(m_sp2, "", "", "1", PLAYABLE_TYPE_MOD, "me");
  struct Case {
    const char* szWhy;
    const char* szOwner;
    PlayableType eType;
    const char* szName;
    const char* szVersion;
    bool bMatches;
  };
  // An empty owner, PLAYABLE_TYPE_COUNT and an empty version leave their field open, but an empty
  // name does not. Names differ by case, and version 1.1 does not match 1.01.
  const Case kCases[] = {
      {"all open", "", PLAYABLE_TYPE_COUNT, "Game", "", true},
      {"all given", "me", PLAYABLE_TYPE_MOD, "Game", "1.01", true},
      {"other name", "", PLAYABLE_TYPE_COUNT, "game", "", false},
      {"empty name matches only empty names", "", PLAYABLE_TYPE_COUNT, "", "", false},
      {"other owner", "you", PLAYABLE_TYPE_COUNT, "Game", "", false},
      {"other type", "", PLAYABLE_TYPE_STANDARD, "Game", "", false},
      {"equivalent but unequal version", "", PLAYABLE_TYPE_COUNT, "Game", "1.1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhy);
    const CPlayableRef_Name ref(CVLVersion(), c.szOwner, c.eType, c.szName, CVLVersion(c.szVersion));
    EXPECT_EQ(c.bMatches, ref.MatchesPlayable(spPlayable.get()));
  }
  // The other half of the empty name rule: it does match a playable whose own name is empty.
  const CPlayableRef_Name refEmpty(CVLVersion(), "", PLAYABLE_TYPE_COUNT, "", CVLVersion());
  EXPECT_TRUE(refEmpty.MatchesPlayable(spUnnamed.get()));
}

TEST_F(PlayableRefTest, HashReferenceResolvesFromTheNewestHolderOrTriesTheSaves) {
  AddPlayable(m_sp1, Hash64('a'), "Game");
  // The same hash sits in both releases, and the holder in release 2 must win although release 1
  // was filled first.
  const CPlayablePtr spNew = AddPlayable(m_sp2, Hash64('a'), "Game");
  const CPlayableRefPtr spRef = CPlayableRef_Hash::Create(Hash64('a'));
  EXPECT_EQ(spNew, Resolve(spRef, m_spProduct.get()));

  const CPlayableRefPtr spMissing = CPlayableRef_Hash::Create(Hash64('b'));
  // With this location a miss ends at the "not found" message, and no save is loaded.
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_USER_DIR;
  {
    LogCapture log;
    EXPECT_FALSE(Resolve(spMissing, m_spProduct.get()));
    EXPECT_TRUE(log.Contains("Playable not found for hash: " + Hash64('b').GetUTF8()));
    EXPECT_FALSE(log.Contains("Call pProduct->LoadSavePlayableFromHash(m_strHash) failed"));
  }
  // Saves kept per product are read on demand; this product was never loaded, so that fails.
  CProduct::ms_eSavesLocation = static_cast<CProduct::SavesLocation>(5);
  LogCapture log;
  EXPECT_FALSE(Resolve(spMissing, m_spProduct.get()));
  // This message is absent in the block above, which shows that the location decides whether a
  // load is tried.
  EXPECT_TRUE(log.Contains("Call pProduct->LoadSavePlayableFromHash(m_strHash) failed"));
}

TEST_F(PlayableRefTest, XmlAttributes) {
  CXMLAttrList attrs;
  ASSERT_TRUE(
      CPlayableRef_Name(CVLVersion("3"), "", PLAYABLE_TYPE_SAVE, "Game", CVLVersion()).SetPlayableXMLAttrs(attrs));
  // The release version "3" is not written, and the empty owner and version are left out, so two
  // attributes remain.
  ASSERT_EQ(2u, attrs.size());
  EXPECT_EQ((CXMLAttrList::Attribute{"type", "save"}), *attrs.begin());
  EXPECT_EQ((CXMLAttrList::Attribute{"name", "Game"}), *(attrs.begin() + 1));

  CXMLAttrList full;
  CPlayableRef_Name(CVLVersion("3"), "me", PLAYABLE_TYPE_COUNT, "Game", CVLVersion("1.2")).SetPlayableXMLAttrs(full);
  std::vector<CXMLAttrList::Attribute> vecFull(full.begin(), full.end());
  // Any type is written as no type, which the readers take back as any type.
  EXPECT_EQ((std::vector<CXMLAttrList::Attribute>{{"owner", "me"}, {"name", "Game"}, {"version", "1.2"}}), vecFull);

  CXMLAttrList hashAttrs;
  CPlayableRef_Hash(Hash64('a')).SetPlayableXMLAttrs(hashAttrs);
  ASSERT_EQ(1u, hashAttrs.size());
  EXPECT_EQ((CXMLAttrList::Attribute{"hash", Hash64('a')}), *hashAttrs.begin());
}

TEST_F(PlayableRefTest, WarehouseReferencesBothWays) {
  CCWProductRef productRef;
  ASSERT_TRUE(CPlayableRef_Name(CVLVersion("1.2"), "me", PLAYABLE_TYPE_MOD, "N", CVLVersion("4"))
                  .CreateCWProductRef("P", productRef));
  // Only the release version and the name reach the product reference; owner, type and version are
  // dropped.
  EXPECT_EQ(CCWProductRef::CreateForPlayableName("P", CVLVersion("1.2"), "N"), productRef);
  const auto spName = std::dynamic_pointer_cast<CPlayableRef_Name>(CPlayableRef::CreateFromCWProductRef(productRef));
  ASSERT_TRUE(spName);
  EXPECT_EQ("1.2", spName->GetReleaseVersion().ToString());
  EXPECT_EQ("N", spName->GetName());
  // These three left as "me", PLAYABLE_TYPE_MOD and "4" and come back open, so after a round trip
  // the reference can match more playables than before.
  EXPECT_TRUE(spName->GetOwner().empty());
  EXPECT_EQ(PLAYABLE_TYPE_COUNT, spName->GetType());
  EXPECT_EQ(0u, spName->GetVersion().GetAtomCount());

  // productRef still holds the name form here, and the call must replace it entirely.
  ASSERT_TRUE(CPlayableRef_Hash(Hash64('c')).CreateCWProductRef("P", productRef));
  EXPECT_EQ(CCWProductRef::CreateForPlayableHash("P", Hash64('c')), productRef);
  const auto spHash = std::dynamic_pointer_cast<CPlayableRef_Hash>(CPlayableRef::CreateFromCWProductRef(productRef));
  ASSERT_TRUE(spHash);
  EXPECT_EQ(Hash64('c'), spHash->GetHash());

  // References that name no playable give null without any message, so a caller has only the null
  // to go by.
  LogCapture log;
  EXPECT_FALSE(CPlayableRef::CreateFromCWProductRef(CCWProductRef::CreateForRelease("P", CVLVersion("1"))));
  EXPECT_FALSE(CPlayableRef::CreateFromCWProductRef(CCWProductRef(CCWProductRef::REF_TYPE_POINTER, "ptr", -1, -1, -1)));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PlayableRefTest, DebugLines) {
  LogCapture log;
  CPlayableRef_Name(CVLVersion("2"), "me", PLAYABLE_TYPE_DEMO, "Game", CVLVersion("1.0")).OutputDebugInfo(LVL_INFO);
  CPlayableRef_Hash("h").OutputDebugInfo(LVL_INFO);
  CPlayableRef_Hash("quiet").OutputDebugInfo(LVL_DEBUG);  // above the source's maximum level
  std::vector<std::string> vecMessages;
  for (const auto& line : log.Lines()) vecMessages.push_back(line.message);
  // The comparison is exact in order and count: a line from the debug call would be a seventh
  // entry and fail it.
  EXPECT_EQ((std::vector<std::string>{"Release: 2", "Owner:   me", "Type:    demo", "Name:    Game", "Version: 1.0",
                                      "Hash:    h"}),
            vecMessages);
}

}  // namespace
