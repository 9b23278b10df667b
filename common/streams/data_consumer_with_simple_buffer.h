// CDataConsumerWithSimpleBuffer: supplies the lending operations of a consumer from a
// private heap buffer, for subclasses that only know how to copy (ConsumeData).
//
// One thread at a time. The object owns its buffer and keeps and grows it across locks.
// What the caller writes into a lent buffer reaches the subclass's ConsumeData at unlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_consumer.h"

class CDataConsumerWithSimpleBuffer : public CDataConsumer {
 public:
  void* LockConsumerBuffer(size_t byteCount) override;
  bool UnlockConsumerBuffer(size_t bytesConsumed) override;
  bool IsConsumerBufferLocked() const override { return m_bConsumerBufferLocked; }

 private:
  std::unique_ptr<uint8_t[]> m_arrConsumerBuffer;
  size_t m_sizeLastConsumerBuffer = 0;
  bool m_bConsumerBufferLocked = false;
};
