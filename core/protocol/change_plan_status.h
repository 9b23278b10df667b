// CChangePlanStatus: what a change plan is doing, as every client sees it: its state, why
// it is blocked, what the change costs in bytes and how far it has come.
//
// A plain value without a lock of its own. The plan writes it on the librarian's main
// thread, except the progress counts, which download and extraction work add to from their
// threads (the counts are atomic, see CChangeProgress); petitions copy it under their own
// mutex. Its JSON form is one flat object; a proxy password is never written into it.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/model/change_progress.h"
#include "core/protocol/change_cost.h"
#include "core/protocol/change_state.h"
#include "core/protocol/layer_lock_type.h"
#include "core/warehouse/proxy_credentials.h"

class CChangePlanStatus {
 public:
  using LockTypeSet = std::unordered_set<LayerLockType>;

  // JSON keys (the byte counts use those of CChangeCost and CChangeProgress).
  static constexpr const char* SZ_UPDATE_STATE = "update_state";
  static constexpr const char* SZ_BLOCKED_REASON = "blocked_reason";
  static constexpr const char* SZ_BYTES_TO_DOWNLOAD = CChangeCost::SZ_BYTES_TO_DOWNLOAD;
  static constexpr const char* SZ_BYTES_TO_INSTALL = CChangeCost::SZ_BYTES_TO_INSTALL;
  static constexpr const char* SZ_BYTES_TO_UNINSTALL = CChangeCost::SZ_BYTES_TO_UNINSTALL;
  static constexpr const char* SZ_BYTES_DOWNLOADED = CChangeProgress::SZ_BYTES_DOWNLOADED;
  static constexpr const char* SZ_BYTES_INSTALLED = CChangeProgress::SZ_BYTES_INSTALLED;
  static constexpr const char* SZ_BYTES_UNINSTALLED = CChangeProgress::SZ_BYTES_UNINSTALLED;
  static constexpr const char* SZ_BLOCKED_BY_LOCKS = "blocked_by_locks";
  static constexpr const char* SZ_BLOCKING_LIBRARIAN_PID = "blocking_librarian_pid";
  static constexpr const char* SZ_PROXY_HOST = "proxy_host";
  static constexpr const char* SZ_PROXY_REALM = "proxy_realm";
  static constexpr const char* SZ_NEW_PLAYABLE_HASH = "new_playable_hash";
  static constexpr const char* SZ_NEW_PLAYABLE_PATH = "new_playable_path";

  // UNKNOWN, not blocked, no lock types, PID -1, empty texts and credentials, all counts 0.
  CChangePlanStatus() = default;
  // The state and cost given, the rest as the default.
  CChangePlanStatus(ChangeState eState, const CChangeCost& rCost);
  CChangePlanStatus(const CChangePlanStatus& rOther) = default;
  CChangePlanStatus& operator=(const CChangePlanStatus& rOther) = default;

  ChangeState GetState() const { return m_eState; }
  ChangeBlockedReason GetBlockedReason() const { return m_eBlockedReason; }
  const CChangeCost& GetCost() const { return m_objCost; }
  const CChangeProgress& GetProgress() const { return m_objProgress; }
  const CBWString& GetProxyHost() const { return m_strProxyHost; }
  const CBWString& GetProxyRealm() const { return m_strProxyRealm; }
  const CBWString& GetNewPlayableHash() const { return m_strNewPlayableHash; }
  const CBWString& GetNewPlayablePath() const { return m_strNewPlayablePath; }

  // Sets the state. Any state but BLOCKED also clears what only a block means (the reason,
  // the lock types in the way and the blocking librarian's PID): a status never says why it
  // is held back once it is not.
  void SetState(ChangeState eState);
  // The state, not blocked, no lock types, all counts 0; the PID goes with the block (see
  // SetState); the proxy texts, rejected credentials and new playable hash and path stay.
  void Reset(ChangeState eState);
  // BLOCKED for proxy authentication at the host and realm; PID -1, no lock types, no
  // rejected credentials. Cost and progress stay. True.
  bool MarkBlockedByProxyAuth(const CBWString& rStrHost, const CBWString& rStrRealm);
  // As MarkBlockedByProxyAuth, remembering the credentials that the proxy rejected. True.
  bool MarkBlockedByInvalidProxyCredentials(const CBWString& rStrHost, const CBWString& rStrRealm,
                                            const CProxyCredentials& rCredentials);

  // The whole object. The rejected credentials go out by user name only.
  bool ToJSON(json::Object& rJSONObject) const;
  // "update_state", "blocked_reason" and the six byte counts.
  bool StateCostAndProgressToJSON(json::Object& rJSONObject) const;
  // Reads into a freshly made record; after a failure the record is partly filled. The
  // reason of a failure goes to the log and, when given, into *pStrError.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError = nullptr);
  // Logs the status in readable lines at INFO (never the credentials).
  void OutputDebugInfo() const;

  // Text forms: each named value by its name, any other by its decimal text; back from the
  // name or from any integer text, the count value (reported) for other text.
  static CBWString ConvertChangeStateToString(ChangeState eState);
  static CBWString ConvertBlockedReasonToString(ChangeBlockedReason eReason);
  // The reason's name for people (logs, messages): the text form, and
  // "BLOCKED_BY_PROXY_AUTH" for the one reason that has none.
  static CBWString BlockedReasonName(ChangeBlockedReason eReason);
  static CBWString ConvertLockTypeToString(LayerLockType eLockType);
  static ChangeState ConvertStringToChangeState(const CBWString& rStrState);
  static ChangeBlockedReason ConvertStringToBlockedReason(const CBWString& rStrReason);
  static LayerLockType ConvertStringToLockType(const CBWString& rStrLockType);

  ChangeState m_eState = CHANGE_STATE_UNKNOWN;
  ChangeBlockedReason m_eBlockedReason = NOT_BLOCKED;
  LockTypeSet m_setBlockedByLocks;
  int32_t m_nBlockingLibrarianPID = -1;
  CBWString m_strProxyHost;
  CBWString m_strProxyRealm;
  CProxyCredentials m_objInvalidProxyCredentials;
  CChangeCost m_objCost;
  CChangeProgress m_objProgress;
  CBWString m_strNewPlayableHash;
  CBWString m_strNewPlayablePath;
};
