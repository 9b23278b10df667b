/*
 * Checks CCWProductRef, which keeps a reference to a product, release or playable as one joined
 * text, a type and three part lengths. The factory functions join the parts, the getters use the
 * type and the lengths to cut them out again, and ToJSON and FromJSON carry the same parts under
 * named keys. The tests follow that path from building to reading, printing, converting and
 * comparing, and use the captured log to tell which check refused a bad request.
 */
#include "core/model/cw_product_ref.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// EXPECT_TRUE is used because gtest's ASSERT macros need a function that returns void. When the
// text does not parse, the test is marked as failed but still goes on with obj.
json::Object Parse(const char* szText) {
  json::Object obj;
  EXPECT_TRUE(json::Object::FromText(szText, obj));
  return obj;
}

TEST(CWProductRef, PartsAreKeptBackToBackWithTheirLengths) {
  // "P", "1.2" and "N" are joined without separators, so only the lengths 1, 3 and 1 tell where a
  // part ends: the version starts at offset 1 and the playable name at offset 4.
  const CCWProductRef ref = CCWProductRef::CreateForPlayableName("P", CVLVersion("1.2"), "N");
  EXPECT_EQ("P1.2N", ref.GetRef());
  EXPECT_EQ(1, ref.GetProductNameLength());
  EXPECT_EQ(3, ref.GetVersionLength());
  EXPECT_EQ(1, ref.GetPlayableNameLength());
  CVLVersion objRelease;
  ASSERT_TRUE(ref.GetReleaseVersion(objRelease));
  EXPECT_EQ("1.2", objRelease.ToString());
  CBWString strName;
  ASSERT_TRUE(ref.GetPlayableName(strName));
  EXPECT_EQ("N", strName);

  // The fourth part has no length among the three the constructor takes. In "Game2Save0.9" the
  // first three parts fill 4 + 1 + 4 = 9 characters, and the playable version is the rest, "0.9".
  const CCWProductRef full =
      CCWProductRef::CreateForPlayableNameAndVersion("Game", CVLVersion("2"), "Save", CVLVersion("0.9"));
  CVLVersion objVersion;
  ASSERT_TRUE(full.GetPlayableVersion(objVersion));
  EXPECT_EQ("0.9", objVersion.ToString());
  EXPECT_EQ("PLAYABLE_NAME_AND_VERSION: 'Game' '2' 'Save' '0.9'", full.ToDebugString());
  EXPECT_EQ("RELEASE: 'Game' '2' ''", CCWProductRef::CreateForRelease("Game", CVLVersion("2")).ToDebugString());
  EXPECT_EQ("PLAYABLE_HASH: 'Game' 'abc'", CCWProductRef::CreateForPlayableHash("Game", "abc").ToDebugString());
  EXPECT_EQ("POINTER: 'ptr'", CCWProductRef(CCWProductRef::REF_TYPE_POINTER, "ptr", -1, -1, -1).ToDebugString());
}

