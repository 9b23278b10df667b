/*
 * Keeps where a change plan stands, with its cost, its progress and what blocks it, and carries
 * that to and from JSON and into the log. Enum values travel as text through the name tables
 * below. SetState drops the blocking details for any state but BLOCKED, so marking a proxy block
 * and reading JSON both call it first and fill in the details afterwards. Writing and reading must
 * agree on which properties are required and which may be left out.
 */
#include "core/protocol/change_plan_status.h"

#include <utility>

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/internal/enum_text.h"

namespace {

// Indexed by the enum's value, so the order must follow the enum. The count beside it comes from
// the enum and not from the array: a new state needs its name here, or the count runs past the
// array's end.
constexpr const char* kapszStateNames[] = {"UNKNOWN", "READY_TO_START", "IN_PROGRESS", "FINISHED", "BLOCKED", "ERROR"};
constexpr enum_text::CNames kStateNames = {kapszStateNames, CHANGE_STATE_COUNT};

// BLOCKED_BY_PROXY_AUTH has no text form: it travels as "5".
constexpr const char* kapszReasonNames[] = {"NOT_BLOCKED",
                                            "BLOCKED_BY_ANOTHER_LIBRARIAN",
                                            "BLOCKED_BY_OLD_VELMORA",
                                            "BLOCKED_BY_LAYER_LOCKS",
                                            "BLOCKED_BY_MISSING_CONTENT",
                                            nullptr};
// The null entry above holds the place of the proxy reason, so that the array is as long as this
// count says.
constexpr enum_text::CNames kReasonNames = {kapszReasonNames, CHANGE_BLOCKED_COUNT};

// These texts are what JSON carries for a lock type, so renaming one breaks the exchange with a
// peer that still uses the old text.
constexpr const char* kapszLockTypeNames[] = {"WRITE", "READ", "PLAY", "REVOKABLE"};
constexpr enum_text::CNames kLockTypeNames = {kapszLockTypeNames, LAYER_LOCK_TYPE_COUNT};

// A value read from JSON that names nothing: the reason goes to the log and the caller.
void ReportUnknownValue(const char* szKey, const CBWString& rStrValue, CBWString* pStrError) {
  CBWString strError = CBWString::FormatString("Property '%s' named no known value: '%s'", szKey, rStrValue.c_str());
  BW_LOG_ERROR(VELMORA, "%s", strError.c_str());
  if (pStrError != nullptr) *pStrError = std::move(strError);
}

// Done percentage of a count: 100 for 0 of 0, 0 when only the cost is 0.
unsigned long long Percent(uint64_t uDone, uint64_t uCost) {
  // Guards the division below. With no cost, 0 done gives 100 and 50 done gives 0.
  if (uCost == 0) return uDone == 0 ? 100 : 0;
  // Rounds down, so 199 of 200 gives 99 and 100 appears only once the full cost is reached.
  // Nothing caps it: 150 of 100 gives 150.
  return static_cast<unsigned long long>(uDone * 100 / uCost);
}

// szLabel carries the padding that lines the counts up.
void LogCount(const char* szLabel, uint64_t uDone, uint64_t uCost) {
  // The casts make the arguments match %llu on platforms where uint64_t is another type than
  // unsigned long long.
  BW_LOG_INFO(VELMORA, "  %s%llu/%llu (%llu%%)", szLabel, static_cast<unsigned long long>(uDone),
              static_cast<unsigned long long>(uCost), Percent(uDone, uCost));
}

}  // namespace

CChangePlanStatus::CChangePlanStatus(ChangeState eState, const CChangeCost& rCost)
    : m_eState(eState), m_objCost(rCost) {}

