/*
 * Counts the users of libcurl in the process and prepares a handle's proxy settings. The first
 * user initializes the library and the last one cleans it up, with the count and both steps under
 * one mutex. Proxy set-up resolves the URL, turns the answer into a direct connection or a libcurl
 * proxy type, and then adds credentials if the authenticator has them.
 */
#include "core/warehouse/lib_curl.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/warehouse/proxy_authenticator.h"
#include "core/warehouse/proxy_credentials.h"
#include "core/warehouse/proxy_resolver.h"

std::mutex CLibCurl::s_mutexNetwork;
int CLibCurl::s_nRefCount = 0;

bool CLibCurl::IncUseCount() {
  std::lock_guard<std::mutex> lock(s_mutexNetwork);
  if (BW_CHECK_FAILED(s_nRefCount >= 0)) return false;

  const curl_version_info_data* pCurlVersionData = curl_version_info(CURLVERSION_NOW);
  if (BW_IS_NULL(pCurlVersionData)) return false;
  const char* pszCurlVersion = pCurlVersionData->version;
  if (BW_IS_NULL(pszCurlVersion)) return false;
  const CBWString strBuiltVersion(LIBCURL_VERSION);
  const CBWString strDllVersion(pszCurlVersion);
  // A version mismatch is only logged; initialization goes on and the call can still succeed.
  if (BW_CHECK_FAILED(strBuiltVersion == strDllVersion)) {
    BW_LOG_ERROR(VELMORA, "velmora was built against libcurl %s but the DLL version is %s", strBuiltVersion.c_str(),
                 strDllVersion.c_str());
    BW_LOG_WARN(VELMORA, "Execution will continue but connections may not function correctly.");
  }

  if (s_nRefCount == 0) {
    BW_LOG_INFO(VELMORA, "Initializing libcurl");
    const CURLcode eCode = curl_global_init(CURL_GLOBAL_ALL);
    if (BW_CHECK_FAILED(eCode == CURLE_OK)) return false;
  }
  // Raised only after initialization has worked, so a failed first use leaves the count at 0 and
  // the next caller tries again.
  ++s_nRefCount;
  BW_LOG_INFO(VELMORA, "Incremented libcurl use count to %d", s_nRefCount);
  return true;
}

bool CLibCurl::DecUseCount() {
  std::lock_guard<std::mutex> lock(s_mutexNetwork);
  // Each successful IncUseCount is to be paired with one call here. With two users the first
  // release takes the count from 2 to 1 and leaves the library up; the second reaches 0 and cleans
  // up.
  if (BW_CHECK_FAILED(s_nRefCount > 0)) return false;
  --s_nRefCount;
  BW_LOG_INFO(VELMORA, "Decremented libcurl use count to %d", s_nRefCount);
  if (s_nRefCount == 0) {
    BW_LOG_INFO(VELMORA, "Cleaning up libcurl");
    curl_global_cleanup();
  }
  return true;
}

int CLibCurl::GetUseCountForTesting() {
  std::lock_guard<std::mutex> lock(s_mutexNetwork);
  return s_nRefCount;
}

CBWString CLibCurl::GetCurlErrorMessage(CURLcode eCode) { return CBWString(curl_easy_strerror(eCode)); }

namespace {

// "scheme://host:port" of a resolved proxy, the form the credential look-up accepts.
CBWString ToString(const CProxyResolver::ProxyServer& objServer) {
  // SetupProxy comes here only once it has chosen a proxy, so of its types just the HTTP one keeps
  // this default.
  const char* szScheme = "http";
  switch (objServer.eType) {
    case CProxyResolver::PROXY_TYPE_HTTPS:
      szScheme = "https";
      break;
    case CProxyResolver::PROXY_TYPE_SOCKS4:
      szScheme = "socks4";
      break;
    case CProxyResolver::PROXY_TYPE_SOCKS5:
      szScheme = "socks5";
      break;
    default:
      break;
  }
  return CBWString::FormatString("%s://%s:%d", szScheme, objServer.strHost.c_str(), objServer.nPort);
}

}  // namespace

