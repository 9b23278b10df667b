/*
 * Checks the helpers that read and write typed values on json::Object and json::Array. A failed
 * read returns false, leaves the caller's value as it was, and puts its reason in the log and,
 * when one is passed, in the error string. Numbers of every width tested here travel through
 * double, which is what the rounding, wrapping and clamping cases pin down. A LogCapture has to be
 * alive before the call whose text is looked up in it.
 */
#include "common/json/json_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// A parse failure is recorded but does not stop the test: the caller goes on with whatever object
// is returned.
json::Object Parse(const std::string& strText) {
  json::Object obj;
  CBWString strError;
  EXPECT_TRUE(json::Object::FromText(strText, obj, &strError)) << strError;
  return obj;
}

TEST(JsonHelpers, MissingPropertyTextGoesToCallerAndLog) {
  LogCapture log;
  const json::Object obj;
  // The preset text shows that a failed read does not clear the output.
  CBWString strValue = "old";
  CBWString strError;
  EXPECT_FALSE(JSON_GetPropValue(obj, "n", strValue, &strError));
  EXPECT_EQ("Object didn't have 'n' property.", strError);
  EXPECT_EQ("old", strValue);
  EXPECT_TRUE(log.Contains("Object didn't have 'n' property."));
  // Without an error string the text is only logged.
  EXPECT_FALSE(JSON_GetPropValue(obj, "n", strValue));
}

TEST(JsonHelpers, WrongKindTextsNameTheWantedKindAndTheLibraryMessage) {
  const json::Object obj = Parse(R"({"s":"5","n":1.5,"b":true,"a":[],"o":{},"z":null})");
  struct Case {
    const char* szProp;
    const char* szExpected;
    // Each lambda passes an output of a different type, and that type picks the overload, so one
    // loop can cover them all.
    std::function<bool(CBWString*)> read;
  };
  CBWString strOut;
  double dOut = 0;
  bool bOut = false;
  json::Array arrOut;
  json::Object objOut;
  int32_t nOut = 7;
  const Case kCases[] = {
      {"n", "Property 'n' was not a string: [json.exception.type_error.302] type must be string, but is number",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "n", strOut, p); }},
      {"s", "Property 's' was not a number: [json.exception.type_error.302] type must be number, but is string",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "s", dOut, p); }},
      {"b", "Property 'b' was not a number: [json.exception.type_error.302] type must be number, but is boolean",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "b", dOut, p); }},
      {"n", "Property 'n' was not a bool: [json.exception.type_error.302] type must be boolean, but is number",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "n", bOut, p); }},
      {"o", "Property 'o' was not an Array: [json.exception.type_error.302] type must be array, but is object",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "o", arrOut, p); }},
      {"a", "Property 'a' was not an Object: [json.exception.type_error.302] type must be object, but is array",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "a", objOut, p); }},
      {"z", "Property 'z' was not a string: [json.exception.type_error.302] type must be string, but is null",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "z", strOut, p); }},
      {"s", "Property 's' was not a number: [json.exception.type_error.302] type must be number, but is string",
       [&](CBWString* p) { return JSON_GetPropValue(obj, "s", nOut, p); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szExpected);
    // Each case needs its own capture: the text for 's' as a number occurs twice, for double and
    // for int32_t, and in a shared log the second could pass on the first one's entry.
    LogCapture log;
    CBWString strError;
    EXPECT_FALSE(c.read(&strError));
    EXPECT_EQ(c.szExpected, strError);
    EXPECT_TRUE(log.Contains(c.szExpected));
  }
  // The int32_t reader failed on 's', so the preset 7 has to survive.
  EXPECT_EQ(7, nOut);
}

TEST(JsonHelpers, IntegerReaderAddsCallReportAfterNumberText) {
  LogCapture log;
  const json::Object obj = Parse(R"({"n":"5"})");
  int32_t nValue = 0;
  EXPECT_FALSE(JSON_GetPropValue(obj, "n", nValue, nullptr));
  // The logged call names dValue: the integer reader goes through the double reader and reports
  // that call's failure as well.
  EXPECT_TRUE(log.Contains("Call JSON_GetPropValue(rObject, szPropName, dValue, pStrError) failed"));
}

