/*
 * Runs one HTTP transfer at a time over a libcurl easy handle driven through a multi handle, so
 * that shutdown can interrupt a waiting transfer. The string, XML and file entry points each wrap
 * the reply's destination in a response handler and go through MakeRequest, which sets the
 * options, resets the per-request state and calls Perform. During Perform the library calls back
 * into ReceiveHeader, which settles the status and may swap in an error handler, and ReceiveData,
 * which passes the body to the current handler. Failure notes are built from what those callbacks
 * recorded and last until the next request resets them.
 */
#include "core/warehouse/http_connection.h"

#include <algorithm>
#include <cstring>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/warehouse/http_response_handler.h"
#include "core/warehouse/lib_curl.h"
#include "core/warehouse/proxy_authenticator.h"
#include "core/warehouse/proxy_resolver.h"
#include "core/warehouse/velmora_toolkit.h"

const char* const CHttpConnection::SZ_USER_AGENT = "Brackwater Velmora API Client/1.0";
// Read once in the constructor, so a change affects only connections created afterwards.
std::atomic<long> CHttpConnection::ms_nStallSeconds{60};

namespace {

constexpr long kConnectTimeoutSeconds = 5;
// A transfer slower than 1 byte a second for a minute is ended.
constexpr long kLowSpeedLimitBytes = 1;

// These are arrays, not pointers, because ReceiveHeader uses sizeof on two of them to skip past
// the matched text. The content type name is in lower case because it is compared with a lowered
// header.
const char kProxyAuthenticateHeader[] = "Proxy-Authenticate:";
const char kRealmStart[] = "realm=\"";
const char kContentTypeHeader[] = "content-type:";

// How much of a body's start a failure's log shows.
constexpr size_t kBodyStartBytes = 64;

}  // namespace

