// Receivers of an HTTP reply body, fed piece by piece by CHttpConnection on its thread:
// into memory, into the error log, into a document reader, or into a file.
//
// The warehouse is outside input: each kind of reply that is kept in memory, whole or as
// what a reader builds from it, has a most it may hold (below). A longer body stops the
// transfer and fails its request; the connection logs it with the kind and the bound.
// Archives go to files and have no bound here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/text/bw_string.h"

class CHttpConnection;
class CPindleParser;
class CChangeProgress;

// The most a reply body of each kind may hold. Real ones hold far less: the chunk server
// list a few lines, a product document a few kilobytes. A layer manifest lists every file of
// the layers asked for in about 100 bytes and its path: 300,000 files of 140-character paths
// make 71 MB. Its 512 MiB hold some 2 million such files (1.5 million of 255-character
// paths), more than any product has, while a warehouse that sends without end is still
// stopped; the reader keeps only the chunk lists it builds, never the text.
struct CHttpReplyLimit {
  const char* szKind;  // for the log: "download locations", ...
  size_t nMaxBytes;
};
inline constexpr CHttpReplyLimit kReplyLimitDownloadLocations{"download locations", size_t{64} << 10};
inline constexpr CHttpReplyLimit kReplyLimitProductDocument{"product document", size_t{8} << 20};
inline constexpr CHttpReplyLimit kReplyLimitLayerManifest{"layer manifest", size_t{512} << 20};
inline constexpr CHttpReplyLimit kReplyLimitErrorBody{"error", size_t{64} << 10};
inline constexpr CHttpReplyLimit kReplyLimitNone{"file", SIZE_MAX};

class CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler(const CHttpReplyLimit& rLimit) : m_objLimit(rLimit) {}
  virtual ~CHttpResponseHandler() = default;
  // False stops the transfer.
  virtual bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) = 0;

  const CHttpReplyLimit& GetLimit() const { return m_objLimit; }
  // True once the body was refused for passing the kind's bound.
  bool PassedLimit() const { return m_bPassedLimit; }

 protected:
  // Counts the piece; false once the body would exceed the kind's bound.
  bool TakeWithinLimit(size_t nSize);

 private:
  CHttpReplyLimit m_objLimit;
  size_t m_nReceived = 0;
  bool m_bPassedLimit = false;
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
  // True once the reader refused a piece: the body is not the document asked for.
  bool ReaderRefused() const { return m_bReaderRefused; }

 private:
  CPindleParser* m_pParser;
  bool m_bReaderRefused = false;
};

// Writes the body to a file through its descriptor (never by a path), counting the bytes as
// downloaded as they arrive. A write that fails (a full disk) stops the transfer and keeps the
// system's error.
class CHttpResponseHandler_File : public CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler_File(CChangeProgress* pProgress)
      : CHttpResponseHandler(kReplyLimitNone), m_pProgress(pProgress) {}
  ~CHttpResponseHandler_File() override;
  // Takes the descriptor of a new file open for writing: it is the handler's from then on
  // (closed by Close, or at once when this fails); false with the error kept.
  bool Open(int fd);
  // Flushes and closes; false with the error kept when a write failed, now or before.
  bool Close();
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;
  // The errno of the first failed open or write; 0 when none failed.
  int GetWriteError() const { return m_nWriteError; }
  // The bytes this body added to the downloaded count.
  uint64_t GetBytesCounted() const { return m_uBytesCounted; }
  // The transfer is thrown away: its bytes leave the downloaded count.
  void WithdrawCounted();

 private:
  CChangeProgress* m_pProgress;
  std::FILE* m_pFile = nullptr;
  int m_nWriteError = 0;
  uint64_t m_uBytesCounted = 0;
};
