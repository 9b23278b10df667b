// The pocket information that a pocket server publishes to memcache: its identity, status,
// address and install progress, and from READY on the game's attributes and sessions.
#include <exception>

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_server.h"

namespace {

// The limits and the list of valid values are logged only when their m_bHas flag is set.
// JSON_AddArrayAttrDefs calls this for a definition with a property that could not be set, so the
// log shows the input behind an incomplete JSON entry.
void LogPocketAttrDef(const PocketAttrDef& rDef) {
  BW_LOG_INFO(VELMORA, "Pocket attribute def:");
  BW_LOG_INFO(VELMORA, "\t%s: %s", "name", rDef.m_strName.c_str());
  BW_LOG_INFO(VELMORA, "\t%s: %s", "display_name", rDef.m_strDisplayName.c_str());
  BW_LOG_INFO(VELMORA, "\t%s: %s", "type", rDef.m_strType.c_str());
  BW_LOG_INFO(VELMORA, "\t%s: %d", "has_validation", rDef.m_bHasValidation ? 1 : 0);
  BW_LOG_INFO(VELMORA, "\t%s: %d", "is_user_settable", rDef.m_bIsUserSettable ? 1 : 0);
  BW_LOG_INFO(VELMORA, "\t%s: %d", "is_mutex", rDef.m_bIsMutex ? 1 : 0);
  if (rDef.m_bHasMinLength) BW_LOG_INFO(VELMORA, "\t%s: %d", "min_length", rDef.m_nMinLength);
  if (rDef.m_bHasMaxLength) BW_LOG_INFO(VELMORA, "\t%s: %d", "max_length", rDef.m_nMaxLength);
  if (rDef.m_bHasMinValue)
    BW_LOG_INFO(VELMORA, "\t%s (type '%s'): %s", "min_value", rDef.m_strType.c_str(), rDef.m_strMinValue.c_str());
  if (rDef.m_bHasMaxValue)
    BW_LOG_INFO(VELMORA, "\t%s (type '%s'): %s", "max_value", rDef.m_strType.c_str(), rDef.m_strMaxValue.c_str());
  if (rDef.m_bHasValidValues) {
    BW_LOG_INFO(VELMORA, "\t%s:", "valid_values");
    for (const PocketAttrValue& rValue : rDef.m_vecValidValues)
      BW_LOG_INFO(VELMORA, "\t\t%s", rValue.m_strValue.c_str());
  }
}

// Builds one object with "value", converted by the attribute's type, and "display", written as
// text. A failure of the first does not stop the second, so after a false result the object may
// still hold one of them.
bool JSON_SetAttrValue(json::Object& rValueObject, const CBWString& rStrType, const PocketAttrValue& rValue) {
  bool bResult = true;
  if (BW_CALL_FAILED(JSON_SetTypedPropValue(rValueObject, "value", rStrType, rValue.m_strValue))) bResult = false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rValueObject, "display", rValue.m_strDisplay))) bResult = false;
  return bResult;
}

