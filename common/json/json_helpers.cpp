/*
 * Reads and writes named members of JSON objects and string elements of arrays, reporting a
 * missing member or a wrong kind through a false result. The property writers meet in one local
 * SetMember, which checks the name before storing; the numeric ones convert to double first. The
 * property readers find the member and check its kind before extracting it, so the library's
 * throwing accessors are not called on the wrong kind. The float and integer readers build on the
 * double reader and differ in how they narrow its result. State lives in the caller's objects.
 */
#include "common/json/json_helpers.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/conversion/bool_text.h"
#include "common/conversion/float_text.h"
#include "common/conversion/int_text.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// Hands a reader's error text to the caller and to the log.
void ReportReadError(const CBWString& strError, CBWString* pStrError) {
  // The out string is optional; the log gets the text whether or not the caller asked for it.
  if (pStrError != nullptr) *pStrError = strError;
  // The text goes in as an argument, not as the format, because a property name inside it may
  // contain a percent sign.
  BW_LOG_ERROR(VELMORA, "%s", strError.c_str());
}

// The JSON library's own message for a value of the wrong kind.
std::string WrongKindText(const json::Value& value, const char* szWanted) {
  // Builds the library's exception object without throwing it, just to borrow its wording: a
  // number where a string is wanted gives "[json.exception.type_error.302] type must be string,
  // but is number". The text is copied into the returned string before the temporary exception is
  // destroyed.
  return json::Value::type_error::create(302, std::string("type must be ") + szWanted + ", but is " + value.type_name(),
                                         nullptr)
      .what();
}

// The member of that name, or null with the error text handed on.
const json::Value* FindMember(const json::Object& rObject, const char* szPropName, CBWString* pStrError) {
  const json::Value& object = rObject.GetValue();
  const auto it = object.find(szPropName);
  // The pointer leads into rObject's own storage. ordered_json keeps members in a vector, so
  // adding or removing a member can invalidate it; callers must extract the value before the
  // object changes.
  if (it != object.end()) return &*it;
  ReportReadError(CBWString::FormatString("Object didn't have '%s' property.", szPropName), pStrError);
  return nullptr;
}

// The member when it has the wanted kind; else null with "Property '%s' was not <noun>: %s".
const json::Value* FindMemberOfKind(const json::Object& rObject, const char* szPropName,
                                    bool (json::Value::*pfnIs)() const, const char* szKind, const char* szNoun,
                                    CBWString* pStrError) {
  // FindMember has already reported a missing member, so returning here avoids a second error for
  // the same failure.
  const json::Value* pValue = FindMember(rObject, szPropName, pStrError);
  if (pValue == nullptr) return nullptr;
  // pfnIs is one of the library's is_... tests, called through a member pointer. A member holding
  // JSON null is present but fails the tests used here, so it is reported as a wrong kind, not as
  // missing.
  if ((pValue->*pfnIs)()) return pValue;
  const std::string strLibraryText = WrongKindText(*pValue, szKind);
  ReportReadError(CBWString::FormatString("Property '%s' was not %s: %s", szPropName, szNoun, strLibraryText.c_str()),
                  pStrError);
  return nullptr;
}

// Takes the value by copy, then moves it into the object; callers passing a temporary pay for no
// second copy of a long string or a large tree.
bool SetMember(json::Object& rObject, const char* szPropName, json::Value value) {
  if (BW_IS_NULL_ARG(szPropName)) return false;
  rObject.SetMember(szPropName, std::move(value));
  return true;
}

// Truncates toward zero into the target's range; NaN reads as 0.
template <typename IntType>
IntType TruncateToRange(double dValue) {
  // Must come first: comparisons with NaN are false, so it would slip past both range tests into
  // an integer cast that is undefined for it.
  if (std::isnan(dValue)) return 0;
  const double dTruncated = std::trunc(dValue);
  constexpr IntType nMin = std::numeric_limits<IntType>::min();
  constexpr IntType nMax = std::numeric_limits<IntType>::max();
  // The range is tested in double, before the cast, because casting an out-of-range double to an
  // integer is undefined. For int32_t, 3e9 gives 2147483647 and -3e9 gives -2147483648; infinities
  // end at the same limits.
  if (dTruncated <= static_cast<double>(nMin)) return nMin;
  // The double nearest to the maximum of a 64-bit type is 2^63 or 2^64, beyond the range.
  if (dTruncated >= static_cast<double>(nMax)) return nMax;
  // Just values strictly between the two limits arrive here, so the cast is defined: -3.9 was
  // truncated to -3.0 and becomes -3.
  return static_cast<IntType>(dTruncated);
}

}  // namespace

bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, bool bValue) {
  return SetMember(rObject, szPropName, json::Value(bValue));
}

// NaN and infinity are accepted and kept in memory, but the library writes them as null in JSON
// text.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, double dValue) {
  return SetMember(rObject, szPropName, json::Value(dValue));
}

// Widening is exact but exposes the float's rounding: 0.1f is stored as about 0.100000001490116.
// Reading it back as a float restores the same value.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, float fValue) {
  return SetMember(rObject, szPropName, json::Value(static_cast<double>(fValue)));
}

// The double makes this a floating-point number to the library, so 5 appears in its JSON text as
// 5.0.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, int nValue) {
  return SetMember(rObject, szPropName, json::Value(static_cast<double>(nValue)));
}

bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, unsigned int uValue) {
  return SetMember(rObject, szPropName, json::Value(static_cast<double>(uValue)));
}

// Beyond 2^53 neighbouring integers share a double: 9007199254740993 is stored as
// 9007199254740992.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, int64_t nValue) {
  return SetMember(rObject, szPropName, json::Value(static_cast<double>(nValue)));
}

// The largest value rounds up to 2^64 as a double; the uint64_t reader clamps that back to
// 18446744073709551615.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, uint64_t uValue) {
  return SetMember(rObject, szPropName, json::Value(static_cast<double>(uValue)));
}

bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const CBWString& rStrValue) {
  return SetMember(rObject, szPropName, json::Value(rStrValue.GetUTF8()));
}

bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const char* szValue) {
  return JSON_SetPropValue(rObject, szPropName, CBWString::FromUTF8(szValue));
}

// Stores a deep copy, so later changes to rArray do not show in rObject.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const json::Array& rArray) {
  return SetMember(rObject, szPropName, rArray.GetValue());
}

bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const json::Object& rValue) {
  return SetMember(rObject, szPropName, rValue.GetValue());
}

// The member exists afterwards: JSON_HasProperty answers true, while the typed readers fail on it
// with a wrong-kind error.
bool JSON_SetPropValueToNull(json::Object& rObject, const char* szPropName) {
  return SetMember(rObject, szPropName, json::Value(nullptr));
}

bool JSON_SetTypedPropValue(json::Object& rObject, const char* szPropName, const CBWString& rStrType,
                            const CBWString& rStrValue) {
  // This branch and the float one have no failure path for the text: whatever the conversion
  // returns is stored. Only "int" can refuse its text.
  if (rStrType == "bool") {
    const bool bValue = CBool::FromString(rStrValue);
    return !BW_CALL_FAILED(JSON_SetPropValue(rObject, szPropName, bValue));
  }
  if (rStrType == "float") {
    const float fValue = CFloat::FromString(rStrValue);
    return !BW_CALL_FAILED(JSON_SetPropValue(rObject, szPropName, fValue));
  }
  if (rStrType == "int") {
    // Tested before the conversion, so an empty text means "no value" and is not treated as a
    // malformed int.
    if (rStrValue.empty()) return !BW_CALL_FAILED(JSON_SetPropValueToNull(rObject, szPropName));
    int nValue = 0;
    if (BW_CALL_FAILED(CInt::FromString(rStrValue, nValue))) return false;
    return !BW_CALL_FAILED(JSON_SetPropValue(rObject, szPropName, nValue));
  }
  return !BW_CALL_FAILED(JSON_SetPropValue(rObject, szPropName, rStrValue));
}

