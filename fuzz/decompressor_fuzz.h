// The body shared by the zlib and bzip2 fuzz targets: decompress the input through the
// system's decompressor in one of its read patterns and compare the result with what the
// compression library itself makes of the same bytes.
//
// Input: one control byte (bits 0-1 the read pattern, bits 2-5 the input buffer size as
// a power of two), then the compressed stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/streams/data_transfer.h"
#include "fuzz/fuzz_support.h"
#include "tests/common/streams/memory_streams.h"

namespace velmora_fuzz {

// More output than this is not compared (a small input may inflate a lot).
constexpr size_t kMaxOutput = 8 * 1024 * 1024;

enum class ReferenceResult { COMPLETE, BROKEN, TOO_LARGE };

// Reads the decompressor with ProduceData in steps of a few bytes: the path the archive
// reader takes for its record headers.
inline bool DrainInSteps(CDataProducer* pProducer, size_t step, std::string& out) {
  std::string buffer(step, '\0');
  while (pProducer->HasMoreDataToProduce() && out.size() <= kMaxOutput) {
    size_t count = step;
    if (!pProducer->ProduceData(buffer.data(), &count)) return false;
    FUZZ_CHECK(count <= step);
    out.append(buffer.data(), count);
    if (count < step) FUZZ_CHECK(!pProducer->HasMoreDataToProduce());
  }
  return true;
}

// Decompressor: CZlibDecompressor or CBzip2Decompressor. Reference: a function
// (const std::string& in, std::string& out, size_t max) -> ReferenceResult.
template <typename Decompressor, typename Reference>
int FuzzDecompressor(const uint8_t* data, size_t size, Reference reference) {
  if (size < 1) return 0;
  const unsigned mode = data[0] & 3u;
  const size_t inputBufferSize = size_t{1} << ((data[0] >> 2) & 15u);
  const std::string compressed(reinterpret_cast<const char*>(data) + 1, size - 1);

  velmora_test::CMemoryProducer input(compressed);
  Decompressor decompressor;
  if (!decompressor.StartDecompression(&input, inputBufferSize)) return 0;
  std::string out;
  bool bOk = false;
  if (mode == 0) {
    bOk = DrainInSteps(&decompressor, 1 + (size % 13), out);
  } else {
    velmora_test::CMemoryConsumer consumer;
    uint64_t limit = kMaxOutput + 1;
    bOk = BufferedDataTransfer(&decompressor, &consumer, mode == 1 ? LOCK_CONSUMER_BUFFERS : LOCK_PRODUCER_BUFFERS,
                               mode == 3 ? 7 : 64 * 1024, &limit);
    out = consumer.m_data;
  }
  const bool bDrained = bOk && !decompressor.HasMoreDataToProduce();
  decompressor.FinishDecompression();
  FUZZ_CHECK(input.GetBytesProduced() <= compressed.size());
  FUZZ_CHECK(!input.IsProducerBufferLocked());

  std::string expected;
  const ReferenceResult eRef = reference(compressed, expected, kMaxOutput);
  if (eRef == ReferenceResult::TOO_LARGE || out.size() > kMaxOutput) return 0;
  // Whatever came out before a failure is a prefix of the real content.
  FUZZ_CHECK(expected.compare(0, out.size(), out) == 0 || eRef == ReferenceResult::BROKEN);
  if (bDrained) {
    FUZZ_CHECK(eRef == ReferenceResult::COMPLETE);
    FUZZ_CHECK(out == expected);
  }
  if (eRef == ReferenceResult::COMPLETE) FUZZ_CHECK(bDrained);
  return 0;
}

}  // namespace velmora_fuzz
