// CLibrarianRequestType: the record of one librarian request type (its "type" name and the
// factory of an empty request), and the process-wide registry that finds a record by name.
// Records are static objects made during static initialisation and never copied; the
// registry is filled and emptied by the core library's set-up and clean-up on that thread
// and only read in between.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "common/util/type_registry.h"

class CLibrarianRequest;
using CLibrarianRequestPtr = std::shared_ptr<CLibrarianRequest>;

class CLibrarianRequestType {
 public:
  using CreateRequestFunc = CLibrarianRequestPtr (*)();

  class CTypeMap : public CTypeRegistry<CLibrarianRequestType> {};

  CLibrarianRequestType(const CBWString& strName, CreateRequestFunc pfCreateRequest)
      : m_strName(strName), m_pfCreateRequest(pfCreateRequest) {}
  CLibrarianRequestType(const CLibrarianRequestType&) = delete;
  CLibrarianRequestType& operator=(const CLibrarianRequestType&) = delete;

  const CBWString& GetTypeName() const { return m_strName; }
  bool IsRegistered() const { return m_bRegistered; }
  // An empty request of this type; empty (reported) when the record has no factory.
  CLibrarianRequestPtr CreateRequest() const;

  // The registry, made on first use.
  static CTypeMap& GetTypeMap();
  // Registers every request type in its fixed order; failures are logged. Always true.
  static bool RegisterAllTypes();
  // Empties the registry and clears every registered flag. Always true.
  static bool UnregisterAllTypes();
  // The record registered under the name (exact, case-sensitive), or null.
  static const CLibrarianRequestType* GetType(const CBWString& strName);
  // An empty request of the named type; empty (logged) for an unknown name or a failed factory.
  static CLibrarianRequestPtr CreateRequest(const CBWString& strName);

 private:
  friend class CTypeRegistry<CLibrarianRequestType>;
  void SetRegistered(bool bRegistered) { m_bRegistered = bRegistered; }

  CBWString m_strName;
  CreateRequestFunc m_pfCreateRequest;
  bool m_bRegistered = false;
};
