/*
 * Carries the token of a newly filed petition back to the client, with "token" written and read
 * after the base class has handled "type".
 */
#include "core/protocol/librarian_res_petition.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_Petition("Petition", &CLibrarianRes_Petition::Create);

// The type record needs a factory without parameters, which is why this overload exists beside the
// one taking a token. Its token of -1 stands until FromJSON reads the real one.
CLibrarianResponsePtr CLibrarianRes_Petition::Create() { return std::make_shared<CLibrarianRes_Petition>(); }

CLibrarianRes_PetitionPtr CLibrarianRes_Petition::Create(int32_t nToken) {
  return std::make_shared<CLibrarianRes_Petition>(nToken);
}

const CLibrarianResponseType* CLibrarianRes_Petition::GetStaticResponseType() {
  return &LIBRARIAN_RESPONSE_TYPE_Petition;
}

bool CLibrarianRes_Petition::ToJSON(json::Object& rResponse) const {
  if (BW_CALL_FAILED(CLibrarianResponse::ToJSON(rResponse))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rResponse, SZ_TOKEN, m_nToken))) return false;
  return true;
}

bool CLibrarianRes_Petition::FromJSON(const json::Object& rResponse) {
  if (BW_CALL_FAILED(CLibrarianResponse::FromJSON(rResponse))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rResponse, SZ_TOKEN, m_nToken))) return false;
  return true;
}
