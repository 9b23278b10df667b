// CProxyResolver: the proxy the system names for one URL, from the proxy environment
// (http_proxy, https_proxy, all_proxy and no_proxy, either case). Belongs to the thread
// that made it.
#pragma once

#include "common/text/bw_string.h"

class CProxyResolver {
 public:
  enum ProxyType : int {
    PROXY_TYPE_NONE = 0,
    PROXY_TYPE_DIRECT = 1,
    PROXY_TYPE_HTTPS = 2,
    PROXY_TYPE_HTTP = 3,
    PROXY_TYPE_SOCKS4 = 4,
    PROXY_TYPE_SOCKS5 = 5,
    PROXY_TYPE_OTHER = 6,
  };

  struct ProxyServer {
    int eType = PROXY_TYPE_NONE;
    CBWString strHost;
    int nPort = 0;
  };

  CProxyResolver() = default;

  // Fills pServer with the proxy for the URL; false for a null argument or a setting that
  // cannot be read.
  bool ResolveProxy(const char* szURL, ProxyServer* pServer);
};
