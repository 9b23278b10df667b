#include "platform/url_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

bool ReadLocalFile(const std::string& strPath, std::string& strBody, std::string& strError) {
  const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) {
    strError = strPath + ": " + std::strerror(errno);
    return false;
  }
  std::string strData;
  char szBuf[65536];
  while (true) {
    const ssize_t nRead = read(nFd, szBuf, sizeof(szBuf));
    // A signal broke the read before any byte arrived, so it is simply repeated.
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) {
      strError = strPath + ": " + std::strerror(errno);
      close(nFd);
      return false;
    }
    if (nRead == 0) break;
    strData.append(szBuf, static_cast<size_t>(nRead));
  }
  close(nFd);
  strBody = std::move(strData);
  return true;
}

// libcurl may deliver the body in many pieces; returning a count other than the one given would
// make it abort the transfer.
size_t AppendBody(char* pData, size_t nSize, size_t nCount, void* pvBody) {
  static_cast<std::string*>(pvBody)->append(pData, nSize * nCount);
  return nSize * nCount;
}

// libcurl's sockets, made close-on-exec.
curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* pAddress) {
  return socket(pAddress->family, pAddress->socktype | SOCK_CLOEXEC, pAddress->protocol);
}

bool FetchHTTP(const std::string& strURL, std::string& strBody, std::string& strError,
               std::chrono::milliseconds tdTimeout) {
  CURL* pCurl = curl_easy_init();
  if (pCurl == nullptr) {
    strError = "curl_easy_init failed";
    return false;
  }
  std::string strData;
  char szError[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(pCurl, CURLOPT_URL, strURL.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters when several threads fetch.
  curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  // Without this a 404 page would count as success and end up in strBody.
  curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
  // Bounds the whole transfer, connecting included.
  curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(tdTimeout.count()));
  curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tdTimeout.count()));
  curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &strData);
  curl_easy_setopt(pCurl, CURLOPT_OPENSOCKETFUNCTION, &OpenCloexecSocket);
  curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szError);
  const CURLcode eCode = curl_easy_perform(pCurl);
  curl_easy_cleanup(pCurl);
  if (eCode != CURLE_OK) {
    // The buffer stays empty when libcurl has no detail to add; the general text for the code then
    // stands in.
    strError = strURL + ": " + (szError[0] != '\0' ? szError : curl_easy_strerror(eCode));
    return false;
  }
  strBody = std::move(strData);
  return true;
}

}  // namespace

bool FetchURL(const std::string& strURL, std::string& strBody, std::string& strError,
              std::chrono::milliseconds tdTimeout) {
  static constexpr const char* kFileScheme = "file://";
  if (strURL.rfind(kFileScheme, 0) == 0)
    return ReadLocalFile(strURL.substr(std::strlen(kFileScheme)), strBody, strError);
  if (strURL.rfind("http://", 0) == 0 || strURL.rfind("https://", 0) == 0)
    return FetchHTTP(strURL, strBody, strError, tdTimeout);
  strError = strURL + ": unsupported URL scheme";
  return false;
}

}  // namespace platform
