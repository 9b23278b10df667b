/*
 * Checks how a change plan status is written as JSON, read back, reset, marked as blocked, logged
 * and copied. Several tests start from one filled status, send it through JSON text into a fresh
 * object and compare the fields, so writer and reader are held to each other as well as to literal
 * keys and texts. Enum values travel as text, or as decimal numbers in a string where they have no
 * text. State, block reason, lock types and blocking PID belong together: leaving BLOCKED clears
 * the other three. The last test copies a status while a second thread raises its counters.
 */
#include "core/protocol/change_plan_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json_helpers.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// A parse failure is reported with its error text, but the test goes on with whatever the object
// holds: ASSERT cannot be used in a function that returns a value.
json::Object Parse(const std::string& strText) {
  json::Object obj;
  CBWString strError;
  EXPECT_TRUE(json::Object::FromText(strText, obj, &strError)) << strError;
  return obj;
}

// The value keeps its keys in the order they were written, so comparing this list checks the order
// on the wire and that no extra key is there.
std::vector<std::string> Keys(const json::Object& obj) {
  std::vector<std::string> vecKeys;
  for (const auto& item : obj.GetValue().items()) vecKeys.push_back(item.key());
  return vecKeys;
}

// The JSON of a status, written and parsed again as a client would receive it.
json::Object Written(const CChangePlanStatus& status) {
  json::Object obj;
  EXPECT_TRUE(status.ToJSON(obj));
  return Parse(obj.ToText());
}

// A status with its optional parts filled too. It begins IN_PROGRESS and ends BLOCKED, because the
// marking at the end changes the state and leaves cost and progress alone. The three progress
// numbers differ, so a reader that swapped two of them would be caught.
CChangePlanStatus ProxyBlockedStatus() {
  CChangePlanStatus status(CHANGE_STATE_IN_PROGRESS, CChangeCost(100, 200, 30));
  status.m_objProgress.m_uBytesDownloaded = 50;
  status.m_objProgress.m_uBytesInstalled = 20;
  status.m_objProgress.m_uBytesUninstalled = 30;
  status.m_strNewPlayableHash = "abc";
  status.m_strNewPlayablePath = "/saves/abc.xml";
  EXPECT_TRUE(status.MarkBlockedByInvalidProxyCredentials("proxy.example:3128", "Staff", {"joe", "s3cret-pw"}));
  return status;
}

// The optional proxy and playable keys are absent here because a default status has nothing to put
// in them. The ten keys left are the ones a reader insists on.
TEST(ChangePlanStatus, DefaultStatusWritesTheRequiredKeysInOrder) {
  const json::Object obj = Written(CChangePlanStatus());
  const std::vector<std::string> kKeys = {
      "update_state",     "blocked_reason",  "bytes_to_download", "bytes_to_install", "bytes_to_uninstall",
      "bytes_downloaded", "bytes_installed", "bytes_uninstalled", "blocked_by_locks", "blocking_librarian_pid"};
  EXPECT_EQ(kKeys, Keys(obj));
  EXPECT_EQ("UNKNOWN", obj.GetValue()["update_state"]);
  EXPECT_EQ("NOT_BLOCKED", obj.GetValue()["blocked_reason"]);
  EXPECT_EQ(-1, obj.GetValue()["blocking_librarian_pid"]);
  EXPECT_TRUE(obj.GetValue()["blocked_by_locks"].empty());

  // The short form stops after the eighth key. The status used here has a proxy host, a user and a
  // playable hash, so the exact comparison also shows that none of these slip into the short form.
  json::Object objShort;
  ASSERT_TRUE(ProxyBlockedStatus().StateCostAndProgressToJSON(objShort));
  EXPECT_EQ(std::vector<std::string>(kKeys.begin(), kKeys.begin() + 8), Keys(objShort));
}

