/*
 * Asks the librarian to play warehouse content given by a product reference and connect data. As
 * with the other petitions, the answer brings only a token, so a successful Respond means the
 * petition was filed, not that play has begun.
 */
#include "core/protocol/librarian_req_play_cw_product_ref.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_PlayCWProductRef("PlayCWProductRef",
                                                              &CLibrarianReq_PlayCWProductRef::Create);

CLibrarianRequestPtr CLibrarianReq_PlayCWProductRef::Create() {
  return std::make_shared<CLibrarianReq_PlayCWProductRef>();
}

CLibrarianReq_PlayCWProductRefPtr CLibrarianReq_PlayCWProductRef::Create(const CCWProductRef& rProductRef,
                                                                         const CCWConnectData& rCWConnectData) {
  // Arguments must keep the constructor's order: reference first, then connect data.
  return std::make_shared<CLibrarianReq_PlayCWProductRef>(rProductRef, rCWConnectData);
}

const CLibrarianRequestType* CLibrarianReq_PlayCWProductRef::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_PlayCWProductRef;
}

CLibrarianResponsePtr CLibrarianReq_PlayCWProductRef::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  int nPetitionToken = -1;
  if (BW_CALL_FAILED(pLibrarian->PetitionPlayCWProductRef(&nPetitionToken, m_objProductRef, m_objConnectData))) {
    // The temporary debug string lives until the whole Create call ends, so the pointer from
    // c_str() stays valid while the message is formatted.
    return CLibrarianRes_Error::Create("Failed to request play of %s.", m_objProductRef.ToDebugString().c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}
