// CLibCurl: libcurl's process-wide start-up behind a use count, its error texts and the
// proxy set-up of one easy handle. Static members only; the use count is guarded by one
// mutex, so any thread may start or stop its use.
#pragma once

#include <curl/curl.h>

#include <mutex>

#include "common/text/bw_string.h"

class CProxyAuthenticator;
class CProxyResolver;

class CLibCurl {
 public:
  CLibCurl() = delete;

  // The first use starts libcurl; each use holds one count. Warns (and goes on) when the
  // library found at run time is not the one the program was built with.
  static bool IncUseCount();
  // The last use cleans libcurl up; a count already at 0 is refused.
  static bool DecUseCount();
  static CBWString GetCurlErrorMessage(CURLcode eCode);

  // Points the handle at the proxy the resolver names for the URL (or none), with the
  // authenticator's credentials when it has some. *pStrProxyServer (may be null) receives
  // "scheme://host:port" of a proxy.
  static bool SetupProxy(CURL* pCurl, CProxyResolver* pProxyResolver, CProxyAuthenticator* pProxyAuthenticator,
                         const CBWString& rStrURL, CBWString* pStrProxyServer);

  static int GetUseCountForTesting();

 private:
  static std::mutex s_mutexNetwork;
  static int s_nRefCount;
};
