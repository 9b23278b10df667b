// Fuzzes the client's response reader, as it reads every reply of the service: any bytes
// are handled without a fault, and a response of any registered type that was accepted,
// written back and read again, writes the very same JSON.
#include <cstddef>
#include <cstdint>

#include "core/protocol/librarian_response.h"
#include "core/protocol/librarian_response_type.h"
#include "fuzz/fuzz_json.h"
#include "fuzz/fuzz_support.h"

namespace {

bool ReadAndWrite(const json::Object& rIn, json::Object& rOut) {
  CLibrarianResponsePtr spResponse = CLibrarianResponse::Create(rIn);
  if (!spResponse) return false;
  FUZZ_CHECK(spResponse->ToJSON(rOut));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  CLibrarianResponseType::RegisterAllTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora_fuzz::FuzzRoundTrip(data, size, ReadAndWrite);
  return 0;
}
