/*
 * Hands the registry the list of command records through which a name sent by the controller leads
 * to a factory.
 */
#include "core/pocket/pocket_server_command_type.h"

#include "core/pocket/pocket_server_commands.h"

const std::vector<CPocketServerCommandType*>& CPocketServerCommandType::AllTypes() {
  // Holds addresses only, so building the list does not depend on the records being constructed
  // yet. A new command type needs an entry here besides its class and record.
  static const std::vector<CPocketServerCommandType*> s_vecTypes = {
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_AddUserSession,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_RemoveUserSession,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_Save,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_SetServerAttribute,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_SetUserAttribute,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_StartPocket,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_StopPocket,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_SuspendPocket,
      &POCKET_SERVER_CMD_TYPE_CPocketServerCmd_AddMemcacheData,
  };
  return s_vecTypes;
}

bool CPocketServerCommandType::RegisterAllTypes() { return RegisterTypes(AllTypes()); }