TEST(CWProductRef, GettersRefuseWhatTheTypeOrLengthsDoNotAllow) {
  // A length of -1 marks a part that the reference does not have, which is different from a part
  // that is empty.
  const CCWProductRef pointer(CCWProductRef::REF_TYPE_POINTER, "ptr", -1, -1, -1);
  const CCWProductRef hash = CCWProductRef::CreateForPlayableHash("P", "h");
  struct Case {
    const char* szCondition;
    // The call is wrapped so that it runs inside the loop, while that case's LogCapture exists,
    // and not when the table is built.
    std::function<bool()> get;
  };
  CBWString strOut = "untouched";
  CVLVersion objOut;
  const Case kCases[] = {
      {"m_nProductNameLength >= 0 is false", [&] { return pointer.GetProductName(strOut); }},
      {"m_nVersionLength >= 0 is false", [&] { return hash.GetReleaseVersion(objOut); }},
      {"m_eType == REF_TYPE_POINTER is false", [&] { return hash.GetPointerName(strOut); }},
      {"m_eType == REF_TYPE_PLAYABLE_HASH is false", [&] { return pointer.GetPlayableHash(strOut); }},
      {"m_eType == REF_TYPE_PLAYABLE_NAME || m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION is false",
       [&] { return hash.GetPlayableName(strOut); }},
      {"m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION is false",
       [&] { return CCWProductRef::CreateForPlayableName("P", CVLVersion("1"), "N").GetPlayableVersion(objOut); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szCondition);
    LogCapture log;
    EXPECT_FALSE(c.get());
    // The log carries the text of the failed condition itself, so rewording a check in the class
    // changes what has to be expected here.
    EXPECT_TRUE(log.Contains(c.szCondition));
  }
  // The string getters in the table share strOut, so one look after the loop shows that no refused
  // call wrote to it.
  EXPECT_EQ("untouched", strOut);

  // Lengths that point past the text give empty parts rather than a crash.
  const CCWProductRef odd(CCWProductRef::REF_TYPE_PLAYABLE_NAME, "ab", 5, 4, 3);
  // The name would start at 5 + 4 = 9, well past the two characters of "ab". The type allows the
  // call, so it succeeds and gives an empty text.
  ASSERT_TRUE(odd.GetPlayableName(strOut));
  EXPECT_TRUE(strOut.empty());
}

TEST(CWProductRef, TypeTexts) {
  EXPECT_EQ("PLAYABLE_HASH", CCWProductRef::ConvertRefTypeToString(CCWProductRef::REF_TYPE_PLAYABLE_HASH));
  // REF_TYPE_COUNT has no name of its own and is written as its number.
  EXPECT_EQ("6", CCWProductRef::ConvertRefTypeToString(CCWProductRef::REF_TYPE_COUNT));
  EXPECT_EQ(CCWProductRef::REF_TYPE_RELEASE, CCWProductRef::ConvertStringToRefType("RELEASE"));
  EXPECT_EQ(CCWProductRef::REF_TYPE_PLAYABLE_HASH, CCWProductRef::ConvertStringToRefType("3"));
  // A text made of digits is converted without a range check, so an unknown number comes back as
  // it is. Refusing it is left to FromJSON, which the value 7 shows further down.
  EXPECT_EQ(42, CCWProductRef::ConvertStringToRefType("42"));
  LogCapture log;
  // Names are matched with their case. This one matches none, and as it is not a number either,
  // the result is REF_TYPE_COUNT.
  EXPECT_EQ(CCWProductRef::REF_TYPE_COUNT, CCWProductRef::ConvertStringToRefType("Playable_Hash"));
  EXPECT_TRUE(log.Contains("CInt::BeginsString(rStrRefType) == rStrRefType.length() is false"));
}

TEST(CWProductRef, JsonCarriesExactlyTheKeysOfTheType) {
  struct Case {
    CCWProductRef ref;
    const char* szJson;
  };
  const Case kCases[] = {
      {CCWProductRef(CCWProductRef::REF_TYPE_POINTER, "update", -1, -1, -1),
       R"({"product_ref_type":"POINTER","pointer":"update"})"},
      {CCWProductRef(CCWProductRef::REF_TYPE_PRODUCT, "Game", 4, -1, -1),
       R"({"product_ref_type":"PRODUCT","product_name":"Game"})"},
      {CCWProductRef::CreateForRelease("Game", CVLVersion("1.01")),
       R"({"product_ref_type":"RELEASE","product_name":"Game","release_version":"1.01"})"},
      {CCWProductRef::CreateForPlayableHash("Game", "abc"),
       R"({"product_ref_type":"PLAYABLE_HASH","product_name":"Game","playable_hash":"abc"})"},
      {CCWProductRef::CreateForPlayableName("Game", CVLVersion("2"), "Main"),
       R"({"product_ref_type":"PLAYABLE_NAME","product_name":"Game","release_version":"2","playable_name":"Main"})"},
      {CCWProductRef::CreateForPlayableNameAndVersion("Game", CVLVersion("2"), "Save", CVLVersion("1.0")),
       R"({"product_ref_type":"PLAYABLE_NAME_AND_VERSION","product_name":"Game","release_version":"2",)"
       R"("playable_name":"Save","playable_version":"1.0"})"},
      {CCWProductRef(), R"({"product_ref_type":"6"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szJson);
    json::Object obj;
    ASSERT_TRUE(c.ref.ToJSON(obj));
    // The whole text is compared, so the order of the keys is checked along with their presence.
    EXPECT_EQ(c.szJson, obj.ToText());
    // A default-constructed reference can be written, as type "6", but FromJSON refuses that type,
    // so there is nothing to read back.
    if (c.ref.GetType() == CCWProductRef::REF_TYPE_COUNT) continue;
    CCWProductRef back;
    ASSERT_TRUE(back.FromJSON(Parse(c.szJson), nullptr));
    EXPECT_EQ(c.ref, back);
    // Equal references must have equal hashes, or an unordered_set would keep both.
    EXPECT_EQ(hash_value(c.ref), hash_value(back));
  }
}

TEST(CWProductRef, FromJsonFailures) {
  struct Case {
    const char* szJson;
    const char* szLog;
    const char* szErrorText;  // null: no error text expected
  };
  const Case kCases[] = {
      {R"({"pointer":"x"})", "Call JSON_GetPropValue(rJSONObject, SZ_PRODUCT_REF_TYPE, strRefType, pStrError) failed",
       "Object didn't have 'product_ref_type' property."},
      {R"({"product_ref_type":"4","product_name":"P","release_version":"1"})",
       "Call JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_NAME, strPlayableName, pStrError) failed",
       "Object didn't have 'playable_name' property."},
      {R"({"product_ref_type":"RELEASE","product_name":"P","release_version":2})",
       "Call JSON_GetPropValue(rJSONObject, SZ_RELEASE_VERSION, strReleaseVersion, pStrError) failed",
       "Property 'release_version' was not a string: [json.exception.type_error.302] type must be string, but is "
       "number"},
      {R"({"product_ref_type":"6"})", "m_eType != REF_TYPE_COUNT is false", nullptr},
      {R"({"product_ref_type":"7"})", "Unknown product ref type 7", nullptr},
      {R"({"product_ref_type":"Playable_Hash"})", "m_eType != REF_TYPE_COUNT is false", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szJson);
    LogCapture log;
    CCWProductRef ref;
    CBWString strError;
    EXPECT_FALSE(ref.FromJSON(Parse(c.szJson), &strError));
    EXPECT_TRUE(log.Contains(c.szLog));
    // A null szErrorText means the error text must stay empty: a missing or mistyped property is
    // reported to the caller, while a bad type value shows up only in the log.
    EXPECT_EQ(c.szErrorText ? c.szErrorText : "", strError);
  }
  // The type text 4 reads as a playable-name reference.
  CCWProductRef ref;
  ASSERT_TRUE(ref.FromJSON(Parse(R"({"product_ref_type":"4","product_name":"P","release_version":"1",)"
                                 R"("playable_name":"N","extra":"ignored"})"),
                           nullptr));
  EXPECT_EQ(CCWProductRef::CreateForPlayableName("P", CVLVersion("1"), "N"), ref);
}

TEST(CWProductRef, EqualityAndHashSeeHowTheTextIsSplit) {
  // Both texts join to "ab1.2", split as 2 + 3 characters here and as 3 + 2 below. Comparing the
  // text alone would make them equal.
  const CCWProductRef a = CCWProductRef::CreateForRelease("ab", CVLVersion("1.2"));
  const CCWProductRef b = CCWProductRef::CreateForRelease("ab1", CVLVersion(".2"));
  EXPECT_EQ(a.GetRef(), b.GetRef());
  EXPECT_NE(a, b);
  // The third entry repeats the first, so the set ends up with two.
  std::unordered_set<CCWProductRef> setRefs = {a, b, CCWProductRef::CreateForRelease("ab", CVLVersion("1.2"))};
  EXPECT_EQ(2u, setRefs.size());
  // The combination is done in 32 bits.
  EXPECT_LE(hash_value(a), 0xFFFFFFFFu);
}

}  // namespace
