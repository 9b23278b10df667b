// The JSON object model's guards on outside text: nesting beyond the limit and NUL bytes
// are refused with a reason before anything is parsed, and values of any depth are
// refused without a walk that could run the stack out.
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/nested_json.h"

namespace {

using velmora_test::NestedJsonObjects;

// A value nested nLevels deep, built without recursion.
json::Value NestedValue(size_t nLevels) {
  json::Value root = json::Value::object();
  json::Value* pInner = &root;
  for (size_t n = 1; n < nLevels; ++n) pInner = &((*pInner)["a"] = json::Value::object());
  return root;
}

TEST(JsonText, RefusesNestingBeyondTheLimitAndNulBytesWithTheirReason) {
  const struct {
    const char* szName;
    std::string strText;
    const char* szError;  // the start of the reason; nullptr when the text is read
  } arrCases[] = {
      {"at the limit", NestedJsonObjects(json::MAX_NESTING_DEPTH), nullptr},
      {"arrays at the limit",
       "{\"a\":" + std::string(json::MAX_NESTING_DEPTH - 1, '[') + std::string(json::MAX_NESTING_DEPTH - 1, ']') + "}",
       nullptr},
      {"one level beyond", NestedJsonObjects(json::MAX_NESTING_DEPTH + 1),
       "JSON text nests deeper than 64 levels at offset 320"},
      {"100,000 levels", NestedJsonObjects(100000), "JSON text nests deeper than 64 levels"},
      {"arrays beyond", "{\"a\":" + std::string(100000, '['), "JSON text nests deeper than 64 levels at offset 68"},
      {"brackets inside strings do not count", "{\"a\":\"" + std::string(1000, '{') + "\\\"[[[\"}", nullptr},
      {"a NUL byte after the object", std::string("{\"a\":1}") + '\0' + "{", "unexpected NUL byte at offset 7"},
      {"a NUL byte inside a string", std::string("{\"a\":\"x") + '\0' + "\"}", "unexpected NUL byte at offset 7"},
      {"not an object", "[1]", "JSON text is not an object"},
  };
  for (const auto& c : arrCases) {
    SCOPED_TRACE(c.szName);
    json::Object obj;
    obj.SetMember("old", 1);
    CBWString strError;
    const bool bRead = json::Object::FromText(c.strText, obj, &strError);
    if (c.szError == nullptr) {
      EXPECT_TRUE(bRead) << strError;
      continue;
    }
    EXPECT_FALSE(bRead);
    EXPECT_EQ(std::string(strError.c_str()).rfind(c.szError, 0), 0u) << strError;
    EXPECT_TRUE(obj.HasMember("old"));  // untouched
  }
}

TEST(JsonValue, RefusesValuesNestedBeyondTheLimitWithoutRecursing) {
  json::Object obj;
  EXPECT_TRUE(json::Object::FromValue(NestedValue(json::MAX_NESTING_DEPTH), obj));
  EXPECT_FALSE(json::Object::FromValue(NestedValue(json::MAX_NESTING_DEPTH + 1), obj));
  // Deep enough that a recursive copy would run the stack out.
  EXPECT_FALSE(json::Object::FromValue(NestedValue(1000000), obj));
  json::Array arr;
  json::Value array = json::Value::array();
  array.push_back(NestedValue(1000000));
  EXPECT_FALSE(json::Array::FromValue(array, arr));
  EXPECT_TRUE(arr.empty());
}

}  // namespace
