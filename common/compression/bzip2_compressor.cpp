/*
 * Compresses a byte stream with bzip2 straight into buffers borrowed from a downstream consumer.
 * StartCompression sets up the library without borrowing anything; ConsumeData and
 * FinishCompression then call PrepareForCompress before each library call, which swaps a full
 * buffer for an empty one. The running count in Bzip2CompressOper tells the consumer at each
 * unlock how many bytes were written. A completed FinishCompression clears the state, so
 * StartCompression can be called again.
 */
#include "common/compression/bzip2_compressor.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/logging/log.h"
#include "common/logging/verify.h"

// State of one compression. The zeroed bz_stream leaves the allocator hooks null, so the library
// uses malloc and free.
struct Bzip2CompressOper {
  bz_stream bzStream{};
  bool bOutputBufferLocked = false;
  size_t bytesConsumedByOutputBuffer = 0;  // of the locked output buffer, filled by the library
};

namespace {
constexpr int kBlockSize100k = 9;
constexpr int kVerbosity = 0;
constexpr int kWorkFactorDefault = 0;
}  // namespace

CBzip2Compressor::CBzip2Compressor() = default;

// Ends a stream still open, so the output consumer must still be alive here. The result goes no
// further: a caller that needs to know whether the stream is complete calls FinishCompression
// itself.
CBzip2Compressor::~CBzip2Compressor() { BW_CALL_FAILED(FinishCompression()); }

bool CBzip2Compressor::StartCompression(CDataConsumer* pOutputConsumer, size_t uiOutputBufferSize) {
  if (BW_IS_NULL_ARG(pOutputConsumer)) return false;
  if (BW_CHECK_FAILED(uiOutputBufferSize > 0)) return false;
  if (m_pOutputConsumer != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pOutputConsumer == __null");
    return false;
  }
  if (m_pOper != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pOper == __null");
    return false;
  }
  std::unique_ptr<Bzip2CompressOper> spOper(new (std::nothrow) Bzip2CompressOper);
  if (BW_CREATE_FAILED(spOper.get())) return false;
  const int result = BZ2_bzCompressInit(&spOper->bzStream, kBlockSize100k, kVerbosity, kWorkFactorDefault);
  if (BW_CHECK_FAILED(result == 0)) return false;
  // With no room yet, the first PrepareForCompress goes on to borrow a buffer.
  spOper->bzStream.next_out = nullptr;
  spOper->bzStream.avail_out = 0;
  m_pOper = std::move(spOper);
  m_pOutputConsumer = pOutputConsumer;
  m_uiOutputBufferSize = uiOutputBufferSize;
  m_uiBytesConsumed = 0;
  return true;
}

uint64_t CBzip2Compressor::GetBytesConsumedByOutputBuffer() const {
  if (BW_IS_NULL(m_pOper)) return 0;
  return m_pOper->bOutputBufferLocked ? m_pOper->bytesConsumedByOutputBuffer : 0;
}

// Before each library call: once the library has filled the lent output buffer, hand it
// to the consumer and borrow the next one.
bool CBzip2Compressor::PrepareForCompress() {
  if (BW_IS_NULL(m_pOper)) return false;
  if (BW_IS_NULL(m_pOutputConsumer)) return false;
  if (m_pOper->bzStream.avail_out > 0) return true;
  if (m_pOper->bOutputBufferLocked) {
    if (BW_CALL_FAILED(m_pOutputConsumer->UnlockConsumerBuffer(m_pOper->bytesConsumedByOutputBuffer))) return false;
    m_pOper->bOutputBufferLocked = false;
  }
  // If this returns null, avail_out stays 0 and the flag false, so a later call tries to borrow
  // again.
  m_pOper->bzStream.next_out = static_cast<char*>(m_pOutputConsumer->LockConsumerBuffer(m_uiOutputBufferSize));
  if (BW_CREATE_FAILED(m_pOper->bzStream.next_out)) return false;
  m_pOper->bzStream.avail_out = static_cast<unsigned>(std::min<size_t>(m_uiOutputBufferSize, UINT_MAX));
  m_pOper->bOutputBufferLocked = true;
  m_pOper->bytesConsumedByOutputBuffer = 0;
  return true;
}

