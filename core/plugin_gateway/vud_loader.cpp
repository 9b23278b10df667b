#include "core/plugin_gateway/vud_loader.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/plugin_gateway/vud_xml_parser.h"

CVUDLoader::~CVUDLoader() {
  delete m_pParser;
  m_spVUDDesc.reset();
}

CVUDDescPtr CVUDLoader::LoadFromFile(const CBWString& rStrVUDFile) {
  CVUDDescPtr spVUDDesc = CVUDDesc::Create();
  if (BW_CREATE_FAILED(spVUDDesc)) return nullptr;
  if (!fs_exists(rStrVUDFile)) {
    BW_LOG_ERROR(VELMORA, "Couldn't find file: %s", rStrVUDFile.c_str());
    return nullptr;
  }
  if (!CVUDXMLParser::ParseVUDFile(rStrVUDFile, spVUDDesc.get())) {
    BW_REPORT(ReportCallFailed, "CVUDXMLParser::ParseVUDFile(rStrVUDFile, spPocketDesc.get())");
    return nullptr;
  }
  return spVUDDesc;
}

bool CVUDLoader::StartIncrementalLoad(const CBWString& rStrResourceName, int nDataLength) {
  if (m_spVUDDesc != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_spVUDDesc == __null");
    return false;
  }
  if (m_pParser != nullptr) {
    BW_REPORT(ReportCheckFailed, "m_pParser == __null");
    return false;
  }
  if (BW_CHECK_FAILED(nDataLength > 0)) return false;
  m_spVUDDesc = CVUDDesc::Create();
  if (BW_CREATE_FAILED(m_spVUDDesc)) return false;
  m_pParser = new (std::nothrow) CVUDXMLParser(m_spVUDDesc.get());
  if (BW_CREATE_FAILED(m_pParser)) return false;
  if (BW_CALL_FAILED(m_pParser->StartParsing(rStrResourceName))) return false;
  m_nDataLength = nDataLength;
  m_nReadSoFar = 0;
  return true;
}

CVUDLoader::ParseResult CVUDLoader::ParseData(const void* pvBuffer, int nOffset, int nLength) {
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
