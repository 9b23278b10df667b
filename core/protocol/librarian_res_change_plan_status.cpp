/*
 * Carries a petition's change-plan status as an answer. Writing and reading both handle "type"
 * through the base class first and then let the status add or read its own keys.
 */
#include "core/protocol/librarian_res_change_plan_status.h"

#include "common/logging/verify.h"

CLibrarianResponseType LIBRARIAN_RESPONSE_TYPE_ChangePlanStatus("ChangePlanStatus",
                                                                &CLibrarianRes_ChangePlanStatus::Create);

CLibrarianResponsePtr CLibrarianRes_ChangePlanStatus::Create() {
  return std::make_shared<CLibrarianRes_ChangePlanStatus>();
}

CLibrarianRes_ChangePlanStatusPtr CLibrarianRes_ChangePlanStatus::Create(const CChangePlanStatus& rStatus) {
  return std::make_shared<CLibrarianRes_ChangePlanStatus>(rStatus);
}

const CLibrarianResponseType* CLibrarianRes_ChangePlanStatus::GetStaticResponseType() {
  return &LIBRARIAN_RESPONSE_TYPE_ChangePlanStatus;
}

bool CLibrarianRes_ChangePlanStatus::ToJSON(json::Object& rResponse) const {
  if (BW_CALL_FAILED(CLibrarianResponse::ToJSON(rResponse))) return false;
  // The status writes into the same object as "type", not into a nested one, so a status key must
  // not be called "type".
  if (BW_CALL_FAILED(m_objStatus.ToJSON(rResponse))) return false;
  return true;
}

bool CLibrarianRes_ChangePlanStatus::FromJSON(const json::Object& rResponse) {
  // An answer whose base part fails leaves the status untouched.
  if (BW_CALL_FAILED(CLibrarianResponse::FromJSON(rResponse))) return false;
  if (BW_CALL_FAILED(m_objStatus.FromJSON(rResponse))) return false;
  return true;
}
