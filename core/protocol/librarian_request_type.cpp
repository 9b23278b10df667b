/*
 * Gathers the records of the request types in one list and hands it to the registry, which can
 * then create a request from its name. A new request type needs its header included here and its
 * record added to the list, or RegisterAllTypes will not register it.
 */
#include "core/protocol/librarian_request_type.h"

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

const std::vector<CLibrarianRequestType*>& CLibrarianRequestType::AllTypes() {
  // Built once, on the first call. The list takes just the addresses of the records, so building
  // it does not depend on the order in which other source files construct them.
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

bool CLibrarianRequestType::RegisterAllTypes() { return RegisterTypes(AllTypes()); }
