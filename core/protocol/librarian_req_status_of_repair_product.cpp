/*
 * Files a petition for the repair status of the named product and answers with its token, under
 * which the client then follows the work. The product name and connect data come from the shared
 * base, which also reads and writes them as JSON.
 */
#include "core/protocol/librarian_req_status_of_repair_product.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_StatusOfRepairProduct("StatusOfRepairProduct",
                                                                   &CLibrarianReq_StatusOfRepairProduct::Create);

// This request has no product name yet; FromJSON must fill it before Respond is of use.
CLibrarianRequestPtr CLibrarianReq_StatusOfRepairProduct::Create() {
  return std::make_shared<CLibrarianReq_StatusOfRepairProduct>();
}

CLibrarianReq_StatusOfRepairProductPtr CLibrarianReq_StatusOfRepairProduct::Create(
    const CBWString& rStrProduct, const CCWConnectData& rCWConnectData) {
  return std::make_shared<CLibrarianReq_StatusOfRepairProduct>(rStrProduct, rCWConnectData);
}

const CLibrarianRequestType* CLibrarianReq_StatusOfRepairProduct::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_StatusOfRepairProduct;
}

CLibrarianResponsePtr CLibrarianReq_StatusOfRepairProduct::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  int nPetitionToken = -1;
  if (BW_CALL_FAILED(pLibrarian->PetitionStatusOfRepairProduct(&nPetitionToken, m_strProduct, m_objConnectData))) {
    // The name is passed as an argument, not as the format, so a percent sign in it prints
    // unchanged.
    return CLibrarianRes_Error::Create("Failed to request status of repairing %s.", m_strProduct.c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}
