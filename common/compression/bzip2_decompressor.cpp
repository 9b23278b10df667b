#include "common/compression/bzip2_decompressor.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/logging/log.h"
#include "common/logging/verify.h"

struct Bzip2DecompressOper {
  bz_stream bzStream{};
  bool bInputBufferLocked = false;
  size_t bytesProducedFromInputBuffer = 0;  // of the locked input buffer, taken by the library
};

CBzip2Decompressor::CBzip2Decompressor() = default;

CBzip2Decompressor::~CBzip2Decompressor() { FinishDecompression(); }

bool CBzip2Decompressor::StartDecompression(CDataProducer* pInputProducer, size_t uiInputBufferSize) {
  if (BW_IS_NULL_ARG(pInputProducer)) return false;
  if (BW_CHECK_FAILED(uiInputBufferSize > 0)) return false;
  if (m_pInputProducer != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pInputProducer == __null");
    return false;
  }
  if (m_pOper != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pOper == __null");
    return false;
  }
  std::unique_ptr<Bzip2DecompressOper> spOper(new (std::nothrow) Bzip2DecompressOper);
  if (BW_CREATE_FAILED(spOper.get())) return false;
  const int result = BZ2_bzDecompressInit(&spOper->bzStream, 0, 0);
  if (BW_CHECK_FAILED(result == 0)) return false;
  spOper->bzStream.next_in = nullptr;
  spOper->bzStream.avail_in = 0;
  m_pOper = std::move(spOper);
  m_pInputProducer = pInputProducer;
  m_uiInputBufferSize = uiInputBufferSize;
  m_uiBytesProduced = 0;
  return true;
}

bool CBzip2Decompressor::FinishDecompression() {
  bool bGaveBackInput = true;
  if (m_pOper) {
    if (m_pOper->bInputBufferLocked &&
        BW_CALL_FAILED(m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer)))
      bGaveBackInput = false;
    BW_CALL_FAILED(BZ2_bzDecompressEnd(&m_pOper->bzStream) == 0);
    m_pOper.reset();
  }
  m_pInputProducer = nullptr;
  return bGaveBackInput;
}

uint64_t CBzip2Decompressor::GetBytesProducedByInputBuffer() const {
  if (BW_IS_NULL(m_pOper)) return 0;
  return m_pOper->bInputBufferLocked ? m_pOper->bytesProducedFromInputBuffer : 0;
}

bool CBzip2Decompressor::HasMoreDataToProduce() const { return m_pOper != nullptr; }

// The library has used up its input: give the used bytes back and lend it the next ones.
bool CBzip2Decompressor::RefillInput() {
  if (m_pOper->bInputBufferLocked) {
    if (BW_CALL_FAILED(m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer))) return false;
    m_pOper->bInputBufferLocked = false;
    m_pOper->bytesProducedFromInputBuffer = 0;
    m_pOper->bzStream.next_in = nullptr;
    m_pOper->bzStream.avail_in = 0;
  }
  if (!m_pInputProducer->HasMoreDataToProduce()) {
    BW_LOG_ERROR(BWCOMMON,
                 "Input producer has no more data, but we haven't finished producing output.  Either too much data "
                 "was asked for, or the input producer is corrupt.");
    return false;
  }
  size_t lockedCount = m_uiInputBufferSize;
  m_pOper->bzStream.next_in = static_cast<char*>(const_cast<void*>(m_pInputProducer->LockProducerBuffer(&lockedCount)));
  if (BW_CREATE_FAILED(m_pOper->bzStream.next_in)) return false;
  m_pOper->bzStream.avail_in = static_cast<unsigned>(std::min<size_t>(lockedCount, UINT_MAX));
  m_pOper->bInputBufferLocked = true;
  m_pOper->bytesProducedFromInputBuffer = 0;
  return true;
}

bool CBzip2Decompressor::ProduceData(void* pvData, size_t* pByteCount) {
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_IS_NULL_ARG(pByteCount)) return false;
  const size_t wanted = *pByteCount;
  if (wanted == 0) return true;
  if (BW_IS_NULL(m_pOper)) return false;
  if (BW_IS_NULL(m_pInputProducer)) return false;
  if (BW_CHECK_FAILED(!IsProducerBufferLocked())) return false;

  size_t held = wanted;
  ProduceDataFromCurBuffer(pvData, &held);
  char* pOut = static_cast<char*>(pvData) + held;
  size_t roomLeft = wanted - held;

  while (roomLeft > 0) {
    bz_stream& bzs = m_pOper->bzStream;
    if (bzs.avail_in == 0 && !RefillInput()) return false;
    const unsigned roomThisCall = static_cast<unsigned>(std::min<size_t>(roomLeft, UINT_MAX));
    bzs.next_out = pOut;
    bzs.avail_out = roomThisCall;
    const unsigned availInBefore = bzs.avail_in;
    const int result = BZ2_bzDecompress(&bzs);
    m_pOper->bytesProducedFromInputBuffer += availInBefore - bzs.avail_in;
    const size_t filled = roomThisCall - bzs.avail_out;
    pOut += filled;
    roomLeft -= filled;

    switch (result) {
      case BZ_OK:
        continue;
      case BZ_STREAM_END: {
        const size_t delivered = wanted - roomLeft;
        if (!FinishDecompression()) return false;
        m_uiBytesProduced += delivered;
        *pByteCount = delivered;
        return true;
      }
      case BZ_PARAM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Invalid params.");
        return false;
      case BZ_MEM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Out of memory.");
        return false;
      case BZ_DATA_ERROR:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Data integrity error.");
        return false;
      case BZ_DATA_ERROR_MAGIC:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Stream doesn't begin with magic bytes.");
        return false;
      default:
        BW_LOG_ERROR(BWCOMMON, "BZ2_bzDecompress ERROR: Unknown %d.", result);
        return false;
    }
  }
  m_uiBytesProduced += wanted;
  return true;
}
