// Fuzzes CBzip2Decompressor against libbz2's own decompression over the same bytes.
#include <bzlib.h>

#include "common/compression/bzip2_decompressor.h"
#include "fuzz/decompressor_fuzz.h"

namespace {

velmora_fuzz::ReferenceResult Decompress(const std::string& in, std::string& out, size_t max) {
  // The zeroed allocator fields make libbz2 use malloc and free.
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return velmora_fuzz::ReferenceResult::BROKEN;
  stream.next_in = const_cast<char*>(in.data());
  stream.avail_in = static_cast<unsigned>(in.size());
  char buffer[16384];
  int result = BZ_OK;
  while (result == BZ_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof(buffer);
    result = BZ2_bzDecompress(&stream);
    // Appended before the result is looked at, so output made ahead of an error is kept.
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    // Tested after appending, so out can exceed max by up to one 16384-byte buffer.
    if (out.size() > max) {
      BZ2_bzDecompressEnd(&stream);
      return velmora_fuzz::ReferenceResult::TOO_LARGE;
    }
    // Input used up without the end of the stream: it is cut short.
    if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
  // A stream cut short leaves the loop with BZ_OK and so counts as BROKEN, like a real error;
  // bytes after the end of the stream are ignored.
  return result == BZ_STREAM_END ? velmora_fuzz::ReferenceResult::COMPLETE : velmora_fuzz::ReferenceResult::BROKEN;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora_fuzz::FuzzDecompressor<CBzip2Decompressor>(data, size, Decompress);
}
