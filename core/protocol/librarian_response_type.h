// CLibrarianResponseType: the record of one librarian response type (its "type" name and the
// factory of an empty response), and the process-wide registry that finds a record by name
// (CMessageType).
#pragma once

#include <memory>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/message_type.h"

class CLibrarianResponse;
using CLibrarianResponsePtr = std::shared_ptr<CLibrarianResponse>;

struct CLibrarianResponseTypeTexts {
  static constexpr bool bLogRegistering = true;
  static constexpr const char* szFactoryName = "m_pfCreateResponse";
  static constexpr const char* szUnknownType = "Unknown librarian response type: '%s'";
  static constexpr const char* szCreateFailed = "Failed to create response of type '%s'";
};

class CLibrarianResponseType
    : public CMessageType<CLibrarianResponseType, CLibrarianResponse, CLibrarianResponseTypeTexts> {
 public:
  using CreateResponseFunc = CreateMessageFunc;

  using CMessageType::CMessageType;

  // An empty response of this type; empty (reported) when the record has no factory.
  CLibrarianResponsePtr CreateResponse() const { return CreateMessage(); }

  // Registers every response type in its fixed order; failures are logged. Always true.
  static bool RegisterAllTypes();
  // An empty response of the named type; empty (logged) for an unknown name or a failed factory.
  static CLibrarianResponsePtr CreateResponse(const CBWString& strName) { return CreateMessage(strName); }

 private:
  // Every response type's record, in registration order.
  static const std::vector<CLibrarianResponseType*>& AllTypes();
};
