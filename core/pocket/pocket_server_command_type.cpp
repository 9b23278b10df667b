#include "core/pocket/pocket_server_command_type.h"

#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// Every command type's record, in registration order. Each command type adds its record
// here when it is written.
const std::vector<CPocketServerCommandType*>& AllTypes() {
  static const std::vector<CPocketServerCommandType*> s_vecTypes = {};
  return s_vecTypes;
}

}  // namespace

CPocketServerCommandPtr CPocketServerCommandType::CreateCommand() const {
  if (BW_IS_NULL(m_pfCreateCommand)) return CPocketServerCommandPtr();
  return m_pfCreateCommand();
}

CPocketServerCommandType::CTypeMap& CPocketServerCommandType::GetTypeMap() {
  static CTypeMap s_objTypeMap;
  return s_objTypeMap;
}

bool CPocketServerCommandType::RegisterAllTypes() {
  CTypeMap& objTypeMap = GetTypeMap();
  for (CPocketServerCommandType* pType : AllTypes()) objTypeMap.Register(pType);
  return true;
}

bool CPocketServerCommandType::UnregisterAllTypes() { return GetTypeMap().Clear(); }

const CPocketServerCommandType* CPocketServerCommandType::GetType(const CBWString& strName) {
  return GetTypeMap().Find(strName);
}

CPocketServerCommandPtr CPocketServerCommandType::CreateCommand(const CBWString& strName) {
  const CPocketServerCommandType* pType = GetType(strName);
  if (BW_IS_NULL(pType)) {
    BW_LOG_ERROR(VELMORA, "Unknown pocket server command type: '%s'", strName.c_str());
    return CPocketServerCommandPtr();
  }
  CPocketServerCommandPtr spCommand = pType->CreateCommand();
  if (BW_IS_NULL(spCommand)) {
    BW_LOG_ERROR(VELMORA, "Failed to create command of type '%s'", strName.c_str());
    return CPocketServerCommandPtr();
  }
  return spCommand;
}
