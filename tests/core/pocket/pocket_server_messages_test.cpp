// The pocket server's messages in process: the dispatch messages' JSON, the status texts,
// the resume time's checks and text, the command registry and the start information.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "core/pocket/pocket_dispatch_message.h"
#include "core/pocket/pocket_resume_time.h"
#include "core/pocket/pocket_server_commands.h"
#include "core/pocket/pocket_server_start_info.h"
#include "core/velmora_lib.h"
#include "tests/support/log_capture.h"

namespace {

using json::Value;

// A message that refuses to write itself is recorded as a failure here, and the test goes on to
// compare whatever members the object holds by then.
Value ToValue(const CPocketDispatchMessagePtr& spMsg) {
  json::Object objMsg;
  EXPECT_TRUE(spMsg->ToJSON(objMsg));
  return objMsg.GetValue();
}

TEST(PocketDispatchMessageTest, WritesTypeFirstThenTheMembers) {
  EXPECT_EQ(Value({{"type", "pocket_status"}, {"status", "FAILED"}}),
            ToValue(CPocketDispatchMsg_PocketStatus::Create(POCKET_SERVER_STATUS_FAILED)));
  // The init status has no text of its own. Its message is still written, with UNKNOWN in place of
  // a name, and the numeric value 0 goes to the log, so the capture has to begin before that
  // message is converted.
  velmora_test::LogCapture log;
  EXPECT_EQ(Value({{"type", "pocket_status"}, {"status", "UNKNOWN"}}),
            ToValue(CPocketDispatchMsg_PocketStatus::Create(POCKET_SERVER_STATUS_INIT)));
  EXPECT_TRUE(log.Contains("Unknown status: 0"));
  // An empty description stays in the JSON as an empty string, so a reader finds the member in
  // either case.
  EXPECT_EQ(Value({{"type", "pocket_error"}, {"description", ""}}),
            ToValue(CPocketDispatchMsg_PocketError::Create("")));
  EXPECT_EQ(Value({{"type", "pocket_saving"}}), ToValue(CPocketDispatchMsg_PocketSaving::Create()));
  EXPECT_EQ(Value({{"type", "pocket_saved"}, {"playable_hash", "h"}, {"playable_path", "/p"}}),
            ToValue(CPocketDispatchMsg_PocketSaved::Create("h", "/p")));
  EXPECT_EQ(Value({{"type", "pocket_suspended"}, {"playable_hash", "h"}, {"playable_path", "/p"}}),
            ToValue(CPocketDispatchMsg_PocketSuspended::Create("h", "/p")));
  // Without a resume time the auto_resume_time member is left out altogether, not written as null
  // or as empty text.
  EXPECT_EQ(Value({{"type", "request_suspend"}}), ToValue(CPocketDispatchMsg_RequestSuspend::Create(nullptr)));
}

TEST(PocketDispatchMessageTest, ResumeTimeIsISOBasicTextWithMicrosecondsOnlyWhenSet) {
  PocketResumeTime tpTime;
  ASSERT_TRUE(PocketResumeTimeFromExt(ExtDateTime{2012, 3, 4, 5, 6, 7}, tpTime));
  EXPECT_EQ(Value({{"type", "request_suspend"}, {"auto_resume_time", "20120304T050607"}}),
            ToValue(CPocketDispatchMsg_RequestSuspend::Create(&tpTime)));
  // The fraction appears only when it is not zero, and is padded to six digits: 250000
  // microseconds give .250000 and a single one gives .000001, while the whole second above ends at
  // 050607.
  EXPECT_EQ("20120304T050607.250000", ToISOBasicText(tpTime + std::chrono::microseconds(250000)).GetUTF8());
  EXPECT_EQ("20120304T050607.000001", ToISOBasicText(tpTime + std::chrono::microseconds(1)).GetUTF8());
}

// The years 1400 and 10000 are the first and last taken, with their neighbours 1399 and 10001
// refused. The day is checked against its month and year, so 29 February passes in 2012 and fails
// in 2011. Hour 24, minute -1 and second 60 are refused, not carried over into the next unit.
TEST(PocketResumeTimeTest, DatesOutsideTheCalendarAreRefused) {
  const struct {
    ExtDateTime objTime;
    bool bOk;
  } arrCases[] = {
      {{1400, 1, 1, 0, 0, 0}, true},    {{10000, 12, 31, 23, 59, 59}, true}, {{2012, 2, 29, 12, 0, 0}, true},
      {{1399, 12, 31, 0, 0, 0}, false}, {{10001, 1, 1, 0, 0, 0}, false},     {{2011, 2, 29, 0, 0, 0}, false},
      {{2012, 0, 1, 0, 0, 0}, false},   {{2012, 13, 1, 0, 0, 0}, false},     {{2012, 4, 31, 0, 0, 0}, false},
      {{2012, 4, 0, 0, 0, 0}, false},   {{2012, 4, 1, 24, 0, 0}, false},     {{2012, 4, 1, 0, -1, 0}, false},
      {{2012, 4, 1, 0, 0, 60}, false},
  };
  for (const auto& c : arrCases) {
    // The trace is put together from the raw fields, because a refused date never becomes a resume
    // time that could be printed.
    SCOPED_TRACE(testing::Message() << c.objTime.m_nYear << "-" << c.objTime.m_nMonth << "-" << c.objTime.m_nDay << " "
                                    << c.objTime.m_nHour << ":" << c.objTime.m_nMinute << ":" << c.objTime.m_nSecond);
    PocketResumeTime tpTime;
    EXPECT_EQ(c.bOk, PocketResumeTimeFromExt(c.objTime, tpTime));
  }
}

TEST(PocketServerCommandTypeTest, RegistersTheNineCommandsAgainAfterClearing) {
  CVelmoraLib::Scope libraryScope;
  for (const char* szName :
       {"add_user_session", "remove_user_session", "save", "set_server_attribute", "set_user_attribute", "start_pocket",
        "stop_pocket", "suspend_pocket", "add_memcache_data"}) {
    SCOPED_TRACE(szName);
    CPocketServerCommandPtr spCommand = CPocketServerCommandType::CreateCommand(szName);
    ASSERT_TRUE(spCommand);
    EXPECT_EQ(szName, spCommand->GetType()->GetTypeName().GetUTF8());
  }
  velmora_test::LogCapture log;
  // Names are matched with their case, so the upper-case spelling of a registered command is
  // unknown and gives a null command.
  EXPECT_FALSE(CPocketServerCommandType::CreateCommand("START_POCKET"));
  EXPECT_TRUE(log.Contains("Unknown pocket server command type: 'START_POCKET'"));
  // A second registration under a taken name is refused and logged. That is why the types are
  // cleared below before they are registered again.
  EXPECT_FALSE(CPocketServerCommandType::GetTypeMap().Register(&POCKET_SERVER_CMD_TYPE_CPocketServerCmd_Save));
  EXPECT_TRUE(log.Contains("Type was already registered: 'save'"));
  CPocketServerCommandType::UnregisterAllTypes();
  EXPECT_FALSE(CPocketServerCommandType::GetType("save"));
  CPocketServerCommandType::RegisterAllTypes();
  EXPECT_TRUE(CPocketServerCommandType::GetType("save"));
}

TEST(PocketServerStartInfoTest, ReadsEveryMemberAndChecksThePortsAfterwards) {
  // The port 8080.9 is cut to 8080, not rounded up. A listen port of 0 is valid, unlike a
  // warehouse port of 0, and force_update is left out to show that it then reads as false.
  const Value start = {{"directory", "/c"},   {"cw_host", "h"},       {"cw_port", 8080.9},
                       {"product_name", "P"}, {"playable_hash", "x"}, {"locale", "en"},
                       {"pocket_id", "id-1"}, {"listen_host", "l"},   {"listen_port", 0}};
  json::Object objStart;
  ASSERT_TRUE(json::Object::FromValue(start, objStart));
  CPocketServerStartInfo objInfo;
  CBWString strError;
  ASSERT_TRUE(objInfo.FromJSON(objStart, &strError)) << strError.GetUTF8();
  EXPECT_EQ(8080, objInfo.GetCWConnectData().m_nCWPort);
  EXPECT_EQ("h", objInfo.GetCWConnectData().m_strCWHost.GetUTF8());
  EXPECT_FALSE(objInfo.ForceUpdate());
  EXPECT_EQ(0, objInfo.GetListenPort());
  EXPECT_EQ("id-1", objInfo.GetPocketID().GetUTF8());

  Value forced = start;
  // Both ports are wrong at once, and the error names the warehouse port, so that one is checked
  // first. Correcting it alone brings out the listen port's error.
  forced["force_update"] = true;
  forced["cw_port"] = 0;
  forced["listen_port"] = -1;
  ASSERT_TRUE(json::Object::FromValue(forced, objStart));
  EXPECT_FALSE(objInfo.FromJSON(objStart, &strError));
  EXPECT_EQ("Invalid content warehouse port: 0", strError.GetUTF8());
  forced["cw_port"] = 1;
  ASSERT_TRUE(json::Object::FromValue(forced, objStart));
  EXPECT_FALSE(objInfo.FromJSON(objStart, &strError));
  EXPECT_EQ("Invalid listen port: -1", strError.GetUTF8());
  forced["listen_port"] = 1;
  ASSERT_TRUE(json::Object::FromValue(forced, objStart));
  // A fresh object takes the corrected input, so nothing left from the two refused reads can
  // account for the result.
  CPocketServerStartInfo objForced;
  EXPECT_TRUE(objForced.FromJSON(objStart, &strError));
  EXPECT_TRUE(objForced.ForceUpdate());
}

}  // namespace
