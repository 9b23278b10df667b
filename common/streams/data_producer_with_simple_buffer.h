// CDataProducerWithSimpleBuffer: supplies the lending operations of a producer from a
// private heap buffer, for subclasses that only know how to copy (ProduceData).
//
// One thread at a time. The object owns its buffer and keeps and grows it across locks.
// Bytes lent but not used by an unlock stay held; subclasses call
// ProduceDataFromCurBuffer at the start of ProduceData so they are delivered first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_producer.h"

class CDataProducerWithSimpleBuffer : public CDataProducer {
 public:
  const void* LockProducerBuffer(size_t* pByteCount) override;
  bool UnlockProducerBuffer(size_t bytesProduced) override;
  bool IsProducerBufferLocked() const override { return m_bProducerBufferLocked; }

 protected:
  // Copies up to *pByteCount held bytes to pvData and sets *pByteCount to the number
  // copied (0 when nothing is held). Always true.
  bool ProduceDataFromCurBuffer(void* pvData, size_t* pByteCount);

 private:
  std::unique_ptr<uint8_t[]> m_arrProducerBuffer;
  size_t m_sizeProducerBuffer = 0;
  bool m_bProducerBufferLocked = false;
  uint8_t* m_pProducerBufferValidStart = nullptr;  // produced into the array, not yet used
  size_t m_producerBufferBytesRemaining = 0;
};
