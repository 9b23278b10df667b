// Fuzzes the service's request reader, as it reads every message from a client: any bytes
// are answered without a fault, and a request of any registered type that was accepted,
// written back and read again, writes the very same JSON.
#include <cstddef>
#include <cstdint>

#include "common/json/json_helpers.h"
#include "core/protocol/librarian_request.h"
#include "core/protocol/librarian_request_type.h"
#include "fuzz/fuzz_json.h"
#include "fuzz/fuzz_support.h"

namespace {

// Reads the object into a fresh request of the type it names and writes it to rOut.
bool ReadAndWrite(const json::Object& rIn, json::Object& rOut) {
  CBWString strType;
  CBWString strError;
  if (!JSON_GetPropValue(rIn, CLibrarianRequest::SZ_TYPE, strType, &strError)) return false;
  CLibrarianRequestPtr spRequest = CLibrarianRequestType::CreateRequest(strType);
  if (!spRequest || !spRequest->FromJSON(rIn, strError)) return false;
  FUZZ_CHECK(spRequest->ToJSON(rOut));
  // The loggable form masks the password and must never fail on what was accepted.
  (void)spRequest->ToLogText();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  CLibrarianRequestType::RegisterAllTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora_fuzz::FuzzRoundTrip(data, size, ReadAndWrite);
  return 0;
}