TEST(ChangePlanStatus, ProxyBlockedStatusRoundTripsWithoutItsPassword) {
  const CChangePlanStatus status = ProxyBlockedStatus();
  json::Object obj;
  ASSERT_TRUE(status.ToJSON(obj));
  const std::string strText = obj.ToText();
  EXPECT_EQ(std::string::npos, strText.find("proxy_password"));
  EXPECT_EQ(std::string::npos, strText.find("s3cret-pw"));
  // The proxy reason goes out as its number in a string, not as its name. A reader that knew only
  // the names would refuse it.
  EXPECT_EQ("5", obj.GetValue()["blocked_reason"]);
  EXPECT_EQ("joe", obj.GetValue()["proxy_username"]);

  CChangePlanStatus read;
  CBWString strError;
  ASSERT_TRUE(read.FromJSON(Parse(strText), &strError)) << strError;
  EXPECT_EQ(CHANGE_STATE_BLOCKED, read.GetState());
  EXPECT_EQ(BLOCKED_BY_PROXY_AUTH, read.GetBlockedReason());
  EXPECT_EQ("proxy.example:3128", read.GetProxyHost());
  EXPECT_EQ("Staff", read.GetProxyRealm());
  // The user name survives the trip and the password comes back empty, so a client can show who
  // was refused but has to ask for the password again.
  EXPECT_EQ(CProxyCredentials("joe", ""), read.m_objInvalidProxyCredentials);
  EXPECT_EQ(CChangeCost(100, 200, 30), read.GetCost());
  EXPECT_EQ(50u, read.GetProgress().m_uBytesDownloaded.load());
  EXPECT_EQ(20u, read.GetProgress().m_uBytesInstalled.load());
  EXPECT_EQ(30u, read.GetProgress().m_uBytesUninstalled.load());
  EXPECT_EQ(-1, read.m_nBlockingLibrarianPID);
  EXPECT_EQ("abc", read.GetNewPlayableHash());
  EXPECT_EQ("/saves/abc.xml", read.GetNewPlayablePath());

  // A peer that does send a password is still understood.
  json::Object objWithPassword = Parse(strText);
  // Only the writer leaves the password out. The reader takes the key when it is there, so this
  // half must keep working although this program's own status text never exercises it.
  ASSERT_TRUE(JSON_SetPropValue(objWithPassword, "proxy_password", "pw"));
  CChangePlanStatus readWithPassword;
  ASSERT_TRUE(readWithPassword.FromJSON(objWithPassword));
  EXPECT_EQ(CProxyCredentials("joe", "pw"), readWithPassword.m_objInvalidProxyCredentials);
}

// Each value must come back equal from its text. The expected texts are spelled out because two
// peers have to agree on them: renaming one in both writer and reader would still round trip, yet
// break the protocol.
TEST(ChangePlanStatus, EveryStateAndReasonRoundTripsByItsText) {
  struct StateCase {
    ChangeState eState;
    const char* szText;
  };
  // The numbers run from 0 to 5 for the named states. 7 names none and survives as "7", while 6
  // would not: it is CHANGE_STATE_COUNT, which the converter also returns for a text it cannot
  // read.
  const StateCase kStates[] = {
      {CHANGE_STATE_UNKNOWN, "UNKNOWN"},         {CHANGE_STATE_READY_TO_START, "READY_TO_START"},
      {CHANGE_STATE_IN_PROGRESS, "IN_PROGRESS"}, {CHANGE_STATE_FINISHED, "FINISHED"},
      {CHANGE_STATE_BLOCKED, "BLOCKED"},         {CHANGE_STATE_ERROR, "ERROR"},
      {static_cast<ChangeState>(7), "7"},  // a number that names no state travels as its number
  };
  for (const StateCase& c : kStates) {
    SCOPED_TRACE(c.szText);
    CChangePlanStatus status;
    // Only the state is set, so the other fields keep their defaults and cannot make the reading
    // fail.
    status.SetState(c.eState);
    const json::Object obj = Written(status);
    EXPECT_EQ(c.szText, obj.GetValue()["update_state"]);
    CChangePlanStatus read;
    ASSERT_TRUE(read.FromJSON(obj));
    EXPECT_EQ(c.eState, read.GetState());
  }

  struct ReasonCase {
    ChangeBlockedReason eReason;
    const char* szText;
  };
  const ReasonCase kReasons[] = {
      {NOT_BLOCKED, "NOT_BLOCKED"},
      {BLOCKED_BY_ANOTHER_LIBRARIAN, "BLOCKED_BY_ANOTHER_LIBRARIAN"},
      {BLOCKED_BY_OLD_VELMORA, "BLOCKED_BY_OLD_VELMORA"},
      {BLOCKED_BY_LAYER_LOCKS, "BLOCKED_BY_LAYER_LOCKS"},
      {BLOCKED_BY_MISSING_CONTENT, "BLOCKED_BY_MISSING_CONTENT"},
      {BLOCKED_BY_PROXY_AUTH, "5"},
  };
  for (const ReasonCase& c : kReasons) {
    SCOPED_TRACE(c.szText);
    CChangePlanStatus status;
    // The reason is put straight into the field while the state stays UNKNOWN. The writer sends
    // what the field holds and does not check it against the state; it is SetState that clears a
    // reason.
    status.m_eBlockedReason = c.eReason;
    const json::Object obj = Written(status);
    EXPECT_EQ(c.szText, obj.GetValue()["blocked_reason"]);
    CChangePlanStatus read;
    ASSERT_TRUE(read.FromJSON(obj));
    EXPECT_EQ(c.eReason, read.GetBlockedReason());
  }

  CChangePlanStatus locked;
  // The four lock types together, compared as a set, so the order in which they are written does
  // not matter.
  locked.m_setBlockedByLocks = {LAYER_LOCK_TYPE_WRITE, LAYER_LOCK_TYPE_READ, LAYER_LOCK_TYPE_PLAY,
                                LAYER_LOCK_TYPE_REVOKABLE};
  CChangePlanStatus read;
  ASSERT_TRUE(read.FromJSON(Written(locked)));
  EXPECT_EQ(locked.m_setBlockedByLocks, read.m_setBlockedByLocks);
}