TEST(JsonHelpers, NumberConversions) {
  const json::Object obj = Parse(R"({"m1":-1,"p":2.9,"n":-2.9,"f":1.5,"big":1e300})");
  uint32_t uValue = 0;
  int32_t nValue = 0;
  float fValue = 0;
  uint64_t u64 = 0;
  ASSERT_TRUE(JSON_GetPropValue(obj, "m1", uValue));
  // A negative number wraps for an unsigned target instead of clamping to 0: -1 becomes 2^32 - 1.
  EXPECT_EQ(4294967295u, uValue);
  ASSERT_TRUE(JSON_GetPropValue(obj, "p", nValue));
  EXPECT_EQ(2, nValue);
  ASSERT_TRUE(JSON_GetPropValue(obj, "n", nValue));
  // Fractions are cut toward zero; rounding down would give -3 here.
  EXPECT_EQ(-2, nValue);
  ASSERT_TRUE(JSON_GetPropValue(obj, "f", fValue));
  EXPECT_EQ(1.5f, fValue);
  // Out of range clamps rather than invoking undefined conversions.
  ASSERT_TRUE(JSON_GetPropValue(obj, "big", nValue));
  EXPECT_EQ(INT32_MAX, nValue);
  ASSERT_TRUE(JSON_GetPropValue(obj, "big", u64));
  // UINT64_MAX has no exact double. The nearest one is 2^64, which is already out of range, so
  // this limit cannot come from a round trip through double.
  EXPECT_EQ(UINT64_MAX, u64);
}

TEST(JsonHelpers, SixtyFourBitValuesTravelAsDoubles) {
  json::Object obj;
  // 2^53 + 1 is the first positive integer a double cannot hold. It lies halfway between 2^53 and
  // 2^53 + 2 and rounds to the even neighbour, so 9007199254740993 is read back as
  // 9007199254740992.
  const int64_t nWritten = (int64_t{1} << 53) + 1;
  ASSERT_TRUE(JSON_SetPropValue(obj, "v", nWritten));
  int64_t nRead = 0;
  ASSERT_TRUE(JSON_GetPropValue(obj, "v", nRead));
  EXPECT_EQ(int64_t{1} << 53, nRead);
  ASSERT_TRUE(JSON_SetPropValue(obj, "i", 5));
  // Even a small int is stored as a floating-point number, so code that inspects the raw value
  // must not expect the integer kind.
  EXPECT_TRUE(obj.GetValue()["i"].is_number_float());
}

TEST(JsonHelpers, SettingAnExistingKeyReplacesInPlace) {
  json::Object obj;
  ASSERT_TRUE(JSON_SetPropValue(obj, "a", CBWString("1")));
  ASSERT_TRUE(JSON_SetPropValue(obj, "b", CBWString("2")));
  ASSERT_TRUE(JSON_SetPropValue(obj, "a", CBWString("3")));
  // The second write to "a" neither repeats the member nor moves it behind "b".
  EXPECT_EQ(R"({"a":"3","b":"2"})", obj.ToText());
}

TEST(JsonHelpers, StringsArraysAndObjectsRoundTrip) {
  json::Object obj;
  json::Array arr;
  ASSERT_TRUE(JSON_AddArrayElt(arr, "x"));
  // These are the UTF-8 bytes of an accented word. The 't' is not a hex digit, so it ends the
  // escape before it and the literal need not be split.
  ASSERT_TRUE(JSON_AddArrayElt(arr, "\xc3\xa9t\xc3\xa9"));
  json::Object inner;
  ASSERT_TRUE(JSON_SetPropValue(inner, "k", true));
  ASSERT_TRUE(JSON_SetPropValue(obj, "s", "caf\xc3\xa9"));
  ASSERT_TRUE(JSON_SetPropValue(obj, "arr", arr));
  ASSERT_TRUE(JSON_SetPropValue(obj, "obj", inner));

  // Going out to text and back tests escaping and nesting too, not just the members in memory.
  const json::Object back = Parse(obj.ToText());
  CBWString strValue;
  ASSERT_TRUE(JSON_GetPropValue(back, "s", strValue));
  EXPECT_EQ("caf\xc3\xa9", strValue);
  json::Array arrBack;
  ASSERT_TRUE(JSON_GetPropValue(back, "arr", arrBack));
  ASSERT_EQ(2u, arrBack.size());
  ASSERT_TRUE(JSON_GetArrayElt(arrBack, 1, strValue));
  EXPECT_EQ("\xc3\xa9t\xc3\xa9", strValue);
  json::Object innerBack;
  ASSERT_TRUE(JSON_GetPropValue(back, "obj", innerBack));
  bool bValue = false;
  ASSERT_TRUE(JSON_GetPropValue(innerBack, "k", bValue));
  EXPECT_TRUE(bValue);
}

