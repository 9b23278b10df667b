#include "core/protocol/librarian_request_type.h"

#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// Every request type's record, in registration order. Each request type adds its record
// here when it is written, keeping this order: AddSavePlayable, AuthorizeInstallCWProductRef,
// AuthorizeRepairProduct, InstallLocalArchives, KeepAlive, PetitionForget, PetitionStatus,
// PlayCWProductRef, Quit, StatusOfInstallCWProductRef, StatusOfRepairProduct, Test.
const std::vector<CLibrarianRequestType*>& AllTypes() {
  static const std::vector<CLibrarianRequestType*> s_vecTypes = {};
  return s_vecTypes;
}

}  // namespace

CLibrarianRequestPtr CLibrarianRequestType::CreateRequest() const {
  if (BW_IS_NULL(m_pfCreateRequest)) return CLibrarianRequestPtr();
  return m_pfCreateRequest();
}

CLibrarianRequestType::CTypeMap& CLibrarianRequestType::GetTypeMap() {
  static CTypeMap s_objTypeMap;
  return s_objTypeMap;
}

bool CLibrarianRequestType::RegisterAllTypes() {
  CTypeMap& objTypeMap = GetTypeMap();
  for (CLibrarianRequestType* pType : AllTypes()) objTypeMap.Register(pType);
  return true;
}

bool CLibrarianRequestType::UnregisterAllTypes() { return GetTypeMap().Clear(); }

const CLibrarianRequestType* CLibrarianRequestType::GetType(const CBWString& strName) {
  return GetTypeMap().Find(strName);
}

CLibrarianRequestPtr CLibrarianRequestType::CreateRequest(const CBWString& strName) {
  const CLibrarianRequestType* pType = GetType(strName);
  if (BW_IS_NULL(pType)) {
    BW_LOG_ERROR(VELMORA, "Unknown librarian request type: '%s'", strName.c_str());
    return CLibrarianRequestPtr();
  }
  CLibrarianRequestPtr spRequest = pType->CreateRequest();
  if (BW_IS_NULL(spRequest)) {
    BW_LOG_ERROR(VELMORA, "Failed to create request of type '%s'", strName.c_str());
    return CLibrarianRequestPtr();
  }
  return spRequest;
}
