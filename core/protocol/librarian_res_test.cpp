/*
 * Carries the text that answers a Test request, written and read as the payload key after the base
 * class has handled "type".
 */
#include "core/protocol/librarian_res_test.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

// The Test request has a record of the same name but of another class, so the two are not
// interchangeable.
CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_Test("Test", &CLibrarianRes_Test::Create);

CLibrarianResponsePtr CLibrarianRes_Test::Create() { return std::make_shared<CLibrarianRes_Test>(); }

CLibrarianRes_TestPtr CLibrarianRes_Test::Create(const CBWString& rStrPayload) {
  return std::make_shared<CLibrarianRes_Test>(rStrPayload);
}

const CLibrarianResponseType* CLibrarianRes_Test::GetStaticResponseType() { return &LIBRARIAN_RESPONSE_TYPE_Test; }

bool CLibrarianRes_Test::ToJSON(json::Object& rResponse) const {
  if (BW_CALL_FAILED(CLibrarianResponse::ToJSON(rResponse))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rResponse, SZ_PAYLOAD, m_strPayload))) return false;
  return true;
}

bool CLibrarianRes_Test::FromJSON(const json::Object& rResponse) {
  if (BW_CALL_FAILED(CLibrarianResponse::FromJSON(rResponse))) return false;
  // If this read fails, the caller gets false and should not use the payload.
  if (BW_CALL_FAILED(JSON_GetPropValue(rResponse, SZ_PAYLOAD, m_strPayload))) return false;
  return true;
}