bool CLibCurl::SetupProxy(CURL* pCurl, CProxyResolver* pProxyResolver, CProxyAuthenticator* pProxyAuthenticator,
                          const CBWString& rStrURL, CBWString* pStrProxyServer) {
  if (BW_IS_NULL_ARG(pCurl)) return false;
  if (BW_IS_NULL_ARG(pProxyResolver)) return false;

  CProxyResolver::ProxyServer objProxyServer;
  if (BW_CALL_FAILED(pProxyResolver->ResolveProxy(rStrURL.c_str(), &objProxyServer))) return false;

  bool bUseProxy = false;
  // Stays in force for HTTP proxies and also for HTTPS ones, which are tried as HTTP. Types that
  // are missing or not recognized leave bUseProxy false and so connect directly.
  long nCurlProxyType = CURLPROXY_HTTP;
  switch (objProxyServer.eType) {
    case CProxyResolver::PROXY_TYPE_NONE:
      BW_LOG_WARN(VELMORA, "No proxy type given, trying direct connection.");
      break;
    case CProxyResolver::PROXY_TYPE_DIRECT:
      break;
    case CProxyResolver::PROXY_TYPE_HTTPS:
      BW_LOG_WARN(VELMORA, "No support for HTTPS proxies in libcurl.  Will try HTTP.");
      bUseProxy = true;
      break;
    case CProxyResolver::PROXY_TYPE_HTTP:
      bUseProxy = true;
      break;
    case CProxyResolver::PROXY_TYPE_SOCKS4:
      bUseProxy = true;
      nCurlProxyType = CURLPROXY_SOCKS4;
      break;
    case CProxyResolver::PROXY_TYPE_SOCKS5:
      bUseProxy = true;
      nCurlProxyType = CURLPROXY_SOCKS5;
      break;
    case CProxyResolver::PROXY_TYPE_OTHER:
      BW_LOG_WARN(VELMORA, "Unknown proxy type given, trying direct connection.");
      break;
    default:
      BW_LOG_WARN(VELMORA, "Unknown proxy type %d, trying direct connection.", objProxyServer.eType);
      break;
  }

  CURLcode eCode = CURLE_OK;
  if (!bUseProxy) {
    BW_LOG_INFO(VELMORA, "Decided not to use a proxy for URL %s", rStrURL.c_str());
    // Set on the direct path too, because an easy handle keeps its options between transfers and
    // could still hold the proxy of an earlier URL. On this path pStrProxyServer is left as the
    // caller passed it.
    eCode = curl_easy_setopt(pCurl, CURLOPT_PROXY, "");
    if (eCode != CURLE_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error setting proxy to '': %s", GetCurlErrorMessage(eCode).c_str());
      return false;
    }
    return true;
  }

  const CBWString strProxy = CBWString::FormatString("%s:%d", objProxyServer.strHost.c_str(), objProxyServer.nPort);
  BW_LOG_INFO(VELMORA, "Decided to use a proxy of type %d at %s for URL %s", static_cast<int>(nCurlProxyType),
              strProxy.c_str(), rStrURL.c_str());
  // Keeps the resolved type, so an HTTPS proxy is reported as "https" even though libcurl is told
  // to use HTTP. It is filled in before the options are set, and so may hold a value when the call
  // returns false.
  if (pStrProxyServer != nullptr) *pStrProxyServer = ToString(objProxyServer);

  eCode = curl_easy_setopt(pCurl, CURLOPT_PROXY, strProxy.c_str());
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting proxy to '%s': %s", strProxy.c_str(),
                 GetCurlErrorMessage(eCode).c_str());
    return false;
  }
  eCode = curl_easy_setopt(pCurl, CURLOPT_PROXYTYPE, nCurlProxyType);
  if (eCode != CURLE_OK) {
    BW_LOG_ERROR(VELMORA, "CURL: Error setting proxy to %d: %s", static_cast<int>(nCurlProxyType),
                 GetCurlErrorMessage(eCode).c_str());
    return false;
  }

  CProxyCredentials objCredentials;
  // Having no authenticator or no credentials is not a failure: the request goes out without them,
  // and the proxy may answer 407. libcurl copies string options, so the local credentials object
  // need not outlive this call.
  if (pProxyAuthenticator != nullptr && pProxyAuthenticator->GetCredentials(&objCredentials)) {
    eCode = curl_easy_setopt(pCurl, CURLOPT_PROXYUSERNAME, objCredentials.m_strUsername.c_str());
    if (eCode != CURLE_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error setting proxy username: %s", GetCurlErrorMessage(eCode).c_str());
      return false;
    }
    // The password goes to the handle only; it is never logged.
    eCode = curl_easy_setopt(pCurl, CURLOPT_PROXYPASSWORD, objCredentials.m_strPassword.c_str());
    if (eCode != CURLE_OK) {
      BW_LOG_ERROR(VELMORA, "CURL: Error setting proxy password: %s", GetCurlErrorMessage(eCode).c_str());
      return false;
    }
  }
  return true;
}
