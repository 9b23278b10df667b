// Fuzzes the warehouse connect-data reader (part of every petition a page sends): any
// bytes are read without a fault, and connect data that was accepted, written back and
// read again, writes the very same JSON.
#include <cstddef>
#include <cstdint>

#include "core/warehouse/cw_connect_data.h"
#include "fuzz/fuzz_json.h"
#include "fuzz/fuzz_support.h"

namespace {

bool ReadAndWrite(const json::Object& rIn, json::Object& rOut) {
  CCWConnectData objConnect;
  CBWString strError;
  if (!objConnect.FromJSON(rIn, &strError)) return false;
  FUZZ_CHECK(objConnect.ToJSON(rOut));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora_fuzz::FuzzRoundTrip(data, size, ReadAndWrite);
  return 0;
}