void CChangePlanStatus::SetState(ChangeState eState) {
  BW_LOG_DEBUG(VELMORA, "Setting state to %d", static_cast<int>(eState));
  m_eState = eState;
  // A blocked state keeps its details, which the caller sets after this call. Any other state must
  // not carry a reason, locks or a process ID left from an earlier block; -1 stands for no
  // blocking librarian.
  if (eState == CHANGE_STATE_BLOCKED) return;
  m_eBlockedReason = NOT_BLOCKED;
  m_setBlockedByLocks.clear();
  m_nBlockingLibrarianPID = -1;
}

void CChangePlanStatus::Reset(ChangeState eState) {
  BW_LOG_DEBUG(VELMORA, "Reseting state!");
  SetState(eState);
  // Repeated because SetState returns early for BLOCKED and would leave the old reason and locks
  // in place.
  m_eBlockedReason = NOT_BLOCKED;
  m_setBlockedByLocks.clear();
  m_objCost = CChangeCost();
  m_objProgress = CChangeProgress();
}

// The same block with default credentials, which also replace any refused ones remembered from
// before.
bool CChangePlanStatus::MarkBlockedByProxyAuth(const CBWString& rStrHost, const CBWString& rStrRealm) {
  return MarkBlockedByInvalidProxyCredentials(rStrHost, rStrRealm, CProxyCredentials());
}

bool CChangePlanStatus::MarkBlockedByInvalidProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                                             const CProxyCredentials& rCredentials) {
  // Has to come first, as it sets the state the details belong to. It clears nothing for BLOCKED,
  // so the process ID and the locks of an earlier block are dropped by hand below, leaving the
  // proxy as the only cause described.
  SetState(CHANGE_STATE_BLOCKED);
  m_eBlockedReason = BLOCKED_BY_PROXY_AUTH;
  m_nBlockingLibrarianPID = -1;
  m_setBlockedByLocks.clear();
  m_strProxyHost = rStrHost;
  m_strProxyRealm = rStrRealm;
  m_objInvalidProxyCredentials = rCredentials;
  return true;
}

// The part ToJSON starts from. Cost and progress write into the same object rather than into
// nested ones, so their keys share one level with the state's.
bool CChangePlanStatus::StateCostAndProgressToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_UPDATE_STATE, ConvertChangeStateToString(m_eState)))) {
    return false;
  }
  if (BW_CALL_FAILED(
          JSON_SetPropValue(rJSONObject, SZ_BLOCKED_REASON, ConvertBlockedReasonToString(m_eBlockedReason)))) {
    return false;
  }
  if (BW_CALL_FAILED(m_objCost.ToJSON(rJSONObject))) return false;
  if (BW_CALL_FAILED(m_objProgress.ToJSON(rJSONObject))) return false;
  return true;
}

// A false return can leave rJSONObject partly filled, since each property is set as it is reached.
bool CChangePlanStatus::ToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(StateCostAndProgressToJSON(rJSONObject))) return false;
  json::Array arrLockTypes;
  for (LayerLockType eLockType : m_setBlockedByLocks) {
    if (BW_CALL_FAILED(JSON_AddArrayElt(arrLockTypes, ConvertLockTypeToString(eLockType)))) return false;
  }
  // Written even when the array is empty, as is the process ID when it is -1, because FromJSON
  // requires both.
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BLOCKED_BY_LOCKS, arrLockTypes))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BLOCKING_LIBRARIAN_PID, m_nBlockingLibrarianPID))) return false;
  // The proxy's host and realm and the new playable's hash and path are left out when empty;
  // FromJSON looks for each key before reading it.
  if (!m_strProxyHost.empty() && BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PROXY_HOST, m_strProxyHost))) {
    return false;
  }
  if (!m_strProxyRealm.empty() && BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PROXY_REALM, m_strProxyRealm))) {
    return false;
  }
  // A password never travels back out: the client only needs to know which user was refused.
  if (BW_CALL_FAILED(m_objInvalidProxyCredentials.UsernameToJSON(rJSONObject))) return false;
  if (!m_strNewPlayableHash.empty() &&
      BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_NEW_PLAYABLE_HASH, m_strNewPlayableHash))) {
    return false;
  }
  if (!m_strNewPlayablePath.empty() &&
      BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_NEW_PLAYABLE_PATH, m_strNewPlayablePath))) {
    return false;
  }
  return true;
}

