/*
 * Turns librarian answers into JSON objects and back. Create reads "type" from the object, asks
 * the registry for an empty response of that name, and lets its virtual FromJSON fill it. The base
 * ToJSON and FromJSON deal with the "type" key alone. Type tests compare the addresses of static
 * type records, and GetErrorMessage relies on such a test before it reads the message.
 */
#include "core/protocol/librarian_response.h"

#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_ok.h"

bool CLibrarianResponse::ToJSON(json::Object& rResponse) const {
  const CLibrarianResponseType* pType = GetType();
  if (BW_IS_NULL(pType)) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rResponse, SZ_TYPE, pType->GetTypeName()))) return false;
  return true;
}

bool CLibrarianResponse::FromJSON(const json::Object& rResponse) {
  const CLibrarianResponseType* pType = GetType();
  if (BW_IS_NULL(pType)) return false;
  CBWString strType;
  if (BW_CALL_FAILED(JSON_GetPropValue(rResponse, SZ_TYPE, strType))) return false;
  // Create has already chosen the class by this name, so the test matters when FromJSON is called
  // directly on an existing response.
  if (strType != pType->GetTypeName()) {
    BW_LOG_ERROR(VELMORA, "Tried to fill a librarian response of type '%s' from a JSON object of type '%s'",
                 pType->GetTypeName().c_str(), strType.c_str());
    return false;
  }
  return true;
}

bool CLibrarianResponse::IsOK() const { return GetType() == CLibrarianRes_OK::GetStaticResponseType(); }

bool CLibrarianResponse::IsError() const { return GetType() == CLibrarianRes_Error::GetStaticResponseType(); }

bool CLibrarianResponse::GetErrorMessage(CBWString& rStrMessage) const {
  // The downcast is valid only because IsError matched the Error record, so no other class may
  // return that record from GetType.
  const CLibrarianRes_Error* pErrorResponse = IsError() ? static_cast<const CLibrarianRes_Error*>(this) : nullptr;
  if (BW_IS_NULL(pErrorResponse)) return false;
  rStrMessage = pErrorResponse->m_strMessage;
  return true;
}

CLibrarianResponsePtr CLibrarianResponse::Create(const json::Object& rResponse) {
  CBWString strType;
  if (BW_CALL_FAILED(JSON_GetPropValue(rResponse, SZ_TYPE, strType))) return CLibrarianResponsePtr();
  CLibrarianResponsePtr spResponse = CLibrarianResponseType::CreateResponse(strType);
  if (BW_CREATE_FAILED(spResponse)) return CLibrarianResponsePtr();
  if (BW_CALL_FAILED(spResponse->FromJSON(rResponse))) return CLibrarianResponsePtr();
  return spResponse;
}
