/*
 * Checks that a save description survives being written to JSON and read back, how reading fails
 * on missing or mistyped properties, and how the list of layer folders to keep is matched against
 * paths on disk. Most tests start from one fully filled description, turn it into a JSON object,
 * and damage that object in one place before reading it again. Failures show in up to three
 * places: the returned false, the optional error string and the log.
 */
#include "core/model/save_playable_desc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::LogCapture;

json::Object Parse(const std::string& strText) {
  json::Object obj;
  // A parse error is recorded without stopping the test, so the caller still gets an object back.
  EXPECT_TRUE(json::Object::FromText(strText, obj));
  return obj;
}

// Every field gets a different value, so two fields swapped in writing or reading would show. The
// hash text is there to prove that it gets lost on the way.
CSavePlayableDesc MakeDesc() {
  const CPlayableDesc desc("Game", CVLVersion("1.0"), "hash-not-carried", "me", PLAYABLE_TYPE_SAVE, "Slot 1",
                           CVLVersion("3"));
  return CSavePlayableDesc(desc, "-load", "run", "from", "/saves/new", {"/layers/a", "/layers/b"}, "en", "My save",
                           "At the castle");
}

TEST(SavePlayableDesc, JsonRoundTripKeepsEveryFieldButTheHash) {
  const CSavePlayableDesc written = MakeDesc();
  json::Object obj;
  ASSERT_TRUE(written.ToJSON(obj));
  std::vector<std::string> vecKeys;
  for (const auto& item : obj.GetValue().items()) vecKeys.push_back(item.key());
  // Comparing vectors pins the order of the keys as well as their names, and shows that no key
  // carries the playable's own hash.
  EXPECT_EQ((std::vector<std::string>{"product", "release", "playable_owner", "playable_type", "playable_name",
                                      "playable_version", "playable_params", "running_playable_hash",
                                      "saved_from_playable_hash", "save_layer_dir", "layer_dirs_to_keep", "locale",
                                      "save_name", "save_desc"}),
            vecKeys);
  EXPECT_EQ("save", obj.GetValue()["playable_type"].get<std::string>());

  CSavePlayableDesc read;
  ASSERT_TRUE(read.FromJSON(Parse(obj.ToText()), nullptr));
  const CPlayableDesc& desc = read.GetPlayableDesc();
  EXPECT_EQ("Game", desc.GetProduct());
  EXPECT_EQ("1.0", desc.GetRelease().ToString());
  EXPECT_TRUE(desc.GetHash().empty());
  EXPECT_EQ("me", desc.GetOwner());
  EXPECT_EQ(PLAYABLE_TYPE_SAVE, desc.GetType());
  EXPECT_EQ("Slot 1", desc.GetName());
  EXPECT_EQ("3", desc.GetVersion().ToString());
  EXPECT_EQ("-load", read.GetPlayableParams());
  EXPECT_EQ("run", read.GetRunningPlayableHash());
  EXPECT_EQ("from", read.GetSavedFromPlayableHash());
  EXPECT_EQ("/saves/new", read.GetSaveLayerDir());
  EXPECT_EQ(written.GetLayerDirsToKeep(), read.GetLayerDirsToKeep());
  EXPECT_EQ("en", read.GetLocale());
  EXPECT_EQ("My save", read.GetSaveName());
  EXPECT_EQ("At the castle", read.GetSaveDesc());
  EXPECT_EQ("product=Game release=1.0 name=Slot 1", read.ToDebugString());
}

TEST(SavePlayableDesc, DefaultDescriptionWritesUnknownTypeThatDoesNotReadBack) {
  json::Object obj;
  // Writing accepts a description whose type was never set; the refusal comes only on reading.
  ASSERT_TRUE(CSavePlayableDesc().ToJSON(obj));
  EXPECT_EQ("UNKNOWN", obj.GetValue()["playable_type"].get<std::string>());
  // An empty list is still written as an array. Leaving the key out would make reading fail, since
  // the property is required.
  EXPECT_TRUE(obj.GetValue()["layer_dirs_to_keep"].is_array());
  EXPECT_TRUE(obj.GetValue()["layer_dirs_to_keep"].empty());
  LogCapture log;
  CSavePlayableDesc read;
  EXPECT_FALSE(read.FromJSON(obj, nullptr));
  EXPECT_TRUE(log.Contains("Unrecognized playable type 'UNKNOWN'"));
  EXPECT_TRUE(log.Contains("eType != PLAYABLE_TYPE_COUNT is false"));
}

