// CLibrarianRequest: the base of everything a client can ask of the content librarian.
//
// In process the engine runs Respond and hands the answer to HandleResponse; across
// processes the client writes the request as one flat JSON object ("type" first), the
// service rebuilds it through the request registry and runs Respond, and the client runs
// HandleResponse on the decoded answer. A request object is used by one thread at a time.
#pragma once

#include <memory>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/protocol/librarian_request_type.h"
#include "core/protocol/librarian_response_type.h"

class CLibrarianBase;

class CLibrarianRequest {
 public:
  static constexpr const char* SZ_TYPE = "type";

  virtual ~CLibrarianRequest() = default;

  // The type's one static record; type tests compare records, never names.
  virtual const CLibrarianRequestType* GetType() const = 0;
  // Writes "type"; a concrete type then writes its own keys in its fixed order.
  virtual bool ToJSON(json::Object& rRequest) const;
  // Checks "type" against the request's own; a concrete type then reads its keys, leaving
  // the reason of a failure in rStrError (a "type" of another request leaves it untouched).
  virtual bool FromJSON(const json::Object& rRequest, CBWString& rStrError);
  // Carries the request out on the librarian; always an answer, an Error one when the
  // request cannot be done.
  virtual CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) = 0;
  // Takes the answer in; true when it is one this request expects. Error answers never
  // reach it.
  virtual bool HandleResponse(CLibrarianResponsePtr spResponse) = 0;

  // The request's JSON text with any proxy password masked: the only form in which a
  // request may be logged. Empty when the request cannot be written.
  CBWString ToLogText() const;

 protected:
  CLibrarianRequest() = default;
  CLibrarianRequest(const CLibrarianRequest&) = default;
  // The answer of a request that needs the librarian and was given none: Error
  // "Missing librarian.".
  static CLibrarianResponsePtr MissingLibrarian();
  CLibrarianRequest& operator=(const CLibrarianRequest&) = default;
};
