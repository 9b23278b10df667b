/*
 * Files a petition for the install status of a product reference and answers with the token of
 * that petition, not with the status itself. On the receiving side the factory makes an empty
 * request, FromJSON fills it, and Respond then passes its reference and connect data on.
 */
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_StatusOfInstallCWProductRef(
    "StatusOfInstallCWProductRef", &CLibrarianReq_StatusOfInstallCWProductRef::Create);

CLibrarianRequestPtr CLibrarianReq_StatusOfInstallCWProductRef::Create() {
  return std::make_shared<CLibrarianReq_StatusOfInstallCWProductRef>();
}

CLibrarianReq_StatusOfInstallCWProductRefPtr CLibrarianReq_StatusOfInstallCWProductRef::Create(
    const CCWProductRef& rProductRef, const CCWConnectData& rCWConnectData) {
  return std::make_shared<CLibrarianReq_StatusOfInstallCWProductRef>(rProductRef, rCWConnectData);
}

const CLibrarianRequestType* CLibrarianReq_StatusOfInstallCWProductRef::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_StatusOfInstallCWProductRef;
}

CLibrarianResponsePtr CLibrarianReq_StatusOfInstallCWProductRef::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  // Placeholder; the token goes into an answer once the call below has succeeded.
  int nPetitionToken = -1;
  if (BW_CALL_FAILED(
          pLibrarian->PetitionStatusOfInstallCWProductRef(&nPetitionToken, m_objProductRef, m_objConnectData))) {
    // Create formats the text before it returns, so a temporary string from ToDebugString lives
    // long enough.
    return CLibrarianRes_Error::Create("Failed to request status of installing %s.",
                                       m_objProductRef.ToDebugString().c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}
