// The names of a product folder: which names are passing ones.
#include "core/product_folder/product_folder_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builder results and hand-written lookalikes go through the same check, so a change to how a name
// is built must keep IsPassing in agreement. A prefix alone is not enough: ".new-save-" followed
// directly by ".old-" and the layer must be refused.
TEST(ProductFolderNameTest, PassingNamesAreThoseOfAStepUnderWay) {
  // Doubled in one row below, so a stepped-aside save is tried with both 32 and 64 characters.
  const std::string strLayer(32, 'c');
  const struct {
    // Owns its text, because several rows are built from temporaries.
    std::string strName;
    bool bPassing;
  } arrCases[] = {
      {ProductFolderName::Staging(strLayer), true},
      {ProductFolderName::SteppedAside(strLayer), true},
      {ProductFolderName::BeingRemoved(42), true},
      {ProductFolderName::SaveBeingAdded(42), true},
      {ProductFolderName::SaveSteppedAside(ProductFolderName::SaveBeingAdded(42), strLayer), true},
      {ProductFolderName::SaveSteppedAside(ProductFolderName::SaveBeingAdded(42), strLayer + strLayer), true},
      {ProductFolderName::SaveBeingAdded(42) + ".old-mine", false},
      {".new-save-.old-" + strLayer, false},
      {"product-123456789.xml", true},
      {strLayer, false},
      {ProductFolderName::Archives(strLayer), false},
      {ProductFolderName::kLockFile, false},
      {ProductFolderName::kRetiredList, false},
      {"product.xml", false},
      {".savelayers", false},
      {"my-mods-new", false},
  };
  for (const auto& c : arrCases) {
    // Names the row in a failure, as EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.strName);
    EXPECT_EQ(c.bPassing, ProductFolderName::IsPassing(c.strName));
  }
}

}  // namespace
