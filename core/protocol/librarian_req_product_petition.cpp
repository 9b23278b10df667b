/*
 * Writes and reads the JSON that the petitions about one product share. Both directions run the
 * base class step first, then the product name, then the connect data in the same flat object.
 * They stop at the first failure, so a failed call can leave the object or the request partly
 * filled.
 */
#include "core/protocol/librarian_req_product_petition.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

bool CLibrarianReq_ProductPetition::ToJSON(json::Object& rRequest) const {
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_PRODUCT, m_strProduct))) return false;
  if (BW_CALL_FAILED(m_objConnectData.ToJSON(rRequest))) return false;
  return true;
}

bool CLibrarianReq_ProductPetition::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_PRODUCT, m_strProduct, &rStrError))) return false;
  if (BW_CALL_FAILED(m_objConnectData.FromJSON(rRequest, &rStrError))) return false;
  return true;
}

bool CLibrarianReq_ProductPetition::UpdateProxyCredentials(const CProxyCredentials& rCredentials) {
  m_objConnectData.m_objProxyCredentials = rCredentials;
  return true;
}
