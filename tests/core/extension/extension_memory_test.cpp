// The memory callbacks and conversions of the extension host. Leaks and overruns are caught
// by the sanitizers: every block made here is freed through the host's releases only.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/extension/extension.h"
#include "core/pocket/pocket_launch_data.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// Used to build counts whose size in bytes cannot be held in a size_t.
constexpr size_t kMax = std::numeric_limits<size_t>::max();

// Builds a string in a block from the host's allocator. The allocator is given the number of
// characters without the terminator and adds room for one, which is why writing at index
// str.size() stays inside the block.
template <typename TChar>
TChar* Copy(const std::basic_string<TChar>& str, TChar* (*pfAlloc)(void*, size_t)) {
  TChar* sz = pfAlloc(nullptr, str.size());
  std::copy(str.begin(), str.end(), sz);
  sz[str.size()] = 0;
  return sz;
}
// The block comes from the host's allocator and belongs to whoever holds the pointer. In these
// tests it is stored in a record and freed when that record's array is released.
VX2Char* Str2(const std::string& str) { return Copy<VX2Char>(str, &CExtension::VL2_AllocString); }
VXChar* Str1(const std::wstring& str) { return Copy<VXChar>(str, &CExtension::VL_AllocString); }

// For zero bytes the loop does not run and the result is true, so an array of zero records passes
// without being read.
bool AllZero(const void* pv, size_t nBytes) {
  const auto* p = static_cast<const unsigned char*>(pv);
  for (size_t i = 0; i < nBytes; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Every array allocator: a zero-filled block of count records; a count whose byte size
// does not fit is refused with null; the matching release takes the block and null.
TEST(ExtensionMemoryTest, ArrayAllocatorsZeroFillRefuseOverflowAndReleaseNull) {
  // The functions take and return plain void pointers, so that allocators of different record
  // types fit in one table.
  struct Case {
    const char* szName;
    size_t nRecordSize;
    std::function<void*(size_t)> fnAlloc;
    std::function<bool(size_t, void*)> fnFree;
  };
// Builds a case from one allocator, its release and the record type. The allocator's name becomes
// the case name, and the same type gives both the record size and the cast, so the two cannot
// disagree.
#define ARRAY_CASE(alloc, release, type)                                                                 \
  Case {                                                                                                 \
#alloc, sizeof(type), [](size_t n) -> void* { return CExtension::alloc(nullptr, n); },                 \
        [](size_t n, void* pv) { return CExtension::release(nullptr, n, static_cast<type*>(pv)); } \
  }
  const std::vector<Case> vecCases = {
      ARRAY_CASE(VL_AllocStringArray, VL_FreeStringArray, VXChar*),
      ARRAY_CASE(VL2_AllocStringArray, VL2_FreeStringArray, VX2Char*),
      ARRAY_CASE(VL_AllocAttrDefArray, VL_FreeAttrDefArray, VXAttributeDef),
      ARRAY_CASE(VL_AllocUserDataArray, VL_FreeUserDataArray, VXUserData),
      ARRAY_CASE(VL_AllocAttrValueArrayV4, VL_FreeAttrValueArrayV4, VXAttributeValueV4),
      ARRAY_CASE(VL_AllocAttrDefArrayV4, VL_FreeAttrDefArrayV4, VXAttributeDefV4),
      ARRAY_CASE(VL_AllocUserDataArrayV4, VL_FreeUserDataArrayV4, VXUserDataV4),
      ARRAY_CASE(VL_AllocUserDataArrayV7, VL_FreeUserDataArrayV7, VXUserDataV7),
      ARRAY_CASE(VL2_AllocAttrDefArray, VL2_FreeAttrDefArray, VX2AttributeDef),
      ARRAY_CASE(VL2_AllocUserDataArray, VL2_FreeUserDataArray, VX2UserData),
      ARRAY_CASE(VL2_AllocAttrValueArray, VL2_FreeAttrValueArray, VX2AttributeValue),
  };
#undef ARRAY_CASE
  LogCapture log;
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.szName);
    // A count of 0 must still give a block that is not null, because null is how the allocators
    // report failure.
    for (size_t nCount : {size_t{0}, size_t{1}, size_t{3}}) {
      void* pv = c.fnAlloc(nCount);
      ASSERT_NE(pv, nullptr);
      EXPECT_TRUE(AllZero(pv, nCount * c.nRecordSize));
      EXPECT_TRUE(c.fnFree(nCount, pv));
    }
    // The second count is the smallest whose byte size does not fit. With 8-byte records and a
    // 64-bit size_t it is 2^61, and 2^61 x 8 wraps to 0, so an unchecked multiplication would ask
    // for 0 bytes and seem to succeed.
    for (size_t nCount : {kMax, kMax / c.nRecordSize + 1}) {
      log.Clear();
      EXPECT_EQ(c.fnAlloc(nCount), nullptr) << nCount;
      EXPECT_TRUE(log.Contains("Creation of pvBlock failed"));
    }
    // With null the count of 5 must be ignored, as there are no records to walk through.
    EXPECT_TRUE(c.fnFree(5, nullptr));
  }
}

