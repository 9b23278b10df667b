// CHttpConnection: one HTTP or HTTPS request at a time over one libcurl easy handle, the
// reply body handed piece by piece to a response handler. Applies the system proxy for
// every URL, reports a proxy's 407 to its CProxyAuthenticator, verifies TLS peers against
// "ca-cert.pem" alone and logs every failed request with its URL and cause (a request that
// succeeds is logged at the debug level only, so an install of a thousand chunks does not
// write two thousand lines).
//
// Belongs to the thread that made it; only SetShutdown may be called from another thread.
// Shutdown ends a transfer under way at once (its wait for the network is woken), and one
// that receives less than 1 byte a second for 60 seconds is ended.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/text/bw_string.h"

class CChangeProgress;
class CHttpResponseHandler;
class CHttpResponseHandler_Error;
struct CHttpReplyLimit;
class CPindleParser;
class CProxyAuthenticator;
class CProxyResolver;

class CHttpConnection {
 public:
  enum RequestMethod { METHOD_GET = 0, METHOD_POST = 1 };

  static const char* const SZ_USER_AGENT;  // "Brackwater Velmora API Client/1.0"

  CHttpConnection(CProxyAuthenticator* pProxyAuthenticator, bool bUseProxyResolver);
  ~CHttpConnection();
  CHttpConnection(const CHttpConnection&) = delete;
  CHttpConnection& operator=(const CHttpConnection&) = delete;

  // True when the reply's status was below 300 (or a 407 was handed to the authenticator).
  bool MakeRequest(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                   const CBWString& rStrPostData, CHttpResponseHandler* pResponseHandler);
  // The body, which fails the request when it is longer than the limit of its kind.
  bool MakeRequestForString(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                            const CBWString& rStrPostData, const CHttpReplyLimit& rLimit, CBWString* pStrResponse);
  // The reader must have been started; it is fed, never finished. A body longer than the
  // limit of its kind, or one the reader refuses, fails the request.
  bool MakeRequestForXML(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                         const CBWString& rStrPostData, const CHttpReplyLimit& rLimit, CPindleParser* pXMLParser);
  // The body is written through fd, a new file open for writing, which the call closes
  // (rStrFileName names the file in the log); the file stays, complete or not. The body's
  // bytes are added to pProgress's downloaded count as they arrive; a request that fails takes
  // them out again, and after one that succeeded *puBytesCounted holds how many it added. When
  // the file could not be written here (a full disk) pStrWriteError receives the system's
  // reason.
  bool MakeRequestForFile(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                          const CBWString& rStrPostData, int fd, const CBWString& rStrFileName,
                          CChangeProgress* pProgress, CBWString* pStrWriteError = nullptr,
                          uint64_t* puBytesCounted = nullptr);

  // Why the last request failed, as what the server did ("sent a product document reply
  // longer than its limit of 8388608 bytes"); empty when the request succeeded or the cause
  // was the network's or a status (both logged as they happened).
  const CBWString& GetFailure() const { return m_strFailure; }
  // True when the last request failed because its reply passed the limit of its kind: asked
  // for again, it would only do so again.
  bool FailedPastLimit() const { return m_bFailedPastLimit; }
  // The last reply's body was not the document of that kind (a login page in place of a
  // layer manifest, or one cut short): logs what came, made safe for the log, and keeps it
  // as the failure.
  void NoteNotTheDocument(const CHttpReplyLimit& rKind);

  // Any thread: stops the transfer under way at once, and every later one.
  void SetShutdown();

  // Seconds of less than 1 byte a second after which a transfer is ended (60); read as each
  // connection is made. Only tests change it, to see a stalled server ended in good time.
  static std::atomic<long> ms_nStallSeconds;

  static size_t ReceiveHeader(void* pvData, size_t nSize, size_t nCount, void* pvConnection);
  static size_t ReceiveData(void* pvData, size_t nSize, size_t nCount, void* pvConnection);
  static int ReceiveProgress(void* pvConnection, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

 private:
  static bool Helper_HeaderToString(void* pvData, size_t nSize, size_t nCount, CBWString* pStrHeader);
  bool IsProxyAuthReply() const;
  // Logs and keeps the failure of a transfer the library ended.
  void NoteTransferFailed(CURLcode eCode, const CHttpResponseHandler* pResponseHandler);
  // The start of a body and how much of it came, for a failure's log.
  void NoteBody(const void* pvData, size_t nSize);
  // The transfer set up on the easy handle, as curl_easy_perform makes it, but through the
  // multi handle, whose wait SetShutdown wakes.
  CURLcode Perform();

  CProxyAuthenticator* m_pProxyAuthenticator = nullptr;
  CProxyResolver* m_pProxyResolver = nullptr;
  CURL* m_pCurlHandle = nullptr;
  // Holds the connections kept open between requests, as the easy handle's own would.
  CURLM* m_pMultiHandle = nullptr;
  CBWString m_strCAFile;
  std::atomic<bool> m_bShutdown{false};
  int m_nResponseCode = 0;
  CHttpResponseHandler_Error* m_pErrorHandler = nullptr;
  CHttpResponseHandler* m_pResponseHandler = nullptr;
  CBWString m_strProxyAuthRealm;
  // Of the request under way or the last one.
  CBWString m_strURL;
  CBWString m_strContentType;
  CBWString m_strBodyStart;
  uint64_t m_uBodyBytes = 0;
  CBWString m_strFailure;
  bool m_bFailedPastLimit = false;
};
