#include "common/xml/pindle_parser.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/file_below_folder.h"
#include "platform/regular_file_open.h"

namespace {

const int kFileBufferSize = 1024;

// The longest piece of markup (a start tag with its attributes, a comment, ...) a document
// may hold. Expat scans an unfinished token again for every piece that extends it, so one
// huge token fed in small pieces costs time that grows with its square; documents of this
// system never come near the limit.
const long long kMaxMarkupBytes = 1024 * 1024;

// The longest text one element may hold, over all its pieces. Element texts of the
// system's documents (names, parameters, addresses) are short; documents that come over
// the network must not make the reader hold one unbounded value.
const long long kMaxElementTextBytes = 16LL * 1024 * 1024;

// Expat reports a namespaced name as "URI^local"; handlers see the local name only.
CBWString LocalName(const XML_Char* szName) {
  const char* pSeparator = std::strchr(szName, '^');
  return CBWString(pSeparator != nullptr ? pSeparator + 1 : szName);
}

// Reads nWant bytes into pBuffer, fewer only at the file's end. False with nError.
bool ReadUpTo(platform::ReadOnlyFile& rFile, char* pBuffer, size_t nWant, size_t& nRead, int& nError) {
  nRead = 0;
  while (nRead < nWant) {
    size_t nGot = 0;
    if (!rFile.Read(pBuffer + nRead, nWant - nRead, nGot, nError)) return false;
    if (nGot == 0) break;
    nRead += nGot;
  }
  return true;
}

CBWString ParentDirectory(const CBWString& rStrPath) {
  std::string strParent = std::filesystem::path(std::string(rStrPath.data(), rStrPath.size())).parent_path().native();
  return CBWString(strParent.data(), strParent.size());
}

}  // namespace

// expat's callbacks, friends of the parser.
struct CPindleParserCallbacks {
  static void XMLCALL StartElementCallback(void* pvUserData, const XML_Char* szName, const XML_Char** pszAttrs);
  static void XMLCALL EndElementCallback(void* pvUserData, const XML_Char* szName);
  static void XMLCALL CharDataCallback(void* pvUserData, const XML_Char* pchData, int nLen);
  static void XMLCALL DefaultCallback(void* pvUserData, const XML_Char* pchData, int nLen);
};

CPindleParser::CPindleParser(const CXMLElementParserPtr& spRootParser) : m_spCurEltParser(spRootParser) {
  m_pExpatParser = XML_ParserCreateNS(nullptr, '^');
  if (BW_CREATE_FAILED(m_pExpatParser)) return;
  // Expat's protection against entity expansion (billion laughs) stays at its defaults.
  XML_SetUserData(m_pExpatParser, this);
  XML_SetElementHandler(m_pExpatParser, &CPindleParserCallbacks::StartElementCallback,
                        &CPindleParserCallbacks::EndElementCallback);
  XML_SetCharacterDataHandler(m_pExpatParser, &CPindleParserCallbacks::CharDataCallback);
  // Comments, declarations and processing instructions end markup too; the "expand"
  // variant keeps entity expansion as it is.
  XML_SetDefaultHandlerExpand(m_pExpatParser, &CPindleParserCallbacks::DefaultCallback);
}

CPindleParser::~CPindleParser() {
  if (m_pExpatParser != nullptr) XML_ParserFree(m_pExpatParser);
}

bool CPindleParser::ParseFile(const CBWString& rStrFilename) {
  // Never waiting: a named pipe (or anything else but a regular file) at a document's name
  // is refused, not waited on.
  platform::ReadOnlyFile file;
  int nError = 0;
  if (!file.OpenPath(std::string(rStrFilename.data(), rStrFilename.size()), nError)) {
    if (BW_CALL_FAILED(StartParsing(rStrFilename))) return false;
    LogNotOpened(rStrFilename, nError);
    return false;
  }
  return ParseOpenFile(file, rStrFilename);
}

void CPindleParser::LogNotOpened(const CBWString& rStrFilename, int nError) {
  BW_LOG_ERROR(PINDLE, "Failed to open file %s (%s)", rStrFilename.c_str(), platform::WhyNotOpened(nError));
}

bool CPindleParser::ParseOpenFile(platform::ReadOnlyFile& rFile, const CBWString& rStrFilename) {
  if (BW_CALL_FAILED(StartParsing(rStrFilename))) return false;
  m_strBaseDir = ParentDirectory(rStrFilename);
  // Read up to the size the file had when it was opened: a file that grows meanwhile is not
  // followed, one that shrinks ends where it ends.
  const uint64_t uLength = rFile.Size();
  uint64_t uParsed = 0;
  for (;;) {
    void* pvBuffer = GetParseBuffer(kFileBufferSize);
    if (BW_IS_NULL(pvBuffer)) return false;
    const size_t nWant = static_cast<size_t>(std::min<uint64_t>(kFileBufferSize, uLength - uParsed));
    size_t nRead = 0;
    int nError = 0;
    if (!ReadUpTo(rFile, static_cast<char*>(pvBuffer), nWant, nRead, nError)) {
      BW_LOG_ERROR(PINDLE, "Failed to read file %s (%s)", rStrFilename.c_str(), std::strerror(nError));
      return false;
    }
    const bool bFinished = nRead < static_cast<size_t>(kFileBufferSize) || uParsed + nRead == uLength;
    // A file that shrank to a piece's end has nothing left for a last piece.
    if (nRead == 0 && uParsed > 0) return FinishParsing();
    const int nBytesRead = static_cast<int>(nRead);
    if (BW_CALL_FAILED(ParseLastBuffer(nBytesRead, bFinished))) return false;
    uParsed += nRead;
    if (bFinished) return true;
  }
}

