/*
 * Exercises a product as the holder of releases ordered by version and of one layer table keyed by
 * hash. Each test builds its own product, fills it directly or through the shared model helpers,
 * and checks return values and lookups, for several refusals together with the logged text. A
 * LogCapture has to exist before the calls whose messages it is asked about. Releases and
 * playables point back to their parents without owning the product, so a test holds the product
 * pointer for as long as it needs the whole tree.
 */
#include "core/model/product.h"

#include <gtest/gtest.h>

#include "tests/core/model/model_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::AddPlayable;
using velmora_test::AddRelease;
using velmora_test::Hash64;
using velmora_test::LogCapture;
using velmora_test::MakeLayer;
using velmora_test::MakeNamedLayer;

TEST(Product, ReleasesKeepInsertionOrderAndSortByVersion) {
  const CProductPtr spProduct = CProduct::Create();
  EXPECT_FALSE(spProduct->GetNewestRelease());
  const CReleasePtr sp110 = AddRelease(spProduct, "1.10");
  const CReleasePtr sp19 = AddRelease(spProduct, "1.9");
  const CReleasePtr sp2 = AddRelease(spProduct, "2");
  ASSERT_TRUE(sp110 && sp19 && sp2);
  // The list follows the order of the calls, while the newest release is picked by version.
  EXPECT_EQ((CProduct::ReleaseVec{sp110, sp19, sp2}), spProduct->GetReleases());
  EXPECT_EQ(sp2, spProduct->GetNewestRelease());

  // 1.01 and 1.1 are one key of the version map.
  const CReleasePtr sp1_1 = AddRelease(spProduct, "1.1");
  LogCapture log;
  // Built with CRelease::Create so that the refused AddRelease call on the product can be checked
  // by itself.
  const CReleasePtr sp1_01 = CRelease::Create(spProduct, CVLVersion("1.01"), false);
  EXPECT_FALSE(spProduct->AddRelease(sp1_01));
  EXPECT_TRUE(log.Contains("Version 1.01 already added."));
  EXPECT_EQ(sp1_1, spProduct->GetRelease(CVLVersion("1.01")));
  // Four releases stand: 1.10, 1.9, 2 and 1.1. The refused 1.01 left nothing in the list.
  EXPECT_EQ(4u, spProduct->GetReleases().size());

  // Removal has to clear both views, the lookup by version and the ordered list. The releases that
  // remain keep their relative order.
  ASSERT_TRUE(spProduct->RemoveRelease(sp19));
  EXPECT_FALSE(spProduct->GetRelease(CVLVersion("1.9")));
  EXPECT_EQ((CProduct::ReleaseVec{sp110, sp2, sp1_1}), spProduct->GetReleases());
  EXPECT_FALSE(spProduct->RemoveRelease(sp19));
  EXPECT_TRUE(log.Contains("Version 1.9 not found."));
}

TEST(Product, PlayableByHashComesFromTheGreatestReleaseThatHoldsIt) {
  // Both insertion orders are run, so a lookup that simply took the first or the last match added
  // would fail one pass. With true, spFirst is version 2 and spA is expected; with false, spSecond
  // is version 2 and spB is expected.
  for (bool bNewestFirst : {true, false}) {
    SCOPED_TRACE(bNewestFirst);
    const CProductPtr spProduct = CProduct::Create();
    const CReleasePtr spFirst = AddRelease(spProduct, bNewestFirst ? "2" : "1");
    const CReleasePtr spSecond = AddRelease(spProduct, bNewestFirst ? "1" : "2");
    const CPlayablePtr spA = AddPlayable(spFirst, Hash64('a'), "P");
    const CPlayablePtr spB = AddPlayable(spSecond, Hash64('a'), "P");
    EXPECT_EQ(bNewestFirst ? spA : spB, spProduct->GetPlayableByHash(Hash64('a')));
    EXPECT_FALSE(spProduct->GetPlayableByHash(Hash64('b')));
  }
  // A release without a version never supplies the result.
  const CProductPtr spProduct = CProduct::Create();
  const CReleasePtr spEmpty = AddRelease(spProduct, "");
  AddPlayable(spEmpty, Hash64('a'), "P");
  EXPECT_FALSE(spProduct->GetPlayableByHash(Hash64('a')));
}

TEST(Product, SavePlayableQueries) {
  const CProductPtr spProduct = CProduct::Create();
  // Without any playables both queries are false, so "only saves" does not hold for an empty
  // product.
  EXPECT_FALSE(spProduct->ContainsOnlySavePlayables());
  EXPECT_FALSE(spProduct->ContainsSavePlayables());
  const CReleasePtr spRelease = AddRelease(spProduct, "1");
  AddPlayable(spRelease, "s", "Save", "1", PLAYABLE_TYPE_SAVE);
  EXPECT_TRUE(spProduct->ContainsOnlySavePlayables());
  // An auto-save does not count as a save here: adding it turns the "only" query from true to
  // false.
  AddPlayable(spRelease, "t", "Auto", "1", PLAYABLE_TYPE_AUTO_SAVE);
  EXPECT_FALSE(spProduct->ContainsOnlySavePlayables());
  EXPECT_TRUE(spProduct->ContainsSavePlayables());
  PlayableVec vecAll;
  ASSERT_TRUE(spProduct->GetAllPlayables(vecAll));
  EXPECT_EQ(2u, vecAll.size());
}

