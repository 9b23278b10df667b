// Fuzzes the proxy settings read from the environment (http_proxy, https_proxy, all_proxy,
// no_proxy), which any program that starts ours may set: any values and URL are read
// without a fault, and an answer is either a direct connection (no host, no port) or a
// proxy host in lower case, without credentials or a path, on a port from 1 to 65535.
//
// Input: the URL, then the four settings, separated by line feeds (missing ones unset).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/proxy_environment.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string strInput(reinterpret_cast<const char*>(data), size);
  // The environment holds no NUL bytes.
  for (char& ch : strInput)
    if (ch == '\0') ch = ' ';
  std::vector<std::string> vecParts;
  size_t nStart = 0;
  for (;;) {
    const size_t nEnd = strInput.find('\n', nStart);
    vecParts.push_back(strInput.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
    if (nEnd == std::string::npos) break;
    nStart = nEnd + 1;
  }
  static const char* const s_aszNames[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  for (size_t n = 0; n < 4; ++n) {
    unsetenv(s_aszNames[n]);
    std::string strUpper(s_aszNames[n]);
    for (char& ch : strUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    unsetenv(strUpper.c_str());
    if (n + 1 < vecParts.size()) setenv(s_aszNames[n], vecParts[n + 1].c_str(), 1);
  }

  platform::ProxyChoice choice;
  std::string strError;
  if (!platform::ProxyForUrl(vecParts[0], choice, strError)) {
    FUZZ_CHECK(!strError.empty());
    return 0;
  }
  if (choice.eScheme == platform::ProxyScheme::kDirect) {
    FUZZ_CHECK(choice.strHost.empty() && choice.nPort == 0);
    return 0;
  }
  FUZZ_CHECK(!choice.strHost.empty());
  FUZZ_CHECK(choice.nPort >= 1 && choice.nPort <= 65535);
  FUZZ_CHECK(choice.strHost.find_first_of("/?#@") == std::string::npos);
  for (const char ch : choice.strHost) FUZZ_CHECK(!(ch >= 'A' && ch <= 'Z'));
  return 0;
}
