#include "core/protocol/librarian_response_type.h"

#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// Every response type's record, in registration order. Each response type adds its record
// here when it is written.
const std::vector<CLibrarianResponseType*>& AllTypes() {
  static const std::vector<CLibrarianResponseType*> s_vecTypes = {};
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
