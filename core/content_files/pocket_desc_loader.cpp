/*
 * Loads a description in one go from a file, or in pieces by starting a parser and passing each
 * piece through m_feed.
 */
#include "core/content_files/pocket_desc_loader.h"

#include <new>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/pocket_desc_xml_parser.h"

CPocketDescLoader::~CPocketDescLoader() {
  // The parser was given a raw pointer to the description, so it is deleted before that reference
  // is dropped.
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
  // The parser gets a plain pointer; spPocketDesc keeps the description alive and frees a partly
  // filled one on failure.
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
  // Tested before anything is made, so a call refused here can be repeated with a positive length.
  // Once the description exists, further calls are refused.
  if (BW_CHECK_FAILED(nDataLength > 0)) return false;
  m_spPocketDesc = CPocketDesc::Create();
  if (BW_CREATE_FAILED(m_spPocketDesc)) return false;
  m_pParser = new (std::nothrow) CPocketDescXMLParser(m_spPocketDesc.get());
  if (BW_CREATE_FAILED(m_pParser)) return false;
  if (BW_CALL_FAILED(m_pParser->StartParsing(rStrResourceName))) return false;
  m_feed.Start(m_pParser, nDataLength);
  return true;
}

CPocketDescLoader::ParseResult CPocketDescLoader::ParseData(const void* pvBuffer, int nOffset, int nLength) {
  return static_cast<ParseResult>(m_feed.Feed(pvBuffer, nOffset, nLength));
}
