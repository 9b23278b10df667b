// Fuzzes CZlibDecompressor against zlib's own inflate over the same bytes.
#include <zlib.h>

#include "common/compression/zlib_decompressor.h"
#include "fuzz/decompressor_fuzz.h"

namespace {

// Inflates in 16384-byte chunks until a call returns something other than Z_OK. Z_STREAM_END gives
// COMPLETE, and bytes after the stream's end are ignored. Input cut short stops with Z_BUF_ERROR
// once no progress is possible, so it counts as BROKEN like corrupt data.
velmora_fuzz::ReferenceResult Inflate(const std::string& in, std::string& out, size_t max) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return velmora_fuzz::ReferenceResult::BROKEN;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    // Tested before the result is looked at, so a stream that ends past max is TOO_LARGE, not
    // COMPLETE.
    if (out.size() > max) {
      inflateEnd(&stream);
      return velmora_fuzz::ReferenceResult::TOO_LARGE;
    }
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? velmora_fuzz::ReferenceResult::COMPLETE : velmora_fuzz::ReferenceResult::BROKEN;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora_fuzz::FuzzDecompressor<CZlibDecompressor>(data, size, Inflate);
}