bool CBzip2Compressor::ConsumeData(const void* pvData, size_t byteCount) {
  if (byteCount == 0) return true;
  if (BW_IS_NULL(m_pOper)) return false;
  if (BW_IS_NULL(m_pOutputConsumer)) return false;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;

  bz_stream& bzs = m_pOper->bzStream;
  // Input left by a failed earlier call belongs to memory its caller may have freed.
  bzs.next_in = nullptr;
  bzs.avail_in = 0;
  const char* pIn = static_cast<const char*>(pvData);
  size_t inputLeft = byteCount;
  while (inputLeft > 0 || bzs.avail_in > 0) {
    if (bzs.avail_in == 0) {
      // The library's counter is 32 bits wide: feed very large inputs in slices.
      bzs.next_in = const_cast<char*>(pIn);
      // With a 64-bit size_t, 5,368,709,120 bytes go in as 4,294,967,295 and then 1,073,741,825.
      bzs.avail_in = static_cast<unsigned>(std::min<size_t>(inputLeft, UINT_MAX));
      pIn += bzs.avail_in;
      inputLeft -= bzs.avail_in;
    }
    if (BW_CALL_FAILED(PrepareForCompress())) return false;
    if (BW_CHECK_FAILED(m_pOper->bOutputBufferLocked)) return false;
    const unsigned availOutBefore = bzs.avail_out;
    const int result = BZ2_bzCompress(&bzs, BZ_RUN);
    if (result != BZ_RUN_OK) {
      BW_REPORT(ReportCheckFailed, "result == 1");
      BW_LOG_ERROR(BWCOMMON, "result=%d", result);
      return false;
    }
    // Adds what this call wrote: avail_out falling from 1000 to 400 adds 600. Several calls can
    // share one buffer, so the count restarts only when a new one is borrowed.
    m_pOper->bytesConsumedByOutputBuffer += availOutBefore - bzs.avail_out;
  }
  // Reached only when all the input was taken: a failed call adds nothing, even if the library
  // took part of it.
  m_uiBytesConsumed += byteCount;
  return true;
}

bool CBzip2Compressor::FinishCompression() {
  // Nothing open counts as success, so the destructor may call this after an explicit finish.
  if (!m_pOper) return true;
  if (BW_IS_NULL(m_pOutputConsumer)) return false;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;

  bz_stream& bzs = m_pOper->bzStream;
  bzs.next_in = nullptr;
  bzs.avail_in = 0;
  // BZ_FINISH_OK means output is still pending: the call is repeated, with fresh room when needed
  // and no new input, until BZ_STREAM_END.
  for (;;) {
    if (BW_CALL_FAILED(PrepareForCompress())) return false;
    if (BW_CHECK_FAILED(m_pOper->bOutputBufferLocked)) return false;
    const unsigned availOutBefore = bzs.avail_out;
    const int result = BZ2_bzCompress(&bzs, BZ_FINISH);
    if (result != BZ_FINISH_OK && result != BZ_STREAM_END) {
      BW_REPORT(ReportCheckFailed, "result == 3 || result == 4");
      return false;
    }
    m_pOper->bytesConsumedByOutputBuffer += availOutBefore - bzs.avail_out;
    if (result == BZ_STREAM_END) break;
  }

  // The last output reaches the consumer only with this unlock: its failure means the
  // consumer holds an incomplete stream, so it is not success.
  bool bComplete = true;
  if (BW_CALL_FAILED(m_pOutputConsumer->UnlockConsumerBuffer(m_pOper->bytesConsumedByOutputBuffer))) bComplete = false;
  // Runs even after a failed unlock, so that the library's memory is released.
  if (BW_CALL_FAILED(BZ2_bzCompressEnd(&m_pOper->bzStream) == 0)) bComplete = false;
  m_pOper.reset();
  m_pOutputConsumer = nullptr;
  return bComplete;
}