// Appends one object per definition, in the order of rDefs. A definition with a failed property is
// logged and still appended with whatever could be set, so one bad limit does not remove the
// attribute from the description.
void JSON_AddArrayAttrDefs(json::Array& rArray, const PocketAttrDefVec& rDefs) {
  for (const PocketAttrDef& rDef : rDefs) {
    json::Object objDef;
    bool bComplete = true;
    // The call stands on the right of &=, which does not short-circuit, so the later properties
    // are still tried after one has failed.
    bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "name", rDef.m_strName));
    bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "display_name", rDef.m_strDisplayName));
    bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "type", rDef.m_strType));
    bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "has_validation", rDef.m_bHasValidation));
    bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "is_user_settable", rDef.m_bIsUserSettable));
    bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "is_mutex", rDef.m_bIsMutex));
    // An unset limit is left out of the object instead of being written as 0, so a reader can tell
    // "no minimum" from "minimum 0".
    if (rDef.m_bHasMinLength) bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "min_length", rDef.m_nMinLength));
    if (rDef.m_bHasMaxLength) bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "max_length", rDef.m_nMaxLength));
    // Value limits are converted by the attribute's own type, as its values are; the length limits
    // above are plain integers.
    if (rDef.m_bHasMinValue)
      bComplete &= !BW_CALL_FAILED(JSON_SetTypedPropValue(objDef, "min_value", rDef.m_strType, rDef.m_strMinValue));
    if (rDef.m_bHasMaxValue)
      bComplete &= !BW_CALL_FAILED(JSON_SetTypedPropValue(objDef, "max_value", rDef.m_strType, rDef.m_strMaxValue));
    if (rDef.m_bHasValidValues) {
      json::Array arrValues;
      for (const PocketAttrValue& rValue : rDef.m_vecValidValues) {
        json::Object objValue;
        bComplete &= JSON_SetAttrValue(objValue, rDef.m_strType, rValue);
        arrValues.Append(objValue.GetValue());
      }
      bComplete &= !BW_CALL_FAILED(JSON_SetPropValue(objDef, "valid_values", arrValues));
    }
    if (!bComplete) LogPocketAttrDef(rDef);
    rArray.Append(objDef.GetValue());
  }
}

// Adds one member per value, named after the attribute, with its type taken from the first
// definition of that name. A value without a definition ends the work with false, and members
// added before it stay in rObject. A failed conversion in JSON_SetAttrValue does not change the
// result.
bool JSON_SetFromAttrValues(json::Object& rObject, const PocketAttrDefVec& rDefs, const PocketAttrValueMap& rValues) {
  for (const auto& [rStrName, rValue] : rValues) {
    CBWString strAttrType;
    for (const PocketAttrDef& rDef : rDefs) {
      if (rDef.m_strName == rStrName) {
        strAttrType = rDef.m_strType;
        break;
      }
    }
    // Empty means that no definition matched, or that the matching one has no type; either way the
    // value cannot be converted.
    if (BW_CHECK_FAILED(!strAttrType.empty())) return false;
    json::Object objValue;
    JSON_SetAttrValue(objValue, strAttrType, rValue);
    rObject.SetMember(rStrName.c_str(), objValue.GetValue());
  }
  return true;
}

// Users whose "AI" value is set are computer players and are not listed.
bool IsComputerPlayer(const PocketUser& rUser) {
  // Only presence and non-emptiness count, not the content: "AI" set to "0" still marks a computer
  // player, while an empty "AI" does not.
  const auto it = rUser.m_mapValues.find(CBWString("AI"));
  return it != rUser.m_mapValues.end() && !it->second.m_strValue.empty();
}

}  // namespace

// Replaces the earlier extra data as a whole, without merging. It reaches memcache with the next
// UpdatePocketInfo.
bool CPocketServer::SetPocketExtraData(const json::Object& rExtraData) {
  m_jsonExtraData = rExtraData;
  return true;
}

