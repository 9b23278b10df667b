// Fuzzes the change plan status reader (the body of every status reply): any bytes are
// read without a fault, and a status that was accepted, written back and read again,
// writes the very same JSON.
#include <cstddef>
#include <cstdint>

#include "core/protocol/change_plan_status.h"
#include "fuzz/fuzz_json.h"
#include "fuzz/fuzz_support.h"

namespace {

bool ReadAndWrite(const json::Object& rIn, json::Object& rOut) {
  CChangePlanStatus objStatus;
  CBWString strError;
  if (!objStatus.FromJSON(rIn, &strError)) return false;
  FUZZ_CHECK(objStatus.ToJSON(rOut));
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
