// CDataProducer: a pull source of bytes. Callers either copy bytes out (ProduceData)
// or borrow the producer's own buffer (LockProducerBuffer / UnlockProducerBuffer).
//
// One thread at a time per producer. At most one buffer is locked at a time; while it
// is locked the copying operation must not be used, and every successful lock is
// followed by exactly one unlock. Multi-byte values travel little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/text/bw_string.h"

class CDataProducer {
 public:
  virtual ~CDataProducer() = default;

  // True while more bytes can be produced.
  virtual bool HasMoreDataToProduce() const = 0;
  virtual uint64_t GetBytesProduced() const = 0;
  // In: *pByteCount is the room at pvData. Out: the bytes copied there (fewer only at
  // the end of the data).
  virtual bool ProduceData(void* pvData, size_t* pByteCount) = 0;
  // In: *pByteCount is the count wanted. Out: the count readable at the returned
  // address, which may be more or less than asked. Null on failure.
  virtual const void* LockProducerBuffer(size_t* pByteCount) = 0;
  // Ends the lock; the first bytesProduced bytes count as used, the rest stays
  // available to the next read.
  virtual bool UnlockProducerBuffer(size_t bytesProduced) = 0;
  virtual bool IsProducerBufferLocked() const = 0;

  // Reads exactly sizeof(ValueType) bytes (uint16_t, uint32_t or uint64_t), little-endian.
  template <typename ValueType>
  bool ProduceValue(ValueType& rValue);

  // A uint32_t byte count, then that many bytes (the valid UTF-8 prefix is kept).
  bool ProduceString(CBWString& rStrValue);
  // Exactly byteCount bytes of UTF-8 text, no prefix; validated.
  bool ProduceUTF8String(CBWString& rStrValue, size_t byteCount);
  // A uint32_t byte count, then that many bytes of UTF-8 text; validated.
  bool ProduceUTF8String(CBWString& rStrValue);
  // Writes everything this producer yields into a new file (an existing one is replaced
  // in place). puiFileSize may be null; in: a byte limit (0 for none); out: bytes written.
  bool ProduceFile(const CBWString& rStrFilename, uint64_t* puiFileSize = nullptr);

  // Locks a buffer for the life of a block and unlocks it when the block is left.
  // Call Unlock() where the result of the unlock matters; the destructor can only report.
  class CBufferLock {
   public:
    // byteCount is the count wanted; GetByteCount() tells what the lock lent.
    CBufferLock(CDataProducer* pProducer, size_t byteCount);
    ~CBufferLock();
    CBufferLock(const CBufferLock&) = delete;
    CBufferLock& operator=(const CBufferLock&) = delete;

    const void* GetBuffer() const { return m_pvBuffer; }
    size_t GetByteCount() const { return m_byteCount; }
    // Ends the lock now with m_bytesProduced used; false when the unlock failed.
    // Without a locked buffer it does nothing and gives true.
    bool Unlock();

    CDataProducer* m_pProducer;
    const void* m_pvBuffer;
    size_t m_byteCount;
    size_t m_bytesProduced = 0;  // the caller adds the bytes it used
  };
};

namespace bw_stream_internal {
// Byte order of the stream formats: little-endian whatever the host.
template <typename ValueType>
inline ValueType ToLittleEndian(ValueType value) {
  static_assert(std::is_unsigned_v<ValueType>);
  if constexpr (std::endian::native == std::endian::big && sizeof(ValueType) > 1) {
    ValueType swapped = 0;
    for (size_t i = 0; i < sizeof(ValueType); ++i) {
      swapped = static_cast<ValueType>((swapped << 8) | (value & 0xff));
      value = static_cast<ValueType>(value >> 8);
    }
    return swapped;
  }
  return value;
}
}  // namespace bw_stream_internal

extern template bool CDataProducer::ProduceValue<uint16_t>(uint16_t&);
extern template bool CDataProducer::ProduceValue<uint32_t>(uint32_t&);
extern template bool CDataProducer::ProduceValue<uint64_t>(uint64_t&);
