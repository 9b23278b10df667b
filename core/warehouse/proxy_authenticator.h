// CProxyAuthenticator: what an HTTP connection asks for proxy credentials and tells when
// the proxy answers 407. Called on the connection's thread.
#pragma once

#include "common/text/bw_string.h"

class CProxyCredentials;

class CProxyAuthenticator {
 public:
  virtual ~CProxyAuthenticator() = default;
  // True with the credentials to send; false when there are none to send.
  virtual bool GetCredentials(CProxyCredentials* pProxyCredentials) = 0;
  // The proxy ("scheme://host:port") asked for authentication in the realm (may be empty).
  virtual bool OnAuthRequired(const CBWString& rStrProxyHost, const CBWString& rStrRealm) = 0;
};
