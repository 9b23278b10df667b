/*
 * Fills a CVUDDesc either in one call from a file on disk or piece by piece through m_feed. Both
 * routes use CVUDXMLParser, so the same document rules apply. StartIncrementalLoad has to succeed
 * first, because it gives the feed the parser and the total length that ParseData relies on.
 */
#include "core/plugin_gateway/vud_loader.h"

#include <new>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/plugin_gateway/vud_xml_parser.h"

CVUDLoader::~CVUDLoader() {
  // The parser holds a raw pointer to the description, so it goes first, while the loader's
  // reference still keeps the description alive.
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
  // A start that fails after this point leaves these members set, so a second start on the same
  // loader is refused.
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
  m_feed.Start(m_pParser, nDataLength);
  return true;
}

CVUDLoader::ParseResult CVUDLoader::ParseData(const void* pvBuffer, int nOffset, int nLength) {
  return static_cast<ParseResult>(m_feed.Feed(pvBuffer, nOffset, nLength));
}
