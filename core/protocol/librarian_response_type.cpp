#include "core/protocol/librarian_response_type.h"

#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_res_change_plan_status.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_no.h"
#include "core/protocol/librarian_res_ok.h"
#include "core/protocol/librarian_res_petition.h"
#include "core/protocol/librarian_res_test.h"

namespace {

// Every response type's record, in registration order.
const std::vector<CLibrarianResponseType*>& AllTypes() {
  static const std::vector<CLibrarianResponseType*> s_vecTypes = {
      &LIBRARIAN_RESPONSE_TYPE_ChangePlanStatus,
      &LIBRARIAN_RESPONSE_TYPE_Error,
      &LIBRARIAN_RESPONSE_TYPE_No,
      &LIBRARIAN_RESPONSE_TYPE_OK,
      &LIBRARIAN_RESPONSE_TYPE_Petition,
      &LIBRARIAN_RESPONSE_TYPE_Test,
  };
  return s_vecTypes;
}

}  // namespace

CLibrarianResponsePtr CLibrarianResponseType::CreateResponse() const {
  if (BW_IS_NULL(m_pfCreateResponse)) return CLibrarianResponsePtr();
  return m_pfCreateResponse();
}

CLibrarianResponseType::CTypeMap& CLibrarianResponseType::GetTypeMap() {
  static CTypeMap s_objTypeMap;
  return s_objTypeMap;
}

bool CLibrarianResponseType::RegisterAllTypes() {
  CTypeMap& objTypeMap = GetTypeMap();
  for (CLibrarianResponseType* pType : AllTypes()) objTypeMap.Register(pType);
  return true;
}

bool CLibrarianResponseType::UnregisterAllTypes() { return GetTypeMap().Clear(); }

const CLibrarianResponseType* CLibrarianResponseType::GetType(const CBWString& strName) {
  return GetTypeMap().Find(strName);
}

CLibrarianResponsePtr CLibrarianResponseType::CreateResponse(const CBWString& strName) {
  const CLibrarianResponseType* pType = GetType(strName);
  if (BW_IS_NULL(pType)) {
    BW_LOG_ERROR(VELMORA, "Unknown librarian response type: '%s'", strName.c_str());
    return CLibrarianResponsePtr();
  }
  CLibrarianResponsePtr spResponse = pType->CreateResponse();
  if (BW_IS_NULL(spResponse)) {
    BW_LOG_ERROR(VELMORA, "Failed to create response of type '%s'", strName.c_str());
    return CLibrarianResponsePtr();
  }
  return spResponse;
}
