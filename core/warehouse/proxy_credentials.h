// CProxyCredentials: a proxy user name and password; an empty user name means none.
// A plain value, copied freely; each copy belongs to the thread that holds it.
#pragma once

#include "common/text/bw_string.h"

class CProxyCredentials {
 public:
  CProxyCredentials() = default;
  CProxyCredentials(const CBWString& strUsername, const CBWString& strPassword)
      : m_strUsername(strUsername), m_strPassword(strPassword) {}

  void Copy(const CProxyCredentials& other) {
    m_strUsername = other.m_strUsername;
    m_strPassword = other.m_strPassword;
  }

  CBWString m_strUsername;
  CBWString m_strPassword;
};