// Each failing step returns early and leaves m_strCAFile empty, since that member is set only on
// the last line. MakeRequest refuses to run while it is empty, so a half-configured handle is
// never used for a transfer. The authenticator is borrowed: the destructor does not delete it, so
// it has to outlive the connection's requests.
CHttpConnection::CHttpConnection(CProxyAuthenticator* pProxyAuthenticator, bool bUseProxyResolver)
    : m_pProxyAuthenticator(pProxyAuthenticator) {
  // Taken before any early return, because the destructor gives it back unconditionally.
  CLibCurl::IncUseCount();

  if (bUseProxyResolver) {
    m_pProxyResolver = new CProxyResolver();
    if (BW_CREATE_FAILED(m_pProxyResolver)) return;
  }

  m_pCurlHandle = curl_easy_init();
  if (BW_IS_NULL(m_pCurlHandle)) return;
  m_pMultiHandle = curl_multi_init();
  if (BW_IS_NULL(m_pMultiHandle)) return;

  CURLcode eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_USERAGENT, SZ_USER_AGENT);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting user agent: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return;
  }
  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting connect timeout: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return;
  }
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a process with
  // several threads.
  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_NOSIGNAL, 1L);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting nosignal option: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return;
  }
  // A stalled server cannot hold a transfer for ever; the progress callback also ends one
  // once shutdown is set.
  if (curl_easy_setopt(m_pCurlHandle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes) != CURLE_OK ||
      curl_easy_setopt(m_pCurlHandle, CURLOPT_LOW_SPEED_TIME, ms_nStallSeconds.load()) != CURLE_OK ||
      curl_easy_setopt(m_pCurlHandle, CURLOPT_XFERINFOFUNCTION, &CHttpConnection::ReceiveProgress) != CURLE_OK ||
      curl_easy_setopt(m_pCurlHandle, CURLOPT_XFERINFODATA, this) != CURLE_OK ||
      curl_easy_setopt(m_pCurlHandle, CURLOPT_NOPROGRESS, 0L) != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting transfer limits");
    return;
  }

  CBWString strCAFile;
  if (BW_CALL_FAILED(CVelmoraToolkit::GetCAFilePath(strCAFile, CBWString()))) return;
  BW_LOG_INFO(VELMORA, "Using CA file %s", strCAFile.c_str());
  // libcurl copies string options, so the converted path need only live until the call below
  // returns.
  CBWString::ToUTF8 szCAFile(strCAFile);
  curl_easy_setopt(m_pCurlHandle, CURLOPT_CAINFO, szCAFile.Get());
  // Only "ca-cert.pem" is trusted, not the system's CA folder as well.
  curl_easy_setopt(m_pCurlHandle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // The value 2 requires the certificate to name the host being contacted; the next option
  // requires its chain to lead to a certificate in the CA file.
  curl_easy_setopt(m_pCurlHandle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(m_pCurlHandle, CURLOPT_SSL_VERIFYPEER, 1L);
  // Marks the setup as complete; keep it after everything that can return early.
  m_strCAFile = strCAFile;
}

// Also runs after a constructor that stopped early, hence the null tests. Perform has already
// taken the easy handle out of the multi handle, so the two can be cleaned up separately, and the
// library's use count is dropped only after both are gone.
CHttpConnection::~CHttpConnection() {
  if (m_pCurlHandle != nullptr) curl_easy_cleanup(m_pCurlHandle);
  if (m_pMultiHandle != nullptr) curl_multi_cleanup(m_pMultiHandle);
  delete m_pProxyResolver;
  delete m_pErrorHandler;
  CLibCurl::DecUseCount();
}

// Without an authenticator a 407 is not special: ReceiveHeader then treats it like any other
// status from 300 up, and the request fails.
bool CHttpConnection::IsProxyAuthReply() const { return m_nResponseCode == 407 && m_pProxyAuthenticator != nullptr; }

// Returns false when the setup or the transfer fails or the final status is 300 or more. A 407
// that goes to the authenticator returns true although no body reached the handler, so true alone
// does not mean that the document arrived. The handler stays the caller's and is used only until
// this returns.
bool CHttpConnection::MakeRequest(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                                  const CBWString& rStrPostData, CHttpResponseHandler* pResponseHandler) {
  if (BW_IS_NULL_ARG(pResponseHandler)) return false;
  if (BW_IS_NULL(m_pCurlHandle)) return false;
  if (BW_IS_NULL(m_pMultiHandle)) return false;
  if (m_strCAFile.empty()) {
    BW_LOG_ERROR(VELMORA, "No CA file set!  Can't make any connections!");
    return false;
  }

  CURLcode eCode = CURLE_OK;
  // The handle keeps its options between requests, so the method is set each time; asking for GET
  // also undoes a POST made earlier on the same handle.
  if (eMethod == METHOD_GET || eMethod == METHOD_POST) {
    eCode = curl_easy_setopt(m_pCurlHandle, eMethod == METHOD_GET ? CURLOPT_HTTPGET : CURLOPT_POST, 1L);
    if (eCode != CURLE_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error setting request method: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
      return false;
    }
  } else {
    BW_LOG_ERROR(VELMORA, "Unknown HTTP request method %d", static_cast<int>(eMethod));
  }

  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_HEADERFUNCTION, &CHttpConnection::ReceiveHeader);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting header function: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return false;
  }
  // CURLOPT_WRITEHEADER is libcurl's older name for CURLOPT_HEADERDATA. The pointer comes back as
  // pvConnection in the static ReceiveHeader, as the one set by CURLOPT_WRITEDATA does in
  // ReceiveData.
  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_WRITEHEADER, this);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting header data: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return false;
  }
  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_WRITEFUNCTION, &CHttpConnection::ReceiveData);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting write function: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return false;
  }
  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_WRITEDATA, this);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting write data: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return false;
  }

  if (!rStrPostData.empty()) {
    // The handle does not copy the body; rStrPostData outlives the transfer.
    eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_POSTFIELDS, rStrPostData.c_str());
    if (eCode != CURLE_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error setting post data: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
      return false;
    }
    eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_POSTFIELDSIZE, static_cast<long>(rStrPostData.size()));
    if (eCode != CURLE_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error setting post data size: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
      return false;
    }
  }

  // Only spaces are escaped, so "/a b%2Fc" becomes "/a%20b%2Fc" and an escape already present is
  // not escaped twice. Any other character that needs escaping must be escaped by the caller.
  CBWString strPath;
  for (char ch : rStrPath) {
    if (ch == ' ')
      strPath += "%20";
    else
      strPath += ch;
  }
  const CBWString strURL = rStrServer + strPath;

  // Handed to OnAuthRequired after a 407; it stays empty when the connection has no proxy
  // resolver.
  CBWString strProxyServer;
  if (m_pProxyResolver != nullptr) {
    if (BW_CALL_FAILED(
            CLibCurl::SetupProxy(m_pCurlHandle, m_pProxyResolver, m_pProxyAuthenticator, strURL, &strProxyServer)))
      return false;
  }

  BW_LOG_DEBUG(VELMORA, "Making request to %s", strURL.c_str());
  // The callbacks and the Note methods add to or read these members, so they must be reset before
  // Perform or the last reply's content type, body start and byte count would show up in this
  // one's failure text.
  m_strURL = strURL;
  m_strContentType.clear();
  m_strBodyStart.clear();
  m_uBodyBytes = 0;
  m_strFailure.clear();
  m_bFailedPastLimit = false;
  eCode = curl_easy_setopt(m_pCurlHandle, CURLOPT_URL, strURL.c_str());
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting curl URL: %s", CLibCurl::GetCurlErrorMessage(eCode).c_str());
    return false;
  }

  // Zero means that no final status is known yet; ReceiveHeader looks for one only while it is
  // zero.
  m_nResponseCode = 0;
  m_pResponseHandler = pResponseHandler;
  m_strProxyAuthRealm.clear();
  eCode = Perform();

  // A 407 that answers the CONNECT of an HTTPS transfer ends the transfer as a library
  // error; it takes the same credential pause as a 407 on a plain request.
  long nConnectCode = 0;
  curl_easy_getinfo(m_pCurlHandle, CURLINFO_HTTP_CONNECTCODE, &nConnectCode);
  if (nConnectCode == 407 && m_pProxyAuthenticator != nullptr) {
    curl_easy_setopt(m_pCurlHandle, CURLOPT_FRESH_CONNECT, 1L);
    BW_CALL_FAILED(m_pProxyAuthenticator->OnAuthRequired(strProxyServer, m_strProxyAuthRealm));
    delete m_pErrorHandler;
    m_pErrorHandler = nullptr;
    m_pResponseHandler = nullptr;
    return true;
  }

  // The caller's handler is passed on, not m_pResponseHandler, which may by now be the error
  // handler. An error page that outgrows its own bound is therefore not reported as the expected
  // document passing its limit.
  if (eCode != CURLE_OK) {
    NoteTransferFailed(eCode, pResponseHandler);
    // An error reply ended early (its body past its bound) is still logged, as far as it came.
    if (m_pErrorHandler != nullptr) m_pErrorHandler->LogResponse(m_nResponseCode, strURL);
    // Makes the next request open a new connection instead of reusing one that may be broken; a
    // transfer that completes sets it back to 0 below.
    curl_easy_setopt(m_pCurlHandle, CURLOPT_FRESH_CONNECT, 1L);
    delete m_pErrorHandler;
    m_pErrorHandler = nullptr;
    m_pResponseHandler = nullptr;
    return false;
  }

  curl_easy_setopt(m_pCurlHandle, CURLOPT_FRESH_CONNECT, 0L);
  if (IsProxyAuthReply()) {
    BW_CALL_FAILED(m_pProxyAuthenticator->OnAuthRequired(strProxyServer, m_strProxyAuthRealm));
    delete m_pErrorHandler;
    m_pErrorHandler = nullptr;
    m_pResponseHandler = nullptr;
    return true;
  }
  // ReceiveHeader creates this handler only for a status of 300 or more, so its presence is what
  // turns a completed transfer into a failed request. It is deleted and cleared here so that the
  // next reply starts without one.
  if (m_pErrorHandler != nullptr) {
    char* pszURL = nullptr;
    curl_easy_getinfo(m_pCurlHandle, CURLINFO_EFFECTIVE_URL, &pszURL);
    if (BW_IS_NULL(pszURL)) pszURL = const_cast<char*>("");
    m_pErrorHandler->LogResponse(m_nResponseCode, CBWString(pszURL));
    delete m_pErrorHandler;
    m_pErrorHandler = nullptr;
    m_pResponseHandler = nullptr;
    return false;
  }
  // The handler is often a local of the calling method, so no pointer to it may remain after the
  // return.
  m_pResponseHandler = nullptr;
  return true;
}

