/*
 * Sends a text to the librarian's side and gets it back in upper case, which exercises the whole
 * request and answer path. Respond builds the answer from the payload, and HandleResponse checks
 * the answer's type and logs both texts.
 */
#include "core/protocol/librarian_req_test.h"

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_res_test.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_Test("Test", &CLibrarianReq_Test::Create);

CLibrarianRequestPtr CLibrarianReq_Test::Create() { return std::make_shared<CLibrarianReq_Test>(); }

CLibrarianReq_TestPtr CLibrarianReq_Test::Create(const CBWString& rStrPayload) {
  return std::make_shared<CLibrarianReq_Test>(rStrPayload);
}

const CLibrarianRequestType* CLibrarianReq_Test::GetStaticRequestType() { return &LIBRARIAN_REQUEST_TYPE_Test; }

bool CLibrarianReq_Test::ToJSON(json::Object& rRequest) const {
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_PAYLOAD, m_strPayload))) return false;
  return true;
}

bool CLibrarianReq_Test::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_PAYLOAD, m_strPayload, &rStrError))) return false;
  return true;
}

CLibrarianResponsePtr CLibrarianReq_Test::Respond(CLibrarianBase* pLibrarian) {
  // The pointer is not used below, but a null one still gets the "Missing librarian." answer, as
  // in other requests.
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  BW_LOG_INFO(VELMORA, "Received '%s'", m_strPayload.c_str());
  // A payload of "abc 1" comes back as "ABC 1".
  return CLibrarianRes_Test::Create(m_strPayload.ToUpper());
}

bool CLibrarianReq_Test::HandleResponse(CLibrarianResponsePtr spResponse) {
  if (BW_IS_NULL_ARG(spResponse)) return false;
  const CLibrarianRes_Test* pTestResponse = nullptr;
  // Comparing the type records by address is what makes the static_cast valid; an answer of
  // another type leaves the pointer null and is reported below. The returned payload is logged,
  // not compared with the one sent.
  if (spResponse->GetType() == CLibrarianRes_Test::GetStaticResponseType()) {
    pTestResponse = static_cast<const CLibrarianRes_Test*>(spResponse.get());
  }
  if (BW_IS_NULL(pTestResponse)) return false;
  BW_LOG_INFO(VELMORA, "Sent: '%s' Received: '%s'", m_strPayload.c_str(), pTestResponse->m_strPayload.c_str());
  return true;
}
