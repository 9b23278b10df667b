/*
 * Sends a request without content and expects a plain OK back. Respond ignores its librarian
 * argument, so unlike the petition requests it has no missing-librarian answer.
 */
#include "core/protocol/librarian_req_keep_alive.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_res_ok.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_KeepAlive("KeepAlive", &CLibrarianReq_KeepAlive::Create);

CLibrarianRequestPtr CLibrarianReq_KeepAlive::Create() { return std::make_shared<CLibrarianReq_KeepAlive>(); }

const CLibrarianRequestType* CLibrarianReq_KeepAlive::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_KeepAlive;
}

CLibrarianResponsePtr CLibrarianReq_KeepAlive::Respond(CLibrarianBase*) { return CLibrarianRes_OK::Create(); }

bool CLibrarianReq_KeepAlive::HandleResponse(CLibrarianResponsePtr spResponse) {
  if (BW_IS_NULL_ARG(spResponse)) return false;
  // Stricter than a test for errors: an answer of another kind fails here even if it is not an
  // Error.
  if (BW_CHECK_FAILED(spResponse->IsOK())) return false;
  return true;
}