// The flag is set before the wake-up; the other way round, the woken loop could find it still
// false and wait again. Nothing here clears it, so later transfers on this connection are ended
// too.
void CHttpConnection::SetShutdown() {
  m_bShutdown = true;
  // Safe from any thread while the connection lives; the request thread's wait ends.
  if (m_pMultiHandle != nullptr) curl_multi_wakeup(m_pMultiHandle);
}

// Does the work of curl_easy_perform with a wait that SetShutdown can interrupt. Once the handle
// has been added, each way out of the loop passes the removal at the end, without which the next
// request could not add it again.
CURLcode CHttpConnection::Perform() {
  if (curl_multi_add_handle(m_pMultiHandle, m_pCurlHandle) != CURLM_OK) return CURLE_FAILED_INIT;
  // Stands unless a completion message replaces it, so a transfer left because of shutdown is
  // reported as failed.
  CURLcode eResult = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int nRunning = 0;
    const CURLMcode eMulti = curl_multi_perform(m_pMultiHandle, &nRunning);
    if (eMulti != CURLM_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error performing request to %s: %s", m_strURL.c_str(), curl_multi_strerror(eMulti));
      eResult = CURLE_FAILED_INIT;
      break;
    }
    // No running transfer means ours has ended, well or badly; its result is found only in the
    // message queue, which is read until empty so that nothing is left for the next request.
    if (nRunning == 0) {
      int nLeft = 0;
      for (CURLMsg* pMessage = curl_multi_info_read(m_pMultiHandle, &nLeft); pMessage != nullptr;
           pMessage = curl_multi_info_read(m_pMultiHandle, &nLeft))
        if (pMessage->msg == CURLMSG_DONE && pMessage->easy_handle == m_pCurlHandle) eResult = pMessage->data.result;
      break;
    }
    // Tested after each round of work and before the wait. A wake-up that arrives between this
    // test and the poll is not lost: libcurl makes the next poll return at once.
    if (m_bShutdown) {
      // Taken out of the multi handle unfinished, its connection is closed.
      BW_LOG_INFO(VELMORA, "Ending transfer (shutdown)");
      break;
    }
    // At most a second, less when the library's own timers (time-outs, the low-speed
    // check) are due sooner; SetShutdown wakes it.
    curl_multi_poll(m_pMultiHandle, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m_pMultiHandle, m_pCurlHandle);
  return eResult;
}