TEST(JsonHelpers, ArrayElementErrors) {
  LogCapture log;
  json::Array arr;
  // An array may mix kinds: the 3 is accepted here and only fails when it is read as a string.
  ASSERT_TRUE(json::Array::FromValue(json::Value::parse(R"(["a","b",3])"), arr));
  CBWString strValue = "old";
  CBWString strError;
  // Valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_FALSE(JSON_GetArrayElt(arr, 3, strValue, &strError));
  EXPECT_EQ("Invalid index 3 for array of size 3.", strError);
  EXPECT_FALSE(JSON_GetArrayElt(arr, 2, strValue, &strError));
  EXPECT_EQ("Element at index 2 was not a string: [json.exception.type_error.302] type must be string, but is number",
            strError);
  EXPECT_EQ("old", strValue);
  EXPECT_TRUE(log.Contains("Invalid index 3 for array of size 3."));
}

TEST(JsonHelpers, TypedValues) {
  json::Object obj;
  // Empty text for an "int" is stored as null, not as 0 and not as a failure.
  ASSERT_TRUE(JSON_SetTypedPropValue(obj, "i", "int", ""));
  EXPECT_TRUE(obj.GetValue()["i"].is_null());
  ASSERT_TRUE(JSON_SetTypedPropValue(obj, "j", "int", "12"));
  {
    LogCapture log;
    // Text that does not parse is refused before the member is touched, so "j" still holds 12
    // afterwards.
    EXPECT_FALSE(JSON_SetTypedPropValue(obj, "j", "int", "x1"));
    EXPECT_TRUE(log.Contains("Call CInt::FromString(rStrValue, nValue) failed"));
  }
  EXPECT_EQ(12.0, obj.GetValue()["j"].get<double>());
  // Type names are case-sensitive: "Bool" is not taken as a boolean type and its text is stored as
  // a string, while "bool" converts, and accepts "TRUE" in capitals.
  ASSERT_TRUE(JSON_SetTypedPropValue(obj, "b", "Bool", "true"));
  EXPECT_EQ("true", obj.GetValue()["b"].get<std::string>());
  ASSERT_TRUE(JSON_SetTypedPropValue(obj, "c", "bool", "TRUE"));
  EXPECT_EQ(true, obj.GetValue()["c"].get<bool>());
  ASSERT_TRUE(JSON_SetTypedPropValue(obj, "f", "float", "1.5"));
  EXPECT_EQ(1.5, obj.GetValue()["f"].get<double>());
}

TEST(JsonHelpers, NullNamesAndNullMembers) {
  LogCapture log;
  json::Object obj;
  EXPECT_FALSE(JSON_SetPropValue(obj, nullptr, CBWString("x")));
  CBWString strValue;
  EXPECT_FALSE(JSON_GetPropValue(obj, nullptr, strValue));
  EXPECT_TRUE(log.Contains("Handed in NULL szPropName"));
  // The refused write must not have left a member behind.
  EXPECT_TRUE(obj.empty());

  ASSERT_TRUE(JSON_SetPropValueToNull(obj, "z"));
  // Presence is about the key, so a member holding null counts as there.
  EXPECT_TRUE(JSON_HasProperty(obj, "z"));
  EXPECT_FALSE(JSON_HasProperty(obj, "y"));
}

TEST(JsonHelpers, TextThatIsNotAnObjectIsRefused) {
  json::Object obj;
  CBWString strError;
  EXPECT_FALSE(json::Object::FromText("[1]", obj, &strError));
  EXPECT_EQ("JSON text is not an object", strError);
  EXPECT_FALSE(json::Object::FromText("{", obj, &strError));
  // Only the error's kind is looked for, since the rest of the message is the JSON library's
  // wording.
  EXPECT_NE(std::string::npos, strError.find("parse_error"));
  // A number beyond a double's range is refused, not thrown at the caller.
  EXPECT_FALSE(json::Object::FromText(R"({"type":"mouse_move","x":1e99999,"y":0})", obj, &strError));
  EXPECT_NE(std::string::npos, strError.find("out_of_range"));
  EXPECT_TRUE(obj.empty());
}

}  // namespace
