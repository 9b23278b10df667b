// CPocketServerCommandType: the record of one pocket-server command type (its "command" name and the
// factory of an empty command), and the process-wide registry that finds a record by name
// (CMessageType).
#pragma once

#include <memory>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/message_type.h"

class CPocketServerCommand;
using CPocketServerCommandPtr = std::shared_ptr<CPocketServerCommand>;

struct CPocketServerCommandTypeTexts {
  static constexpr bool bLogRegistering = false;
  static constexpr const char* szFactoryName = "m_pfCreateCommand";
  static constexpr const char* szUnknownType = "Unknown pocket server command type: '%s'";
  static constexpr const char* szCreateFailed = "Failed to create command of type '%s'";
};

class CPocketServerCommandType
    : public CMessageType<CPocketServerCommandType, CPocketServerCommand, CPocketServerCommandTypeTexts> {
 public:
  using CreateCommandFunc = CreateMessageFunc;

  using CMessageType::CMessageType;

  // An empty command of this type; empty (reported) when the record has no factory.
  CPocketServerCommandPtr CreateCommand() const { return CreateMessage(); }

  // Registers every command type in its fixed order; failures are logged. Always true.
  static bool RegisterAllTypes();
  // An empty command of the named type; empty (logged) for an unknown name or a failed factory.
  static CPocketServerCommandPtr CreateCommand(const CBWString& strName) { return CreateMessage(strName); }

 private:
  // Every command type's record, in registration order.
  static const std::vector<CPocketServerCommandType*>& AllTypes();
};
