/*
 * Tells the librarian that the client no longer needs a petition, identified by its token. The
 * token goes out under one key, is read back into the same member, and is what Respond passes to
 * the librarian. Nothing is returned but success or failure, so handling the answer stores
 * nothing.
 */
#include "core/protocol/librarian_req_petition_forget.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_ok.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_PetitionForget("PetitionForget", &CLibrarianReq_PetitionForget::Create);

CLibrarianRequestPtr CLibrarianReq_PetitionForget::Create() { return std::make_shared<CLibrarianReq_PetitionForget>(); }

CLibrarianReq_PetitionForgetPtr CLibrarianReq_PetitionForget::Create(int32_t nPetitionToken) {
  return std::make_shared<CLibrarianReq_PetitionForget>(nPetitionToken);
}

const CLibrarianRequestType* CLibrarianReq_PetitionForget::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_PetitionForget;
}

bool CLibrarianReq_PetitionForget::ToJSON(json::Object& rRequest) const {
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  // For token 7 this writes "token": 7, and FromJSON puts 7 back into the member that Respond
  // uses.
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_TOKEN, m_nPetitionToken))) return false;
  return true;
}

bool CLibrarianReq_PetitionForget::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  // The key is read over the default of -1 that the factory's object starts with.
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_TOKEN, m_nPetitionToken, &rStrError))) return false;
  return true;
}

CLibrarianResponsePtr CLibrarianReq_PetitionForget::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  if (BW_CALL_FAILED(pLibrarian->RequestPetitionForget(m_nPetitionToken))) {
    return CLibrarianRes_Error::Create("Failed to request forgetting petition %d", m_nPetitionToken);
  }
  return CLibrarianRes_OK::Create();
}

bool CLibrarianReq_PetitionForget::HandleResponse(CLibrarianResponsePtr spResponse) {
  if (BW_IS_NULL_ARG(spResponse)) return false;
  // Any answer that is not an Error counts as success, since there is no content to take from it.
  return !spResponse->IsError();
}
