// The user data folder preference is read through one object made on first use, so this
// case runs in a binary of its own, where that first use happens inside the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/util/registry_value.h"
#include "core/model/product.h"
#include "tests/support/temp_dir.h"

namespace {

class UserDataDirPrefTest : public velmora_test::TempDirTest {};

TEST_F(UserDataDirPrefTest, PreferenceNamesTheUserDataFolder) {
  const std::filesystem::path userData = root() / "U";
  CBWRegistryValue objPref("Velmora", "User Data Directory", CBWRegistryValue::FLAG_USER_DOMAIN);
  ASSERT_TRUE(objPref.WriteValue(CBWString(userData.string())));

  CBWString strSaves;
  ASSERT_TRUE(CProduct::GetUserSavesDirectory("Game", strSaves));
  EXPECT_EQ(strSaves.GetUTF8(), (userData / "Game" / "Saves").string());
  CBWString strMods;
  ASSERT_TRUE(CProduct::GetUserModsDirectory("Game", strMods));
  EXPECT_EQ(strMods.GetUTF8(), (userData / "Game" / "Mods").string());
  EXPECT_FALSE(std::filesystem::exists(userAppSupport() / "Brackwater Software" / "Velmora"));
}

}  // namespace
