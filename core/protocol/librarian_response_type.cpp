/*
 * Lists the static records of the response types and hands them to the registry, which later finds
 * a factory by name.
 */
#include "core/protocol/librarian_response_type.h"

#include "core/protocol/librarian_res_change_plan_status.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_no.h"
#include "core/protocol/librarian_res_ok.h"
#include "core/protocol/librarian_res_petition.h"
#include "core/protocol/librarian_res_test.h"

const std::vector<CLibrarianResponseType*>& CLibrarianResponseType::AllTypes() {
  // Holds pointers, not copies, so the registered records are the ones GetType returns.
  // RegisterAllTypes does not register a type left out here.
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

bool CLibrarianResponseType::RegisterAllTypes() { return RegisterTypes(AllTypes()); }
