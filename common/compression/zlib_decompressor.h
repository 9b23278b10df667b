// CZlibDecompressor: a producer of the bytes inflated from a zlib stream that it pulls
// from another producer, decompressing straight out of that producer's lent buffers.
//
// One thread at a time, with its input producer. The input producer is not owned and must
// outlive the decompression; the decompressor holds at most one of its buffers locked.
// At the end of the stream it gives back the input it did not take, so data that follows
// the stream can be read from the input producer next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_producer_with_simple_buffer.h"

struct ZlibDecompressOper;

class CZlibDecompressor : public CDataProducerWithSimpleBuffer {
 public:
  static constexpr size_t DEFAULT_INPUT_BUFFER_SIZE = 1024 * 1024;

  CZlibDecompressor();
  ~CZlibDecompressor() override;
  CZlibDecompressor(const CZlibDecompressor&) = delete;
  CZlibDecompressor& operator=(const CZlibDecompressor&) = delete;

  bool StartDecompression(CDataProducer* pInputProducer, size_t uiInputBufferSize = DEFAULT_INPUT_BUFFER_SIZE);
  // Gives back the input the library did not take and ends the stream. False only when
  // giving the input back failed (the input producer's position is then unknown).
  bool FinishDecompression();
  // Bytes taken from the currently locked input buffer.
  uint64_t GetBytesProducedByInputBuffer() const;

  // True exactly while a stream is being decompressed.
  bool HasMoreDataToProduce() const override;
  uint64_t GetBytesProduced() const override { return m_uiBytesProduced; }
  // Delivers fewer bytes than asked only at the end of the stream.
  bool ProduceData(void* pvData, size_t* pByteCount) override;

 private:
  bool LockNextInputBuffer();

  CDataProducer* m_pInputProducer = nullptr;
  size_t m_uiInputBufferSize = 0;
  uint64_t m_uiBytesProduced = 0;
  std::unique_ptr<ZlibDecompressOper> m_pOper;
};
