// CBzip2Compressor: a consumer that bzip2-compresses what it is given and pushes the
// compressed bytes into another consumer, compressing straight into its lent buffers.
//
// One thread at a time, with its output consumer. The output consumer is not owned and
// must outlive the compression; the compressor holds at most one of its buffers locked
// until FinishCompression hands over the last output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_consumer_with_simple_buffer.h"

struct Bzip2CompressOper;

class CBzip2Compressor : public CDataConsumerWithSimpleBuffer {
 public:
  static constexpr size_t DEFAULT_OUTPUT_BUFFER_SIZE = 1024 * 1024;

  CBzip2Compressor();
  ~CBzip2Compressor() override;
  CBzip2Compressor(const CBzip2Compressor&) = delete;
  CBzip2Compressor& operator=(const CBzip2Compressor&) = delete;

  bool StartCompression(CDataConsumer* pOutputConsumer, size_t uiOutputBufferSize = DEFAULT_OUTPUT_BUFFER_SIZE);
  // Ends the stream and hands the last output to the consumer. False when any of that
  // failed: the consumer then does not hold a complete stream.
  bool FinishCompression();
  // Bytes filled in the currently locked output buffer.
  uint64_t GetBytesConsumedByOutputBuffer() const;

  uint64_t GetBytesConsumed() const override { return m_uiBytesConsumed; }
  bool ConsumeData(const void* pvData, size_t byteCount) override;

 private:
  bool PrepareForCompress();

  CDataConsumer* m_pOutputConsumer = nullptr;
  size_t m_uiOutputBufferSize = 0;
  uint64_t m_uiBytesConsumed = 0;
  std::unique_ptr<Bzip2CompressOper> m_pOper;
};
