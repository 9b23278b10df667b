// CStreamDecompressor: what the zlib and bzip2 decompressors share. It pulls the
// compressed bytes from another producer, lending the library that producer's buffers
// in place, and produces the decompressed bytes; the library itself sits behind a
// DecompressOper that each decompressor creates.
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

// One library stream being decompressed, and what it holds of the input. Owned by the
// decompressor that drives it.
struct DecompressOper {
  enum class Step { PROGRESS, NEED_INPUT, END, FAILED };

  virtual ~DecompressOper() = default;
  // Starts the library's stream without input; false (reported) when the library refuses.
  virtual bool Init() = 0;
  // Ends the library's stream; a failure is reported and otherwise ignored.
  virtual void End() = 0;
  // Lends the library the next input (none: null and 0); a library whose counter is
  // narrower leaves the rest lent and unused.
  virtual void SetInput(const void* pvInput, size_t nBytes) = 0;
  // One library step into nRoom bytes at pvOut: rTaken input bytes used, rFilled output
  // bytes written. FAILED has been logged with the library's message.
  virtual Step Decompress(void* pvOut, size_t nRoom, size_t& rTaken, size_t& rFilled) = 0;
  // The report text of an input buffer that could not be locked.
  virtual const char* GetNextInText() const = 0;

  bool bInputBufferLocked = false;
  size_t bytesProducedFromInputBuffer = 0;  // of the locked input buffer, taken by the library
};

class CStreamDecompressor : public CDataProducerWithSimpleBuffer {
 public:
  static constexpr size_t DEFAULT_INPUT_BUFFER_SIZE = 1024 * 1024;

  ~CStreamDecompressor() override;
  CStreamDecompressor(const CStreamDecompressor&) = delete;
  CStreamDecompressor& operator=(const CStreamDecompressor&) = delete;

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

 protected:
  CStreamDecompressor() = default;
  // A new library state, not yet started; null when it cannot be allocated.
  virtual std::unique_ptr<DecompressOper> CreateOper() const = 0;

 private:
  bool LockNextInputBuffer();

  CDataProducer* m_pInputProducer = nullptr;
  size_t m_uiInputBufferSize = 0;
  uint64_t m_uiBytesProduced = 0;
  std::unique_ptr<DecompressOper> m_pOper;
};
