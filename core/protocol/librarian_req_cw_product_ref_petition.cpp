/*
 * Moves the product reference and connect data of a warehouse petition to and from JSON, and lets
 * the proxy credentials be swapped between two sends of the same object. Both directions go
 * through the base, the reference and the connect data in the same order and stop at the first
 * failure.
 */
#include "core/protocol/librarian_req_cw_product_ref_petition.h"

#include "common/logging/verify.h"

bool CLibrarianReq_CWProductRefPetition::ToJSON(json::Object& rRequest) const {
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(m_objProductRef.ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(m_objConnectData.ToJSON(rRequest))) return false;
  return true;
}

bool CLibrarianReq_CWProductRefPetition::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  if (BW_CALL_FAILED(m_objProductRef.FromJSON(rRequest, &rStrError))) return false;
  if (BW_CALL_FAILED(m_objConnectData.FromJSON(rRequest, &rStrError))) return false;
  return true;
}

bool CLibrarianReq_CWProductRefPetition::UpdateProxyCredentials(const CProxyCredentials& rCredentials) {
  // Only the credentials change; the reference and the rest of the connect data stay, so a resend
  // asks for the same content.
  m_objConnectData.m_objProxyCredentials = rCredentials;
  return true;
}
