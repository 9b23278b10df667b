// CPocketDescLoader: turns pocket description text into a CPocketDesc, from a file or
// from text handed over in consecutive pieces after its total length was announced.
//
// One thread per loader; a loader serves one load. It owns its reader and holds one
// reference to the description until it is destroyed.
#pragma once

#include "common/text/bw_string.h"
#include "common/xml/incremental_xml_feed.h"
#include "core/content_files/pocket_desc.h"

class CPocketDescXMLParser;

class CPocketDescLoader {
 public:
  enum ParseResult {
    PARSE_COMPLETE = CIncrementalXMLFeed::COMPLETE,
    PARSE_FAILED = CIncrementalXMLFeed::FAILED,
    PARSE_INCOMPLETE = CIncrementalXMLFeed::INCOMPLETE
  };

  CPocketDescLoader() = default;
  ~CPocketDescLoader();
  CPocketDescLoader(const CPocketDescLoader&) = delete;
  CPocketDescLoader& operator=(const CPocketDescLoader&) = delete;

  // The description read from the file, or null.
  static CPocketDescPtr LoadFromFile(const CBWString& rStrVPDFile);

  // Makes the description and the reader; the document name appears in messages.
  bool StartIncrementalLoad(const CBWString& rStrResourceName, int nDataLength);
  // pvBuffer holds the nLength bytes of the text that start at nOffset; pieces come in
  // order, without gaps or overlap. A refused call changes nothing, so a corrected piece
  // may follow; a piece the document refuses ends the load.
  ParseResult ParseData(const void* pvBuffer, int nOffset, int nLength);
  // Complete only after PARSE_COMPLETE.
  const CPocketDescPtr& GetPocketDesc() const { return m_spPocketDesc; }

 private:
  CPocketDescPtr m_spPocketDesc;
  CPocketDescXMLParser* m_pParser = nullptr;  // owned
  CIncrementalXMLFeed m_feed;
};