bool CPindleParser::StartParsing(const CBWString& rStrDocName) {
  if (BW_CHECK_FAILED(IsValid())) return false;
  if (BW_CHECK_FAILED(!m_bHasParsed)) return false;
  if (BW_CHECK_FAILED(!m_bIsParsing)) return false;
  m_strFilename = rStrDocName;
  m_bIsParsing = true;
  return true;
}

void* CPindleParser::GetParseBuffer(int nBufferSize) {
  if (BW_CHECK_FAILED(m_bIsParsing)) return nullptr;
  if (BW_CHECK_FAILED(nBufferSize > 0)) return nullptr;
  if (BW_IS_NULL(m_pExpatParser)) return nullptr;
  void* pvBuffer = XML_GetBuffer(m_pExpatParser, nBufferSize);
  if (BW_IS_NULL(pvBuffer)) return nullptr;
  m_nLastBufferSize = nBufferSize;
  return pvBuffer;
}

bool CPindleParser::ParseLastBuffer(int nLen, bool bFinished) {
  if (BW_CHECK_FAILED(m_bIsParsing)) return false;
  if (BW_IS_NULL(m_pExpatParser)) return false;
  if (BW_CHECK_FAILED(nLen > 0)) return false;
  // Expat would read past the buffer it handed out.
  if (BW_CHECK_FAILED(nLen <= m_nLastBufferSize)) return false;
  m_nLastBufferSize = 0;
  m_llBytesFed += nLen;
  if (XML_ParseBuffer(m_pExpatParser, nLen, bFinished ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
    const XML_Error eError = XML_GetErrorCode(m_pExpatParser);
    BW_LOG_ERROR(PINDLE, "%s(%d:%d) - %d - %s", m_strFilename.c_str(), GetCurLineNumber(), GetCurColumnNumber(),
                 static_cast<int>(eError), XML_ErrorString(eError));
    return false;
  }
  // What expat holds back beyond the last complete piece of markup is one unfinished token.
  if (!bFinished && m_llBytesFed - m_llMarkupEnd > kMaxMarkupBytes) {
    BW_LOG_ERROR(PINDLE, "%s(%d:%d) - markup longer than %d bytes; refusing the document", m_strFilename.c_str(),
                 GetCurLineNumber(), GetCurColumnNumber(), static_cast<int>(kMaxMarkupBytes));
    FailParsing();
    return false;
  }
  if (bFinished) {
    m_bIsParsing = false;
    m_bHasParsed = true;
  }
  return true;
}

bool CPindleParser::FinishParsing() {
  if (BW_CHECK_FAILED(m_bIsParsing)) return false;
  if (BW_IS_NULL(m_pExpatParser)) return false;
  m_nLastBufferSize = 0;
  if (m_bStopped || XML_ParseBuffer(m_pExpatParser, 0, XML_TRUE) == XML_STATUS_ERROR) {
    const XML_Error eError = XML_GetErrorCode(m_pExpatParser);
    BW_LOG_ERROR(PINDLE, "%s(%d:%d) - %d - %s; the document is incomplete", m_strFilename.c_str(), GetCurLineNumber(),
                 GetCurColumnNumber(), static_cast<int>(eError), XML_ErrorString(eError));
    m_bIsParsing = false;
    return false;
  }
  m_bIsParsing = false;
  m_bHasParsed = true;
  return true;
}

void CPindleParser::FailParsing() {
  m_bStopped = true;
  if (m_pExpatParser != nullptr) XML_StopParser(m_pExpatParser, XML_FALSE);
}

int CPindleParser::GetCurLineNumber() const {
  if (BW_IS_NULL(m_pExpatParser)) return -1;
  return static_cast<int>(XML_GetCurrentLineNumber(m_pExpatParser));
}

int CPindleParser::GetCurColumnNumber() const {
  if (BW_IS_NULL(m_pExpatParser)) return -1;
  return static_cast<int>(XML_GetCurrentColumnNumber(m_pExpatParser));
}

// The callbacks run inside expat's C code: no exception may cross them.

void CPindleParser::NoteMarkupEnd() {
  const XML_Index nStart = XML_GetCurrentByteIndex(m_pExpatParser);
  if (nStart >= 0) m_llMarkupEnd = static_cast<long long>(nStart) + XML_GetCurrentByteCount(m_pExpatParser);
}

void XMLCALL CPindleParserCallbacks::DefaultCallback(void* pvUserData, const XML_Char* /*pchData*/, int /*nLen*/) {
  static_cast<CPindleParser*>(pvUserData)->NoteMarkupEnd();
}

void XMLCALL CPindleParserCallbacks::StartElementCallback(void* pvUserData, const XML_Char* szName,
                                                          const XML_Char** pszAttrs) {
  auto* pThis = static_cast<CPindleParser*>(pvUserData);
  pThis->NoteMarkupEnd();
  if (pThis->m_bStopped) return;
  try {
    AttribMap mapAttribs(11);
    for (int i = 0; pszAttrs[i] != nullptr && pszAttrs[i + 1] != nullptr; i += 2)
      mapAttribs[CBWString(pszAttrs[i])] = CBWString(pszAttrs[i + 1]);
    if (!pThis->PushElement(LocalName(szName), mapAttribs)) pThis->FailParsing();
  } catch (const std::exception& e) {
    BW_LOG_ERROR(PINDLE, "Element <%s> failed: %s", szName, e.what());
    pThis->FailParsing();
  }
}

void XMLCALL CPindleParserCallbacks::EndElementCallback(void* pvUserData, const XML_Char* szName) {
  auto* pThis = static_cast<CPindleParser*>(pvUserData);
  pThis->NoteMarkupEnd();
  if (pThis->m_bStopped) return;
  try {
    if (!pThis->PopElement(LocalName(szName))) pThis->FailParsing();
  } catch (const std::exception& e) {
    BW_LOG_ERROR(PINDLE, "Element <%s> failed: %s", szName, e.what());
    pThis->FailParsing();
  }
}

void XMLCALL CPindleParserCallbacks::CharDataCallback(void* pvUserData, const XML_Char* pchData, int nLen) {
  auto* pThis = static_cast<CPindleParser*>(pvUserData);
  pThis->NoteMarkupEnd();
  if (pThis->m_bStopped) return;
  try {
    if (!pThis->HandleCharData(CBWString(pchData, static_cast<CBWString::size_type>(nLen)))) pThis->FailParsing();
  } catch (const std::exception& e) {
    BW_LOG_ERROR(PINDLE, "Character data failed: %s", e.what());
    pThis->FailParsing();
  }
}

bool CPindleParser::PushElement(const CBWString& strName, AttribMap& mapAttribs) {
  if (BW_IS_NULL(m_spCurEltParser)) return false;
  CXMLElementParserPtr spChild = m_spCurEltParser->HandleChildElement(strName);
  if (!spChild) {
    if (m_spCurEltParser->GetEltName().empty())
      BW_LOG_ERROR(PINDLE, "<%s> is not valid at the top level of a document.", strName.c_str());
    else
      BW_LOG_ERROR(PINDLE, "<%s> is not valid inside of <%s>.", strName.c_str(),
                   m_spCurEltParser->GetEltName().c_str());
    return false;
  }
  spChild->SetParser(this);
  if (!spChild->HandleStart(mapAttribs)) {
    BW_LOG_ERROR(PINDLE, "Child element <%s> failed to handle attributes.", strName.c_str());
    return false;
  }
  m_spCurEltParser = spChild;
  m_vecTextBytes.push_back(0);
  return true;
}

bool CPindleParser::PopElement(const CBWString& strName) {
  if (BW_IS_NULL(m_spCurEltParser)) return false;
  if (strName != m_spCurEltParser->GetEltName()) {
    BW_LOG_ERROR(PINDLE, "Tried to pop a <%s> when a <%s> was on top of the parse stack.", strName.c_str(),
                 m_spCurEltParser->GetEltName().c_str());
    return false;
  }
  if (!m_spCurEltParser->HandleEnd()) {
    BW_LOG_ERROR(PINDLE, "Failed to handle end of <%s>", m_spCurEltParser->GetEltName().c_str());
    return false;
  }
  m_spCurEltParser = CXMLElementParserPtr(m_spCurEltParser->GetParent());
  if (!m_vecTextBytes.empty()) m_vecTextBytes.pop_back();
  if (BW_IS_NULL(m_spCurEltParser)) return false;
  return true;
}

bool CPindleParser::HandleCharData(const CBWString& rStrCharData) {
  if (BW_IS_NULL(m_spCurEltParser)) return false;
  if (m_vecTextBytes.empty()) m_vecTextBytes.push_back(0);
  m_vecTextBytes.back() += static_cast<long long>(rStrCharData.size());
  if (m_vecTextBytes.back() > kMaxElementTextBytes) {
    BW_LOG_ERROR(PINDLE, "%s(%d:%d) - text of <%s> longer than %lld bytes; refusing the document",
                 m_strFilename.c_str(), GetCurLineNumber(), GetCurColumnNumber(),
                 m_spCurEltParser->GetEltName().c_str(), kMaxElementTextBytes);
    return false;
  }
  if (BW_CALL_FAILED(m_spCurEltParser->HandleCharData(rStrCharData))) return false;
  return true;
}