TEST(ExtensionMemoryTest, StringBlocksHoldLengthPlusOneCharactersAndRefuseOverflow) {
  for (size_t nLength : {size_t{0}, size_t{1}, size_t{17}}) {
    SCOPED_TRACE(nLength);
    // The sanitizer catches a block one character too short.
    VXChar* szWide = CExtension::VL_AllocString(nullptr, nLength);
    ASSERT_NE(szWide, nullptr);
    // The loop runs up to and including nLength, so it also writes the place of the terminator: 18
    // characters for a length of 17.
    for (size_t i = 0; i <= nLength; ++i) szWide[i] = L'x';
    EXPECT_TRUE(CExtension::VL_FreeString(nullptr, szWide));
    VX2Char* szNarrow = CExtension::VL2_AllocString(nullptr, nLength);
    ASSERT_NE(szNarrow, nullptr);
    std::memset(szNarrow, 'x', nLength + 1);
    EXPECT_TRUE(CExtension::VL2_FreeString(nullptr, szNarrow));
  }
  // With 4-byte characters and a 64-bit size_t, kMax + 1 wraps to 0, and kMax / 4 + 1 = 2^62
  // characters wrap to 0 bytes. For kMax / 4 - 1 the size is 2^64 - 4 bytes, which fits the type
  // but cannot be allocated; that must give null as well, not an exception.
  for (size_t nLength : {kMax, kMax / 4, kMax / 4 - 1}) {
    SCOPED_TRACE(nLength);
    EXPECT_EQ(CExtension::VL_AllocString(nullptr, nLength), nullptr);
  }
  // Here the characters are single bytes, so it is adding the terminator that wraps the size to 0.
  EXPECT_EQ(CExtension::VL2_AllocString(nullptr, kMax), nullptr);
  EXPECT_TRUE(CExtension::VL_FreeString(nullptr, nullptr));
  EXPECT_TRUE(CExtension::VL2_FreeString(nullptr, nullptr));
}

