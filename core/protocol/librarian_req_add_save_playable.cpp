/*
 * Carries a request to add a save playable from the asking side to the librarian. The asking side
 * builds it from a descriptor and writes it out with ToJSON; the answering side starts from the
 * factory's default object, fills it with FromJSON and calls Respond, which files the petition and
 * answers with its token. The one global type object ties the name "AddSavePlayable" to that
 * factory and also serves as the request's identity.
 */
#include "core/protocol/librarian_req_add_save_playable.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_AddSavePlayable("AddSavePlayable", &CLibrarianReq_AddSavePlayable::Create);

CLibrarianRequestPtr CLibrarianReq_AddSavePlayable::Create() {
  return std::make_shared<CLibrarianReq_AddSavePlayable>();
}

CLibrarianReq_AddSavePlayablePtr CLibrarianReq_AddSavePlayable::Create(const CSavePlayableDesc& rSavePlayableDesc) {
  return std::make_shared<CLibrarianReq_AddSavePlayable>(rSavePlayableDesc);
}

const CLibrarianRequestType* CLibrarianReq_AddSavePlayable::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_AddSavePlayable;
}

bool CLibrarianReq_AddSavePlayable::ToJSON(json::Object& rRequest) const {
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(m_objDesc.ToJSON(rRequest))) return false;
  return true;
}

bool CLibrarianReq_AddSavePlayable::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  // Reads into the live descriptor, so after a false return the request may be partly filled and
  // should not be answered.
  if (BW_CALL_FAILED(m_objDesc.FromJSON(rRequest, &rStrError))) return false;
  return true;
}

CLibrarianResponsePtr CLibrarianReq_AddSavePlayable::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  int nPetitionToken = -1;
  if (BW_CALL_FAILED(pLibrarian->PetitionAddSavePlayable(&nPetitionToken, m_objDesc))) {
    return CLibrarianRes_Error::Create("Failed to request add save playable %s.", m_objDesc.ToDebugString().c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}

// The base declares this pure virtual, so the class needs a body to be created at all.
bool CLibrarianReq_AddSavePlayable::UpdateProxyCredentials(const CProxyCredentials&) { return true; }
