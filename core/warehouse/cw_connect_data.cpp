/*
 * Copies the warehouse address and proxy credentials and carries them to and from JSON, stopping
 * at the first member that fails.
 */
#include "core/warehouse/cw_connect_data.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

CCWConnectData::CCWConnectData(const CBWString& rStrCWHost, int nCWPort, const CProxyCredentials& rProxyCredentials)
    : m_strCWHost(rStrCWHost), m_nCWPort(nCWPort), m_objProxyCredentials(rProxyCredentials) {}

void CCWConnectData::Copy(const CCWConnectData& rOther) {
  if (this == &rOther) return;
  m_strCWHost = rOther.m_strCWHost;
  m_nCWPort = rOther.m_nCWPort;
  m_objProxyCredentials.Copy(rOther.m_objProxyCredentials);
}

// A failure can leave earlier keys in the object, so the caller should not send it after false.
bool CCWConnectData::ToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_CW_HOST, m_strCWHost))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_CW_PORT, m_nCWPort))) return false;
  if (BW_CALL_FAILED(m_objProxyCredentials.ToJSON(rJSONObject))) return false;
  return true;
}

// Reads straight into the members; parse into a fresh object if the old values must survive a
// failure.
bool CCWConnectData::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_CW_HOST, m_strCWHost, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_CW_PORT, m_nCWPort, pStrError))) return false;
  if (BW_CALL_FAILED(m_objProxyCredentials.FromJSON(rJSONObject, pStrError))) return false;
  return true;
}
