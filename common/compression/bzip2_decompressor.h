// CBzip2Decompressor: a producer of the bytes decompressed from a bzip2 stream that it
// pulls from another producer, decompressing straight out of that producer's lent buffers.
//
// One thread at a time, with its input producer. The input producer is not owned and must
// outlive the decompression; the decompressor holds at most one of its buffers locked.
// At the end of the stream it gives back the input it did not take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_producer_with_simple_buffer.h"

struct Bzip2DecompressOper;

class CBzip2Decompressor : public CDataProducerWithSimpleBuffer {
 public:
  static constexpr size_t DEFAULT_INPUT_BUFFER_SIZE = 1024 * 1024;

  CBzip2Decompressor();
  ~CBzip2Decompressor() override;
  CBzip2Decompressor(const CBzip2Decompressor&) = delete;
  CBzip2Decompressor& operator=(const CBzip2Decompressor&) = delete;

  bool StartDecompression(CDataProducer* pInputProducer, size_t uiInputBufferSize = DEFAULT_INPUT_BUFFER_SIZE);
  // Gives back the input the library did not take and ends the stream. False only when
  // giving the input back failed (the input producer's position is then unknown).
  bool FinishDecompression();
  uint64_t GetBytesProducedByInputBuffer() const;

  // True exactly while a stream is being decompressed.
  bool HasMoreDataToProduce() const override;
  uint64_t GetBytesProduced() const override { return m_uiBytesProduced; }
  bool ProduceData(void* pvData, size_t* pByteCount) override;

 private:
  bool RefillInput();

  CDataProducer* m_pInputProducer = nullptr;
  size_t m_uiInputBufferSize = 0;
  uint64_t m_uiBytesProduced = 0;
  std::unique_ptr<Bzip2DecompressOper> m_pOper;
};
