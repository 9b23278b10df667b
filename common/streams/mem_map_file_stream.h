// CMemMapFileStream: a producer and consumer over one file, read and written through a
// sliding memory-mapped window that is lent to callers without copying.
//
// One thread at a time. The stream owns its CMemMapFile. Writing grows the file one
// window (at least 1 MiB) ahead of the data; Close cuts it back to the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/streams/data_consumer.h"
#include "common/streams/data_producer.h"
#include "common/streams/mem_map_file.h"

class CMemMapFileStream : public CDataProducer, public CDataConsumer {
 public:
  // The smallest window mapped, except that a read window stops at the end of the file.
  static constexpr size_t DEFAULT_MEMMAP_SIZE = 1024 * 1024;

  // Opens unless the name is empty (then the stream is closed, without a report).
  explicit CMemMapFileStream(const CBWString& rStrFilename = CBWString(), unsigned uiFlags = 0);
  ~CMemMapFileStream() override;
  CMemMapFileStream(const CMemMapFileStream&) = delete;
  CMemMapFileStream& operator=(const CMemMapFileStream&) = delete;

  // Reading starts at 0, writing at the end of the file (so writing without
  // CMemMapFile::FLAG_TRUNCATE appends).
  bool Open(const CBWString& rStrFilename, unsigned uiFlags = 0);
  // Cuts a written file to the bytes written. False (the file stays open) when that
  // keeps failing.
  bool Close();
  uint64_t GetFileSize() const;
  bool IsAnyBufferLocked() const { return m_bProducerBufferLocked || m_bConsumerBufferLocked; }

  bool HasMoreDataToProduce() const override;
  uint64_t GetBytesProduced() const override { return m_uiProducerOffset; }
  bool ProduceData(void* pvData, size_t* pByteCount) override;
  // Lends the asked bytes from the current window, or maps a new window of at least
  // 1 MiB and lends all of it (so the count can grow, or shrink at the end of the file).
  const void* LockProducerBuffer(size_t* pByteCount) override;
  bool UnlockProducerBuffer(size_t bytesProduced) override;
  bool IsProducerBufferLocked() const override { return m_bProducerBufferLocked; }

  uint64_t GetBytesConsumed() const override { return m_uiConsumerOffset; }
  bool ConsumeData(const void* pvData, size_t byteCount) override;
  void* LockConsumerBuffer(size_t byteCount) override;
  bool UnlockConsumerBuffer(size_t bytesConsumed) override;
  bool IsConsumerBufferLocked() const override { return m_bConsumerBufferLocked; }

 private:
  void Reset();

  std::unique_ptr<CMemMapFile> m_pFile;
  uint64_t m_uiProducerOffset = 0;
  uint64_t m_uiConsumerOffset = 0;
  size_t m_sizeProducerBuffer = 0;
  size_t m_sizeConsumerBuffer = 0;
  bool m_bProducerBufferLocked = false;
  bool m_bConsumerBufferLocked = false;
};
