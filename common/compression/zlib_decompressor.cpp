#include "common/compression/zlib_decompressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/logging/log.h"
#include "common/logging/verify.h"

struct ZlibDecompressOper {
  z_stream zStream{};
  bool bInputBufferLocked = false;
  size_t bytesProducedFromInputBuffer = 0;  // of the locked input buffer, taken by the library
};

CZlibDecompressor::CZlibDecompressor() = default;

CZlibDecompressor::~CZlibDecompressor() { FinishDecompression(); }

bool CZlibDecompressor::StartDecompression(CDataProducer* pInputProducer, size_t uiInputBufferSize) {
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
  std::unique_ptr<ZlibDecompressOper> spOper(new (std::nothrow) ZlibDecompressOper);
  if (BW_CREATE_FAILED(spOper.get())) return false;
  spOper->zStream.next_in = Z_NULL;
  spOper->zStream.avail_in = 0;
  const int result = inflateInit(&spOper->zStream);
  if (BW_CHECK_FAILED(result == 0)) return false;
  m_pOper = std::move(spOper);
  m_pInputProducer = pInputProducer;
  m_uiInputBufferSize = uiInputBufferSize;
  m_uiBytesProduced = 0;
  return true;
}

bool CZlibDecompressor::FinishDecompression() {
  bool bGaveBackInput = true;
  if (m_pOper) {
    if (m_pOper->bInputBufferLocked &&
        BW_CALL_FAILED(m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer)))
      bGaveBackInput = false;
    BW_CALL_FAILED(inflateEnd(&m_pOper->zStream) == 0);
    m_pOper.reset();
  }
  m_pInputProducer = nullptr;
  return bGaveBackInput;
}

uint64_t CZlibDecompressor::GetBytesProducedByInputBuffer() const {
  if (BW_IS_NULL(m_pOper)) return 0;
  return m_pOper->bInputBufferLocked ? m_pOper->bytesProducedFromInputBuffer : 0;
}

bool CZlibDecompressor::HasMoreDataToProduce() const { return m_pOper != nullptr; }

// The library has used up its input: give the used bytes back and lend it the next ones.
bool CZlibDecompressor::LockNextInputBuffer() {
  if (m_pOper->bInputBufferLocked) {
    if (BW_CALL_FAILED(m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer))) return false;
    m_pOper->bInputBufferLocked = false;
    m_pOper->bytesProducedFromInputBuffer = 0;
    m_pOper->zStream.next_in = Z_NULL;
    m_pOper->zStream.avail_in = 0;
  }
  if (!m_pInputProducer->HasMoreDataToProduce()) {
    BW_LOG_ERROR(BWCOMMON,
                 "Input producer has no more data, but we haven't finished producing output.  Either too much data "
                 "was asked for, or the input producer is corrupt.");
    return false;
  }
  size_t lockedCount = m_uiInputBufferSize;
  m_pOper->zStream.next_in = static_cast<Bytef*>(const_cast<void*>(m_pInputProducer->LockProducerBuffer(&lockedCount)));
  if (BW_CREATE_FAILED(m_pOper->zStream.next_in)) return false;
  // A lender may hand out more than the library's counter holds; the rest stays lent
  // and is given back unused.
  m_pOper->zStream.avail_in = static_cast<uInt>(std::min<size_t>(lockedCount, UINT_MAX));
  m_pOper->bInputBufferLocked = true;
  m_pOper->bytesProducedFromInputBuffer = 0;
  return true;
}

bool CZlibDecompressor::ProduceData(void* pvData, size_t* pByteCount) {
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_IS_NULL_ARG(pByteCount)) return false;
  const size_t wanted = *pByteCount;
  if (wanted == 0) return true;
  if (BW_IS_NULL(m_pOper)) return false;
  if (BW_IS_NULL(m_pInputProducer)) return false;
  if (BW_CHECK_FAILED(!IsProducerBufferLocked())) return false;

  size_t held = wanted;
  ProduceDataFromCurBuffer(pvData, &held);
  Bytef* pOut = static_cast<Bytef*>(pvData) + held;
  size_t roomLeft = wanted - held;

  while (roomLeft > 0) {
    z_stream& zs = m_pOper->zStream;
    const uInt roomThisCall = static_cast<uInt>(std::min<size_t>(roomLeft, UINT_MAX));
    zs.next_out = pOut;
    zs.avail_out = roomThisCall;
    const uInt availInBefore = zs.avail_in;
    const int result = inflate(&zs, Z_NO_FLUSH);
    m_pOper->bytesProducedFromInputBuffer += availInBefore - zs.avail_in;
    const size_t filled = roomThisCall - zs.avail_out;
    pOut += filled;
    roomLeft -= filled;

    switch (result) {
      case Z_OK:
        continue;
      case Z_BUF_ERROR:
        if (!LockNextInputBuffer()) return false;
        continue;
      case Z_STREAM_END: {
        const size_t delivered = wanted - roomLeft;
        if (!FinishDecompression()) return false;
        m_uiBytesProduced += delivered;
        *pByteCount = delivered;
        return true;
      }
      case Z_NEED_DICT:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Need Dict");
        return false;
      case Z_STREAM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Stream Error");
        return false;
      case Z_DATA_ERROR:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Data Error");
        return false;
      case Z_MEM_ERROR:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Out of memory");
        return false;
      default:
        BW_LOG_ERROR(BWCOMMON, "zlib inflate ERROR: Inknown %d", result);
        return false;
    }
  }
  m_uiBytesProduced += wanted;
  return true;
}
