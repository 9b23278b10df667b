/*
 * Gathers small pieces in memory and writes them out when the next one would overflow the buffer,
 * or at Close. m_uWritten is both the count of bytes in the file and the offset of the next write,
 * on either route: a borrowed descriptor, or a file opened by name at its first piece. The first
 * failed write is remembered with its cause and later data is dropped, so a caller learns of it
 * from the result of Close, not from ConsumeData.
 */
#include "common/streams/buffered_file_consumer.h"

#include <cstring>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/file_resize.h"
#include "platform/file_write.h"

CBufferedFileConsumer::CBufferedFileConsumer(const CBWString& rStrFilename) : m_strFilename(rStrFilename) {}

CBufferedFileConsumer::CBufferedFileConsumer(int fd, const CBWString& rStrNameForLog)
    : m_strFilename(rStrNameForLog), m_fd(fd) {}

bool CBufferedFileConsumer::ConsumeData(const void* pvData, size_t byteCount) {
  if (byteCount == 0) return true;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_CHECK_FAILED(!IsConsumerBufferLocked())) return false;
  if (m_bFailed) return true;
  // Buffered bytes go out first to keep the order of arrival. With 200 KiB held, a piece of 56 KiB
  // fills the buffer exactly and stays in memory, while one of 57 KiB empties it first.
  if (m_strBuffer.size() + byteCount > kBufferSize && !AppendBuffer()) return true;
  // A piece as large as the buffer is written straight from the caller's memory. The result can be
  // dropped because Append has recorded any failure.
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
  // Emptied first, so that the reason Fail saves comes from this write and not from an earlier
  // call.
  fs_set_last_error(std::string());
  if (m_fd >= 0) {
    int nError = 0;
    if (!platform::WriteAllAt(m_fd, pvData, byteCount, m_uWritten, nError)) return FailWith("write", nError);
    m_uWritten += byteCount;
    return true;
  }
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

bool CBufferedFileConsumer::FailWith(const char* szStep, int nError) {
  const std::string strCause = std::strerror(nError);
  BW_LOG_ERROR(BWCOMMON, "Unable to %s '%s' (%s)", szStep, m_strFilename.c_str(), strCause.c_str());
  // Set after the log call and before Fail, which copies its reason from here.
  fs_set_last_error(strCause);
  return Fail();
}

// Call it once, after the last piece: by name, the file is closed here, and opening it again would
// empty it.
bool CBufferedFileConsumer::Close() {
  // A failure here is seen through m_bFailed below. After an earlier failure the buffer is already
  // empty, so nothing more is written.
  AppendBuffer();
  if (m_fd >= 0) {
    // The file ends at the bytes written, whatever it held before (a document of none
    // empties it). The descriptor stays open: it is the caller's.
    std::string strCause;
    if (!m_bFailed && platform::ResizeFileAt(m_fd, m_uWritten, strCause) != platform::EResizeFile::kResized) {
      BW_LOG_ERROR(BWCOMMON, "Unable to cut '%s' at its end (%s)", m_strFilename.c_str(), strCause.c_str());
      fs_set_last_error(strCause);
      Fail();
    }
    if (!m_bFailed) return true;
    fs_set_last_error(m_strFailure);
    return false;
  }
  // A document of no bytes still empties the file.
  if (!m_bFailed && !m_objFile.IsOpen() &&
      BW_CALL_FAILED(m_objFile.Open(m_strFilename, CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE)))
    Fail();
  m_objFile.Close();
  if (!m_bFailed) return true;
  // Put back because calls made since the failure, such as closing the file, may have replaced the
  // reason.
  fs_set_last_error(m_strFailure);
  return false;
}
