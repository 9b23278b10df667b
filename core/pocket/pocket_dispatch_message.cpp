/*
 * Turns reports into JSON members and supplies the hooks run around their sending. A derived
 * ToJSON calls the base version before adding its own members, which puts "type" first. The first
 * failed write returns false at once and leaves the members already written in the caller's
 * object. The Create functions hand out shared base pointers, so a sender can treat all reports
 * alike through the virtual methods.
 */
#include "core/pocket/pocket_dispatch_message.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_server.h"

// A report with no members of its own, such as "pocket_saving", uses this unchanged and adds only
// {"type": "pocket_saving"}.
bool CPocketDispatchMessage::ToJSON(json::Object& rMsg) const {
  const char* szTypeName = GetTypeName();
  if (BW_IS_NULL(szTypeName)) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rMsg, "type", szTypeName))) return false;
  return true;
}

bool CPocketDispatchMessage::PreSendExecute(CPocketServer*) { return true; }

bool CPocketDispatchMessage::PostSendExecute(CPocketServer*) { return true; }

CPocketDispatchMessagePtr CPocketDispatchMsg_PocketStatus::Create(PocketServerStatus eStatus) {
  return std::make_shared<CPocketDispatchMsg_PocketStatus>(eStatus);
}

bool CPocketDispatchMsg_PocketStatus::ToJSON(json::Object& rMsg) const {
  if (BW_CALL_FAILED(CPocketDispatchMessage::ToJSON(rMsg))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rMsg, "status", ToString(m_eStatus)))) return false;
  return true;
}

CPocketDispatchMessagePtr CPocketDispatchMsg_PocketError::Create(const CBWString& rStrDescription) {
  return std::make_shared<CPocketDispatchMsg_PocketError>(rStrDescription);
}

bool CPocketDispatchMsg_PocketError::ToJSON(json::Object& rMsg) const {
  if (BW_CALL_FAILED(CPocketDispatchMessage::ToJSON(rMsg))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rMsg, "description", m_strDescription))) return false;
  return true;
}

CPocketDispatchMessagePtr CPocketDispatchMsg_PocketSaving::Create() {
  return std::make_shared<CPocketDispatchMsg_PocketSaving>();
}

CPocketDispatchMessagePtr CPocketDispatchMsg_PocketSaved::Create(const CBWString& rStrPlayableHash,
                                                                 const CBWString& rStrPlayablePath) {
  return std::make_shared<CPocketDispatchMsg_PocketSaved>(rStrPlayableHash, rStrPlayablePath);
}

// The suspended report inherits this too: the virtual GetTypeName changes its "type" while both
// playable members stay the same.
bool CPocketDispatchMsg_PocketSaved::ToJSON(json::Object& rMsg) const {
  if (BW_CALL_FAILED(CPocketDispatchMessage::ToJSON(rMsg))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rMsg, "playable_hash", m_strPlayableHash))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rMsg, "playable_path", m_strPlayablePath))) return false;
  return true;
}

CPocketDispatchMessagePtr CPocketDispatchMsg_PocketSuspended::Create(const CBWString& rStrPlayableHash,
                                                                     const CBWString& rStrPlayablePath) {
  return std::make_shared<CPocketDispatchMsg_PocketSuspended>(rStrPlayableHash, rStrPlayablePath);
}

// Exit waits for this hook because the report has to go out while the server still runs. A null
// server or a failed Exit gives false.
bool CPocketDispatchMsg_PocketSuspended::PostSendExecute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  if (BW_CALL_FAILED(pPocketServer->Exit())) return false;
  return true;
}

// Copies the time, so the caller's object need not outlive the call; null leaves the optional
// empty.
CPocketDispatchMessagePtr CPocketDispatchMsg_RequestSuspend::Create(const PocketResumeTime* pResumeTime) {
  std::optional<PocketResumeTime> optResumeTime;
  if (pResumeTime != nullptr) optResumeTime = *pResumeTime;
  return std::make_shared<CPocketDispatchMsg_RequestSuspend>(optResumeTime);
}

bool CPocketDispatchMsg_RequestSuspend::ToJSON(json::Object& rMsg) const {
  if (BW_CALL_FAILED(CPocketDispatchMessage::ToJSON(rMsg))) return false;
  // A missing time is a valid request, so this succeeds with "auto_resume_time" left out
  // altogether.
  if (!m_optResumeTime) return true;
  if (BW_CALL_FAILED(JSON_SetPropValue(rMsg, "auto_resume_time", ToISOBasicText(*m_optResumeTime)))) return false;
  return true;
}
