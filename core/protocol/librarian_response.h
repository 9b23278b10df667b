// CLibrarianResponse: the base of every answer of the content librarian. Exactly one
// answers each request; across processes it travels as one flat JSON object with "type"
// first, and the client rebuilds it with Create.
//
// A response object is used by one thread at a time. Failures are reported to the log only.
#pragma once

#include <memory>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/protocol/librarian_response_type.h"

class CLibrarianResponse {
 public:
  static constexpr const char* SZ_TYPE = "type";

  virtual ~CLibrarianResponse() = default;

  // The type's one static record; type tests compare records, never names.
  virtual const CLibrarianResponseType* GetType() const = 0;
  // Writes "type"; a concrete type then writes its own keys.
  virtual bool ToJSON(json::Object& rResponse) const;
  // Checks "type" against the response's own; a concrete type then reads its keys.
  virtual bool FromJSON(const json::Object& rResponse);

  bool IsOK() const;
  bool IsError() const;
  // The message of an Error answer; for any other answer reported, false, text unchanged.
  bool GetErrorMessage(CBWString& rStrMessage) const;

  // The response of the object's registered "type", filled from the object; empty
  // (reported) when the type is unknown or the keys do not read.
  static std::shared_ptr<CLibrarianResponse> Create(const json::Object& rResponse);

 protected:
  CLibrarianResponse() = default;
  CLibrarianResponse(const CLibrarianResponse&) = default;
  CLibrarianResponse& operator=(const CLibrarianResponse&) = default;
};