// Values are stored as they are read, so a failure part way leaves the earlier ones changed.
bool CChangePlanStatus::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  CBWString strState;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_UPDATE_STATE, strState, pStrError))) return false;
  BW_LOG_DEBUG(VELMORA, "Setting state from JSON");
  // Comes before the blocking details are read, because for any state but BLOCKED it clears them.
  // A text that names no state converts to CHANGE_STATE_COUNT, which the check below refuses.
  SetState(ConvertStringToChangeState(strState));
  if (BW_CHECK_FAILED(m_eState != CHANGE_STATE_COUNT)) {
    ReportUnknownValue(SZ_UPDATE_STATE, strState, pStrError);
    return false;
  }

  CBWString strReason;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_BLOCKED_REASON, strReason, pStrError))) return false;
  // Reads "5" back as BLOCKED_BY_PROXY_AUTH, the one reason without a text; an unknown text gives
  // CHANGE_BLOCKED_COUNT.
  m_eBlockedReason = ConvertStringToBlockedReason(strReason);
  if (BW_CHECK_FAILED(m_eBlockedReason != CHANGE_BLOCKED_COUNT)) {
    ReportUnknownValue(SZ_BLOCKED_REASON, strReason, pStrError);
    return false;
  }

  json::Array arrLockTypes;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_BLOCKED_BY_LOCKS, arrLockTypes, pStrError))) return false;
  for (size_t n = 0; n < arrLockTypes.size(); ++n) {
    CBWString strLockType;
    if (BW_CALL_FAILED(JSON_GetArrayElt(arrLockTypes, n, strLockType, pStrError))) return false;
    const LayerLockType eLockType = ConvertStringToLockType(strLockType);
    if (BW_CHECK_FAILED(eLockType != LAYER_LOCK_TYPE_COUNT)) {
      ReportUnknownValue(SZ_BLOCKED_BY_LOCKS, strLockType, pStrError);
      return false;
    }
    // Kept in a set, so a lock type listed twice counts once.
    m_setBlockedByLocks.insert(eLockType);
  }

  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_BLOCKING_LIBRARIAN_PID, m_nBlockingLibrarianPID, pStrError))) {
    return false;
  }
  // ToJSON omits an empty host, so a missing key is no error; a key that is there must still read
  // properly.
  if (JSON_HasProperty(rJSONObject, SZ_PROXY_HOST) &&
      BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PROXY_HOST, m_strProxyHost, pStrError))) {
    return false;
  }
  if (JSON_HasProperty(rJSONObject, SZ_PROXY_REALM) &&
      BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PROXY_REALM, m_strProxyRealm, pStrError))) {
    return false;
  }
  // Statuses carry no password (see ToJSON); one that does is still read.
  if (BW_CALL_FAILED(m_objInvalidProxyCredentials.FromJSONPasswordOptional(rJSONObject, pStrError))) return false;
  // Read from this same object, where ToJSON put the counts; all three cost keys are required.
  if (BW_CALL_FAILED(m_objCost.FromJSON(rJSONObject, pStrError))) return false;
  if (BW_CALL_FAILED(m_objProgress.FromJSON(rJSONObject, pStrError))) return false;
  if (JSON_HasProperty(rJSONObject, SZ_NEW_PLAYABLE_HASH) &&
      BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_NEW_PLAYABLE_HASH, m_strNewPlayableHash, pStrError))) {
    return false;
  }
  if (JSON_HasProperty(rJSONObject, SZ_NEW_PLAYABLE_PATH) &&
      BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_NEW_PLAYABLE_PATH, m_strNewPlayablePath, pStrError))) {
    return false;
  }
  return true;
}

