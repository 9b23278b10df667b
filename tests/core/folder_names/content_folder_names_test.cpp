// The names the content documents and the product folder's owner share: the layer folder's
// name made only of a hash that can name a folder, and a save's folder parsed back in either form.
#include "core/folder_names/content_folder_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kSave = std::string(32, 'a') + std::string(32, 'b');

TEST(ContentFolderNamesTest, ASaveFolderIsParsedBackInEitherFormAndHoldsOnlyItsSave) {
  const struct {
    std::string strName;
    bool bHoldsSave;  // whether the folder of that name is kSave's
    bool bParsed;     // whether the name is a save's folder at all
  } arrCases[] = {
      {kSave.substr(0, 32), true, true},    // the form saves are made in
      {kSave, true, true},                  // the whole hash, an older form
      {std::string(32, 'b'), false, true},  // another save's
      {std::string(32, 'a') + std::string(32, 'c'), false, true},
      {kSave.substr(0, 31), false, false},  // neither form
      {kSave + "0", false, false},
      {std::string(32, 'A'), false, false},  // not lowercase
      {kSave.substr(0, 32) + "-new", false, false},
      {".tempsavelayers", false, false},
      {"", false, false},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.strName);
    const CContentFolderNames::SaveFolderName objName = CContentFolderNames::ParseSaveFolderName(c.strName);
    EXPECT_EQ(c.bParsed, !objName.strHash.empty());
    EXPECT_EQ(c.bHoldsSave, objName.Holds(kSave));
  }
  // A folder holds the save of a whole hash only, never of a piece of text that starts it.
  EXPECT_FALSE(CContentFolderNames::ParseSaveFolderName(kSave.substr(0, 32)).Holds(kSave.substr(0, 40)));
}

TEST(ContentFolderNamesTest, OnlyAHashThatCanNameAFolderMakesALayerName) {
  EXPECT_EQ(kSave.substr(0, 32), CContentFolderNames::LayerName(CBWString(kSave.c_str())).GetUTF8());
  for (const std::string& strText : {kSave.substr(0, 32), kSave + "a", std::string(64, 'G'), std::string("../x")}) {
    SCOPED_TRACE(strText);
    EXPECT_TRUE(CContentFolderNames::LayerName(CBWString(strText.c_str())).empty());
  }
}

}  // namespace