// The reply is gathered in a local handler bounded by rLimit and copied out only on success, so
// after a failure *pStrResponse is as the caller left it.
bool CHttpConnection::MakeRequestForString(RequestMethod eMethod, const CBWString& rStrServer,
                                           const CBWString& rStrPath, const CBWString& rStrPostData,
                                           const CHttpReplyLimit& rLimit, CBWString* pStrResponse) {
  if (BW_IS_NULL_ARG(pStrResponse)) return false;
  CHttpResponseHandler_Buffer objResponseHandler(rLimit);
  if (BW_CALL_FAILED(MakeRequest(eMethod, rStrServer, rStrPath, rStrPostData, &objResponseHandler))) return false;
  objResponseHandler.GetResponse(*pStrResponse);
  return true;
}

bool CHttpConnection::MakeRequestForXML(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                                        const CBWString& rStrPostData, const CHttpReplyLimit& rLimit,
                                        CPindleParser* pXMLParser) {
  if (BW_IS_NULL_ARG(pXMLParser)) return false;
  CHttpResponseHandler_XML objResponseHandler(pXMLParser, rLimit);
  if (BW_CALL_FAILED(MakeRequest(eMethod, rStrServer, rStrPath, rStrPostData, &objResponseHandler))) {
    // Asked only after a failure: a refusal by the reader reaches MakeRequest as a mere write
    // error, for which NoteTransferFailed records nothing, so the explanation is added here.
    if (objResponseHandler.ReaderRefused()) NoteNotTheDocument(rLimit);
    return false;
  }
  return true;
}

