// Text forms of the status enumerations: each named value by its name, any other value by
// its decimal text, and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/text/bw_string.h"

namespace enum_text {

// apszNames[n] is the text of value n; a null entry has no text form.
struct CNames {
  const char* const* apszNames;
  int32_t nCount;
};

// The name of the value, or its decimal text (empty, reported, when that fails).
CBWString ToString(const CNames& rNames, int32_t nValue);
// The value whose name matches exactly, else the number of a text that is wholly an integer
// (whatever its value), else the count (reported).
int32_t FromString(const CNames& rNames, const CBWString& rStrText);

}  // namespace enum_text
