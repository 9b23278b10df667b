/*
 * Reads and writes one file through a single mapped window, with a separate offset for each
 * direction. ProduceData and ConsumeData copy between the caller's memory and the window, while
 * the Lock and Unlock pairs lend a pointer into it and take back the count really used. Both
 * directions share the window, so neither may map a new one while a buffer is lent. Open sets the
 * offsets, successful copies and unlocks advance them, and Close uses the consumer offset as the
 * file's final length.
 */
#include "common/streams/mem_map_file_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {
constexpr int kCloseResizeAttempts = 4;
constexpr std::chrono::milliseconds kCloseResizePause(100);
}  // namespace

CMemMapFileStream::CMemMapFileStream(const CBWString& rStrFilename, unsigned uiFlags) {
  if (rStrFilename.empty()) return;
  BW_CALL_FAILED(Open(rStrFilename, uiFlags));
}

CMemMapFileStream::~CMemMapFileStream() { BW_CALL_FAILED(Close()); }

bool CMemMapFileStream::Open(const CBWString& rStrFilename, unsigned uiFlags) {
  // A file that cannot be closed stays in place, because replacing it would lose the offset Close
  // still needs to cut it.
  if (BW_CALL_FAILED(Close())) return false;
  std::unique_ptr<CMemMapFile> spFile(new (std::nothrow) CMemMapFile(rStrFilename, uiFlags));
  if (BW_CREATE_FAILED(spFile.get())) return false;
  if (BW_CHECK_FAILED(spFile->IsOpen())) return false;
  m_pFile = std::move(spFile);
  Reset();
  // Reset zeroes both offsets, so the append position must be set after it: a 5000-byte file is
  // read from 0 and written from 5000.
  m_uiConsumerOffset = m_pFile->GetFileSize();
  return true;
}

bool CMemMapFileStream::Close() {
  if (!m_pFile) {
    Reset();
    return true;
  }
  // The map goes before the resize: some systems refuse to shorten a mapped file, and on others
  // touching pages past the new end faults.
  if (m_pFile->IsMapped() && BW_CALL_FAILED(m_pFile->DestroyMap())) return false;
  if (m_pFile->IsWritable() && m_pFile->GetFileSize() != m_uiConsumerOffset) {
    // Windows grew the file ahead of the data; cut it to what was written.
    bool bResized = false;
    // Up to 4 tries with a pause before each but the first, so a failing Close sleeps 300 ms in
    // all. The offset is kept on failure, which lets Close be called again.
    for (int attempt = 0; attempt < kCloseResizeAttempts && !bResized; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kCloseResizePause);
      bResized = !BW_CALL_FAILED(m_pFile->ResizeFile(m_uiConsumerOffset));
    }
    if (!bResized) return false;
  }
  m_pFile.reset();
  Reset();
  return true;
}

void CMemMapFileStream::Reset() {
  m_uiProducerOffset = 0;
  m_uiConsumerOffset = 0;
  m_sizeProducerBuffer = 0;
  m_sizeConsumerBuffer = 0;
  m_bProducerBufferLocked = false;
  m_bConsumerBufferLocked = false;
}

uint64_t CMemMapFileStream::GetFileSize() const {
  if (BW_IS_NULL(m_pFile)) return 0;
  return m_pFile->GetFileSize();
}

bool CMemMapFileStream::HasMoreDataToProduce() const { return m_pFile && m_uiProducerOffset < m_pFile->GetFileSize(); }

bool CMemMapFileStream::ProduceData(void* pvData, size_t* pByteCount) {
  if (BW_IS_NULL_ARG(pByteCount)) return false;
  if (*pByteCount == 0) return true;
  if (BW_IS_NULL(m_pFile)) return false;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsAnyBufferLocked())) return false;

  // The inner min keeps the subtraction from wrapping when the offset is past the end.
  const uint64_t uiBytesLeft = m_pFile->GetFileSize() - std::min(m_uiProducerOffset, m_pFile->GetFileSize());
  const size_t n = static_cast<size_t>(std::min<uint64_t>(*pByteCount, uiBytesLeft));
  const size_t newMapSize = static_cast<size_t>(std::min<uint64_t>(DEFAULT_MEMMAP_SIZE, uiBytesLeft));

  // A request smaller than the next window maps that whole window, so later small reads can be
  // served from it. Otherwise the loop maps window after window: with 2.5 MiB left and 4 MiB
  // asked, n is 2.5 MiB, copied as 1, 1 and 0.5 MiB.
  if (n < newMapSize || m_pFile->IsRangeInCurMap(m_uiProducerOffset, n)) {
    if (!m_pFile->IsRangeInCurMap(m_uiProducerOffset, n) &&
        BW_CALL_FAILED(m_pFile->CreateMap(m_uiProducerOffset, newMapSize)))
      return false;
    const void* pvInputData = m_pFile->GetDataAtFileOffset(m_uiProducerOffset);
    if (BW_IS_NULL(pvInputData)) return false;
    std::memcpy(pvData, pvInputData, n);
  } else {
    uint8_t* pDst = static_cast<uint8_t*>(pvData);
    for (size_t copied = 0; copied < n;) {
      const uint64_t uiOffset = m_uiProducerOffset + copied;
      const size_t mapSize =
          static_cast<size_t>(std::min<uint64_t>(DEFAULT_MEMMAP_SIZE, m_pFile->GetFileSize() - uiOffset));
      const void* pvSrcBuffer = m_pFile->CreateMap(uiOffset, mapSize);
      if (BW_CREATE_FAILED(pvSrcBuffer)) return false;
      const size_t step = std::min(mapSize, n - copied);
      std::memcpy(pDst + copied, pvSrcBuffer, step);
      copied += step;
    }
  }
  // After a failure part-way the offset has not moved, so the next call starts at the same place,
  // though pvData may already hold some bytes.
  m_uiProducerOffset += n;
  *pByteCount = n;
  return true;
}

