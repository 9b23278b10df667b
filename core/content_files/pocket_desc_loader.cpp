#include "core/content_files/pocket_desc_loader.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/pocket_desc_xml_parser.h"

CPocketDescLoader::~CPocketDescLoader() {
  delete m_pParser;
  m_spPocketDesc.reset();
}

CPocketDescPtr CPocketDescLoader::LoadFromFile(const CBWString& rStrVPDFile) {
  CPocketDescPtr spPocketDesc = CPocketDesc::Create();
  if (BW_CREATE_FAILED(spPocketDesc)) return nullptr;
  if (!fs_exists(rStrVPDFile)) {
    BW_LOG_ERROR(VELMORA, "Couldn't find file: %s", rStrVPDFile.c_str());
    return nullptr;
  }
  if (BW_CALL_FAILED(CPocketDescXMLParser::ParseVPDFile(rStrVPDFile, spPocketDesc.get()))) return nullptr;
  return spPocketDesc;
}

bool CPocketDescLoader::StartIncrementalLoad(const CBWString& rStrResourceName, int nDataLength) {
  if (m_spPocketDesc != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spPocketDesc == __null");
    return false;
  }
  if (m_pParser != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pParser == __null");
    return false;
  }
  if (BW_CHECK_FAILED(nDataLength > 0)) return false;
  m_spPocketDesc = CPocketDesc::Create();
  if (BW_CREATE_FAILED(m_spPocketDesc)) return false;
  m_pParser = new (std::nothrow) CPocketDescXMLParser(m_spPocketDesc.get());
  if (BW_CREATE_FAILED(m_pParser)) return false;
  if (BW_CALL_FAILED(m_pParser->StartParsing(rStrResourceName))) return false;
  m_nDataLength = nDataLength;
  m_nReadSoFar = 0;
  return true;
}

CPocketDescLoader::ParseResult CPocketDescLoader::ParseData(const void* pvBuffer, int nOffset, int nLength) {
  if (BW_IS_NULL_ARG(pvBuffer)) return PARSE_FAILED;
  if (BW_CHECK_FAILED(nOffset >= 0)) return PARSE_FAILED;
  if (BW_CHECK_FAILED(nLength > 0)) return PARSE_FAILED;
  if (BW_IS_NULL(m_pParser)) return PARSE_FAILED;
  if (BW_CHECK_FAILED(nOffset == m_nReadSoFar)) return PARSE_FAILED;
  // Summed in 64 bits: a huge length must not wrap round and pass.
  if (static_cast<int64_t>(nOffset) + nLength > m_nDataLength) {
    BW_REPORT(ReportCheckFailed, "nOffset + nLength <= m_nDataLength");
    BW_LOG_ERROR(VELMORA, "%d + %d > %d", nOffset, nLength, m_nDataLength);
    return PARSE_FAILED;
  }
  void* pvParseBuffer = m_pParser->GetParseBuffer(nLength);
  if (BW_CREATE_FAILED(pvParseBuffer)) return PARSE_FAILED;
  std::memcpy(pvParseBuffer, pvBuffer, static_cast<size_t>(nLength));
  m_nReadSoFar += nLength;
  const bool bIsFinal = m_nReadSoFar == m_nDataLength;
  if (BW_CALL_FAILED(m_pParser->ParseLastBuffer(nLength, bIsFinal))) return PARSE_FAILED;
  return bIsFinal ? PARSE_COMPLETE : PARSE_INCOMPLETE;
}
