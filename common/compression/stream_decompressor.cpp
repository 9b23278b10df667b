/*
 * Turns compressed bytes pulled from an input producer into output on request, leaving the format
 * to the DecompressOper that CreateOper makes. ProduceData loops over the oper's steps, calling
 * LockNextInputBuffer when input runs out and FinishDecompression at the stream's end. A non-null
 * m_pOper marks the stream as open, so reading to the end also closes it and allows a new start.
 */
#include "common/compression/stream_decompressor.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"

// Works in the base destructor because End is virtual on the oper, not on this object. An input
// buffer still locked is given back here, so its producer must be alive.
CStreamDecompressor::~CStreamDecompressor() { FinishDecompression(); }

bool CStreamDecompressor::StartDecompression(CDataProducer* pInputProducer, size_t uiInputBufferSize) {
  if (BW_IS_NULL_ARG(pInputProducer)) return false;
  if (BW_CHECK_FAILED(uiInputBufferSize > 0)) return false;
  if (m_pInputProducer != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pInputProducer == __null");
    return false;
  }
  if (m_pOper != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pOper == __null");
    return false;
  }
  std::unique_ptr<DecompressOper> spOper = CreateOper();
  if (BW_CREATE_FAILED(spOper.get())) return false;
  if (!spOper->Init()) return false;
  m_pOper = std::move(spOper);
  m_pInputProducer = pInputProducer;
  m_uiInputBufferSize = uiInputBufferSize;
  m_uiBytesProduced = 0;
  return true;
}

bool CStreamDecompressor::FinishDecompression() {
  bool bGaveBackInput = true;
  if (m_pOper) {
    // Reports only the bytes the library took: input lying after the stream's end is not counted
    // as used.
    if (m_pOper->bInputBufferLocked &&
        BW_CALL_FAILED(m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer)))
      bGaveBackInput = false;
    m_pOper->End();
    m_pOper.reset();
  }
  m_pInputProducer = nullptr;
  return bGaveBackInput;
}

uint64_t CStreamDecompressor::GetBytesProducedByInputBuffer() const {
  if (BW_IS_NULL(m_pOper)) return 0;
  return m_pOper->bInputBufferLocked ? m_pOper->bytesProducedFromInputBuffer : 0;
}

// Stays true after a failed step, until FinishDecompression. It can also be true with no bytes
// left, when a request was filled before the library reported the end; the next ProduceData then
// delivers 0.
bool CStreamDecompressor::HasMoreDataToProduce() const { return m_pOper != nullptr; }

// The library has used up its input: give the used bytes back and lend it the next ones.
bool CStreamDecompressor::LockNextInputBuffer() {
  if (m_pOper->bInputBufferLocked) {
    if (BW_CALL_FAILED(m_pInputProducer->UnlockProducerBuffer(m_pOper->bytesProducedFromInputBuffer))) return false;
    m_pOper->bInputBufferLocked = false;
    m_pOper->bytesProducedFromInputBuffer = 0;
    // Makes the library forget the memory just given back, in case no new buffer can be borrowed
    // below.
    m_pOper->SetInput(nullptr, 0);
  }
  if (!m_pInputProducer->HasMoreDataToProduce()) {
    BW_LOG_ERROR(BWCOMMON,
                 "Input producer has no more data, but we haven't finished producing output.  Either too much data "
                 "was asked for, or the input producer is corrupt.");
    return false;
  }
  // Goes in as the size asked for and comes back as the length lent, which SetInput needs.
  size_t lockedCount = m_uiInputBufferSize;
  const void* pvInput = m_pInputProducer->LockProducerBuffer(&lockedCount);
  if (pvInput == nullptr) {
    BW_REPORT(ReportCreateFailed, m_pOper->GetNextInText());
    return false;
  }
  m_pOper->SetInput(pvInput, lockedCount);
  m_pOper->bInputBufferLocked = true;
  m_pOper->bytesProducedFromInputBuffer = 0;
  return true;
}

bool CStreamDecompressor::ProduceData(void* pvData, size_t* pByteCount) {
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_IS_NULL_ARG(pByteCount)) return false;
  const size_t wanted = *pByteCount;
  if (wanted == 0) return true;
  if (BW_IS_NULL(m_pOper)) return false;
  if (BW_IS_NULL(m_pInputProducer)) return false;
  if (BW_CHECK_FAILED(!IsProducerBufferLocked())) return false;

  // Bytes already held by the base class go out first: with 100 wanted and 30 held, the library
  // writes at offset 30 and has room for 70.
  size_t held = wanted;
  ProduceDataFromCurBuffer(pvData, &held);
  char* pOut = static_cast<char*>(pvData) + held;
  size_t roomLeft = wanted - held;

  while (roomLeft > 0) {
    size_t taken = 0;
    size_t filled = 0;
    const DecompressOper::Step eStep = m_pOper->Decompress(pOut, roomLeft, taken, filled);
    m_pOper->bytesProducedFromInputBuffer += taken;
    pOut += filled;
    roomLeft -= filled;

    switch (eStep) {
      case DecompressOper::Step::PROGRESS:
        continue;
      case DecompressOper::Step::NEED_INPUT:
        if (!LockNextInputBuffer()) return false;
        continue;
      case DecompressOper::Step::END: {
        // With 100 wanted and room for 60 left, 40 were delivered. The caller's count changes only
        // on this path; a request filled in full already has the right one.
        const size_t delivered = wanted - roomLeft;
        if (!FinishDecompression()) return false;
        m_uiBytesProduced += delivered;
        *pByteCount = delivered;
        return true;
      }
      case DecompressOper::Step::FAILED:
        return false;
    }
  }
  m_uiBytesProduced += wanted;
  return true;
}
