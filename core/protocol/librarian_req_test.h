// CLibrarianReq_Test: the request "Test": the librarian echoes the payload upper-cased
// (bytes a-z only; every other byte, UTF-8 sequences included, stays). JSON after "type":
// "payload" (a string).
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/protocol/librarian_request.h"

class CLibrarianReq_Test;
using CLibrarianReq_TestPtr = std::shared_ptr<CLibrarianReq_Test>;

class CLibrarianReq_Test : public CLibrarianRequest {
 public:
  static constexpr const char* SZ_PAYLOAD = "payload";

  CLibrarianReq_Test() = default;
  explicit CLibrarianReq_Test(const CBWString& rStrPayload) : m_strPayload(rStrPayload) {}

  // The registry factory: an empty payload.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_TestPtr Create(const CBWString& rStrPayload);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // A Test answer with the upper-cased payload (the librarian itself is not used).
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // A Test answer is logged with both payloads, true. Any other is reported, false.
  bool HandleResponse(CLibrarianResponsePtr spResponse) override;

  CBWString m_strPayload;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_Test;
