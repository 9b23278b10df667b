#include "core/protocol/librarian_request_type.h"

#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_req_add_save_playable.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_authorize_repair_product.h"
#include "core/protocol/librarian_req_install_local_archives.h"
#include "core/protocol/librarian_req_keep_alive.h"
#include "core/protocol/librarian_req_petition_forget.h"
#include "core/protocol/librarian_req_petition_status.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_req_quit.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_repair_product.h"
#include "core/protocol/librarian_req_test.h"

namespace {

// Every request type's record, in registration order.
const std::vector<CLibrarianRequestType*>& AllTypes() {
  static const std::vector<CLibrarianRequestType*> s_vecTypes = {
      &LIBRARIAN_REQUEST_TYPE_AddSavePlayable,
      &LIBRARIAN_REQUEST_TYPE_AuthorizeInstallCWProductRef,
      &LIBRARIAN_REQUEST_TYPE_AuthorizeRepairProduct,
      &LIBRARIAN_REQUEST_TYPE_InstallLocalArchives,
      &LIBRARIAN_REQUEST_TYPE_KeepAlive,
      &LIBRARIAN_REQUEST_TYPE_PetitionForget,
      &LIBRARIAN_REQUEST_TYPE_PetitionStatus,
      &LIBRARIAN_REQUEST_TYPE_PlayCWProductRef,
      &LIBRARIAN_REQUEST_TYPE_Quit,
      &LIBRARIAN_REQUEST_TYPE_StatusOfInstallCWProductRef,
      &LIBRARIAN_REQUEST_TYPE_StatusOfRepairProduct,
      &LIBRARIAN_REQUEST_TYPE_Test,
  };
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
