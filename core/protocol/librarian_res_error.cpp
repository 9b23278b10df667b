/*
 * Builds the answer that carries the reason of a failure, from a printf-style format or a finished
 * string, and moves it through JSON as "message".
 */
#include "core/protocol/librarian_res_error.h"

#include <cstdarg>

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_Error("Error", &CLibrarianRes_Error::Create);

CLibrarianResponsePtr CLibrarianRes_Error::Create() { return std::make_shared<CLibrarianRes_Error>(); }

// A string literal selects this overload, so a percent sign in it is read as formatting. Text from
// elsewhere belongs behind a "%s" or in a CBWString, which the overload below takes as it is.
CLibrarianRes_ErrorPtr CLibrarianRes_Error::Create(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  CBWString strMessage = CBWString::FormatString(szFormat, args);
  // The arguments must be used up before this call, so the message is built first.
  va_end(args);
  return std::make_shared<CLibrarianRes_Error>(strMessage);
}

CLibrarianRes_ErrorPtr CLibrarianRes_Error::Create(const CBWString& rStrMessage) {
  return std::make_shared<CLibrarianRes_Error>(rStrMessage);
}

const CLibrarianResponseType* CLibrarianRes_Error::GetStaticResponseType() { return &LIBRARIAN_RESPONSE_TYPE_Error; }

bool CLibrarianRes_Error::ToJSON(json::Object& rResponse) const {
  if (BW_CALL_FAILED(CLibrarianResponse::ToJSON(rResponse))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rResponse, SZ_MESSAGE, m_strMessage))) return false;
  return true;
}

bool CLibrarianRes_Error::FromJSON(const json::Object& rResponse) {
  if (BW_CALL_FAILED(CLibrarianResponse::FromJSON(rResponse))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rResponse, SZ_MESSAGE, m_strMessage))) return false;
  return true;
}
