// ChangeState and ChangeBlockedReason: where a change plan stands and why it is blocked,
// as every client sees them in a change plan's status. Their text forms (and the
// conversions) belong to CChangePlanStatus.
#pragma once

#include <cstdint>

// The state of a change plan; the text form is the name without "CHANGE_STATE_".
enum ChangeState : int32_t {
  CHANGE_STATE_UNKNOWN = 0,         // not yet worked out what to do
  CHANGE_STATE_READY_TO_START = 1,  // the cost is known; waits for authorization
  CHANGE_STATE_IN_PROGRESS = 2,     // changing content, or holding play locks
  CHANGE_STATE_FINISHED = 3,        // done, or nothing was needed
  CHANGE_STATE_BLOCKED = 4,         // cannot go on; the blocked reason says why
  CHANGE_STATE_ERROR = 5,           // failed; no longer executed
  CHANGE_STATE_COUNT = 6,           // marks text that names no state
};

// Why a plan is blocked (meaningful in CHANGE_STATE_BLOCKED); the names are the text forms,
// except BLOCKED_BY_PROXY_AUTH, which has none and travels as "5" (people are shown its name:
// CChangePlanStatus::BlockedReasonName).
enum ChangeBlockedReason : int32_t {
  NOT_BLOCKED = 0,
  BLOCKED_BY_ANOTHER_LIBRARIAN = 1,  // another librarian process holds the product
  BLOCKED_BY_OLD_VELMORA = 2,        // held through the legacy lock of an older version
  BLOCKED_BY_LAYER_LOCKS = 3,        // layer locks of other plans stand in the way
  BLOCKED_BY_MISSING_CONTENT = 4,    // a play plan found content missing
  BLOCKED_BY_PROXY_AUTH = 5,         // the warehouse's proxy wants credentials
  CHANGE_BLOCKED_COUNT = 6,          // marks text that names no reason
};
