// Receivers of an HTTP reply body, fed piece by piece by CHttpConnection on its thread:
// into memory, into the error log, into a document reader, or into a file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/text/bw_string.h"

class CHttpConnection;
class CPindleParser;
class CChangeProgress;

class CHttpResponseHandler {
 public:
  virtual ~CHttpResponseHandler() = default;
  // False stops the transfer.
  virtual bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) = 0;
};

class CHttpResponseHandler_Buffer : public CHttpResponseHandler {
 public:
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;
  // The body as text, up to its first zero byte.
  bool GetResponse(CBWString& rStrResponse);

 protected:
  size_t m_nDataSize = 0;
  std::vector<char> m_vecBuffer;
};

// Collects the headers and body of a reply of status 300 or more, for the log.
class CHttpResponseHandler_Error : public CHttpResponseHandler_Buffer {
 public:
  void LogResponse(int nResponseCode, const CBWString& rStrURL);

  std::vector<CBWString> m_vecHeaders;
};

// Feeds every piece to a reader already started by the caller, as a non-final buffer.
class CHttpResponseHandler_XML : public CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler_XML(CPindleParser* pParser) : m_pParser(pParser) {}
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;

 private:
  CPindleParser* m_pParser;
};

// Writes the body to a file, counting the bytes as downloaded. A write that fails (a full
// disk) stops the transfer and keeps the system's error.
class CHttpResponseHandler_File : public CHttpResponseHandler {
 public:
  explicit CHttpResponseHandler_File(CChangeProgress* pProgress) : m_pProgress(pProgress) {}
  ~CHttpResponseHandler_File() override;
  // Creates or truncates the file; false with the error kept.
  bool Open(const std::filesystem::path& path);
  // Flushes and closes; false with the error kept when a write failed, now or before.
  bool Close();
  bool ReceiveData(CHttpConnection* pConnection, void* pvData, size_t nSize) override;
  // The errno of the first failed open or write; 0 when none failed.
  int GetWriteError() const { return m_nWriteError; }

 private:
  CChangeProgress* m_pProgress;
  std::FILE* m_pFile = nullptr;
  int m_nWriteError = 0;
};