TEST(SavePlayableDesc, FromJsonFailuresNameTheStepAndTheProperty) {
  json::Object full;
  ASSERT_TRUE(MakeDesc().ToJSON(full));
  struct Case {
    const char* szKey;
    const char* szCall;
  };
  // The expected calls must match the logged text character by character, argument names included,
  // so renaming a variable in FromJSON also means changing this table.
  const Case kCases[] = {
      {"product", "JSON_GetPropValue(rJSONObject, SZ_PRODUCT, strProduct, pStrError)"},
      {"playable_version", "JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_VERSION, strVersion, pStrError)"},
      {"running_playable_hash",
       "JSON_GetPropValue(rJSONObject, SZ_RUNNING_PLAYABLE_HASH, m_strRunningPlayableHash, pStrError)"},
      {"layer_dirs_to_keep", "JSON_GetPropValue(rJSONObject, SZ_LAYER_DIRS_TO_KEEP, jarrLayerDirsToKeep, pStrError)"},
      {"save_desc", "JSON_GetPropValue(rJSONObject, SZ_SAVE_DESC, m_strSaveDesc, pStrError)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szKey);
    json::Value value = full.GetValue();
    // Each pass removes one key from a fresh copy of the complete object, so that key alone can
    // cause the failure.
    value.erase(c.szKey);
    json::Object obj;
    ASSERT_TRUE(json::Object::FromValue(value, obj));
    LogCapture log;
    CSavePlayableDesc read;
    CBWString strError;
    EXPECT_FALSE(read.FromJSON(obj, &strError));
    EXPECT_EQ(CBWString::FormatString("Object didn't have '%s' property.", c.szKey), strError);
    EXPECT_TRUE(log.Contains(std::string("Call ") + c.szCall + " failed"));
    // A failed read does not roll back: the object stays partly filled with the properties that
    // came before the missing one.
    if (std::string(c.szKey) == "save_desc") {
      EXPECT_EQ("My save", read.GetSaveName());  // read before the failure
    }
  }
}

TEST(SavePlayableDesc, LayerDirsToKeepCollapseDuplicatesAndRefuseNonStrings) {
  json::Object full;
  ASSERT_TRUE(MakeDesc().ToJSON(full));
  json::Value value = full.GetValue();
  value["layer_dirs_to_keep"] = json::Value::array({"/x", "/x"});
  json::Object obj;
  ASSERT_TRUE(json::Object::FromValue(value, obj));
  CSavePlayableDesc read;
  ASSERT_TRUE(read.FromJSON(obj, nullptr));
  EXPECT_EQ(1u, read.GetLayerDirsToKeep().size());

  value["layer_dirs_to_keep"] = json::Value::array({"/x", 5});
  ASSERT_TRUE(json::Object::FromValue(value, obj));
  LogCapture log;
  CSavePlayableDesc bad;
  CBWString strError;
  EXPECT_FALSE(bad.FromJSON(obj, &strError));
  // A bad array element is only logged. The error string stays empty, so a caller cannot rely on
  // it to explain every failure.
  EXPECT_TRUE(strError.empty());
  EXPECT_TRUE(log.Contains("Call JSON_GetArrayElt(jarrLayerDirsToKeep, index, strLayerDirToKeep) failed"));
}

class SavePlayableDescDiskTest : public velmora_test::TempDirTest {};

TEST_F(SavePlayableDescDiskTest, KeepLayerDirComparesFileSystemObjects) {
  const std::filesystem::path dirKept = root() / "layers" / "kept";
  std::filesystem::create_directories(dirKept);
  std::filesystem::create_directories(root() / "layers" / "other");
  // The link gives the kept folder a second path with different text, which a plain string
  // comparison would miss.
  std::filesystem::create_directory_symlink(dirKept, root() / "link");
  const CSavePlayableDesc desc(CPlayableDesc(), "", "", "", "", {CBWString(dirKept.string())}, "", "", "");

  EXPECT_TRUE(desc.KeepLayerDir(CBWString(dirKept.string())));
  EXPECT_TRUE(desc.KeepLayerDir(CBWString(dirKept.string() + "/")));
  EXPECT_TRUE(desc.KeepLayerDir(CBWString((root() / "link").string())));
  EXPECT_FALSE(desc.KeepLayerDir(CBWString((root() / "layers" / "other").string())));
  // A path that does not exist gives false rather than an error, and the default description,
  // whose list is empty, keeps nothing.
  EXPECT_FALSE(desc.KeepLayerDir(CBWString((root() / "missing").string())));
  EXPECT_FALSE(CSavePlayableDesc().KeepLayerDir(CBWString(dirKept.string())));
}

}  // namespace
