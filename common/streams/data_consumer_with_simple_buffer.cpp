/*
 * Lends out a scratch buffer and, on unlock, passes its filled part to the subclass's ConsumeData,
 * so a subclass need only write the copying path.
 */
#include "common/streams/data_consumer_with_simple_buffer.h"

#include <new>

#include "common/logging/verify.h"

void* CDataConsumerWithSimpleBuffer::LockConsumerBuffer(size_t byteCount) {
  if (BW_CHECK_FAILED(byteCount > 0)) return nullptr;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return nullptr;
  // The buffer is reused and never shrinks: after a lock of 100 bytes, one of 40 allocates
  // nothing.
  if (m_sizeLastConsumerBuffer < byteCount) {
    m_arrConsumerBuffer.reset(new (std::nothrow) uint8_t[byteCount]);
    // A failed allocation has already released the old buffer; size 0 makes the next lock allocate
    // again.
    m_sizeLastConsumerBuffer = m_arrConsumerBuffer ? byteCount : 0;
    if (BW_CREATE_FAILED(m_arrConsumerBuffer)) return nullptr;
  }
  m_bConsumerBufferLocked = true;
  return m_arrConsumerBuffer.get();
}

bool CDataConsumerWithSimpleBuffer::UnlockConsumerBuffer(size_t bytesConsumed) {
  if (BW_CHECK_FAILED(IsConsumerBufferLocked())) return false;
  if (BW_IS_NULL(m_arrConsumerBuffer)) return false;
  if (BW_CHECK_FAILED(bytesConsumed <= m_sizeLastConsumerBuffer)) return false;
  // Cleared first: the subclass's ConsumeData refuses work while a buffer is locked.
  m_bConsumerBufferLocked = false;
  if (BW_CALL_FAILED(ConsumeData(m_arrConsumerBuffer.get(), bytesConsumed))) return false;
  return true;
}
