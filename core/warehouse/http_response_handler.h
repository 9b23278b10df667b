// Receivers of an HTTP reply body, fed piece by piece by CHttpConnection on its thread:
// into memory, into the error log, into a document reader, or into a file.
//
// The warehouse is outside input: each kind of reply that is kept in memory, whole or as
// what a reader builds from it, has a most it may hold (below). A longer body stops the
// transfer and fails its request, logged with the kind and the bound. Archives go to files
// and have no bound here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

#include "common/text/bw_string.h"

class CHttpConnection;
class CPindleParser;
class CChangeProgress;

// The most a reply body of each kind may hold. Real ones hold far less: the chunk server
// list a few lines, a product document a few kilobytes, a layer manifest about 130 bytes
// per file (under 15 MB for a product of 100,000 files).
struct CHttpReplyLimit {
  const char* szKind;  // for the log: "download locations", ...
  size_t nMaxBytes;
};
inline constexpr CHttpReplyLimit kReplyLimitDownloadLocations{"download locations", size_t{64} << 10};
inline constexpr CHttpReplyLimit kReplyLimitProductDocument{"product document", size_t{8} << 20};
inline constexpr CHttpReplyLimit kReplyLimitLayerManifest{"layer manifest", size_t{64} << 20};
inline constexpr CHttpReplyLimit kReplyLimitErrorBody{"error", size_t{64} << 10};
inline constexpr CHttpReplyLimit kReplyLimitNone{"file", SIZE_MAX};

class CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler(const CHttpReplyLimit& rLimit) : m_objLimit(rLimit) {}
  virtual ~CHttpResponseHandler() = default;
  // False stops the transfer.
  virtual bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) = 0;

 protected:
  // Counts the piece; false (logged) once the body would exceed the kind's bound.
  bool TakeWithinLimit(size_t nSize);

 private:
  CHttpReplyLimit m_objLimit;
  size_t m_nReceived = 0;
};

class CHttpResponseHandler_Buffer : public CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler_Buffer(const CHttpReplyLimit& rLimit) : CHttpResponseHandler(rLimit) {}
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;
  // The body as text, up to its first zero byte.
  bool GetResponse(CBWString& rStrResponse);

 protected:
  size_t m_nDataSize = 0;
  std::vector<char> m_vecBuffer;
};

// Collects the headers and body of a reply of status 300 or more, for the log; a body past
// its bound ends the transfer, and what came before it is logged.
class CHttpResponseHandler_Error : public CHttpResponseHandler_Buffer {
 public:
  CHttpResponseHandler_Error() : CHttpResponseHandler_Buffer(kReplyLimitErrorBody) {}
  void LogResponse(int nResponseCode, const CBWString& rStrURL);

  std::vector<CBWString> m_vecHeaders;
};

// Feeds every piece to a reader already started by the caller, as a non-final buffer.
class CHttpResponseHandler_XML : public CHttpResponseHandler {
 public:
  CHttpResponseHandler_XML(CPindleParser* pParser, const CHttpReplyLimit& rLimit)
      : CHttpResponseHandler(rLimit), m_pParser(pParser) {}
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;

 private:
  CPindleParser* m_pParser;
};

// Writes the body to an open file, counting the bytes as downloaded.
class CHttpResponseHandler_File : public CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler_File(CChangeProgress* pProgress)
      : CHttpResponseHandler(kReplyLimitNone), m_pProgress(pProgress) {}
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;

  std::ofstream m_objFile;

 private:
  CChangeProgress* m_pProgress;
};
