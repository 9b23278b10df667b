/*
 * Defines each command's type record and factory, how it reads its members from the JSON object,
 * and the server call it makes. A command is created empty by its factory, filled by FromJSON and
 * then executed; the values travel between the two steps in its members. FromJSON first runs the
 * base check of the name and stops at the first member that fails. Execute reports a failed server
 * call and passes it on as false.
 */
#include "core/pocket/pocket_server_commands.h"

#include <exception>

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_server.h"

// Pastes the class name into the record's variable name, so it has to match the extern declaration
// and the entry in AllTypes letter for letter. The record takes the address of Create, which the
// class already declares, and the derived pointer from make_shared converts to the base pointer
// that is returned.
#define POCKET_SERVER_COMMAND_DEFINE_BASICS(ClassName, szName)                             \
  CPocketServerCommandType POCKET_SERVER_CMD_TYPE_##ClassName(szName, &ClassName::Create); \
  CPocketServerCommandPtr ClassName::Create() { return std::make_shared<ClassName>(); }    \
  const CPocketServerCommandType* ClassName::GetStaticMessageType() { return &POCKET_SERVER_CMD_TYPE_##ClassName; }

// These strings are the values of "command" that the controller sends; changing one shuts out a
// controller that still sends the former name.
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_AddUserSession, "add_user_session")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_RemoveUserSession, "remove_user_session")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_Save, "save")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_SetServerAttribute, "set_server_attribute")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_SetUserAttribute, "set_user_attribute")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_StartPocket, "start_pocket")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_StopPocket, "stop_pocket")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_SuspendPocket, "suspend_pocket")
POCKET_SERVER_COMMAND_DEFINE_BASICS(CPocketServerCmd_AddMemcacheData, "add_memcache_data")

#undef POCKET_SERVER_COMMAND_DEFINE_BASICS

// ---- start_pocket

bool CPocketServerCmd_StartPocket::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(CPocketServerCommand::FromJSON(rObject, pStrError))) return false;
  // The start info reads from the same object that holds "command", not from a nested one as
  // add_memcache_data does with "data".
  if (BW_CALL_FAILED(m_objStartInfo.FromJSON(rObject, pStrError))) return false;
  return true;
}

bool CPocketServerCmd_StartPocket::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  const bool bResult = pPocketServer->StartPocket(m_objStartInfo);
  // The text names the call by hand, so it has to be edited together with the call above; the same
  // goes for the other Execute methods.
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->StartPocket(m_objStartInfo)");
  return bResult;
}

// ---- Commands without members

bool CPocketServerCmd_StopPocket::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  // This command has no FromJSON of its own: the base reads "command" alone, so further members in
  // the object are ignored.
  const bool bResult = pPocketServer->StopPocket();
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->StopPocket()");
  return bResult;
}

bool CPocketServerCmd_SuspendPocket::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  const bool bResult = pPocketServer->SuspendPocket();
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->SuspendPocket()");
  return bResult;
}

bool CPocketServerCmd_Save::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  // The overload without a save ID returns a bool; the one with an ID returns an operation that
  // the caller would have to release.
  const bool bResult = pPocketServer->SavePocket();
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->SavePocket()");
  return bResult;
}

// ---- Sessions and attributes

bool CPocketServerCmd_AddUserSession::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(CPocketServerCommand::FromJSON(rObject, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "session_token", m_strSessionToken, pStrError))) return false;
  // The token is already stored at this point; a failure here leaves the command half filled, and
  // CreateAndExecute drops it without executing it.
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "user_name", m_strUserName, pStrError))) return false;
  return true;
}

bool CPocketServerCmd_AddUserSession::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  const bool bResult = pPocketServer->AddUserSession(m_strSessionToken, m_strUserName);
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->AddUserSession(m_strSessionToken, m_strUserName)");
  return bResult;
}

bool CPocketServerCmd_RemoveUserSession::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(CPocketServerCommand::FromJSON(rObject, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "session_token", m_strSessionToken, pStrError))) return false;
  return true;
}

bool CPocketServerCmd_RemoveUserSession::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  const bool bResult = pPocketServer->RemoveUserSession(m_strSessionToken);
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->RemoveUserSession(m_strSessionToken)");
  return bResult;
}

bool CPocketServerCmd_SetServerAttribute::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(CPocketServerCommand::FromJSON(rObject, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "attribute_name", m_strAttributeName, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "attribute_value", m_strAttributeValue, pStrError))) return false;
  return true;
}

bool CPocketServerCmd_SetServerAttribute::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  // Both arguments are strings, so the compiler would not notice them swapped: name first, then
  // value.
  const bool bResult = pPocketServer->SetServerAttribute(m_strAttributeName, m_strAttributeValue);
  if (!bResult)
    BW_REPORT(ReportCallFailed, "pPocketServer->SetServerAttribute(m_strAttributeName, m_strAttributeValue)");
  return bResult;
}

bool CPocketServerCmd_SetUserAttribute::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(CPocketServerCommand::FromJSON(rObject, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "session_token", m_strSessionToken, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "attribute_name", m_strAttributeName, pStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "attribute_value", m_strAttributeValue, pStrError))) return false;
  return true;
}

bool CPocketServerCmd_SetUserAttribute::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  // With "session_token" as "t1", "attribute_name" as "color" and "attribute_value" as "red" this
  // becomes SetUserAttribute("t1", "color", "red").
  const bool bResult = pPocketServer->SetUserAttribute(m_strSessionToken, m_strAttributeName, m_strAttributeValue);
  if (!bResult)
    BW_REPORT(ReportCallFailed,
              "pPocketServer->SetUserAttribute(m_strSessionToken, m_strAttributeName, m_strAttributeValue)");
  return bResult;
}

// ---- add_memcache_data

bool CPocketServerCmd_AddMemcacheData::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(CPocketServerCommand::FromJSON(rObject, pStrError))) return false;
  // A missing "data", or one that is not an object, reaches the controller with its reason.
  return JSON_GetPropValue(rObject, "data", m_jObjExtraData, pStrError);
}

bool CPocketServerCmd_AddMemcacheData::Execute(CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  // Hands over the whole "data" object as it was read; none of its members is checked here.
  const bool bResult = pPocketServer->SetPocketExtraData(m_jObjExtraData);
  if (!bResult) BW_REPORT(ReportCallFailed, "pPocketServer->SetPocketExtraData(m_jObjExtraData)");
  return bResult;
}
