/*
 * Asks the librarian to install or update warehouse content, with a flag that forces the update.
 * The shared product reference petition handles the reference and the connect data in both JSON
 * directions, and this class adds only its flag after them. Respond then passes all three values
 * to the librarian and turns the outcome into a Petition or an Error answer.
 */
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

// Create is overloaded; the constructor's parameter type selects the version without arguments,
// the only one that can run before any JSON is read.
CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_AuthorizeInstallCWProductRef(
    "AuthorizeInstallCWProductRef", &CLibrarianReq_AuthorizeInstallCWProductRef::Create);

CLibrarianRequestPtr CLibrarianReq_AuthorizeInstallCWProductRef::Create() {
  return std::make_shared<CLibrarianReq_AuthorizeInstallCWProductRef>();
}

CLibrarianReq_AuthorizeInstallCWProductRefPtr CLibrarianReq_AuthorizeInstallCWProductRef::Create(
    const CCWProductRef& rProductRef, const CCWConnectData& rCWConnectData, bool bForceUpdate) {
  return std::make_shared<CLibrarianReq_AuthorizeInstallCWProductRef>(rProductRef, rCWConnectData, bForceUpdate);
}

const CLibrarianRequestType* CLibrarianReq_AuthorizeInstallCWProductRef::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_AuthorizeInstallCWProductRef;
}

bool CLibrarianReq_AuthorizeInstallCWProductRef::ToJSON(json::Object& rRequest) const {
  // The base call writes "type", the reference and the connect data into the same flat object, so
  // a key added here must not reuse one of their names.
  if (BW_CALL_FAILED(CLibrarianReq_CWProductRefPetition::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_FORCE_UPDATE, m_bForceUpdate))) return false;
  return true;
}

bool CLibrarianReq_AuthorizeInstallCWProductRef::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianReq_CWProductRefPetition::FromJSON(rRequest, rStrError))) return false;
  // The key must match the one ToJSON writes: a request sent with true arrives as true and reaches
  // the librarian as the last argument in Respond.
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_FORCE_UPDATE, m_bForceUpdate, &rStrError))) return false;
  return true;
}

CLibrarianResponsePtr CLibrarianReq_AuthorizeInstallCWProductRef::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  int nPetitionToken = -1;
  if (BW_CALL_FAILED(pLibrarian->PetitionAuthorizeInstallCWProductRef(&nPetitionToken, m_objProductRef,
                                                                      m_objConnectData, m_bForceUpdate))) {
    return CLibrarianRes_Error::Create("Failed to request authorization of installing %s.",
                                       m_objProductRef.ToDebugString().c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}
