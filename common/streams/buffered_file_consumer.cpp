#include "common/streams/buffered_file_consumer.h"

#include <cstring>

#include "common/fs/bw_fs.h"
#include "common/logging/verify.h"

CBufferedFileConsumer::CBufferedFileConsumer(const CBWString& rStrFilename) : m_strFilename(rStrFilename) {}

bool CBufferedFileConsumer::ConsumeData(const void* pvData, size_t byteCount) {
  if (byteCount == 0) return true;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;
  if (m_bFailed) return true;
  if (m_strBuffer.size() + byteCount > kBufferSize && !AppendBuffer()) return true;
  if (byteCount >= kBufferSize) {
    Append(pvData, byteCount);
    return true;
  }
  if (m_strBuffer.capacity() < kBufferSize) m_strBuffer.reserve(kBufferSize);
  m_strBuffer.append(static_cast<const char*>(pvData), byteCount);
  return true;
}

bool CBufferedFileConsumer::AppendBuffer() {
  if (m_strBuffer.empty()) return true;
  const bool bAppended = Append(m_strBuffer.data(), m_strBuffer.size());
  m_strBuffer.clear();
  return bAppended;
}

bool CBufferedFileConsumer::Append(const void* pvData, size_t byteCount) {
  fs_set_last_error(std::string());
  if (!m_objFile.IsOpen() &&
      BW_CALL_FAILED(m_objFile.Open(m_strFilename, CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE)))
    return Fail();
  // Growing the file by the piece reserves its blocks (see platform/file_resize.h).
  void* pvMap = m_objFile.CreateMap(m_uWritten, byteCount, true);
  if (BW_CREATE_FAILED(pvMap)) return Fail();
  std::memcpy(pvMap, pvData, byteCount);
  // Unmapped at once: the written pages leave this process's memory.
  if (BW_CALL_FAILED(m_objFile.DestroyMap())) return Fail();
  m_uWritten += byteCount;
  return true;
}

bool CBufferedFileConsumer::Fail() {
  m_bFailed = true;
  m_strFailure = fs_last_error();
  return false;
}

bool CBufferedFileConsumer::Close() {
  AppendBuffer();
  // A document of no bytes still empties the file.
  if (!m_bFailed && !m_objFile.IsOpen() &&
      BW_CALL_FAILED(m_objFile.Open(m_strFilename, CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE)))
    Fail();
  m_objFile.Close();
  if (!m_bFailed) return true;
  fs_set_last_error(m_strFailure);
  return false;
}
