/*
 * Copies each piece into the reader's parse buffer and has it parsed at once, marking as final the
 * piece that reaches the announced length. Start must come first: until then the null reader makes
 * Feed fail.
 */
#include "common/xml/incremental_xml_feed.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/xml/pindle_parser.h"

void CIncrementalXMLFeed::Start(CPindleParser* pParser, int nDataLength) {
  m_pParser = pParser;
  m_nDataLength = nDataLength;
  m_nReadSoFar = 0;
}

CIncrementalXMLFeed::Result CIncrementalXMLFeed::Feed(const void* pvBuffer, int nOffset, int nLength) {
  if (BW_IS_NULL_ARG(pvBuffer)) return FAILED;
  if (BW_CHECK_FAILED(nOffset >= 0)) return FAILED;
  if (BW_CHECK_FAILED(nLength > 0)) return FAILED;
  if (BW_IS_NULL(m_pParser)) return FAILED;
  if (BW_CHECK_FAILED(nOffset == m_nReadSoFar)) return FAILED;
  // Summed in 64 bits: a huge length must not wrap round and pass.
  if (static_cast<int64_t>(nOffset) + nLength > m_nDataLength) {
    BW_REPORT(ReportCheckFailed, "nOffset + nLength <= m_nDataLength");
    BW_LOG_ERROR(VELMORA, "%d + %d > %d", nOffset, nLength, m_nDataLength);
    return FAILED;
  }
  void* pvParseBuffer = m_pParser->GetParseBuffer(nLength);
  if (BW_CREATE_FAILED(pvParseBuffer)) return FAILED;
  std::memcpy(pvParseBuffer, pvBuffer, static_cast<size_t>(nLength));
  // Counted before parsing, so a piece the reader refuses cannot be fed again at the same offset.
  m_nReadSoFar += nLength;
  // With 10 bytes announced, pieces of 4 and 6 give INCOMPLETE, then COMPLETE.
  const bool bIsFinal = m_nReadSoFar == m_nDataLength;
  if (BW_CALL_FAILED(m_pParser->ParseLastBuffer(nLength, bIsFinal))) return FAILED;
  return bIsFinal ? COMPLETE : INCOMPLETE;
}
