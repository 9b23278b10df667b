// CPocketServerCommand: one command from the controller ("command" names its type), filled
// from the received JSON object and executed against the pocket server. CreateAndExecute is
// the single entry point; the gateway's listen thread calls it for every received object.
// A command object lives for one call.
#pragma once

#include <memory>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/pocket/pocket_server_command_type.h"

class CPocketServer;

class CPocketServerCommand {
 public:
  virtual ~CPocketServerCommand() = default;
  virtual const CPocketServerCommandType* GetType() const = 0;
  // Checks "command" against the type's name; the classes then read their own members,
  // leaving the reason of a rejected member in *pStrError (when given).
  virtual bool FromJSON(const json::Object& rObject, CBWString* pStrError);
  virtual bool Execute(CPocketServer* pPocketServer) = 0;

  // True when the command was executed, or when its members were rejected and the rejection
  // was handed to the server as a "pocket_error"; false otherwise.
  static bool CreateAndExecute(const json::Object& rObject, CPocketServer* pPocketServer);
};