const void* CMemMapFileStream::LockProducerBuffer(size_t* pByteCount) {
  if (BW_IS_NULL_ARG(pByteCount)) return nullptr;
  if (BW_IS_NULL(m_pFile)) return nullptr;
  const size_t byteCount = *pByteCount;
  if (BW_CHECK_FAILED(byteCount > 0)) return nullptr;
  if (BW_CHECK_FAILED(!IsAnyBufferLocked())) return nullptr;

  size_t lockedCount = byteCount;
  if (!m_pFile->IsRangeInCurMap(m_uiProducerOffset, byteCount)) {
    const uint64_t uiBytesLeft = m_pFile->GetFileSize() - std::min(m_uiProducerOffset, m_pFile->GetFileSize());
    // With 100 bytes asked, no fitting map and 5000 bytes left, this is min(max(100, 1048576),
    // 5000) = 5000, and all of it is lent.
    const size_t newMapSize =
        static_cast<size_t>(std::min<uint64_t>(std::max(byteCount, DEFAULT_MEMMAP_SIZE), uiBytesLeft));
    if (BW_CALL_FAILED(m_pFile->CreateMap(m_uiProducerOffset, newMapSize))) return nullptr;
    lockedCount = newMapSize;
  }
  const void* pvProducerBuffer = m_pFile->GetDataAtFileOffset(m_uiProducerOffset);
  if (BW_IS_NULL(pvProducerBuffer)) return nullptr;
  m_sizeProducerBuffer = lockedCount;
  *pByteCount = lockedCount;
  m_bProducerBufferLocked = true;
  return pvProducerBuffer;
}

// Bytes lent but not reported as used are offered again by the next lock. With nothing lent the
// size is 0, so just 0 is accepted; a refused count leaves the lock in place.
bool CMemMapFileStream::UnlockProducerBuffer(size_t bytesProduced) {
  if (BW_CHECK_FAILED(bytesProduced <= m_sizeProducerBuffer)) return false;
  m_uiProducerOffset += bytesProduced;
  m_sizeProducerBuffer = 0;
  m_bProducerBufferLocked = false;
  return true;
}

bool CMemMapFileStream::ConsumeData(const void* pvData, size_t byteCount) {
  if (byteCount == 0) return true;
  if (BW_IS_NULL(m_pFile)) return false;
  if (BW_CHECK_FAILED(m_pFile->IsWritable())) return false;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsAnyBufferLocked())) return false;

  if (byteCount < DEFAULT_MEMMAP_SIZE || m_pFile->IsRangeInCurMap(m_uiConsumerOffset, byteCount)) {
    if (!m_pFile->IsRangeInCurMap(m_uiConsumerOffset, byteCount) &&
        BW_CALL_FAILED(m_pFile->CreateMap(m_uiConsumerOffset, DEFAULT_MEMMAP_SIZE, true)))
      return false;
    void* pvOutputData = m_pFile->GetDataAtFileOffset(m_uiConsumerOffset);
    if (BW_IS_NULL(pvOutputData)) return false;
    std::memcpy(pvOutputData, pvData, byteCount);
  } else {
    const uint8_t* pSrc = static_cast<const uint8_t*>(pvData);
    for (size_t copied = 0; copied < byteCount;) {
      // Even the last piece maps a full window: 2.5 MiB are copied as 1, 1 and 0.5 MiB, and the
      // unused half can take the next small writes.
      void* pvDstBuffer = m_pFile->CreateMap(m_uiConsumerOffset + copied, DEFAULT_MEMMAP_SIZE, true);
      if (BW_CREATE_FAILED(pvDstBuffer)) return false;
      const size_t step = std::min(DEFAULT_MEMMAP_SIZE, byteCount - copied);
      std::memcpy(pvDstBuffer, pSrc + copied, step);
      copied += step;
    }
  }
  m_uiConsumerOffset += byteCount;
  return true;
}

void* CMemMapFileStream::LockConsumerBuffer(size_t byteCount) {
  if (BW_IS_NULL(m_pFile)) return nullptr;
  if (BW_CHECK_FAILED(m_pFile->IsWritable())) return nullptr;
  if (BW_CHECK_FAILED(byteCount > 0)) return nullptr;
  if (BW_CHECK_FAILED(!IsAnyBufferLocked())) return nullptr;
  if (!m_pFile->IsRangeInCurMap(m_uiConsumerOffset, byteCount) &&
      BW_CALL_FAILED(m_pFile->CreateMap(m_uiConsumerOffset, std::max(byteCount, DEFAULT_MEMMAP_SIZE), true)))
    return nullptr;
  void* pvConsumerBuffer = m_pFile->GetDataAtFileOffset(m_uiConsumerOffset);
  if (BW_IS_NULL(pvConsumerBuffer)) return nullptr;
  m_sizeConsumerBuffer = byteCount;
  m_bConsumerBufferLocked = true;
  return pvConsumerBuffer;
}

bool CMemMapFileStream::UnlockConsumerBuffer(size_t bytesConsumed) {
  if (BW_CHECK_FAILED(bytesConsumed <= m_sizeConsumerBuffer)) {
    BW_LOG_ERROR(BWCOMMON, "bytesConsumed=%u m_sizeConsumerBuffer=%u", static_cast<unsigned>(bytesConsumed),
                 static_cast<unsigned>(m_sizeConsumerBuffer));
    return false;
  }
  // Just the bytes really filled count as written; the next write starts right after them.
  m_uiConsumerOffset += bytesConsumed;
  m_sizeConsumerBuffer = 0;
  m_bConsumerBufferLocked = false;
  return true;
}