TEST(Product, LayerTableKeysLayersByHash) {
  const CProductPtr spProduct = CProduct::Create();
  const CLayerPtr spA = MakeLayer(Hash64('a'));
  const CLayerPtr spB = MakeLayer(Hash64('b'));
  ASSERT_TRUE(spProduct->AddLayer(spA));
  ASSERT_TRUE(spProduct->AddLayer(spB));
  LogCapture log;
  EXPECT_FALSE(spProduct->AddLayer(MakeLayer(Hash64('a'))));
  EXPECT_TRUE(log.Contains("Already had layer with hash '" + Hash64('a').GetUTF8() + "'"));
  EXPECT_FALSE(spProduct->AddLayer(MakeLayer("")));
  EXPECT_TRUE(log.Contains("!rStrHash.empty() is false"));
  EXPECT_FALSE(spProduct->AddLayer(nullptr));
  EXPECT_EQ(spA, spProduct->GetLayerByHash(Hash64('a')));

  // Re-keying onto a hash another layer has leaves both entries alone.
  EXPECT_FALSE(spProduct->UpdateLayerHash(spA, Hash64('b')));
  EXPECT_EQ(spA, spProduct->GetLayerByHash(Hash64('a')));
  EXPECT_EQ(spB, spProduct->GetLayerByHash(Hash64('b')));
  EXPECT_EQ(Hash64('a'), spA->GetHash());

  // A successful re-key moves the entry and changes the layer's own hash with it, so table key and
  // object stay in step.
  ASSERT_TRUE(spProduct->UpdateLayerHash(spA, Hash64('c')));
  EXPECT_FALSE(spProduct->GetLayerByHash(Hash64('a')));
  EXPECT_EQ(spA, spProduct->GetLayerByHash(Hash64('c')));
  EXPECT_EQ(Hash64('c'), spA->GetHash());

  // A different object under the same hash is not re-keyed.
  EXPECT_FALSE(spProduct->UpdateLayerHash(MakeLayer(Hash64('b')), Hash64('d')));
  EXPECT_TRUE(log.Contains("itLayer->second == spLayer is false"));
}

TEST(Product, LayerByNameLooksInTheNewestRelease) {
  const CProductPtr spProduct = CProduct::Create();
  EXPECT_FALSE(spProduct->GetLayerByName("Bin"));
  const CReleasePtr sp1 = AddRelease(spProduct, "1");
  const CReleasePtr sp2 = AddRelease(spProduct, "2");
  const CLayerPtr spOld = MakeLayer(Hash64('1'));
  const CLayerPtr spNew = MakeLayer(Hash64('2'));
  // Both releases use the name "Bin" for layers of different hashes, so the result shows which
  // release was searched.
  ASSERT_TRUE(sp1->AddLayer(MakeNamedLayer("Bin", spOld)));
  ASSERT_TRUE(sp2->AddLayer(MakeNamedLayer("Bin", spNew)));
  EXPECT_EQ(spNew, spProduct->GetLayerByName("Bin"));
}

TEST(Product, NameFileAndClearing) {
  const CProductPtr spProduct = CProduct::Create();
  LogCapture log;
  // Setting the first name, or the same name again, logs nothing. Only a change to a different
  // name is logged, and it still takes effect.
  spProduct->SetName("A");
  spProduct->SetName("A");
  EXPECT_TRUE(log.Lines().empty());
  spProduct->SetName("B");
  EXPECT_TRUE(log.Contains("Product already had name 'A' - changing to 'B'"));
  spProduct->SetProductDirectory("/content/B");
  spProduct->SetProductFile("product.xml");
  EXPECT_EQ("/content/B/product.xml", spProduct->GetFullFilename());

  const CReleasePtr spRelease = AddRelease(spProduct, "1");
  spRelease->AddLayer(MakeNamedLayer("Bin", MakeLayer(Hash64('a'))));
  ASSERT_TRUE(spProduct->ClearProduct());
  EXPECT_TRUE(spProduct->GetReleases().empty());
  EXPECT_TRUE(spProduct->GetLayers().empty());
  EXPECT_FALSE(spProduct->GetNewestRelease());
  EXPECT_EQ("B", spProduct->GetName());
}

TEST(Product, ChildrenDoNotKeepTheProductAlive) {
  CProductPtr spProduct = CProduct::Create();
  const std::weak_ptr<CProduct> wpProduct = spProduct;
  const CReleasePtr spRelease = AddRelease(spProduct, "1");
  const CPlayablePtr spPlayable = AddPlayable(spRelease, "", "P");
  // Release and playable are still held here, so a strong pointer from either of them back to the
  // product would keep wpProduct from expiring.
  spProduct.reset();
  EXPECT_TRUE(wpProduct.expired());
  LogCapture log;
  EXPECT_FALSE(spRelease->GetProduct());
  EXPECT_TRUE(log.Contains("spProduct is NULL"));
  EXPECT_EQ(spRelease, spPlayable->GetRelease());
}

}  // namespace
