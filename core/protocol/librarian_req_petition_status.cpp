/*
 * Fetches the current change plan status of a petition by its token. The token travels to the
 * librarian in the request, and the status comes back in a ChangePlanStatus answer, which
 * HandleResponse copies into m_objStatus for the caller to read. The same object can be sent
 * repeatedly to poll, as each good answer overwrites the stored status and the token stays the
 * same.
 */
#include "core/protocol/librarian_req_petition_status.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_change_plan_status.h"
#include "core/protocol/librarian_res_error.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_PetitionStatus("PetitionStatus", &CLibrarianReq_PetitionStatus::Create);

CLibrarianRequestPtr CLibrarianReq_PetitionStatus::Create() { return std::make_shared<CLibrarianReq_PetitionStatus>(); }

CLibrarianReq_PetitionStatusPtr CLibrarianReq_PetitionStatus::Create(int32_t nPetitionToken) {
  return std::make_shared<CLibrarianReq_PetitionStatus>(nPetitionToken);
}

const CLibrarianRequestType* CLibrarianReq_PetitionStatus::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_PetitionStatus;
}

bool CLibrarianReq_PetitionStatus::ToJSON(json::Object& rRequest) const {
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_TOKEN, m_nPetitionToken))) return false;
  return true;
}

bool CLibrarianReq_PetitionStatus::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_TOKEN, m_nPetitionToken, &rStrError))) return false;
  return true;
}

CLibrarianResponsePtr CLibrarianReq_PetitionStatus::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  // A local is filled rather than m_objStatus, which belongs to the asking side and is left alone
  // while answering.
  CChangePlanStatus objStatus;
  if (BW_CALL_FAILED(pLibrarian->RequestPetitionStatus(m_nPetitionToken, &objStatus))) {
    return CLibrarianRes_Error::Create("Failed to request the status of petition %d", m_nPetitionToken);
  }
  return CLibrarianRes_ChangePlanStatus::Create(objStatus);
}

bool CLibrarianReq_PetitionStatus::HandleResponse(CLibrarianResponsePtr spResponse) {
  if (BW_IS_NULL_ARG(spResponse)) return false;
  const CLibrarianRes_ChangePlanStatus* pStatusResponse = nullptr;
  // The cast is allowed only when the answer's type object is the very one of ChangePlanStatus. An
  // Error answer therefore leaves the pointer null and ends in false.
  if (spResponse->GetType() == CLibrarianRes_ChangePlanStatus::GetStaticResponseType()) {
    pStatusResponse = static_cast<const CLibrarianRes_ChangePlanStatus*>(spResponse.get());
  }
  if (BW_IS_NULL(pStatusResponse)) return false;
  // Reached only for a matching answer, so after a failed poll the member still holds the previous
  // status, or the default if none ever arrived. Check the return value before using it.
  m_objStatus = pStatusResponse->m_objStatus;
  return true;
}
