/*
 * Takes reply bodies in pieces and puts them into memory, a document reader or a file. The
 * receivers that keep a body in memory or parse it first pass each piece through a shared running
 * count, and a false return at any point ends the transfer. The error receiver reuses the memory
 * buffer and turns it into log lines, while the file receiver keeps the first system error and a
 * byte count that can be taken back.
 */
#include "core/warehouse/http_response_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/xml/pindle_parser.h"
#include "core/model/change_progress.h"

bool CHttpResponseHandler::TakeWithinLimit(size_t nSize) {
  // Compares against the room left, because a sum of both sizes could wrap. The count never passes
  // the bound, so the subtraction cannot go below zero. With a bound of 65536 and 65000 received,
  // a piece of 536 fits; one of 537 is refused whole and the count stays 65000.
  if (nSize > m_objLimit.nMaxBytes - m_nReceived) {
    m_bPassedLimit = true;
    return false;
  }
  m_nReceived += nSize;
  return true;
}

bool CHttpResponseHandler_Buffer::ReceiveData(CHttpConnection* /*pConnection*/, void* pvData, size_t nSize) {
  if (nSize == 0) return true;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (!TakeWithinLimit(nSize)) return false;
  const size_t nNeeded = m_nDataSize + nSize + 1;
  if (m_vecBuffer.empty()) {
    m_vecBuffer.resize(nNeeded);
  } else {
    // Doubling keeps copying rare when a body comes in many pieces. A first piece of 1000 bytes
    // makes a buffer of 1001; a second of 1500 needs 2501, so the size goes 1001, 2002, 4004.
    size_t nNewSize = m_vecBuffer.size();
    while (nNewSize < nNeeded) nNewSize *= 2;
    if (nNewSize > m_vecBuffer.size()) m_vecBuffer.resize(nNewSize);
  }
  std::memcpy(m_vecBuffer.data() + m_nDataSize, pvData, nSize);
  m_nDataSize += nSize;
  return true;
}

bool CHttpResponseHandler_Buffer::GetResponse(CBWString& rStrResponse) {
  // When no piece came the buffer is still empty, and this makes room for the terminator.
  if (m_vecBuffer.size() < m_nDataSize + 1) m_vecBuffer.resize(m_nDataSize + 1);
  m_vecBuffer[m_nDataSize] = '\0';
  rStrResponse = CBWString(m_vecBuffer.data(), std::strlen(m_vecBuffer.data()));
  return true;
}

void CHttpResponseHandler_Error::LogResponse(int nResponseCode, const CBWString& rStrURL) {
  BW_LOG_ERROR(VELMORA, "Got response %d when requesting: %s", nResponseCode, rStrURL.c_str());
  BW_LOG_INFO(VELMORA, "Headers:");
  for (const CBWString& strHeader : m_vecHeaders) BW_LOG_INFO(VELMORA, "  %s", strHeader.c_str());
  CBWString strBody;
  GetResponse(strBody);
  if (PassedLimit())
    BW_LOG_INFO(VELMORA, "Body (its first %zu bytes):", GetLimit().nMaxBytes);
  else
    BW_LOG_INFO(VELMORA, "Body:");
  for (const CBWString& strLine : strBody.Split("\n")) BW_LOG_INFO(VELMORA, "%s", strLine.c_str());
}

bool CHttpResponseHandler_XML::ReceiveData(CHttpConnection* /*pConnection*/, void* pvData, size_t nSize) {
  if (nSize == 0) return true;
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_IS_NULL(m_pParser)) return false;
  if (!TakeWithinLimit(nSize)) return false;
  const int nLen = static_cast<int>(nSize);
  void* pDestinationBuffer = m_pParser->GetParseBuffer(nLen);
  if (BW_IS_NULL(pDestinationBuffer)) {
    BW_LOG_ERROR(VELMORA, "Failed to get buffer for %d bytes.", nLen);
    return false;
  }
  std::memcpy(pDestinationBuffer, pvData, nSize);
  if (BW_CALL_FAILED(m_pParser->ParseLastBuffer(nLen, false))) {
    m_bReaderRefused = true;
    return false;
  }
  return true;
}

CHttpResponseHandler_File::~CHttpResponseHandler_File() { Close(); }

bool CHttpResponseHandler_File::Open(int fd) {
  Close();
  m_nWriteError = 0;
  m_pFile = fdopen(fd, "wb");
  if (m_pFile != nullptr) return true;
  m_nWriteError = errno;
  close(fd);
  return false;
}

bool CHttpResponseHandler_File::Close() {
  if (m_pFile == nullptr) return m_nWriteError == 0;
  // Closing flushes what stdio still buffers, so a full disk may show only here. An earlier write
  // error is kept in preference.
  if (std::fclose(m_pFile) != 0 && m_nWriteError == 0) m_nWriteError = errno;
  m_pFile = nullptr;
  return m_nWriteError == 0;
}

bool CHttpResponseHandler_File::ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) {
  if (BW_IS_NULL_ARG(pConnection)) return false;
  if (m_pFile == nullptr) return false;
  if (nSize > 0 && std::fwrite(pvData, 1, nSize, m_pFile) != nSize) {
    m_nWriteError = errno;
    return false;
  }
  if (m_pProgress != nullptr) m_pProgress->m_uBytesDownloaded += nSize;
  m_uBytesCounted += nSize;
  return true;
}

void CHttpResponseHandler_File::WithdrawCounted() {
  if (m_pProgress != nullptr) m_pProgress->WithdrawDownloaded(m_uBytesCounted);
  // Zeroed so that a second call takes nothing more out of the shared progress.
  m_uBytesCounted = 0;
}
