// CLibrarianRes_Test: the answer to a Test request, echoing its payload (upper-cased by the
// librarian). JSON: "type", "payload" (a string).
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/protocol/librarian_response.h"

class CLibrarianRes_Test;
using CLibrarianRes_TestPtr = std::shared_ptr<CLibrarianRes_Test>;

class CLibrarianRes_Test : public CLibrarianResponse {
 public:
  static constexpr const char* SZ_PAYLOAD = "payload";

  CLibrarianRes_Test() = default;
  explicit CLibrarianRes_Test(const CBWString& rStrPayload) : m_strPayload(rStrPayload) {}

  // The registry factory: an empty payload.
  static CLibrarianResponsePtr Create();
  static CLibrarianRes_TestPtr Create(const CBWString& rStrPayload);
  static const CLibrarianResponseType* GetStaticResponseType();
  const CLibrarianResponseType* GetType() const override { return GetStaticResponseType(); }
  bool ToJSON(json::Object& rResponse) const override;
  bool FromJSON(const json::Object& rResponse) override;

  CBWString m_strPayload;
};

extern CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_Test;