// Writes the body to fd; rStrFileName serves only the log. On each failure the bytes already added
// to the progress are withdrawn, and *puBytesCounted is written only on success, so the caller
// should initialise it. *pStrWriteError is set only when opening, writing or closing failed here,
// which lets the caller tell a local fault from one of the network.
bool CHttpConnection::MakeRequestForFile(RequestMethod eMethod, const CBWString& rStrServer, const CBWString& rStrPath,
                                         const CBWString& rStrPostData, int fd, const CBWString& rStrFileName,
                                         CChangeProgress* pProgress, CBWString* pStrWriteError,
                                         uint64_t* puBytesCounted) {
  CHttpResponseHandler_File objResponseHandler(pProgress);
  const auto fnWriteFailed = [&](const char* szWhat) {
    const char* szWhy = std::strerror(objResponseHandler.GetWriteError());
    BW_LOG_ERROR(VELMORA, "Failed to %s %s. (%s)", szWhat, rStrFileName.c_str(), szWhy);
    if (pStrWriteError != nullptr) *pStrWriteError = CBWString(szWhy);
    objResponseHandler.WithdrawCounted();
    return false;
  };
  if (!objResponseHandler.Open(fd)) return fnWriteFailed("open for writing");
  const bool bResult = MakeRequest(eMethod, rStrServer, rStrPath, rStrPostData, &objResponseHandler);
  // Closed whatever the transfer's result, and before that result is looked at, because a failed
  // write also makes MakeRequest fail and has to be recognised first.
  const bool bClosed = objResponseHandler.Close();
  // A transfer stopped by a failed write is told as the write's failure, not the network's.
  if (!bClosed) return fnWriteFailed("write");
  if (!bResult) {
    BW_REPORT(ReportCallFailed, "MakeRequest(eMethod, rStrServer, rStrPath, rStrPostData, &objResponseHandler)");
    // What came of a failed transfer is fetched again or not at all.
    objResponseHandler.WithdrawCounted();
    return false;
  }
  if (puBytesCounted != nullptr) *puBytesCounted = objResponseHandler.GetBytesCounted();
  return true;
}

// The limit is tested first because a handler that stops at its limit also ends the transfer with
// CURLE_WRITE_ERROR, and the silent return below would hide it. Only the limit case sets
// m_strFailure and m_bFailedPastLimit; other library errors are just logged.
void CHttpConnection::NoteTransferFailed(CURLcode eCode, const CHttpResponseHandler* pResponseHandler) {
  if (pResponseHandler != nullptr && pResponseHandler->PassedLimit()) {
    const CHttpReplyLimit& rLimit = pResponseHandler->GetLimit();
    BW_LOG_ERROR(VELMORA,
                 "The %s reply is longer than %zu bytes: the request fails. It came from %s and is not asked for "
                 "again: it would pass the limit again.",
                 rLimit.szKind, rLimit.nMaxBytes, m_strURL.c_str());
    m_strFailure =
        CBWString::FormatString("sent a %s reply longer than its limit of %zu bytes", rLimit.szKind, rLimit.nMaxBytes);
    m_bFailedPastLimit = true;
    return;
  }
  // A transfer its receiver stopped (a body the reader refused, a write that failed, shutdown)
  // was logged where it stopped; the library's own word for it would only mislead.
  if (eCode == CURLE_WRITE_ERROR) return;
  BW_LOG_ERROR(VELMORA, "CURL: Error %d performing request to %s: %s", static_cast<int>(eCode), m_strURL.c_str(),
               CLibCurl::GetCurlErrorMessage(eCode).c_str());
}