// The releases free every string and nested array the records hold, skipping nulls; the
// leak checker fails the run when any is left.
TEST(ExtensionMemoryTest, ReleasesFreeEverythingTheRecordsHold) {
  // The array starts zero-filled, so entries 0 and 2 stay null around the string in the middle.
  // The release has to skip the first null and still reach entry 1.
  VX2Char** arrStrings = CExtension::VL2_AllocStringArray(nullptr, 3);
  arrStrings[1] = Str2("middle");
  EXPECT_TRUE(CExtension::VL2_FreeStringArray(nullptr, 3, arrStrings));

  VX2AttributeDef* arrDefs2 = CExtension::VL2_AllocAttrDefArray(nullptr, 2);
  arrDefs2[0].m_szType = Str2("int");
  arrDefs2[0].m_szName = Str2("speed");
  arrDefs2[0].m_szDisplayName = Str2("Speed");
  arrDefs2[0].m_szMinValue = Str2("1");
  arrDefs2[0].m_szMaxValue = Str2("9");
  // The release is told only how many definitions there are. The length of the nested array has to
  // come from this field, so it must match the allocation that follows.
  arrDefs2[0].m_nNumValidValues = 2;
  arrDefs2[0].m_arrValidValues = CExtension::VL2_AllocAttrValueArray(nullptr, 2);
  arrDefs2[0].m_arrValidValues[0].m_szValue = Str2("1");
  arrDefs2[0].m_arrValidValues[0].m_szDisplay = Str2("slow");
  // The display text of this second value is left null, next to a first value that has both
  // strings.
  arrDefs2[0].m_arrValidValues[1].m_szValue = Str2("9");
  // The second definition has no display name and no valid values.
  arrDefs2[1].m_szType = Str2("string");
  arrDefs2[1].m_szName = Str2("nick");
  EXPECT_TRUE(CExtension::VL2_FreeAttrDefArray(nullptr, 2, arrDefs2));

  // In this record the valid values are plain strings, not pairs of value and display text. The
  // second of the two stays null.
  VXAttributeDef* arrDefs1 = CExtension::VL_AllocAttrDefArray(nullptr, 1);
  arrDefs1[0].m_szType = Str1(L"enum");
  arrDefs1[0].m_szName = Str1(L"colour");
  arrDefs1[0].m_szMinValue = Str1(L"a");
  arrDefs1[0].m_szMaxValue = Str1(L"z");
  arrDefs1[0].m_nNumValidValues = 2;
  arrDefs1[0].m_arrValidValues = CExtension::VL_AllocStringArray(nullptr, 2);
  arrDefs1[0].m_arrValidValues[0] = Str1(L"red");
  EXPECT_TRUE(CExtension::VL_FreeAttrDefArray(nullptr, 1, arrDefs1));

  // Only the display name and one value are filled here. The type, the name and the limits stay
  // null and must be skipped.
  VXAttributeDefV4* arrDefs4 = CExtension::VL_AllocAttrDefArrayV4(nullptr, 1);
  arrDefs4[0].m_szDisplayName = Str1(L"Colour");
  arrDefs4[0].m_nNumValidValues = 1;
  arrDefs4[0].m_arrValidValues = CExtension::VL_AllocAttrValueArrayV4(nullptr, 1);
  arrDefs4[0].m_arrValidValues[0].m_szDisplay = Str1(L"Red");
  EXPECT_TRUE(CExtension::VL_FreeAttrDefArrayV4(nullptr, 1, arrDefs4));

  VXUserData* arrUsers1 = CExtension::VL_AllocUserDataArray(nullptr, 1);
  arrUsers1[0].m_szID = Str1(L"token");
  arrUsers1[0].m_szName = Str1(L"ann");
  arrUsers1[0].m_nNumValues = 2;
  arrUsers1[0].m_arrValues = CExtension::VL_AllocStringArray(nullptr, 2);
  // The first value stays null, so the release must carry on past it to free the second.
  arrUsers1[0].m_arrValues[1] = Str1(L"v");
  EXPECT_TRUE(CExtension::VL_FreeUserDataArray(nullptr, 1, arrUsers1));

  VXUserDataV4* arrUsers4 = CExtension::VL_AllocUserDataArrayV4(nullptr, 1);
  arrUsers4[0].m_szID = Str1(L"token");
  arrUsers4[0].m_nNumValues = 1;
  arrUsers4[0].m_arrValues = CExtension::VL_AllocAttrValueArrayV4(nullptr, 1);
  arrUsers4[0].m_arrValues[0].m_szValue = Str1(L"v");
  EXPECT_TRUE(CExtension::VL_FreeUserDataArrayV4(nullptr, 1, arrUsers4));

  // The first record is left entirely zero. The release must pass over it and still free what the
  // second one holds, including a nested array whose strings are all null.
  VXUserDataV7* arrUsers7 = CExtension::VL_AllocUserDataArrayV7(nullptr, 2);
  arrUsers7[1].m_szName = Str1(L"bob");
  arrUsers7[1].m_nNumValues = 1;
  arrUsers7[1].m_arrValues = CExtension::VL_AllocAttrValueArrayV4(nullptr, 1);
  EXPECT_TRUE(CExtension::VL_FreeUserDataArrayV7(nullptr, 2, arrUsers7));

  // The value carries both its strings here, so the release has to free the user's strings, the
  // two inside the value, the nested array and the outer array.
  VX2UserData* arrUsers2 = CExtension::VL2_AllocUserDataArray(nullptr, 1);
  arrUsers2[0].m_szID = Str2("token");
  arrUsers2[0].m_szName = Str2("cy");
  arrUsers2[0].m_nNumValues = 1;
  arrUsers2[0].m_arrValues = CExtension::VL2_AllocAttrValueArray(nullptr, 1);
  arrUsers2[0].m_arrValues[0].m_szValue = Str2("v");
  arrUsers2[0].m_arrValues[0].m_szDisplay = Str2("V");
  EXPECT_TRUE(CExtension::VL2_FreeUserDataArray(nullptr, 1, arrUsers2));
}

TEST(ExtensionMemoryTest, HostStringsAndConversionsBackToText) {
  // "aé€": 6 bytes of UTF-8, 3 wide characters; the wide block is as long as the bytes,
  // its rest zero.
  const CBWString strText("a\xC3\xA9\xE2\x82\xAC");
  VXChar* szWide = CExtension::Helper_AllocString(nullptr, strText);
  ASSERT_NE(szWide, nullptr);
  // The block has room for 6 bytes plus a terminator, 7 characters in all. Three are used by the
  // text, which leaves four zeros.
  const std::vector<VXChar> vecExpected = {L'a', 0xE9, 0x20AC, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<VXChar>(szWide, szWide + 7), vecExpected);
  // The conversion back ends at the first zero, so the unused rest of the block does not become
  // part of the text.
  EXPECT_EQ(CExtension::Helper_ToCBWString(szWide), strText);
  CExtension::VL_FreeString(nullptr, szWide);

  LogCapture log;
  VX2Char* szNarrow = CExtension::HelperVL2_AllocString(nullptr, strText);
  ASSERT_NE(szNarrow, nullptr);
  // The narrow form keeps the UTF-8 bytes as they are, so nothing is converted in this direction
  // or the other.
  EXPECT_STREQ(szNarrow, strText.c_str());
  EXPECT_TRUE(log.Contains("Allocating VL2Char for " + std::string(strText.c_str())));
  EXPECT_EQ(CExtension::Helper_ToCBWString(szNarrow), strText);
  CExtension::VL2_FreeString(nullptr, szNarrow);

  // The casts choose between the narrow and the wide overload, as a bare null would fit both. Null
  // becomes an empty text.
  EXPECT_EQ(CExtension::Helper_ToCBWString(static_cast<const VX2Char*>(nullptr)), CBWString());
  EXPECT_EQ(CExtension::Helper_ToCBWString(static_cast<const VXChar*>(nullptr)), CBWString());
}

