// CLibrarianRequestType: the record of one librarian request type (its "type" name and the
// factory of an empty request), and the process-wide registry that finds a record by name
// (CMessageType).
#pragma once

#include <memory>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/message_type.h"

class CLibrarianRequest;
using CLibrarianRequestPtr = std::shared_ptr<CLibrarianRequest>;

struct CLibrarianRequestTypeTexts {
  static constexpr bool bLogRegistering = false;
  static constexpr const char* szFactoryName = "m_pfCreateRequest";
  static constexpr const char* szUnknownType = "Unknown librarian request type: '%s'";
  static constexpr const char* szCreateFailed = "Failed to create request of type '%s'";
};

class CLibrarianRequestType
    : public CMessageType<CLibrarianRequestType, CLibrarianRequest, CLibrarianRequestTypeTexts> {
 public:
  using CreateRequestFunc = CreateMessageFunc;

  using CMessageType::CMessageType;

  // An empty request of this type; empty (reported) when the record has no factory.
  CLibrarianRequestPtr CreateRequest() const { return CreateMessage(); }

  // Registers every request type in its fixed order; failures are logged. Always true.
  static bool RegisterAllTypes();
  // An empty request of the named type; empty (logged) for an unknown name or a failed factory.
  static CLibrarianRequestPtr CreateRequest(const CBWString& strName) { return CreateMessage(strName); }

 private:
  // Every request type's record, in registration order.
  static const std::vector<CLibrarianRequestType*>& AllTypes();
};
