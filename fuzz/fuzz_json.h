// JSON helpers of the fuzz targets for the librarian's messages: reading the input as a
// JSON object, and the read-write-read round trip every message reader must pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "fuzz/fuzz_support.h"

namespace velmora_fuzz {

// The input as a JSON object; false (nothing read) for any other text.
inline bool ReadObject(const uint8_t* data, size_t size, json::Object& rObject) {
  const std::string strText(reinterpret_cast<const char*>(data), size);
  return json::Object::FromText(strText, rObject);
}

// The value with every array sorted: the messages carry sets as arrays in no fixed order.
inline json::Value Canonical(json::Value value) {
  if (value.is_array() || value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) *it = Canonical(*it);
  }
  if (value.is_array()) std::sort(value.begin(), value.end());
  return value;
}

// A message that was read is written, read into a fresh message and written again: the
// second reading must be accepted and both writings must be the same, but for the order of
// array elements. fnReadWrite(in, out)
// reads in into a fresh message and writes it to out; false when the message was refused.
template <typename ReadWrite>
void CheckRoundTrip(const json::Object& rFirstWritten, ReadWrite fnReadWrite) {
  json::Object objSecond;
  const bool bReadAgain = fnReadWrite(rFirstWritten, objSecond);
  if (!bReadAgain) ShowDocument("written", rFirstWritten.ToText());
  FUZZ_CHECK(bReadAgain);
  const bool bSame = Canonical(objSecond.GetValue()) == Canonical(rFirstWritten.GetValue());
  if (!bSame) {
    ShowDocument("written", rFirstWritten.ToText());
    ShowDocument("written again", objSecond.ToText());
  }
  FUZZ_CHECK(bSame);
}

// The whole test of a message reader: the input read as a JSON object, read into a message
// and written (each may refuse it), then checked to round-trip. fnReadWrite as above.
template <typename ReadWrite>
void FuzzRoundTrip(const uint8_t* data, size_t size, ReadWrite fnReadWrite) {
  json::Object objIn;
  if (!ReadObject(data, size, objIn)) return;
  json::Object objFirst;
  if (!fnReadWrite(objIn, objFirst)) return;
  CheckRoundTrip(objFirst, fnReadWrite);
}

}  // namespace velmora_fuzz
