#include "core/warehouse/http_response_handler.h"

#include <cstring>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/xml/pindle_parser.h"
#include "core/model/change_progress.h"

bool CHttpResponseHandler::TakeWithinLimit(size_t nSize) {
  if (nSize > m_objLimit.nMaxBytes - m_nReceived) {
    BW_LOG_ERROR(VELMORA, "The %s reply is longer than %zu bytes: the request fails.", m_objLimit.szKind,
                 m_objLimit.nMaxBytes);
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
    size_t nNewSize = m_vecBuffer.size();
    while (nNewSize < nNeeded) nNewSize *= 2;
    if (nNewSize > m_vecBuffer.size()) m_vecBuffer.resize(nNewSize);
  }
  std::memcpy(m_vecBuffer.data() + m_nDataSize, pvData, nSize);
  m_nDataSize += nSize;
  return true;
}

bool CHttpResponseHandler_Buffer::GetResponse(CBWString& rStrResponse) {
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
  if (BW_CALL_FAILED(m_pParser->ParseLastBuffer(nLen, false))) return false;
  return true;
}

bool CHttpResponseHandler_File::ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) {
  if (BW_IS_NULL_ARG(pConnection)) return false;
  if (m_pProgress != nullptr) m_pProgress->m_uBytesDownloaded += nSize;
  if (nSize > 0) m_objFile.write(static_cast<const char*>(pvData), static_cast<std::streamsize>(nSize));
  return m_objFile.good();
}
