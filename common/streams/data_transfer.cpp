/*
 * Pumps bytes from a producer to a consumer, one buffer per pass, with only one side lending
 * memory so that each pass needs a single copy. BufferedDataTransfer checks its arguments, turns
 * the optional in/out count into a limit, and picks the loop for the requested behaviour. Both
 * loops add to a shared running total after a pass has been unlocked successfully, and the
 * caller's count is written only at the end.
 */
#include "common/streams/data_transfer.h"

#include <algorithm>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/data_consumer.h"
#include "common/streams/data_producer.h"

namespace {

// The room for the next pass: a whole buffer, or what is left under the limit.
size_t NextBufferSize(size_t bufferSize, uint64_t limit, uint64_t total) {
  if (limit == 0) return bufferSize;
  // Callers loop only while total is below limit, so the subtraction cannot wrap. With a 1000-byte
  // buffer, a limit of 2500 and 2000 moved, the next pass gets 500. The result never exceeds
  // bufferSize, so the cast loses nothing.
  return static_cast<size_t>(std::min<uint64_t>(bufferSize, limit - total));
}

bool BufferedDataTransfer_LockProducerBuffers(CDataProducer* pProducer, CDataConsumer* pConsumer, size_t bufferSize,
                                              uint64_t limit, uint64_t& total) {
  while (pProducer->HasMoreDataToProduce() && (limit == 0 || total < limit)) {
    CDataProducer::CBufferLock lock(pProducer, NextBufferSize(bufferSize, limit, total));
    const void* pvInputBuffer = lock.GetBuffer();
    if (BW_IS_NULL(pvInputBuffer)) return false;
    // A producer may lend more than asked (a whole mapped window): never pass the
    // consumer more than the limit allows; the rest stays with the producer.
    size_t sizeThisbuffer = lock.GetByteCount();
    if (limit != 0) sizeThisbuffer = static_cast<size_t>(std::min<uint64_t>(sizeThisbuffer, limit - total));
    // On failure m_bytesProduced is still 0, so the lock's destructor returns the whole buffer to
    // the producer as unused.
    if (BW_CALL_FAILED(pConsumer->ConsumeData(pvInputBuffer, sizeThisbuffer))) return false;
    lock.m_bytesProduced += sizeThisbuffer;
    // Unlocking explicitly lets a failure stop the transfer; the destructor would discard the
    // result.
    if (!lock.Unlock()) return false;
    total += sizeThisbuffer;
  }
  return true;
}

bool BufferedDataTransfer_LockConsumerBuffers(CDataProducer* pProducer, CDataConsumer* pConsumer, size_t bufferSize,
                                              uint64_t limit, uint64_t& total) {
  while (pProducer->HasMoreDataToProduce() && (limit == 0 || total < limit)) {
    size_t bytesProduced = NextBufferSize(bufferSize, limit, total);
    CDataConsumer::CBufferLock lock(pConsumer, bytesProduced);
    void* pvOutputBuffer = lock.GetBuffer();
    if (BW_IS_NULL(pvOutputBuffer)) return false;
    // bytesProduced goes in as the room and comes back as the count delivered, so a short last
    // read commits only the bytes really written.
    if (BW_CALL_FAILED(pProducer->ProduceData(pvOutputBuffer, &bytesProduced))) return false;
    lock.m_bytesConsumed += bytesProduced;
    if (!lock.Unlock()) return false;
    total += bytesProduced;
  }
  return true;
}

}  // namespace

bool BufferedDataTransfer(CDataProducer* pProducer, CDataConsumer* pConsumer, BufferBhvr behaviour, size_t bufferSize,
                          uint64_t* puiByteCount) {
  if (behaviour != LOCK_PRODUCER_BUFFERS && behaviour != LOCK_CONSUMER_BUFFERS) {
    BW_LOG_ERROR(BWCOMMON, "Invalid buffer behavior %d", static_cast<int>(behaviour));
    return false;
  }
  if (BW_IS_NULL_ARG(pProducer)) return false;
  if (BW_IS_NULL_ARG(pConsumer)) return false;
  if (BW_CHECK_FAILED(bufferSize > 0)) return false;

  // A null pointer and a stored 0 both mean no limit.
  const uint64_t limit = puiByteCount != nullptr ? *puiByteCount : 0;
  uint64_t total = 0;
  const bool bMoved = behaviour == LOCK_PRODUCER_BUFFERS
                          ? BufferedDataTransfer_LockProducerBuffers(pProducer, pConsumer, bufferSize, limit, total)
                          : BufferedDataTransfer_LockConsumerBuffers(pProducer, pConsumer, bufferSize, limit, total);
  if (!bMoved) return false;
  if (puiByteCount != nullptr) *puiByteCount = total;
  return true;
}
