/*
 * Handles the part of a request's JSON that is common to the concrete types, the "type" key, and
 * builds the text for logs. GetType is virtual, so the name written or checked here is that of the
 * concrete request.
 */
#include "core/protocol/librarian_request.h"

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_res_error.h"
#include "core/warehouse/proxy_credentials.h"

bool CLibrarianRequest::ToJSON(json::Object& rRequest) const {
  const CLibrarianRequestType* pType = GetType();
  if (BW_IS_NULL(pType)) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_TYPE, pType->GetTypeName()))) return false;
  return true;
}

bool CLibrarianRequest::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  const CLibrarianRequestType* pType = GetType();
  if (BW_IS_NULL(pType)) return false;
  CBWString strType;
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_TYPE, strType, &rStrError))) return false;
  // The object's type is fixed when it is created, so the name is checked, not stored: a Quit
  // request given "Test" fails here.
  if (strType != pType->GetTypeName()) {
    BW_LOG_ERROR(VELMORA, "Tried to fill a librarian request of type '%s' from a JSON object of type '%s'",
                 pType->GetTypeName().c_str(), strType.c_str());
    return false;
  }
  return true;
}

CBWString CLibrarianRequest::ToLogText() const {
  json::Object objRequest;
  if (BW_CALL_FAILED(ToJSON(objRequest))) return CBWString();
  // Masks the temporary JSON object, so the request keeps its real credentials for sending.
  CProxyCredentials::MaskPassword(objRequest);
  const std::string strText = objRequest.ToText();
  return CBWString(strText.data(), strText.size());
}

CLibrarianResponsePtr CLibrarianRequest::MissingLibrarian() {
  return CLibrarianRes_Error::Create("Missing librarian.");
}