bool CPocketServer::GetPocketInfoAsJSON(json::Object& rPocketInfo) {
  // Read once, so that the published status and the choice of the READY branch agree even if
  // m_eStatus changes meanwhile.
  const PocketServerStatus eStatus = m_eStatus.load();
  if (BW_CHECK_FAILED(eStatus != POCKET_SERVER_STATUS_INIT)) return false;
  // A failure to set one of these properties does not end the method.
  BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "id", m_objStartInfo.GetPocketID()));
  BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "status", ToString(eStatus)));
  BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "server_playable_hash", m_objStartInfo.GetPlayableHash()));
  BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "product_name", m_objStartInfo.GetProductName()));
  BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "locale", m_objStartInfo.GetLocale()));
  if (m_spPocket && eStatus == POCKET_SERVER_STATUS_READY) {
    PocketServerData objData;
    if (BW_CALL_FAILED(m_spPocket->GetServerData(objData))) return false;
    // A failure in the attributes is remembered and not returned at once: the parts gathered so
    // far are still set in rPocketInfo before the method returns false. UpdatePocketInfo then
    // publishes nothing, so the previous entry is not overwritten.
    bool bModulePartOk = true;
    json::Array arrServerDefs;
    JSON_AddArrayAttrDefs(arrServerDefs, objData.m_vecServerAttrDefs);
    json::Object objServerValues;
    if (!JSON_SetFromAttrValues(objServerValues, objData.m_vecServerAttrDefs, objData.m_mapServerAttrValues))
      bModulePartOk = false;
    json::Array arrUserDefs;
    JSON_AddArrayAttrDefs(arrUserDefs, objData.m_vecUserAttrDefs);
    json::Array arrSessions;
    for (const PocketUser& rUser : objData.m_vecUsers) {
      // Skipped before the attributes are converted, so a computer player's values cannot fail the
      // whole information.
      if (IsComputerPlayer(rUser)) continue;
      json::Object objSession;
      BW_CALL_FAILED(JSON_SetPropValue(objSession, "user_name", rUser.m_strName));
      BW_CALL_FAILED(JSON_SetPropValue(objSession, "session_token", rUser.m_strID));
      BW_CALL_FAILED(JSON_SetPropValue(objSession, "connected", rUser.m_bIsConnected));
      json::Object objAttributes;
      if (!JSON_SetFromAttrValues(objAttributes, objData.m_vecUserAttrDefs, rUser.m_mapValues)) {
        bModulePartOk = false;
        // The user at fault and those after it get no session entry.
        break;
      }
      objSession.SetMember("attributes", objAttributes.GetValue());
      arrSessions.Append(objSession.GetValue());
    }
    BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "game_attribute_description", arrServerDefs));
    BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "game_attribute_values", objServerValues));
    BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "user_attribute_description", arrUserDefs));
    BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "sessions", arrSessions));
    BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "public_address", objData.m_strAddress));
    if (BW_CHECK_FAILED(bModulePartOk)) return false;
  } else {
    // Without READY server data, the address comes from the start information: host "game1" and
    // port 7000 give "game1:7000".
    BW_CALL_FAILED(JSON_SetPropValue(
        rPocketInfo, "public_address",
        CBWString::FormatString("%s:%d", m_objStartInfo.GetListenHost().c_str(), m_objStartInfo.GetListenPort())));
  }
  CChangePlanStatus objStatus;
  GetDownloadProgress(objStatus);
  json::Object objProgress;
  if (BW_CALL_FAILED(objStatus.StateCostAndProgressToJSON(objProgress))) return false;
  BW_CALL_FAILED(JSON_SetPropValue(rPocketInfo, "install_progress", objProgress));
  return true;
}

// Builds the information, adds the extra data, and stores the text as one memcache entry,
// replacing the whole document each time. In INIT there is nothing to publish yet, which counts as
// success and keeps GetPocketInfoAsJSON from failing its status check.
bool CPocketServer::UpdatePocketInfo() {
  if (m_eStatus == POCKET_SERVER_STATUS_INIT) return true;
  json::Object jsonPocketInfo;
  if (BW_CALL_FAILED(GetPocketInfoAsJSON(jsonPocketInfo))) return false;
  // Extra members go in at the top level after the server's own, so one named "status" would be
  // set after the real status.
  for (const auto& [strName, value] : m_jsonExtraData.GetValue().items())
    jsonPocketInfo.SetMember(strName.c_str(), value);
  std::string strText;
  // dump() reports text it cannot write by throwing; caught here, that becomes an ordinary false
  // and memcache is not touched.
  try {
    strText = jsonPocketInfo.GetValue().dump(1, '\t');
  } catch (const std::exception& e) {
    BW_LOG_ERROR(VELMORA, "Failed to write JSON to stream: %s", e.what());
    return false;
  }
  // The prefix takes 13 bytes, so the longest pocket ID of 237 bytes gives a key of exactly 250. A
  // longer prefix needs a smaller MAX_POCKET_ID_LENGTH.
  const CBWString strKey = CBWString::FormatString("/pocket-info/%s", m_objStartInfo.GetPocketID().c_str());
  if (BW_CALL_FAILED(m_objMemCache.MemCacheSet(strKey, POCKET_INFO_EXPIRY, CBWString(strText.data(), strText.size()))))
    return false;
  return true;
}
