/*
 * Builds strings and whole files out of a consumer's virtual ConsumeData, and ties the lock on its
 * buffer to a scope. A failure ends the sequence at once, and what went before it, such as a count
 * without its bytes, is not taken back.
 */
#include "common/streams/data_consumer.h"

#include <cstring>

#include "common/logging/verify.h"
#include "common/streams/data_transfer.h"
#include "common/streams/mem_map_file_stream.h"

bool CDataConsumer::ConsumeString(const CBWString& rStrValue) {
  const uint32_t length = static_cast<uint32_t>(rStrValue.size());
  if (BW_CALL_FAILED(ConsumeValue<uint32_t>(length))) return false;
  // An empty string is complete with its count, 00 00 00 00.
  if (length == 0) return true;
  if (BW_CALL_FAILED(ConsumeData(rStrValue.c_str(), length * sizeof(char)))) return false;
  return true;
}

bool CDataConsumer::ConsumeUTF8String(const CBWString& rStrValue) {
  CBWString::ToUTF8 toUTF8(rStrValue);
  // Count and bytes both stop at the first NUL: the characters a, b, NUL, c go out as count 2 and
  // two bytes, where ConsumeString sends count 4 and all four.
  const uint32_t uiByteCount = static_cast<uint32_t>(std::strlen(toUTF8));
  if (BW_CALL_FAILED(ConsumeValue<uint32_t>(uiByteCount))) return false;
  if (uiByteCount == 0) return true;
  if (!ConsumeData(toUTF8.Get(), uiByteCount)) {
    BW_REPORT(ReportCallFailed, "ConsumeData(*toUTF8, uiByteCount)");
    return false;
  }
  return true;
}

bool CDataConsumer::ConsumeRawUTF8String(const CBWString& rStrValue) {
  if (rStrValue.empty()) return true;
  CBWString::ToUTF8 toUTF8(rStrValue);
  const size_t uiByteCount = std::strlen(toUTF8);
  if (!ConsumeData(toUTF8.Get(), uiByteCount)) {
    BW_REPORT(ReportCallFailed, "ConsumeData(*toUTF8, uiByteCount)");
    return false;
  }
  return true;
}

bool CDataConsumer::ConsumeFile(const CBWString& rStrFilename, uint64_t* puiFileSize) {
  CMemMapFileStream input;
  if (BW_CALL_FAILED(input.Open(rStrFilename))) return false;
  // Reached only once the file is open, so a failed Open leaves the caller's value as it was.
  if (puiFileSize != nullptr) *puiFileSize = 0;
  if (!BufferedDataTransfer(&input, this, LOCK_PRODUCER_BUFFERS, kFileTransferBufferSize, puiFileSize)) {
    BW_REPORT(ReportCallFailed, "BufferedDataTransfer(&input, this, LOCK_PRODUCER_BUFFERS, 1024*1024, puiFileSize)");
    return false;
  }
  if (BW_CALL_FAILED(input.Close())) return false;
  return true;
}

CDataConsumer::CBufferLock::CBufferLock(CDataConsumer* pConsumer, size_t byteCount)
    : m_pConsumer(pConsumer), m_pvBuffer(nullptr) {
  if (m_pConsumer == nullptr) return;
  m_pvBuffer = m_pConsumer->LockConsumerBuffer(byteCount);
  // Evaluated only for its report. A constructor cannot return failure, so the caller must test
  // GetBuffer() for null.
  BW_CREATE_FAILED(m_pvBuffer);
}

CDataConsumer::CBufferLock::~CBufferLock() { Unlock(); }

bool CDataConsumer::CBufferLock::Unlock() {
  // Covers the destructor's call after an explicit Unlock, when the pointer is already null.
  if (m_pConsumer == nullptr || m_pvBuffer == nullptr) return true;
  // Cleared before the unlock, so that the destructor does not try a failed one again.
  m_pvBuffer = nullptr;
  if (BW_CALL_FAILED(m_pConsumer->UnlockConsumerBuffer(m_bytesConsumed))) return false;
  return true;
}
