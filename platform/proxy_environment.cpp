/*
 * Chooses the proxy for one URL from environment variables. ProxyForUrl splits the URL into scheme
 * and host, asks Bypassed whether no_proxy exempts the host, and otherwise hands the first
 * non-empty setting to ParseProxySetting. The URL, the proxy setting and the no_proxy entries go
 * through the same SplitHostPort, so hosts are compared in lower case, without port or
 * credentials. No state is kept between calls.
 */
#include "platform/proxy_environment.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

std::string Lower(std::string_view text) {
  std::string str(text);
  std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) { return std::tolower(c); });
  return str;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The value of the variable in lower case, else in upper case; empty values count as unset.
std::string Setting(const char* szLowerName) {
  const char* szValue = std::getenv(szLowerName);
  if (szValue == nullptr || szValue[0] == '\0') {
    const std::string strUpper = [&] {
      std::string str(szLowerName);
      std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) { return std::toupper(c); });
      return str;
    }();
    szValue = std::getenv(strUpper.c_str());
  }
  return szValue != nullptr ? std::string(Trim(szValue)) : std::string();
}

bool ParsePort(std::string_view text, int& nPort) {
  if (text.empty()) return false;
  const auto [pEnd, ec] = std::from_chars(text.data(), text.data() + text.size(), nPort);
  // The number must use up the text and lie between 1 and 65535, so "80x", "0" and "70000" are
  // refused.
  return ec == std::errc() && pEnd == text.data() + text.size() && nPort > 0 && nPort <= 65535;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" (anything after a "/" ignored).
bool SplitHostPort(std::string_view text, std::string& strHost, int& nPort, bool& bHasPort) {
  // Cutting first keeps an "@" or ":" in a path or query from being taken for credentials or a
  // port. "user:pw@Proxy:3128/x" shrinks to "user:pw@Proxy:3128", then "Proxy:3128", and ends as
  // host "proxy" with port 3128.
  text = text.substr(0, text.find_first_of("/?#"));
  const size_t nAt = text.rfind('@');  // credentials in the setting are not ours to use
  if (nAt != std::string_view::npos) text.remove_prefix(nAt + 1);
  bHasPort = false;
  std::string_view host = text;
  // Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:8080" gives "::1" and
  // 8080.
  if (!text.empty() && text.front() == '[') {
    const size_t nClose = text.find(']');
    if (nClose == std::string_view::npos) return false;
    host = text.substr(1, nClose - 1);
    std::string_view rest = text.substr(nClose + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !ParsePort(rest.substr(1), nPort)) return false;
      bHasPort = true;
    }
  } else {
    const size_t nColon = text.rfind(':');
    if (nColon != std::string_view::npos) {
      host = text.substr(0, nColon);
      if (!ParsePort(text.substr(nColon + 1), nPort)) return false;
      bHasPort = true;
    }
  }
  strHost = Lower(host);
  return !strHost.empty();
}

bool ParseProxySetting(const std::string& strValue, ProxyChoice& rChoice, std::string& strError) {
  std::string_view rest = strValue;
  std::string strScheme = "http";
  const size_t nSep = rest.find("://");
  if (nSep != std::string_view::npos) {
    strScheme = Lower(rest.substr(0, nSep));
    rest.remove_prefix(nSep + 3);
  }
  int nDefaultPort = 80;
  if (strScheme == "direct") {
    rChoice = ProxyChoice{};
    return true;
  } else if (strScheme == "http") {
    rChoice.eScheme = ProxyScheme::kHttp;
  } else if (strScheme == "https") {
    rChoice.eScheme = ProxyScheme::kHttps;
    nDefaultPort = 443;
  } else if (strScheme == "socks4" || strScheme == "socks4a") {
    rChoice.eScheme = ProxyScheme::kSocks4;
    nDefaultPort = 1080;
  } else if (strScheme == "socks5" || strScheme == "socks5h" || strScheme == "socks") {
    rChoice.eScheme = ProxyScheme::kSocks5;
    nDefaultPort = 1080;
  } else {
    rChoice.eScheme = ProxyScheme::kOther;
  }
  int nPort = nDefaultPort;
  bool bHasPort = false;
  if (!SplitHostPort(rest, rChoice.strHost, nPort, bHasPort)) {
    strError = "unreadable proxy setting '" + strValue + "'";
    return false;
  }
  rChoice.nPort = nPort;
  return true;
}

// True when no_proxy names the host.
bool Bypassed(const std::string& strHost) {
  const std::string strList = Setting("no_proxy");
  std::string_view list = strList;
  while (!list.empty()) {
    const size_t nComma = list.find(',');
    std::string_view entry = Trim(list.substr(0, nComma));
    list = nComma == std::string_view::npos ? std::string_view() : list.substr(nComma + 1);
    if (entry == "*") return true;
    std::string strEntryHost;
    int nIgnoredPort = 0;
    bool bHasPort = false;
    // Without its dot ".example.com" means the same as "example.com". A port in an entry must be
    // readable but is not compared, and an unreadable entry is skipped.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || !SplitHostPort(entry, strEntryHost, nIgnoredPort, bHasPort)) continue;
    if (strHost == strEntryHost) return true;
    if (strHost.size() > strEntryHost.size() && strHost.ends_with(strEntryHost) &&
        strHost[strHost.size() - strEntryHost.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

bool ProxyForUrl(const std::string& strUrl, ProxyChoice& rChoice, std::string& strError) {
  const size_t nSep = strUrl.find("://");
  if (nSep == std::string::npos || nSep == 0) {
    strError = "not an absolute URL: '" + strUrl + "'";
    return false;
  }
  const std::string strScheme = Lower(std::string_view(strUrl).substr(0, nSep));
  std::string strHost;
  int nPort = 0;
  bool bHasPort = false;
  if (!SplitHostPort(std::string_view(strUrl).substr(nSep + 3), strHost, nPort, bHasPort)) {
    strError = "no host in URL '" + strUrl + "'";
    return false;
  }
  // Reset before the bypass check, so a bypassed host and a URL without any setting both return
  // true with a direct connection.
  rChoice = ProxyChoice{};
  if (Bypassed(strHost)) return true;

  std::string strSetting;
  if (strScheme == "http") strSetting = Setting("http_proxy");
  if (strScheme == "https") strSetting = Setting("https_proxy");
  // Schemes other than http and https have only this variable.
  if (strSetting.empty()) strSetting = Setting("all_proxy");
  if (strSetting.empty()) return true;
  return ParseProxySetting(strSetting, rChoice, strError);
}

}  // namespace platform
