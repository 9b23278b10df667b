/*
 * Lends bytes from a private heap array that it fills through the subclass's ProduceData. A lock
 * is served from bytes still held, from held bytes topped up with new ones, or from a fresh fill.
 * The start pointer and the remaining count describe the unused part of the array; an unlock moves
 * them forward, and ProduceDataFromCurBuffer drains the same region for copying reads. Both ways
 * of reading therefore see one continuous stream.
 */
#include "common/streams/data_producer_with_simple_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/logging/verify.h"

const void* CDataProducerWithSimpleBuffer::LockProducerBuffer(size_t* pByteCount) {
  if (BW_IS_NULL_ARG(pByteCount)) return nullptr;
  if (BW_CHECK_FAILED(!IsProducerBufferLocked())) return nullptr;
  const size_t byteCount = *pByteCount;
  if (BW_CHECK_FAILED(byteCount > 0)) return nullptr;

  const bool bHolding = m_pProducerBufferValidStart != nullptr && m_producerBufferBytesRemaining != 0;
  // The request is met from memory without calling ProduceData, and *pByteCount keeps the
  // requested value even when more is held.
  if (bHolding && m_producerBufferBytesRemaining >= byteCount) {
    m_bProducerBufferLocked = true;
    return m_pProducerBufferValidStart;
  }

  if (bHolding) {
    // Keep the held bytes in front and produce only the rest behind them; the held
    // region is emptied first so that ProduceDataFromCurBuffer does not deliver it twice.
    std::unique_ptr<uint8_t[]> arrNewBuffer(new (std::nothrow) uint8_t[byteCount]);
    // Nothing has changed yet at this point, so a failed allocation leaves the old array and its
    // held bytes readable.
    if (BW_CREATE_FAILED(arrNewBuffer)) return nullptr;
    const size_t held = m_producerBufferBytesRemaining;
    std::memcpy(arrNewBuffer.get(), m_pProducerBufferValidStart, held);
    // This frees the old array, so it has to follow the memcpy out of it.
    m_arrProducerBuffer = std::move(arrNewBuffer);
    m_sizeProducerBuffer = byteCount;
    m_pProducerBufferValidStart = m_arrProducerBuffer.get();
    m_producerBufferBytesRemaining = 0;
    // With 30 bytes held and 100 wanted, 70 are requested behind the 30. If only 50 arrive, the
    // lock lends 80.
    size_t restCount = byteCount - held;
    if (!ProduceData(m_pProducerBufferValidStart + held, &restCount)) {
      BW_REPORT(ReportCallFailed,
                "ProduceData(m_pProducerBufferValidStart + m_producerBufferBytesRemaining, &byteCount)");
      // The held bytes were already moved to the front of the new array, so restoring the count
      // makes them available to the next read.
      m_producerBufferBytesRemaining = held;
      return nullptr;
    }
    m_producerBufferBytesRemaining = held + restCount;
    *pByteCount = m_producerBufferBytesRemaining;
    m_bProducerBufferLocked = true;
    return m_pProducerBufferValidStart;
  }

  if (m_sizeProducerBuffer < byteCount) {
    m_arrProducerBuffer.reset(new (std::nothrow) uint8_t[byteCount]);
    // A size of 0 after a failed allocation makes the next lock try to allocate again.
    m_sizeProducerBuffer = m_arrProducerBuffer ? byteCount : 0;
    if (BW_CREATE_FAILED(m_arrProducerBuffer)) return nullptr;
  }
  // The old start may point into the array just freed, so it is dropped before ProduceData can
  // look at it.
  m_pProducerBufferValidStart = nullptr;
  m_producerBufferBytesRemaining = 0;
  if (BW_CALL_FAILED(ProduceData(m_arrProducerBuffer.get(), pByteCount))) return nullptr;
  m_pProducerBufferValidStart = m_arrProducerBuffer.get();
  m_producerBufferBytesRemaining = *pByteCount;
  m_bProducerBufferLocked = true;
  return m_pProducerBufferValidStart;
}

bool CDataProducerWithSimpleBuffer::UnlockProducerBuffer(size_t bytesProduced) {
  if (BW_CHECK_FAILED(IsProducerBufferLocked())) return false;
  if (BW_IS_NULL(m_arrProducerBuffer)) return false;
  // A refused count leaves the buffer locked. After lending 80 bytes, an unlock with 50 advances
  // the start by 50 and keeps 30 for the next read.
  if (BW_CHECK_FAILED(bytesProduced <= m_producerBufferBytesRemaining)) return false;
  m_pProducerBufferValidStart += bytesProduced;
  m_producerBufferBytesRemaining -= bytesProduced;
  m_bProducerBufferLocked = false;
  return true;
}

bool CDataProducerWithSimpleBuffer::ProduceDataFromCurBuffer(void* pvData, size_t* pByteCount) {
  if (m_pProducerBufferValidStart == nullptr || m_producerBufferBytesRemaining == 0) {
    *pByteCount = 0;
    return true;
  }
  // It may deliver less than the room offered and does not refill, so the subclass has to produce
  // the remainder itself.
  const size_t copied = std::min(*pByteCount, m_producerBufferBytesRemaining);
  std::memcpy(pvData, m_pProducerBufferValidStart, copied);
  m_pProducerBufferValidStart += copied;
  m_producerBufferBytesRemaining -= copied;
  *pByteCount = copied;
  return true;
}
