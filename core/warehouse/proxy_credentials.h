// CProxyCredentials: the user name and password for the proxy between this machine and the
// content warehouse. An empty user name means that there are no credentials.
//
// A plain value without locks, copied freely; each copy belongs to the thread that holds it.
// The password goes out only where a peer must receive it (a request to the librarian);
// nothing here logs it.
#pragma once

#include "common/json/json.h"
#include "common/text/bw_string.h"

class CProxyCredentials {
 public:
  // JSON keys, flat in the object of whatever carries the credentials.
  static constexpr const char* SZ_PROXY_USERNAME = "proxy_username";
  static constexpr const char* SZ_PROXY_PASSWORD = "proxy_password";

  CProxyCredentials() = default;
  CProxyCredentials(const CBWString& rStrUsername, const CBWString& rStrPassword);
  CProxyCredentials(const CProxyCredentials& rOther) = default;
  CProxyCredentials& operator=(const CProxyCredentials& rOther);

  void Copy(const CProxyCredentials& rOther) { *this = rOther; }
  bool IsEmpty() const { return m_strUsername.empty(); }

  // Both keys, or none when the user name is empty.
  bool ToJSON(json::Object& rJSONObject) const;
  // "proxy_username" alone (none when empty): for what goes back out to a client, which must
  // never receive a password.
  bool UsernameToJSON(json::Object& rJSONObject) const;
  // No "proxy_username": both empty, true. Otherwise both keys are required; on failure the
  // user name already read stays.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError);
  // As FromJSON, but a missing "proxy_password" reads as an empty password.
  bool FromJSONPasswordOptional(const json::Object& rJSONObject, CBWString* pStrError);

  // Replaces the value of "proxy_password" in the object, when it has one, by a fixed mask,
  // so that the object can be logged.
  static void MaskPassword(json::Object& rJSONObject);

  friend bool operator==(const CProxyCredentials& a, const CProxyCredentials& b) {
    return a.m_strUsername == b.m_strUsername && a.m_strPassword == b.m_strPassword;
  }
  friend bool operator!=(const CProxyCredentials& a, const CProxyCredentials& b) { return !(a == b); }

  CBWString m_strUsername;
  CBWString m_strPassword;
};
