// CVUDLoader: turns update descriptor text into a CVUDDesc, from a file or from text
// handed over in consecutive pieces (a download) after its total length was announced.
//
// One thread per loader; a loader serves one load. It owns its reader and holds one
// reference to the description until it is destroyed.
#pragma once

#include "common/text/bw_string.h"
#include "common/xml/incremental_xml_feed.h"
#include "core/plugin_gateway/vud_desc.h"

class CVUDXMLParser;

class CVUDLoader {
 public:
  enum ParseResult {
    PARSE_COMPLETE = CIncrementalXMLFeed::COMPLETE,
    PARSE_FAILED = CIncrementalXMLFeed::FAILED,
    PARSE_INCOMPLETE = CIncrementalXMLFeed::INCOMPLETE
  };

  CVUDLoader() = default;
  ~CVUDLoader();
  CVUDLoader(const CVUDLoader&) = delete;
  CVUDLoader& operator=(const CVUDLoader&) = delete;

  // The description read from the file, or null.
  static CVUDDescPtr LoadFromFile(const CBWString& rStrVUDFile);

  // Makes the description and the reader; the document name appears in messages.
  bool StartIncrementalLoad(const CBWString& rStrResourceName, int nDataLength);
  // pvBuffer holds the nLength bytes of the text that start at nOffset; pieces come in
  // order, without gaps or overlap. A refused call changes nothing, so a corrected piece
  // may follow; a piece the document refuses ends the load.
  ParseResult ParseData(const void* pvBuffer, int nOffset, int nLength);
  // Complete only after PARSE_COMPLETE.
  const CVUDDescPtr& GetVUDDesc() const { return m_spVUDDesc; }

 private:
  CVUDDescPtr m_spVUDDesc;
  CVUDXMLParser* m_pParser = nullptr;  // owned
  CIncrementalXMLFeed m_feed;
};
