// Typed access to the named properties of a json::Object, with one error text per failure.
//
// Free functions without state; any thread, on objects that thread owns. Nothing throws:
// a reader that fails logs its error text at ERROR on the Velmora source, copies it into
// *pStrError when one is given, and leaves its out argument untouched. All numbers are
// stored as doubles, so integers beyond 2^53 lose precision.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/json/json.h"
#include "common/text/bw_string.h"

// Writers: insert or replace the member; false only for a null property name.
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, bool bValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, double dValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, float fValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, int nValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, unsigned int uValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, int64_t nValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, uint64_t uValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const CBWString& rStrValue);
// A character string is stored as a JSON string (without this overload a literal would
// silently convert to bool).
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const char* szValue);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const json::Array& rArray);
bool JSON_SetPropValue(json::Object& rObject, const char* szPropName, const json::Object& rValue);
bool JSON_SetPropValueToNull(json::Object& rObject, const char* szPropName);

// Stores the value text by its type name: "bool" and "float" converted, "int" converted
// (an empty text stores null; text that is not an int fails and changes nothing), any
// other type name as a string. The type name is compared exactly.
bool JSON_SetTypedPropValue(json::Object& rObject, const char* szPropName, const CBWString& rStrType,
                            const CBWString& rStrValue);

// Appends a string element; always true.
bool JSON_AddArrayElt(json::Array& rArray, const CBWString& rStrValue);

// Readers.
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, CBWString& rStrValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, double& dValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, bool& bValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, json::Array& rArray,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, json::Object& rValue,
                       CBWString* pStrError = nullptr);
// Numbers: the float is the nearest float; the integers are truncated toward zero (the
// 32-bit unsigned one takes the low 32 bits of the 64-bit truncation, so -1 reads as
// 4294967295). A number beyond the target's range reads as the nearest end of the range.
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, float& fValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, int32_t& nValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, uint32_t& uValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, int64_t& nValue,
                       CBWString* pStrError = nullptr);
bool JSON_GetPropValue(const json::Object& rObject, const char* szPropName, uint64_t& uValue,
                       CBWString* pStrError = nullptr);

// True when the object has a member of that name, whatever its type (null included).
bool JSON_HasProperty(const json::Object& rObject, const char* szPropName);

// The string element at the index.
bool JSON_GetArrayElt(const json::Array& rArray, size_t index, CBWString& rStrValue, CBWString* pStrError = nullptr);
