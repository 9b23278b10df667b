// CIncrementalXMLFeed: hands a document that arrives in consecutive pieces, after its total
// length was announced, to a reader, checking that the pieces follow on and fit.
//
// One thread per feed; a feed serves one load. It does not own the reader.
#pragma once

class CPindleParser;

class CIncrementalXMLFeed {
 public:
  enum Result { COMPLETE = 0, FAILED = 1, INCOMPLETE = 2 };

  // pParser has already started parsing; nDataLength > 0.
  void Start(CPindleParser* pParser, int nDataLength);
  // pvBuffer holds the nLength bytes that start at nOffset. A refused call changes
  // nothing, so a corrected piece may follow; a piece the reader refuses ends the load.
  Result Feed(const void* pvBuffer, int nOffset, int nLength);

 private:
  CPindleParser* m_pParser = nullptr;
  int m_nDataLength = -1;
  int m_nReadSoFar = -1;
};
