/*
 * Asks the librarian whether it will quit, turns its decision into an OK or No answer, and on the
 * asking side turns that answer back into a flag.
 */
#include "core/protocol/librarian_req_quit.h"

#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_no.h"
#include "core/protocol/librarian_res_ok.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_Quit("Quit", &CLibrarianReq_Quit::Create);

CLibrarianRequestPtr CLibrarianReq_Quit::Create() { return std::make_shared<CLibrarianReq_Quit>(); }

const CLibrarianRequestType* CLibrarianReq_Quit::GetStaticRequestType() { return &LIBRARIAN_REQUEST_TYPE_Quit; }

CLibrarianResponsePtr CLibrarianReq_Quit::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  bool bWillQuit = false;
  // A failed call becomes an Error, which keeps No for a librarian that did answer.
  if (BW_CALL_FAILED(pLibrarian->RequestQuit(&bWillQuit))) return CLibrarianRes_Error::Create("Failed to request quit");
  return bWillQuit ? CLibrarianRes_OK::Create() : CLibrarianRes_No::Create();
}

bool CLibrarianReq_Quit::HandleResponse(CLibrarianResponsePtr spResponse) {
  if (BW_IS_NULL_ARG(spResponse)) return false;
  // Returning here leaves m_bWillQuit as it was.
  if (BW_CHECK_FAILED(!spResponse->IsError())) return false;
  // An answer of another type that is no Error counts as "will not quit".
  m_bWillQuit = spResponse->IsOK();
  return true;
}