// Describes the refused reply from what ReceiveHeader and NoteBody kept of it, so it must run
// before another request resets them. The text gets "..." when the body was longer than the part
// kept.
void CHttpConnection::NoteNotTheDocument(const CHttpReplyLimit& rKind) {
  const CBWString strContentType = m_strContentType.empty() ? CBWString("none") : m_strContentType.ToPrintable();
  const CBWString strWhat =
      CBWString::FormatString("content type %s, %llu bytes, starting \"%s%s\"", strContentType.c_str(),
                              static_cast<unsigned long long>(m_uBodyBytes), m_strBodyStart.ToPrintable().c_str(),
                              m_uBodyBytes > m_strBodyStart.size() ? "..." : "");
  BW_LOG_ERROR(VELMORA, "The reply from %s is not a usable %s: %s", m_strURL.c_str(), rKind.szKind, strWhat.c_str());
  m_strFailure = CBWString::FormatString("sent a reply that is not a usable %s (%s)", rKind.szKind, strWhat.c_str());
}

// Counts the whole body but keeps only its first 64 bytes. Pieces of 50 and 40 bytes give a count
// of 90 and keep 50 + min(40, 14) = 64. The early return also keeps the subtraction from going
// below zero.
void CHttpConnection::NoteBody(const void* pvData, size_t nSize) {
  m_uBodyBytes += nSize;
  if (m_strBodyStart.size() >= kBodyStartBytes) return;
  m_strBodyStart.append(static_cast<const char*>(pvData), std::min(nSize, kBodyStartBytes - m_strBodyStart.size()));
}

bool CHttpConnection::Helper_HeaderToString(void* pvData, size_t nSize, size_t nCount, CBWString* pStrHeader) {
  if (BW_IS_NULL_ARG(pvData)) return false;
  if (BW_IS_NULL_ARG(pStrHeader)) return false;
  *pStrHeader = CBWString(static_cast<const char*>(pvData), nSize * nCount);
  return true;
}