// One text goes through three converters. Each takes an exact name of its own enum first, then a
// whole decimal number, and otherwise answers its COUNT value. The columns are plain int so that
// one table serves all three enums.
TEST(ChangePlanStatus, TextConversionsFallBackToNumbers) {
  struct Case {
    const char* szText;
    int nState;
    int nReason;
    int nLockType;
  };
  // "4" shows why the enum matters: it is BLOCKED as a state, BLOCKED_BY_MISSING_CONTENT as a
  // reason, and as a lock type it equals the COUNT that means no match. "-3" passes as -3, so the
  // converters do no range check. "Blocked" fails on its case, "4x" because the whole text must be
  // a number, and BLOCKED_BY_PROXY_AUTH because that reason is known by its number alone.
  const Case kCases[] = {
      {"BLOCKED", CHANGE_STATE_BLOCKED, CHANGE_BLOCKED_COUNT, LAYER_LOCK_TYPE_COUNT},
      {"4", CHANGE_STATE_BLOCKED, BLOCKED_BY_MISSING_CONTENT, LAYER_LOCK_TYPE_COUNT},
      {"READ", CHANGE_STATE_COUNT, CHANGE_BLOCKED_COUNT, LAYER_LOCK_TYPE_READ},
      {"NOT_BLOCKED", CHANGE_STATE_COUNT, NOT_BLOCKED, LAYER_LOCK_TYPE_COUNT},
      {"-3", -3, -3, -3},
      {"Blocked", CHANGE_STATE_COUNT, CHANGE_BLOCKED_COUNT, LAYER_LOCK_TYPE_COUNT},
      {"BLOCKED_BY_PROXY_AUTH", CHANGE_STATE_COUNT, CHANGE_BLOCKED_COUNT, LAYER_LOCK_TYPE_COUNT},
      {"", CHANGE_STATE_COUNT, CHANGE_BLOCKED_COUNT, LAYER_LOCK_TYPE_COUNT},
      {"4x", CHANGE_STATE_COUNT, CHANGE_BLOCKED_COUNT, LAYER_LOCK_TYPE_COUNT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szText);
    EXPECT_EQ(c.nState, CChangePlanStatus::ConvertStringToChangeState(c.szText));
    EXPECT_EQ(c.nReason, CChangePlanStatus::ConvertStringToBlockedReason(c.szText));
    EXPECT_EQ(c.nLockType, CChangePlanStatus::ConvertStringToLockType(c.szText));
  }
  EXPECT_EQ("REVOKABLE", CChangePlanStatus::ConvertLockTypeToString(LAYER_LOCK_TYPE_REVOKABLE));
  // In the other direction a value without a name becomes its decimal text: COUNT is 4 for lock
  // types and 6 for states, and a negative value keeps its sign.
  EXPECT_EQ("4", CChangePlanStatus::ConvertLockTypeToString(LAYER_LOCK_TYPE_COUNT));
  EXPECT_EQ("6", CChangePlanStatus::ConvertChangeStateToString(CHANGE_STATE_COUNT));
  EXPECT_EQ("-1", CChangePlanStatus::ConvertBlockedReasonToString(static_cast<ChangeBlockedReason>(-1)));
}

