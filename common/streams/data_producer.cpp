/*
 * Reads typed values, counted strings and whole files from a byte source, built on the virtual
 * copy and lock operations of CDataProducer. ProduceValue copies a fixed-size integer out, and the
 * string readers use it to fetch a length before they borrow the text bytes through one lock.
 * ProduceFile hands the producer to BufferedDataTransfer with a mapped file as the consumer.
 * CBufferLock ties one lock to a scope, so early returns still give the buffer back.
 */
#include "common/streams/data_producer.h"

#include "common/logging/verify.h"
#include "common/streams/data_transfer.h"
#include "common/streams/mem_map_file.h"
#include "common/streams/mem_map_file_stream.h"

template <typename ValueType>
bool CDataProducer::ProduceValue(ValueType& rValue) {
  // In and out: ProduceData replaces the wanted size with the count it copied, which is how a
  // short read at the end of the data shows up below.
  size_t valueSize = sizeof(rValue);
  if (BW_CALL_FAILED(ProduceData(&rValue, &valueSize))) return false;
  if (valueSize != sizeof(ValueType)) {
    BW_REPORT(ReportCheckFailed, "valueSize == sizeof(_ValueType)");
    return false;
  }
  // The bytes landed in memory in stream order, so bytes 01 02 read as a uint16_t must give 0x0201
  // = 513; only a big-endian host needs the swap.
  rValue = bw_stream_internal::ToLittleEndian(rValue);
  return true;
}

// The template body exists only in this source file, so a ValueType without an instantiation here
// compiles elsewhere but does not link.
template bool CDataProducer::ProduceValue<uint16_t>(uint16_t&);
template bool CDataProducer::ProduceValue<uint32_t>(uint32_t&);
template bool CDataProducer::ProduceValue<uint64_t>(uint64_t&);

namespace {

// Locks exactly byteCount bytes and hands them to pfnAssign; a short lock is given back
// unused so the bytes stay available to the next read.
template <typename Assign>
bool ProduceCountedBytes(CDataProducer* pProducer, size_t byteCount, const char* szCheckText, const char* szUnlockText,
                         Assign assign) {
  size_t lockedByteCount = byteCount;
  const void* pvProducerBuffer = pProducer->LockProducerBuffer(&lockedByteCount);
  if (BW_CREATE_FAILED(pvProducerBuffer)) return false;
  if (lockedByteCount < byteCount) {
    BW_REPORT(ReportCheckFailed, szCheckText);
    if (!pProducer->UnlockProducerBuffer(0)) BW_REPORT(ReportCallFailed, "UnlockProducerBuffer(0)");
    return false;
  }
  // The copy must happen before the unlock, because the borrowed address is only good while the
  // lock is held. A larger lock is fine: just byteCount bytes are read and counted as used.
  assign(static_cast<const char*>(pvProducerBuffer), byteCount);
  if (!pProducer->UnlockProducerBuffer(byteCount)) {
    BW_REPORT(ReportCallFailed, szUnlockText);
    return false;
  }
  return true;
}

}  // namespace

bool CDataProducer::ProduceString(CBWString& rStrValue) {
  uint32_t length = 0;
  if (BW_CALL_FAILED(ProduceValue<uint32_t>(length))) return false;
  // An empty string has no bytes to lock, and a simple-buffer producer refuses a lock of 0 bytes,
  // so without this branch a valid empty string would fail.
  if (length == 0) {
    rStrValue.clear();
    return true;
  }
  return ProduceCountedBytes(this, length, "lockedByteCount >= readBufferSize", "UnlockProducerBuffer(readBufferSize)",
                             [&](const char* p, size_t n) { rStrValue.assign(p, n); });
}

bool CDataProducer::ProduceUTF8String(CBWString& rStrValue, size_t byteCount) {
  if (byteCount == 0) {
    rStrValue.clear();
    return true;
  }
  return ProduceCountedBytes(this, byteCount, "lockedByteCount >= byteCount", "UnlockProducerBuffer(byteCount)",
                             [&](const char* p, size_t n) { rStrValue = CBWString::FromUTF8(p, n); });
}

bool CDataProducer::ProduceUTF8String(CBWString& rStrValue) {
  uint32_t uiByteCount = 0;
  if (BW_CALL_FAILED(ProduceValue<uint32_t>(uiByteCount))) return false;
  if (BW_CALL_FAILED(ProduceUTF8String(rStrValue, uiByteCount))) return false;
  return true;
}

bool CDataProducer::ProduceFile(const CBWString& rStrFilename, uint64_t* puiFileSize) {
  CMemMapFileStream output;
  if (BW_CALL_FAILED(output.Open(rStrFilename, CMemMapFile::FLAG_WRITE_NEW_FILE))) return false;
  // The producer copies straight into the mapped output. On success the transfer stores the byte
  // count in puiFileSize, so that count is already set if the Close below fails.
  if (!BufferedDataTransfer(this, &output, LOCK_CONSUMER_BUFFERS, kFileTransferBufferSize, puiFileSize)) {
    BW_REPORT(ReportCallFailed, "BufferedDataTransfer(this, &output, LOCK_CONSUMER_BUFFERS, 1024*1024, puiFileSize)");
    return false;
  }
  if (BW_CALL_FAILED(output.Close())) return false;
  return true;
}

CDataProducer::CBufferLock::CBufferLock(CDataProducer* pProducer, size_t byteCount)
    : m_pProducer(pProducer), m_pvBuffer(nullptr), m_byteCount(byteCount) {
  if (m_pProducer == nullptr) return;
  // m_byteCount carries the request in and the lent count out. A failed lock leaves m_pvBuffer
  // null, which callers must test through GetBuffer.
  m_pvBuffer = m_pProducer->LockProducerBuffer(&m_byteCount);
  BW_CREATE_FAILED(m_pvBuffer);
}

CDataProducer::CBufferLock::~CBufferLock() { Unlock(); }

bool CDataProducer::CBufferLock::Unlock() {
  if (m_pProducer == nullptr || m_pvBuffer == nullptr) return true;
  // Cleared before the call, so the destructor cannot unlock a second time, even after a failed
  // unlock.
  m_pvBuffer = nullptr;
  if (BW_CALL_FAILED(m_pProducer->UnlockProducerBuffer(m_bytesProduced))) return false;
  return true;
}