bool JSON_AddArrayElt(json::Array& rArray, const CBWString& rStrValue) {
  rArray.Append(json::Value(rStrValue.GetUTF8()));
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, CBWString& rStrValue,
                       CBWString* pStrError) {
  // A null name returns before the lookup and before an error text is built, so *pStrError keeps
  // its old content.
  if (BW_IS_NULL_ARG(szPropName)) return false;
  const json::Value* pValue =
      FindMemberOfKind(rObject, szPropName, &json::Value::is_string, "string", "a string", pStrError);
  if (pValue == nullptr) return false;
  // A byte copy: a text is never cut short at an embedded NUL (it could name a parent folder).
  const std::string& strText = pValue->get_ref<const std::string&>();
  rStrValue = CBWString(strText.data(), strText.size());
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, double& dValue, CBWString* pStrError) {
  if (BW_IS_NULL_ARG(szPropName)) return false;
  const json::Value* pValue =
      FindMemberOfKind(rObject, szPropName, &json::Value::is_number, "number", "a number", pStrError);
  if (pValue == nullptr) return false;
  // is_number also accepts integers from parsed text, so a 7 is read as 7.0 and integers beyond
  // 2^53 are rounded here.
  dValue = pValue->get<double>();
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, bool& bValue, CBWString* pStrError) {
  if (BW_IS_NULL_ARG(szPropName)) return false;
  // No coercion: the number 1 and the string "true" are both refused.
  const json::Value* pValue =
      FindMemberOfKind(rObject, szPropName, &json::Value::is_boolean, "boolean", "a bool", pStrError);
  if (pValue == nullptr) return false;
  bValue = pValue->get<bool>();
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, json::Array& rArray, CBWString* pStrError) {
  if (BW_IS_NULL_ARG(szPropName)) return false;
  const json::Value* pValue =
      FindMemberOfKind(rObject, szPropName, &json::Value::is_array, "array", "an Array", pStrError);
  if (pValue == nullptr) return false;
  // The kind is already checked, so what can still fail here is the nesting limit, which leaves
  // rArray untouched.
  return json::Array::FromValue(*pValue, rArray);
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, json::Object& rValue,
                       CBWString* pStrError) {
  if (BW_IS_NULL_ARG(szPropName)) return false;
  const json::Value* pValue =
      FindMemberOfKind(rObject, szPropName, &json::Value::is_object, "object", "an Object", pStrError);
  if (pValue == nullptr) return false;
  return json::Object::FromValue(*pValue, rValue);
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, float& fValue, CBWString* pStrError) {
  double dValue = 0.0;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, szPropName, dValue, pStrError))) return false;
  // Handled apart because casting a finite double outside the float range is undefined: 1e39
  // becomes infinity, -1e39 negative infinity. NaN and infinities skip this branch, since float
  // can represent them.
  if (std::isfinite(dValue) && std::fabs(dValue) > std::numeric_limits<float>::max()) {
    // Beyond the float range: the nearest float is an infinity.
    fValue = dValue > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return true;
  }
  fValue = static_cast<float>(dValue);
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, int32_t& nValue, CBWString* pStrError) {
  double dValue = 0.0;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, szPropName, dValue, pStrError))) return false;
  // -2.7 reads as -2, and 2147483648 as 2147483647.
  nValue = TruncateToRange<int32_t>(dValue);
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, uint32_t& uValue, CBWString* pStrError) {
  double dValue = 0.0;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, szPropName, dValue, pStrError))) return false;
  // Clamps to 64 bits, then keeps the low 32, so large values wrap instead of stopping at the
  // 32-bit maximum: 4294967296 reads as 0. The step through uint64_t makes the wrap of negatives
  // explicit.
  uValue = static_cast<uint32_t>(static_cast<uint64_t>(TruncateToRange<int64_t>(dValue)));
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, int64_t& nValue, CBWString* pStrError) {
  double dValue = 0.0;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, szPropName, dValue, pStrError))) return false;
  nValue = TruncateToRange<int64_t>(dValue);
  return true;
}

bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, uint64_t& uValue, CBWString* pStrError) {
  double dValue = 0.0;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, szPropName, dValue, pStrError))) return false;
  // Negative values go through int64_t and wrap, so -1 reads as 18446744073709551615. The others
  // need the unsigned range: 1e19 fits uint64_t but would be clamped by int64_t. NaN is not below
  // 0.0 and ends as 0 on the unsigned path.
  uValue = dValue < 0.0 ? static_cast<uint64_t>(TruncateToRange<int64_t>(dValue)) : TruncateToRange<uint64_t>(dValue);
  return true;
}

bool JSON_HasProperty(const json::Object& rObject, const char* szPropName) {
  if (BW_IS_NULL_ARG(szPropName)) return false;
  return rObject.HasMember(szPropName);
}

bool JSON_GetArrayElt(const json::Array& rArray, size_t index, CBWString& rStrValue, CBWString* pStrError) {
  const json::Value& array = rArray.GetValue();
  // Needed before operator[], which does no range check on a const array. The index is unsigned,
  // so one comparison is enough, and an empty array refuses every index.
  if (index >= array.size()) {
    ReportReadError(CBWString::FormatString("Invalid index %d for array of size %d.", static_cast<int>(index),
                                            static_cast<int>(array.size())),
                    pStrError);
    return false;
  }
  const json::Value& element = array[index];
  if (!element.is_string()) {
    const std::string strLibraryText = WrongKindText(element, "string");
    ReportReadError(CBWString::FormatString("Element at index %d was not a string: %s", static_cast<int>(index),
                                            strLibraryText.c_str()),
                    pStrError);
    return false;
  }
  // The reference avoids a temporary string, and passing the size keeps embedded NUL bytes, as in
  // the property reader.
  const std::string& strText = element.get_ref<const std::string&>();
  rStrValue = CBWString(strText.data(), strText.size());
  return true;
}
