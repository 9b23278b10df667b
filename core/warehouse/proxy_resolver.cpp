#include "core/warehouse/proxy_resolver.h"

#include <cstdlib>
#include <string>

#include "common/logging/verify.h"

namespace {

std::string Env(const char* szLower, const char* szUpper) {
  const char* sz = std::getenv(szLower);
  if (sz == nullptr || *sz == '\0') sz = std::getenv(szUpper);
  return sz == nullptr ? std::string() : std::string(sz);
}

// The host of a URL "scheme://host[:port]/...".
std::string HostOf(const std::string& url) {
  size_t nStart = url.find("://");
  nStart = nStart == std::string::npos ? 0 : nStart + 3;
  const size_t nEnd = url.find_first_of(":/", nStart);
  return url.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

bool Bypassed(const std::string& host) {
  const std::string list = Env("no_proxy", "NO_PROXY");
  size_t nStart = 0;
  while (nStart <= list.size()) {
    size_t nEnd = list.find(',', nStart);
    if (nEnd == std::string::npos) nEnd = list.size();
    std::string entry = list.substr(nStart, nEnd - nStart);
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && (host == entry || (host.size() > entry.size() &&
                                             host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                                             host[host.size() - entry.size() - 1] == '.')))
      return true;
    nStart = nEnd + 1;
  }
  return false;
}

}  // namespace

bool CProxyResolver::ResolveProxy(const char* szURL, ProxyServer* pServer) {
  if (BW_IS_NULL_ARG(szURL)) return false;
  if (BW_IS_NULL_ARG(pServer)) return false;
  const std::string url(szURL);
  std::string proxy;
  if (!Bypassed(HostOf(url))) {
    if (url.rfind("https://", 0) == 0)
      proxy = Env("https_proxy", "HTTPS_PROXY");
    else if (url.rfind("http://", 0) == 0)
      proxy = Env("http_proxy", "HTTP_PROXY");
    if (proxy.empty()) proxy = Env("all_proxy", "ALL_PROXY");
  }
  if (proxy.empty()) {
    pServer->eType = PROXY_TYPE_DIRECT;
    pServer->strHost.clear();
    pServer->nPort = 0;
    return true;
  }
  int eType = PROXY_TYPE_HTTP;
  int nPort = 80;
  const size_t nScheme = proxy.find("://");
  if (nScheme != std::string::npos) {
    const std::string scheme = proxy.substr(0, nScheme);
    if (scheme == "https") {
      eType = PROXY_TYPE_HTTPS;
      nPort = 443;
    } else if (scheme == "socks4") {
      eType = PROXY_TYPE_SOCKS4;
      nPort = 1080;
    } else if (scheme == "socks5") {
      eType = PROXY_TYPE_SOCKS5;
      nPort = 1080;
    } else if (scheme != "http") {
      eType = PROXY_TYPE_OTHER;
    }
  }
  const std::string host = HostOf(proxy);
  const size_t nHostStart = proxy.find(host, nScheme == std::string::npos ? 0 : nScheme + 3);
  const size_t nColon = nHostStart + host.size();
  if (nColon < proxy.size() && proxy[nColon] == ':') {
    char* pEnd = nullptr;
    const long lPort = std::strtol(proxy.c_str() + nColon + 1, &pEnd, 10);
    if (lPort <= 0 || lPort > 65535) return false;
    nPort = static_cast<int>(lPort);
  }
  pServer->eType = eType;
  pServer->strHost = CBWString(host.data(), host.size());
  pServer->nPort = nPort;
  return true;
}
