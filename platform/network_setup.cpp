#include "platform/network_setup.h"

#include <curl/curl.h>

namespace platform {
namespace {

// Made once on first use; its destructor runs at process exit, after every user is gone.
class NetworkingScope {
 public:
  NetworkingScope() : m_bOK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~NetworkingScope() {
    if (m_bOK) curl_global_cleanup();
  }
  NetworkingScope(const NetworkingScope&) = delete;
  NetworkingScope& operator=(const NetworkingScope&) = delete;
  bool IsOK() const { return m_bOK; }

 private:
  bool m_bOK;
};

}  // namespace

bool SetUpNetworking() {
  static NetworkingScope s_scope;  // first-use initialisation is thread-safe
  return s_scope.IsOK();
}

}  // namespace platform