// Called by libcurl for each header line, status lines included. Any return value other than nSize
// * nCount ends the transfer with CURLE_WRITE_ERROR, which is how both 0 and -1 stop it.
size_t CHttpConnection::ReceiveHeader(void* pvData, size_t nSize, size_t nCount, void* pvConnection) {
  CHttpConnection* pConnection = static_cast<CHttpConnection*>(pvConnection);
  if (BW_IS_NULL_ARG(pConnection)) return static_cast<size_t>(-1);
  if (BW_IS_NULL(pConnection->m_pCurlHandle)) return static_cast<size_t>(-1);
  if (pConnection->m_bShutdown) {
    BW_LOG_INFO(VELMORA, "Returning 0 (shutdown)");
    return 0;
  }

  CBWString strHeader;
  if (BW_CALL_FAILED(Helper_HeaderToString(pvData, nSize, nCount, &strHeader))) return static_cast<size_t>(-1);

  // The realm is taken from the CONNECT reply too, where the status below stays unknown.
  if (pConnection->m_pProxyAuthenticator != nullptr && strHeader.StartsWith(kProxyAuthenticateHeader)) {
    const size_t nStart = strHeader.find(kRealmStart);
    if (nStart != CBWString::npos) {
      // The subtracted 1 is the array's terminating null. In Proxy-Authenticate: Basic
      // realm="corp" the match starts at 26, the value at 26 + 8 - 1 = 33 and the closing quote is
      // at 37, so four characters are taken.
      const size_t nValue = nStart + sizeof(kRealmStart) - 1;
      const size_t nEnd = strHeader.find('"', nValue);
      if (nEnd != CBWString::npos) {
        pConnection->m_strProxyAuthRealm = strHeader.substr(nValue, nEnd - nValue);
        BW_LOG_INFO(VELMORA, "Proxy Authenticate realm: %s", pConnection->m_strProxyAuthRealm.c_str());
      }
    }
  }

  if (strHeader.ToLower().StartsWith(kContentTypeHeader))
    pConnection->m_strContentType = CBWString(strHeader.substr(sizeof(kContentTypeHeader) - 1)).TrimWhitespace();

  // After a 100 the member stays 0 and the next header asks again; once a 200 is seen it is fixed
  // for the rest of the reply.
  if (pConnection->m_nResponseCode == 0) {
    long nCode = 0;
    curl_easy_getinfo(pConnection->m_pCurlHandle, CURLINFO_RESPONSE_CODE, &nCode);
    // An interim 1xx answer is not the reply's status; the final one follows it.
    if (nCode >= 200) {
      pConnection->m_nResponseCode = static_cast<int>(nCode);
      // Once a reply; a failed one is logged whole as it ends.
      BW_LOG_DEBUG(VELMORA, "HTTPResponseCode %d", pConnection->m_nResponseCode);
    }
  }
  const int nResponseCode = pConnection->m_nResponseCode;
  // With no final status known there is nothing to judge yet, so the line is accepted and the
  // transfer goes on.
  if (nResponseCode == 0) return nSize * nCount;

  if (pConnection->IsProxyAuthReply()) return nSize * nCount;
  if (nResponseCode >= 300) {
    // Created at the first header that shows the failure and kept for the rest of the reply.
    // Replacing m_pResponseHandler sends the error body there, so the caller's handler never takes
    // an error page for the document.
    if (pConnection->m_pErrorHandler == nullptr) {
      pConnection->m_pErrorHandler = new CHttpResponseHandler_Error();
      if (BW_CREATE_FAILED(pConnection->m_pErrorHandler)) return static_cast<size_t>(-1);
      pConnection->m_pResponseHandler = pConnection->m_pErrorHandler;
    }
    pConnection->m_pErrorHandler->m_vecHeaders.push_back(strHeader);
  }
  return nSize * nCount;
}

// As with headers, a return value other than the size received ends the transfer. That is how a
// handler's refusal, such as a passed limit or a failed write, stops the download.
size_t CHttpConnection::ReceiveData(void* pvData, size_t nSize, size_t nCount, void* pvConnection) {
  CHttpConnection* pConnection = static_cast<CHttpConnection*>(pvConnection);
  if (BW_IS_NULL_ARG(pConnection)) return static_cast<size_t>(-1);
  if (BW_IS_NULL(pConnection->m_pResponseHandler)) return static_cast<size_t>(-1);
  if (pConnection->m_bShutdown) {
    BW_LOG_WARN(VELMORA, "Returning 0 (Shutdown)");
    return 0;
  }
  // The body of a 407 is dropped but still reported as consumed, so the transfer can finish
  // normally and MakeRequest can turn to the authenticator.
  if (!pConnection->IsProxyAuthReply()) {
    pConnection->NoteBody(pvData, nSize * nCount);
    if (BW_CALL_FAILED(pConnection->m_pResponseHandler->ReceiveData(pConnection, pvData, nCount * nSize)))
      return static_cast<size_t>(-1);
  }
  return nSize * nCount;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the same result
// Perform gives when it sees the flag itself. This covers a shutdown that comes while
// curl_multi_perform is busy.
int CHttpConnection::ReceiveProgress(void* pvConnection, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const CHttpConnection* pConnection = static_cast<const CHttpConnection*>(pvConnection);
  if (pConnection == nullptr || !pConnection->m_bShutdown) return 0;
  BW_LOG_INFO(VELMORA, "Ending transfer (shutdown)");
  return 1;
}
