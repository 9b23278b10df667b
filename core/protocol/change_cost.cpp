/*
 * Carries the three byte counts of a change to and from JSON, stopping at the first that fails.
 * The change plan status passes in its own object, so the counts lie flat among its other
 * properties and their keys must differ from every key used there.
 */
#include "core/protocol/change_cost.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

bool CChangeCost::ToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BYTES_TO_DOWNLOAD, m_uBytesToDownload))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BYTES_TO_INSTALL, m_uBytesToInstall))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BYTES_TO_UNINSTALL, m_uBytesToUninstall))) return false;
  return true;
}

bool CChangeCost::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_BYTES_TO_DOWNLOAD, m_uBytesToDownload, pStrError))) {
    return false;
  }
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_BYTES_TO_INSTALL, m_uBytesToInstall, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_BYTES_TO_UNINSTALL, m_uBytesToUninstall, pStrError))) {
    return false;
  }
  return true;
}
