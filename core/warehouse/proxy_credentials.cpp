/*
 * Holds one user name and password pair and moves it to and from the flat JSON keys of a carrying
 * object. The user name decides everything: while it is empty, writing adds no key and still
 * succeeds, and an object without that key reads back as no credentials. Masking works on the JSON
 * object alone, never on a held pair.
 */
#include "core/warehouse/proxy_credentials.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

namespace {

constexpr const char* SZ_PASSWORD_MASK = "********";

}  // namespace

CProxyCredentials::CProxyCredentials(const CBWString& rStrUsername, const CBWString& rStrPassword)
    : m_strUsername(rStrUsername), m_strPassword(rStrPassword) {}

CProxyCredentials& CProxyCredentials::operator=(const CProxyCredentials& rOther) {
  if (this == &rOther) return *this;
  m_strUsername = rOther.m_strUsername;
  m_strPassword = rOther.m_strPassword;
  return *this;
}

bool CProxyCredentials::ToJSON(json::Object& rJSONObject) const {
  if (m_strUsername.empty()) return true;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PROXY_USERNAME, m_strUsername))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PROXY_PASSWORD, m_strPassword))) return false;
  return true;
}

bool CProxyCredentials::UsernameToJSON(json::Object& rJSONObject) const {
  if (m_strUsername.empty()) return true;
  return !BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PROXY_USERNAME, m_strUsername));
}

bool CProxyCredentials::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  if (!JSON_HasProperty(rJSONObject, SZ_PROXY_USERNAME)) {
    m_strUsername.clear();
    m_strPassword.clear();
    return true;
  }
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PROXY_USERNAME, m_strUsername, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PROXY_PASSWORD, m_strPassword, pStrError))) return false;
  return true;
}

// Handles only a user name without a password, where any password held before is cleared; every
// other case, a missing user name included, goes to FromJSON.
bool CProxyCredentials::FromJSONPasswordOptional(const json::Object& rJSONObject, CBWString* pStrError) {
  if (JSON_HasProperty(rJSONObject, SZ_PROXY_USERNAME) && !JSON_HasProperty(rJSONObject, SZ_PROXY_PASSWORD)) {
    if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PROXY_USERNAME, m_strUsername, pStrError))) return false;
    m_strPassword.clear();
    return true;
  }
  return FromJSON(rJSONObject, pStrError);
}

// Changes the caller's own object, so mask a copy if the original is still to be sent: FromJSON
// would read the mask as the password.
void CProxyCredentials::MaskPassword(json::Object& rJSONObject) {
  if (!JSON_HasProperty(rJSONObject, SZ_PROXY_PASSWORD)) return;
  rJSONObject.SetMember(SZ_PROXY_PASSWORD, SZ_PASSWORD_MASK);
}
