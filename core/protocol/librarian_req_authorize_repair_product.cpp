/*
 * Asks the librarian to repair an installed product, named by a string and accompanied by connect
 * data. Only the type registration, the creation and the answer are defined here; the product name
 * and connect data are held by the product petition base. Respond hands both to the librarian and
 * wraps the token it gets back.
 */
#include "core/protocol/librarian_req_authorize_repair_product.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_AuthorizeRepairProduct("AuthorizeRepairProduct",
                                                                    &CLibrarianReq_AuthorizeRepairProduct::Create);

CLibrarianRequestPtr CLibrarianReq_AuthorizeRepairProduct::Create() {
  return std::make_shared<CLibrarianReq_AuthorizeRepairProduct>();
}

CLibrarianReq_AuthorizeRepairProductPtr CLibrarianReq_AuthorizeRepairProduct::Create(
    const CBWString& rStrProduct, const CCWConnectData& rCWConnectData) {
  return std::make_shared<CLibrarianReq_AuthorizeRepairProduct>(rStrProduct, rCWConnectData);
}

const CLibrarianRequestType* CLibrarianReq_AuthorizeRepairProduct::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_AuthorizeRepairProduct;
}

CLibrarianResponsePtr CLibrarianReq_AuthorizeRepairProduct::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  // Filled through the pointer by the librarian call. The -1 never leaves this method as an answer
  // when that call fails, because the Error branch returns first.
  int nPetitionToken = -1;
  if (BW_CALL_FAILED(pLibrarian->PetitionAuthorizeRepairProduct(&nPetitionToken, m_strProduct, m_objConnectData))) {
    return CLibrarianRes_Error::Create("Failed to request authorization of repairing %s.", m_strProduct.c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}
