#include "core/pocket/pocket_server_command_type.h"

const std::vector<CPocketServerCommandType*>& CPocketServerCommandType::AllTypes() {
  static const std::vector<CPocketServerCommandType*> s_vecTypes = {};
  return s_vecTypes;
}

bool CPocketServerCommandType::RegisterAllTypes() { return RegisterTypes(AllTypes()); }