void CChangePlanStatus::OutputDebugInfo() const {
  // Returns before any text is built when the log would not show it.
  if (VELMORA.GetMaxOutputLogLevel() < LVL_INFO) return;
  BW_LOG_INFO(VELMORA, "Change Plan Status:");
  const CBWString strState = ConvertChangeStateToString(m_eState);
  // Tests the reason and not the state, and uses BlockedReasonName so that a proxy block shows its
  // name and not "5".
  if (m_eBlockedReason != NOT_BLOCKED) {
    BW_LOG_INFO(VELMORA, "  State: %s - %s", strState.c_str(), BlockedReasonName(m_eBlockedReason).c_str());
  } else {
    BW_LOG_INFO(VELMORA, "  State: %s", strState.c_str());
  }
  if (!m_setBlockedByLocks.empty()) {
    BW_LOG_INFO(VELMORA, "  Blocked by Lock Types:");
    for (LayerLockType eLockType : m_setBlockedByLocks) {
      BW_LOG_INFO(VELMORA, "    %s", ConvertLockTypeToString(eLockType).c_str());
    }
  }
  if (m_nBlockingLibrarianPID >= 0) {
    BW_LOG_INFO(VELMORA, "  Blocked by Librarian with PID: %d", static_cast<int>(m_nBlockingLibrarianPID));
  }
  if (!m_strProxyHost.empty()) BW_LOG_INFO(VELMORA, "  Need Auth for Proxy Host: %s", m_strProxyHost.c_str());
  if (!m_strProxyRealm.empty()) BW_LOG_INFO(VELMORA, "  Need Auth for Proxy Realm: %s", m_strProxyRealm.c_str());
  // Each progress count is loaded on its own as its line is logged, so the three lines need not
  // show the same instant. With 50 of 200 bytes done a line ends in "50/200 (25%)".
  LogCount("Download:  ", m_objProgress.m_uBytesDownloaded.load(), m_objCost.m_uBytesToDownload);
  LogCount("Install:   ", m_objProgress.m_uBytesInstalled.load(), m_objCost.m_uBytesToInstall);
  LogCount("Uninstall: ", m_objProgress.m_uBytesUninstalled.load(), m_objCost.m_uBytesToUninstall);
}

CBWString CChangePlanStatus::ConvertChangeStateToString(ChangeState eState) {
  return enum_text::ToString(kStateNames, eState);
}

CBWString CChangePlanStatus::ConvertBlockedReasonToString(ChangeBlockedReason eReason) {
  return enum_text::ToString(kReasonNames, eReason);
}

// For the log only. The JSON form has to stay "5", so the name is supplied here and not in the
// table.
CBWString CChangePlanStatus::BlockedReasonName(ChangeBlockedReason eReason) {
  if (eReason == BLOCKED_BY_PROXY_AUTH) return CBWString("BLOCKED_BY_PROXY_AUTH");
  return ConvertBlockedReasonToString(eReason);
}

CBWString CChangePlanStatus::ConvertLockTypeToString(LayerLockType eLockType) {
  return enum_text::ToString(kLockTypeNames, eLockType);
}

// The result may be CHANGE_STATE_COUNT, which is no state: callers must compare with it before
// using the value. The two conversions below follow the same rule with their own counts.
ChangeState CChangePlanStatus::ConvertStringToChangeState(const CBWString& rStrState) {
  return static_cast<ChangeState>(enum_text::FromString(kStateNames, rStrState));
}

ChangeBlockedReason CChangePlanStatus::ConvertStringToBlockedReason(const CBWString& rStrReason) {
  return static_cast<ChangeBlockedReason>(enum_text::FromString(kReasonNames, rStrReason));
}

LayerLockType CChangePlanStatus::ConvertStringToLockType(const CBWString& rStrLockType) {
  return static_cast<LayerLockType>(enum_text::FromString(kLockTypeNames, rStrLockType));
}
