// CPocketServerCommandType: the record of one pocket-server command type (its "command" name
// and the factory of an empty command), and the process-wide registry that finds a record by
// name. Records are static objects made during static initialisation and never copied; the
// registry is filled and emptied by the core library's set-up and clean-up on that thread
// and only read in between.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "common/util/type_registry.h"

class CPocketServerCommand;
using CPocketServerCommandPtr = std::shared_ptr<CPocketServerCommand>;

class CPocketServerCommandType {
 public:
  using CreateCommandFunc = CPocketServerCommandPtr (*)();

  class CTypeMap : public CTypeRegistry<CPocketServerCommandType> {};

  CPocketServerCommandType(const CBWString& strName, CreateCommandFunc pfCreateCommand)
      : m_strName(strName), m_pfCreateCommand(pfCreateCommand) {}
  CPocketServerCommandType(const CPocketServerCommandType&) = delete;
  CPocketServerCommandType& operator=(const CPocketServerCommandType&) = delete;

  const CBWString& GetTypeName() const { return m_strName; }
  bool IsRegistered() const { return m_bRegistered; }
  // An empty command of this type; empty (reported) when the record has no factory.
  CPocketServerCommandPtr CreateCommand() const;

  // The registry, made on first use.
  static CTypeMap& GetTypeMap();
  // Registers every command type in its fixed order; failures are logged. Always true.
  static bool RegisterAllTypes();
  // Empties the registry and clears every registered flag. Always true.
  static bool UnregisterAllTypes();
  // The record registered under the name (exact, case-sensitive), or null.
  static const CPocketServerCommandType* GetType(const CBWString& strName);
  // An empty command of the named type; empty (logged) for an unknown name or a failed factory.
  static CPocketServerCommandPtr CreateCommand(const CBWString& strName);

 private:
  friend class CTypeRegistry<CPocketServerCommandType>;
  void SetRegistered(bool bRegistered) { m_bRegistered = bRegistered; }

  CBWString m_strName;
  CreateCommandFunc m_pfCreateCommand;
  bool m_bRegistered = false;
};
