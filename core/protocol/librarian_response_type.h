// CLibrarianResponseType: the record of one librarian response type (its "type" name and the
// factory of an empty response), and the process-wide registry that finds a record by name.
// Records are static objects made during static initialisation and never copied; the
// registry is filled and emptied by the core library's set-up and clean-up on that thread
// and only read in between.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "common/util/type_registry.h"

class CLibrarianResponse;
using CLibrarianResponsePtr = std::shared_ptr<CLibrarianResponse>;

class CLibrarianResponseType {
 public:
  using CreateResponseFunc = CLibrarianResponsePtr (*)();

  // Logs each registration at DEBUG.
  class CTypeMap : public CTypeRegistry<CLibrarianResponseType> {
   public:
    CTypeMap() : CTypeRegistry<CLibrarianResponseType>(true) {}
  };

  CLibrarianResponseType(const CBWString& strName, CreateResponseFunc pfCreateResponse)
      : m_strName(strName), m_pfCreateResponse(pfCreateResponse) {}
  CLibrarianResponseType(const CLibrarianResponseType&) = delete;
  CLibrarianResponseType& operator=(const CLibrarianResponseType&) = delete;

  const CBWString& GetTypeName() const { return m_strName; }
  bool IsRegistered() const { return m_bRegistered; }
  // An empty response of this type; empty (reported) when the record has no factory.
  CLibrarianResponsePtr CreateResponse() const;

  // The registry, made on first use.
  static CTypeMap& GetTypeMap();
  // Registers every response type in its fixed order; failures are logged. Always true.
  static bool RegisterAllTypes();
  // Empties the registry and clears every registered flag. Always true.
  static bool UnregisterAllTypes();
  // The record registered under the name (exact, case-sensitive), or null.
  static const CLibrarianResponseType* GetType(const CBWString& strName);
  // An empty response of the named type; empty (logged) for an unknown name or a failed factory.
  static CLibrarianResponsePtr CreateResponse(const CBWString& strName);

 private:
  friend class CTypeRegistry<CLibrarianResponseType>;
  void SetRegistered(bool bRegistered) { m_bRegistered = bRegistered; }

  CBWString m_strName;
  CreateResponseFunc m_pfCreateResponse;
  bool m_bRegistered = false;
};
