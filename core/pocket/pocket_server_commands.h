// The nine pocket-server commands, one class per "command" name, each with its static type
// record POCKET_SERVER_CMD_TYPE_<class>. Each reads its members in order (the first that
// fails ends the reading) and executes the server operation of the same name.
#pragma once

#include "core/pocket/pocket_server_command.h"
#include "core/pocket/pocket_server_start_info.h"

// The parts every command class shares: its factory and its type record.
#define POCKET_SERVER_COMMAND_CLASS_BASICS(ClassName)                                         \
 public:                                                                                      \
  static CPocketServerCommandPtr Create();                                                    \
  static const CPocketServerCommandType* GetStaticMessageType();                              \
  const CPocketServerCommandType* GetType() const override { return GetStaticMessageType(); } \
  bool Execute(CPocketServer* pPocketServer) override;

// Carries the launch parameters from the JSON object to StartPocket. Unlike the other commands it
// leaves the reading of its members to another class, the start info.
class CPocketServerCmd_StartPocket : public CPocketServerCommand {
  // The macro begins with "public:", so the declaration after it is public too, although a class
  // starts out private.
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_StartPocket)
  bool FromJSON(const json::Object& rObject, CBWString* pStrError) override;
  // Returns a reference into the command, valid only as long as the command lives; copy the info
  // to keep it longer.
  const CPocketServerStartInfo& GetStartInfo() const { return m_objStartInfo; }

 private:
  CPocketServerStartInfo m_objStartInfo;
};

// Has no members and so uses the base FromJSON, which checks just the name; the same holds for the
// suspend and save commands below.
class CPocketServerCmd_StopPocket : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_StopPocket)
};

class CPocketServerCmd_SuspendPocket : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_SuspendPocket)
};

class CPocketServerCmd_Save : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_Save)
};

// Both members are required: the object is refused when either cannot be read.
class CPocketServerCmd_AddUserSession : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_AddUserSession)
  bool FromJSON(const json::Object& rObject, CBWString* pStrError) override;

 private:
  CBWString m_strSessionToken;
  CBWString m_strUserName;
};

// Needs the token alone, as the session to remove is identified by it and not by the user name.
class CPocketServerCmd_RemoveUserSession : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_RemoveUserSession)
  bool FromJSON(const json::Object& rObject, CBWString* pStrError) override;

 private:
  CBWString m_strSessionToken;
};

class CPocketServerCmd_SetServerAttribute : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_SetServerAttribute)
  bool FromJSON(const json::Object& rObject, CBWString* pStrError) override;

 private:
  CBWString m_strAttributeName;
  CBWString m_strAttributeValue;
};

// Repeats the two attribute members instead of deriving from the server attribute class, so a
// change to their JSON names has to be made in both FromJSON methods.
class CPocketServerCmd_SetUserAttribute : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_SetUserAttribute)
  bool FromJSON(const json::Object& rObject, CBWString* pStrError) override;

 private:
  CBWString m_strSessionToken;
  CBWString m_strAttributeName;
  CBWString m_strAttributeValue;
};

class CPocketServerCmd_AddMemcacheData : public CPocketServerCommand {
  POCKET_SERVER_COMMAND_CLASS_BASICS(CPocketServerCmd_AddMemcacheData)
  bool FromJSON(const json::Object& rObject, CBWString* pStrError) override;

 private:
  // Filled from the nested "data" object, so "command" itself does not end up in the extra data.
  json::Object m_jObjExtraData;
};

#undef POCKET_SERVER_COMMAND_CLASS_BASICS

// Declared extern so that AllTypes can take the addresses; the definitions come from the macro in
// the source file, and each name has to be the prefix plus the class name.
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_AddUserSession;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_RemoveUserSession;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_Save;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_SetServerAttribute;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_SetUserAttribute;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_StartPocket;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_StopPocket;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_SuspendPocket;
extern CPocketServerCommandType POCKET_SERVER_CMD_TYPE_CPocketServerCmd_AddMemcacheData;
