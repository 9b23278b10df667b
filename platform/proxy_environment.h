// The system's proxy settings for one URL, read from the environment the Linux way:
// http_proxy, https_proxy and all_proxy name the proxy (lower case first, then upper
// case), no_proxy lists hosts to reach directly ("*" for all; entries are host names or
// suffixes, a leading "." optional). Values take the forms host:port, http://,
// https://, socks4://, socks4a://, socks5://, socks5h:// and direct://. Nothing set
// means a direct connection. Reads the environment on every call; thread-safe as long as
// nobody changes the environment meanwhile.
#pragma once

#include <string>

namespace platform {

enum class ProxyScheme { kDirect, kHttp, kHttps, kSocks4, kSocks5, kOther };

struct ProxyChoice {
  ProxyScheme eScheme = ProxyScheme::kDirect;
  std::string strHost;  // empty for a direct connection
  int nPort = 0;        // 0 for a direct connection
};

// False with a reason when the URL or the proxy setting that applies cannot be read.
bool ProxyForUrl(const std::string& strUrl, ProxyChoice& rChoice, std::string& strError);

}  // namespace platform