TEST(ExtensionMemoryTest, PlayableRecordsFromLaunchData) {
  const CPocketLaunchData objData({"/content/extra", "/content/layer \xC3\xA9"}, "mode=duel", "en_GB");

  VX2Playable objPlayable2{};
  // Fills the record with copies that it owns: an array of layer paths in the order of the launch
  // data, and two strings. The matching free call has to follow.
  ASSERT_TRUE(CExtension::HelperVL2_AllocPlayable(&objData, objPlayable2));
  ASSERT_EQ(objPlayable2.m_nNumLayerPaths, 2u);
  EXPECT_STREQ(objPlayable2.m_arrLayerPaths[0], "/content/extra");
  EXPECT_STREQ(objPlayable2.m_arrLayerPaths[1], "/content/layer \xC3\xA9");
  EXPECT_STREQ(objPlayable2.m_szPlayableParams, "mode=duel");
  EXPECT_STREQ(objPlayable2.m_szLocale, "en_GB");
  CExtension::HelperVL2_FreePlayable(objPlayable2);
  // Freeing also resets the count and the pointers, so the record holds no stale addresses and can
  // be filled again.
  EXPECT_EQ(objPlayable2.m_nNumLayerPaths, 0u);
  EXPECT_EQ(objPlayable2.m_arrLayerPaths, nullptr);
  EXPECT_EQ(objPlayable2.m_szPlayableParams, nullptr);
  EXPECT_EQ(objPlayable2.m_szLocale, nullptr);

  VXPlayable objPlayable1{};
  ASSERT_TRUE(CExtension::Helper_AllocPlayable(&objData, objPlayable1));
  ASSERT_EQ(objPlayable1.m_nNumLayerPaths, 2u);
  // The wide record converts the text instead of widening single bytes: the two UTF-8 bytes C3 A9
  // become the one character U+00E9.
  EXPECT_EQ(std::wstring(objPlayable1.m_arrLayerPaths[1]), L"/content/layer \u00e9");
  EXPECT_EQ(std::wstring(objPlayable1.m_szPlayableParams), L"mode=duel");
  CExtension::Helper_FreePlayable(objPlayable1);
  EXPECT_EQ(objPlayable1.m_arrLayerPaths, nullptr);

  // No layer folders: a zero-length array, not null.
  const CPocketLaunchData objEmpty({}, "", "");
  VX2Playable objNoLayers{};
  ASSERT_TRUE(CExtension::HelperVL2_AllocPlayable(&objEmpty, objNoLayers));
  EXPECT_EQ(objNoLayers.m_nNumLayerPaths, 0u);
  // The empty array is still a block of its own, so this record needs the free call below like any
  // other.
  EXPECT_NE(objNoLayers.m_arrLayerPaths, nullptr);
  CExtension::HelperVL2_FreePlayable(objNoLayers);

  // A record without a layer array gets its strings freed only.
  VX2Playable objStringsOnly{};
  objStringsOnly.m_szPlayableParams = Str2("p");
  // The count claims 4 paths while the array is null. The free call has to test the array pointer
  // and must not trust the count.
  objStringsOnly.m_nNumLayerPaths = 4;
  CExtension::HelperVL2_FreePlayable(objStringsOnly);
  EXPECT_EQ(objStringsOnly.m_szPlayableParams, nullptr);
  // The count is reset only together with an array, so it keeps its 4 here.
  EXPECT_EQ(objStringsOnly.m_nNumLayerPaths, 4u);

  LogCapture log;
  // Without launch data both calls fail and log the reason. The two records were freed above, so
  // reusing them here loses no memory.
  EXPECT_FALSE(CExtension::HelperVL2_AllocPlayable(nullptr, objPlayable2));
  EXPECT_FALSE(CExtension::Helper_AllocPlayable(nullptr, objPlayable1));
  EXPECT_TRUE(log.Contains("Handed in NULL pLaunchData"));
}

}  // namespace
