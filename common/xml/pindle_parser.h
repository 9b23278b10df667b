// CPindleParser: drives expat over one XML document and hands each element to its own
// handler (CXMLElementParser), whole from a file or fed in pieces.
//
// Base class of every document reader. One thread at a time, for one document in the
// object's life: idle -> parsing (StartParsing) -> parsed (last piece accepted); a failed
// parse leaves the object unusable. The parser owns its expat parser and the current
// handler (which keeps its open ancestors alive).
#pragma once

#include <vector>

#include "common/text/bw_string.h"
#include "common/xml/xml_element_parser.h"

namespace platform {
class ReadOnlyFile;
}  // namespace platform

// expat's parser, opaque here.
struct XML_ParserStruct;

class CPindleParser {
 public:
  explicit CPindleParser(const CXMLElementParserPtr& spRootParser);
  virtual ~CPindleParser();
  CPindleParser(const CPindleParser&) = delete;
  CPindleParser& operator=(const CPindleParser&) = delete;

  // Parses a whole file in pieces of 1024 bytes; its directory becomes the base directory.
  // The file is opened never waiting and only as a regular file (a named pipe at its name
  // fails the parse, logged with the file's name).
  bool ParseFile(const CBWString& rStrFilename);
  // The same for a file the caller has opened (below a folder it holds, say), shown in the log
  // and taken for its directory as rStrFilename.
  bool ParseOpenFile(platform::ReadOnlyFile& rFile, const CBWString& rStrFilename);
  // Logs that the document rStrFilename could not be opened, as ParseFile does.
  static void LogNotOpened(const CBWString& rStrFilename, int nError);

  // Incremental parse: StartParsing(name); for each piece GetParseBuffer(size), fill it,
  // ParseLastBuffer(size, false); the last piece with ParseLastBuffer(size, true), which
  // must carry at least one byte. The document is complete only when that call succeeds.
  bool StartParsing(const CBWString& rStrDocName);
  // Expat's buffer of at least nBufferSize bytes, valid until the next call; null on failure.
  void* GetParseBuffer(int nBufferSize);
  bool ParseLastBuffer(int nLen, bool bFinished);
  // Ends an incremental parse whose pieces were all fed as not final (a body whose end is
  // known only once it has arrived): true only when the document is complete. An empty or
  // cut-short document is refused.
  bool FinishParsing();
  // Stops the running parse for good; the current or next piece then fails.
  void FailParsing();

  int GetCurLineNumber() const;
  int GetCurColumnNumber() const;

  bool IsValid() const { return m_pExpatParser != nullptr && m_spCurEltParser != nullptr; }
  bool IsParsing() const { return m_bIsParsing; }
  bool HasParsed() const { return m_bHasParsed; }
  const CBWString& GetFilename() const { return m_strFilename; }
  const CBWString& GetBaseDir() const { return m_strBaseDir; }

 private:
  // expat's callbacks (in the source file).
  friend struct CPindleParserCallbacks;
  // Records where the markup or text expat is reporting ends.
  void NoteMarkupEnd();

  bool PushElement(const CBWString& strName, AttribMap& mapAttribs);
  bool PopElement(const CBWString& strName);
  bool HandleCharData(const CBWString& rStrCharData);

  XML_ParserStruct* m_pExpatParser = nullptr;
  bool m_bIsParsing = false;
  bool m_bHasParsed = false;
  bool m_bStopped = false;      // expat still calls back for the rest of the token after a stop
  int m_nLastBufferSize = 0;    // size of the buffer last handed out; ParseLastBuffer may not exceed it
  long long m_llBytesFed = 0;   // bytes handed to expat so far
  long long m_llMarkupEnd = 0;  // document offset just past the last markup or text reported
  CBWString m_strBaseDir;
  CBWString m_strFilename;
  CXMLElementParserPtr m_spCurEltParser;
  std::vector<long long> m_vecTextBytes;  // text bytes of each open element, innermost last
};