// Required keys must be present, and optional keys must have the right type once they are present:
// a null proxy_realm is refused, not taken as left out.
TEST(ChangePlanStatus, ReadingRefusesMissingMistypedAndUnknownValues) {
  // A status that reads well is the base of each case. One key is changed at a time, so a refusal
  // can only come from that key.
  const std::string kGood = Written(ProxyBlockedStatus()).ToText();
  struct Case {
    const char* szName;
    const char* szKey;  // replaced, or removed when szValue is null
    // This is JSON text, not the value itself: 4 stands for a number, while "4" with its quotes
    // inside stands for a string.
    const char* szValue;
    // The start of the expected message. Some messages go on with more detail, which the table
    // leaves open.
    const char* szError;
  };
  // A state of "6" is a good number but equals CHANGE_STATE_COUNT, so the reader cannot tell it
  // from an unreadable text and refuses it. In the lock array the index counts from 0, so the 1
  // after "WRITE" is reported at index 1.
  const Case kCases[] = {
      {"no state", "update_state", nullptr, "Object didn't have 'update_state' property."},
      {"state as number", "update_state", "4", "Property 'update_state' was not a string: "},
      {"state 6", "update_state", R"("6")", "Property 'update_state' named no known value: '6'"},
      {"state in other case", "update_state", R"("Blocked")", "Property 'update_state' named no known value"},
      {"empty state", "update_state", R"("")", "Property 'update_state' named no known value: ''"},
      {"no reason", "blocked_reason", nullptr, "Object didn't have 'blocked_reason' property."},
      {"reason as number", "blocked_reason", "5", "Property 'blocked_reason' was not a string: "},
      {"reason 6", "blocked_reason", R"("6")", "Property 'blocked_reason' named no known value: '6'"},
      {"no locks", "blocked_by_locks", nullptr, "Object didn't have 'blocked_by_locks' property."},
      {"locks not an array", "blocked_by_locks", R"("WRITE")", "Property 'blocked_by_locks' was not an Array: "},
      {"lock not a string", "blocked_by_locks", R"(["WRITE",1])", "Element at index 1 was not a string: "},
      {"unknown lock", "blocked_by_locks", R"(["WRITE","LOCKED"])",
       "Property 'blocked_by_locks' named no known value: 'LOCKED'"},
      {"no pid", "blocking_librarian_pid", nullptr, "Object didn't have 'blocking_librarian_pid' property."},
      {"pid as text", "blocking_librarian_pid", R"("12")", "Property 'blocking_librarian_pid' was not a number: "},
      {"host as number", "proxy_host", "1", "Property 'proxy_host' was not a string: "},
      {"realm as null", "proxy_realm", "null", "Property 'proxy_realm' was not a string: "},
      {"user as bool", "proxy_username", "true", "Property 'proxy_username' was not a string: "},
      {"no download cost", "bytes_to_download", nullptr, "Object didn't have 'bytes_to_download' property."},
      {"install cost as text", "bytes_to_install", R"("1")", "Property 'bytes_to_install' was not a number: "},
      {"no uninstall cost", "bytes_to_uninstall", nullptr, "Object didn't have 'bytes_to_uninstall' property."},
      {"no downloaded", "bytes_downloaded", nullptr, "Object didn't have 'bytes_downloaded' property."},
      {"installed as array", "bytes_installed", "[]", "Property 'bytes_installed' was not a number: "},
      {"no uninstalled", "bytes_uninstalled", nullptr, "Object didn't have 'bytes_uninstalled' property."},
      {"hash as number", "new_playable_hash", "0", "Property 'new_playable_hash' was not a string: "},
      {"path as object", "new_playable_path", "{}", "Property 'new_playable_path' was not a string: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    // Parsed anew for each case, so that the change made for one case does not reach the next.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(kGood);
    if (c.szValue == nullptr) {
      value.erase(c.szKey);
    } else {
      value[c.szKey] = nlohmann::ordered_json::parse(c.szValue);
    }
    json::Object obj;
    ASSERT_TRUE(json::Object::FromValue(value, obj));
    // A new capture per case: a message logged by an earlier case cannot satisfy the check below.
    LogCapture log;
    CChangePlanStatus status;
    CBWString strError;
    EXPECT_FALSE(status.FromJSON(obj, &strError));
    // A position of 0 means the message begins with the expected text; finding it further in would
    // not do.
    EXPECT_EQ(0u, strError.find(c.szError)) << strError;
    EXPECT_TRUE(log.ContainsSubstring(c.szError));
  }

  // The optional keys may be left out.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(kGood);
  // These five are removed together from one object, so the reader must cope with all of them
  // missing at once and leave the fields at their empty defaults.
  for (const char* szKey : {"proxy_host", "proxy_realm", "proxy_username", "new_playable_hash", "new_playable_path"}) {
    value.erase(szKey);
  }
  json::Object obj;
  ASSERT_TRUE(json::Object::FromValue(value, obj));
  CChangePlanStatus status;
  ASSERT_TRUE(status.FromJSON(obj));
  EXPECT_TRUE(status.GetProxyHost().empty());
  EXPECT_TRUE(status.m_objInvalidProxyCredentials.IsEmpty());
  EXPECT_TRUE(status.GetNewPlayableHash().empty());
}

// Reset and the marking calls each own some fields. The fields they don't own are filled
// beforehand, so that a wrongly cleared one shows.
TEST(ChangePlanStatus, ResetAndMarkingKeepWhatTheyDoNotOwn) {
  CChangePlanStatus status = ProxyBlockedStatus();
  status.m_nBlockingLibrarianPID = 321;
  status.m_setBlockedByLocks.insert(LAYER_LOCK_TYPE_PLAY);
  // Reset starts the accounting again: state, reason, lock types, PID, cost and progress go back
  // to their defaults. Proxy host, credentials and the playable's hash and path stay, as they are
  // not part of the block or of the counting.
  status.Reset(CHANGE_STATE_UNKNOWN);
  EXPECT_EQ(CHANGE_STATE_UNKNOWN, status.GetState());
  EXPECT_EQ(NOT_BLOCKED, status.GetBlockedReason());
  EXPECT_TRUE(status.m_setBlockedByLocks.empty());
  EXPECT_EQ(CChangeCost(), status.GetCost());
  EXPECT_EQ(0u, status.GetProgress().m_uBytesDownloaded.load());
  EXPECT_EQ(0u, status.GetProgress().m_uBytesUninstalled.load());
  EXPECT_EQ(-1, status.m_nBlockingLibrarianPID);  // it went with the block
  EXPECT_EQ("proxy.example:3128", status.GetProxyHost());
  EXPECT_EQ("joe", status.m_objInvalidProxyCredentials.m_strUsername);
  EXPECT_EQ("abc", status.GetNewPlayableHash());
  EXPECT_EQ("/saves/abc.xml", status.GetNewPlayablePath());

  CChangePlanStatus blocked(CHANGE_STATE_IN_PROGRESS, CChangeCost(1, 2, 3));
  blocked.m_objProgress.m_uBytesInstalled = 2;
  blocked.m_nBlockingLibrarianPID = 77;
  blocked.m_setBlockedByLocks.insert(LAYER_LOCK_TYPE_WRITE);
  // Old credentials are put in first because this way of marking names no user: keeping them would
  // pair a stale name and password with the new host and realm.
  blocked.m_objInvalidProxyCredentials = CProxyCredentials("old", "pw");
  ASSERT_TRUE(blocked.MarkBlockedByProxyAuth("host", "realm"));
  EXPECT_EQ(CHANGE_STATE_BLOCKED, blocked.GetState());
  EXPECT_EQ(BLOCKED_BY_PROXY_AUTH, blocked.GetBlockedReason());
  EXPECT_EQ(-1, blocked.m_nBlockingLibrarianPID);
  EXPECT_TRUE(blocked.m_setBlockedByLocks.empty());
  EXPECT_TRUE(blocked.m_objInvalidProxyCredentials.IsEmpty());
  EXPECT_EQ(CChangeCost(1, 2, 3), blocked.GetCost());
  EXPECT_EQ(2u, blocked.GetProgress().m_uBytesInstalled.load());
}

// Whatever moves a status out of BLOCKED drops what only the block meant: the reason, the
// lock types in the way and the blocking librarian's PID, also on the wire. Everything else
// stays, and a status that stays BLOCKED keeps them.
TEST(ChangePlanStatus, LeavingBlockedDropsTheReasonTheLockTypesAndThePid) {
  // The five reasons are combined with six states, 30 cases in all. BLOCKED is among the states as
  // the counterpart, where the same fields have to survive.
  const ChangeBlockedReason kReasons[] = {BLOCKED_BY_ANOTHER_LIBRARIAN, BLOCKED_BY_OLD_VELMORA, BLOCKED_BY_LAYER_LOCKS,
                                          BLOCKED_BY_MISSING_CONTENT, BLOCKED_BY_PROXY_AUTH};
  const ChangeState kStates[] = {CHANGE_STATE_UNKNOWN,  CHANGE_STATE_READY_TO_START, CHANGE_STATE_IN_PROGRESS,
                                 CHANGE_STATE_FINISHED, CHANGE_STATE_ERROR,          CHANGE_STATE_BLOCKED};
  for (const ChangeBlockedReason eReason : kReasons) {
    for (const ChangeState eState : kStates) {
      // BlockedReasonName gives a readable name also for the proxy reason, which the wire form
      // writes as "5".
      SCOPED_TRACE((CChangePlanStatus::BlockedReasonName(eReason) + " then " +
                    CChangePlanStatus::ConvertChangeStateToString(eState))
                       .c_str());
      CChangePlanStatus status = ProxyBlockedStatus();
      // These are filled while the status is still BLOCKED and before SetState, since SetState is
      // what should clear them.
      status.m_eBlockedReason = eReason;
      status.m_setBlockedByLocks = {LAYER_LOCK_TYPE_PLAY, LAYER_LOCK_TYPE_WRITE};
      status.m_nBlockingLibrarianPID = 321;
      status.SetState(eState);
      CChangePlanStatus read;
      // The checks look at a status read back from JSON, so they cover both the clearing and what
      // a client would be told.
      ASSERT_TRUE(read.FromJSON(Written(status)));
      const bool bBlocked = eState == CHANGE_STATE_BLOCKED;
      EXPECT_EQ(bBlocked ? eReason : NOT_BLOCKED, read.GetBlockedReason());
      EXPECT_EQ(bBlocked ? 2u : 0u, read.m_setBlockedByLocks.size());
      EXPECT_EQ(bBlocked ? 321 : -1, read.m_nBlockingLibrarianPID);
      EXPECT_EQ(eState, read.GetState());
      EXPECT_EQ(CChangeCost(100, 200, 30), read.GetCost());
      EXPECT_EQ(50u, read.GetProgress().m_uBytesDownloaded.load());
      EXPECT_EQ("proxy.example:3128", read.GetProxyHost());
      EXPECT_EQ("abc", read.GetNewPlayableHash());
    }
  }
}

// The whole list of lines is compared, so an added line, such as one holding the password, fails
// the test as surely as a missing one.
TEST(ChangePlanStatus, DebugLinesShowPercentagesAndNeverThePassword) {
  CChangePlanStatus status = ProxyBlockedStatus();
  // The three costs meet three cases of the percentage. 0 of 0 counts as done and shows 100%, 5 of
  // 0 has no meaningful share and shows 0%, and 5 of 10 shows 50%.
  status.m_objCost = CChangeCost(0, 0, 10);
  status.m_objProgress.m_uBytesDownloaded = 0;
  status.m_objProgress.m_uBytesInstalled = 5;
  status.m_objProgress.m_uBytesUninstalled = 5;
  // 0 is still printed as a PID. Only -1 stands for no blocking librarian, so a test for zero or
  // for a positive number would lose this line.
  status.m_nBlockingLibrarianPID = 0;
  status.m_setBlockedByLocks.insert(LAYER_LOCK_TYPE_READ);
  LogCapture log;
  status.OutputDebugInfo();
  std::vector<std::string> vecMessages;
  for (const auto& line : log.Lines()) {
    // Lines from other sources are left out, so that only the status's own output is compared.
    if (line.source == "Velmora") vecMessages.push_back(line.message);
  }
  const std::vector<std::string> kExpected = {
      "Change Plan Status:",
      "  State: BLOCKED - BLOCKED_BY_PROXY_AUTH",
      "  Blocked by Lock Types:",
      "    READ",
      "  Blocked by Librarian with PID: 0",
      "  Need Auth for Proxy Host: proxy.example:3128",
      "  Need Auth for Proxy Realm: Staff",
      "  Download:  0/0 (100%)",
      "  Install:   5/0 (0%)",
      "  Uninstall: 5/10 (50%)",
  };
  EXPECT_EQ(kExpected, vecMessages);

  log.Clear();
  CChangePlanStatus().OutputDebugInfo();
  EXPECT_TRUE(log.Contains("  State: UNKNOWN"));
  EXPECT_FALSE(log.ContainsSubstring("PID"));
}

// Pollers copy the status while engine threads add to its progress: no copy may go
// backwards or show more than was added.
TEST(ChangePlanStatus, CopiesTakenWhileProgressGrowsNeverGoBackwards) {
  // The cost equals the number of steps, which makes it the upper bound for each counter and also
  // the value at which the loop below ends.
  constexpr uint64_t kSteps = 20000;
  CChangePlanStatus status(CHANGE_STATE_IN_PROGRESS, CChangeCost(kSteps, kSteps, kSteps));
  std::atomic<bool> bStart{false};
  // The thread waits for the flag, so the adding begins close to the first copy rather than during
  // thread creation.
  std::thread adder([&] {
    while (!bStart) std::this_thread::yield();
    for (uint64_t n = 0; n < kSteps; ++n) {
      status.m_objProgress.m_uBytesDownloaded += 1;
      status.m_objProgress.m_uBytesInstalled += 1;
    }
  });
  bStart = true;
  uint64_t uLastDownloaded = 0;
  uint64_t uLastInstalled = 0;
  for (;;) {
    // The copy is taken without a lock while the adder runs. Its counters may stem from slightly
    // different moments, so each is compared only with its own last value, not with the other.
    const CChangePlanStatus copy = status;
    const uint64_t uDownloaded = copy.GetProgress().m_uBytesDownloaded;
    const uint64_t uInstalled = copy.GetProgress().m_uBytesInstalled;
    // EXPECT and break rather than ASSERT: the adder must be joined.
    EXPECT_GE(uDownloaded, uLastDownloaded);
    EXPECT_GE(uInstalled, uLastInstalled);
    EXPECT_LE(uDownloaded, copy.GetCost().m_uBytesToDownload);
    EXPECT_LE(uInstalled, copy.GetCost().m_uBytesToInstall);
    if (HasFailure()) break;
    uLastDownloaded = uDownloaded;
    uLastInstalled = uInstalled;
    // Both counters must reach 20000. One can be complete in a copy while the other is still
    // short, since the adder raises them one after the other.
    if (uDownloaded == kSteps && uInstalled == kSteps) break;
  }
  // Joined on both ways out of the loop: the thread uses status and bStart by reference, and
  // destroying a thread that is still joinable ends the process.
  adder.join();
}

}  // namespace
