/*
 * Stores the token from the answer to any petition request that keeps this base handling.
 */
#include "core/protocol/librarian_req_petition.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_res_petition.h"

bool CLibrarianReq_Petition::HandleResponse(CLibrarianResponsePtr spResponse) {
  if (BW_IS_NULL_ARG(spResponse)) return false;
  const CLibrarianRes_Petition* pStatusResponse = nullptr;
  // Comparing the type objects' addresses is what makes the static_cast below valid; another type
  // leaves the pointer null.
  if (spResponse->GetType() == CLibrarianRes_Petition::GetStaticResponseType()) {
    pStatusResponse = static_cast<const CLibrarianRes_Petition*>(spResponse.get());
  }
  if (BW_IS_NULL(pStatusResponse)) return false;
  m_nPetitionToken = pStatusResponse->m_nToken;
  return true;
}
