/*
 * Turns one received JSON object into a server call: read the command's name, build an empty
 * command of that type, let it fill itself, execute it. A failure in the first three steps is
 * answered to the controller and still returns true, while a failed execution returns false to the
 * caller.
 */
#include "core/pocket/pocket_server_command.h"

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/pocket/pocket_server.h"

bool CPocketServerCommand::FromJSON(const json::Object& rObject, CBWString* pStrError) {
  const CPocketServerCommandType* pType = GetType();
  if (BW_IS_NULL(pType)) return false;
  CBWString strCommand;
  if (BW_CALL_FAILED(JSON_GetPropValue(rObject, "command", strCommand, pStrError))) return false;
  if (strCommand == pType->GetTypeName()) {
    BW_LOG_DEBUG(VELMORA, "About to process command: %s", strCommand.c_str());
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Tried to fill a pocket server command of type '%s' from a JSON object of type '%s'",
               pType->GetTypeName().c_str(), strCommand.c_str());
  return false;
}

bool CPocketServerCommand::CreateAndExecute(const json::Object& rObject, CPocketServer* pPocketServer) {
  if (BW_IS_NULL_ARG(pPocketServer)) return false;
  // The controller hears why a command was not taken, whatever is wrong with it.
  CBWString strError;
  CBWString strCommand;
  if (!JSON_GetPropValue(rObject, "command", strCommand, &strError)) {
    BW_CALL_FAILED(pPocketServer->SendError(strError));
    return true;
  }
  CPocketServerCommandPtr spCommand = CPocketServerCommandType::CreateCommand(strCommand);
  if (!spCommand) {
    BW_CALL_FAILED(pPocketServer->SendError("Unknown command '%s'", strCommand.c_str()));
    return true;
  }
  // The virtual call fills the derived class, so a half-read command is never executed: an
  // add_user_session without "user_name" stops here.
  if (BW_CALL_FAILED(spCommand->FromJSON(rObject, &strError))) {
    BW_CALL_FAILED(pPocketServer->SendError(strError));
    return true;
  }
  if (BW_CALL_FAILED(spCommand->Execute(pPocketServer))) return false;
  return true;
}
