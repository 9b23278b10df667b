// CDataConsumer: a push sink of bytes. Callers either hand bytes over (ConsumeData) or
// borrow the consumer's own buffer to write into (LockConsumerBuffer / UnlockConsumerBuffer).
//
// One thread at a time per consumer. At most one buffer is locked at a time; while it
// is locked the copying operation must not be used, and every successful lock is
// followed by exactly one unlock. Multi-byte values travel little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/streams/data_producer.h"
#include "common/text/bw_string.h"

class CDataConsumer {
 public:
  virtual ~CDataConsumer() = default;

  virtual uint64_t GetBytesConsumed() const = 0;
  virtual bool ConsumeData(const void* pvData, size_t byteCount) = 0;
  // A writable buffer of byteCount bytes; null on failure.
  virtual void* LockConsumerBuffer(size_t byteCount) = 0;
  // Ends the lock; the first bytesConsumed bytes of the buffer count as consumed.
  virtual bool UnlockConsumerBuffer(size_t bytesConsumed) = 0;
  virtual bool IsConsumerBufferLocked() const = 0;

  // sizeof(ValueType) bytes of the value, little-endian; no report of its own.
  template <typename ValueType>
  bool ConsumeValue(ValueType value) {
    const ValueType stored = bw_stream_internal::ToLittleEndian(value);
    return ConsumeData(&stored, sizeof(stored));
  }

  // A uint32_t count of the string's stored bytes, then all of them ("abc" is
  // 03 00 00 00 61 62 63).
  bool ConsumeString(const CBWString& rStrValue);
  // A uint32_t count of the UTF-8 bytes up to the first NUL, then those bytes.
  bool ConsumeUTF8String(const CBWString& rStrValue);
  // The UTF-8 bytes up to the first NUL, with no count and no terminator: consecutive
  // calls concatenate. Content identities are fed to the SHA-256 hasher this way.
  bool ConsumeRawUTF8String(const CBWString& rStrValue);
  // Consumes the whole content of a file; puiFileSize (may be null) receives the bytes read.
  bool ConsumeFile(const CBWString& rStrFilename, uint64_t* puiFileSize = nullptr);

  // Locks a buffer for the life of a block and unlocks it when the block is left.
  // Call Unlock() where the result of the unlock matters; the destructor can only report.
  class CBufferLock {
   public:
    CBufferLock(CDataConsumer* pConsumer, size_t byteCount);
    ~CBufferLock();
    CBufferLock(const CBufferLock&) = delete;
    CBufferLock& operator=(const CBufferLock&) = delete;

    void* GetBuffer() const { return m_pvBuffer; }
    // Ends the lock now with m_bytesConsumed consumed; false when the unlock failed.
    // Without a locked buffer it does nothing and gives true.
    bool Unlock();

    CDataConsumer* m_pConsumer;
    void* m_pvBuffer;
    size_t m_bytesConsumed = 0;  // the caller adds the bytes it wrote
  };
};
