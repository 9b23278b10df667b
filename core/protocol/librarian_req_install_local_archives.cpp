/*
 * Asks the librarian to install from a local folder of archives, optionally wiping content first.
 * The folder and the wipe flag travel as two keys beside "type", are read back into the same
 * members on the answering side, and go from there into the librarian call made by Respond. No
 * connect data is involved, which is why the credentials update leaves the object as it is.
 */
#include "core/protocol/librarian_req_install_local_archives.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"
#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_petition.h"

CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_InstallLocalArchives("InstallLocalArchives",
                                                                  &CLibrarianReq_InstallLocalArchives::Create);

CLibrarianRequestPtr CLibrarianReq_InstallLocalArchives::Create() {
  return std::make_shared<CLibrarianReq_InstallLocalArchives>();
}

CLibrarianReq_InstallLocalArchivesPtr CLibrarianReq_InstallLocalArchives::Create(const CBWString& rStrArchivesDir,
                                                                                 bool bForceWipeContent) {
  return std::make_shared<CLibrarianReq_InstallLocalArchives>(rStrArchivesDir, bForceWipeContent);
}

const CLibrarianRequestType* CLibrarianReq_InstallLocalArchives::GetStaticRequestType() {
  return &LIBRARIAN_REQUEST_TYPE_InstallLocalArchives;
}

bool CLibrarianReq_InstallLocalArchives::ToJSON(json::Object& rRequest) const {
  // The base goes first because it writes "type", the key that tells the receiver which request
  // this is.
  if (BW_CALL_FAILED(CLibrarianRequest::ToJSON(rRequest))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_ARCHIVES_DIR, m_strArchivesDir))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rRequest, SZ_FORCE_WIPE_CONTENT, m_bForceWipeContent))) return false;
  return true;
}

bool CLibrarianReq_InstallLocalArchives::FromJSON(const json::Object& rRequest, CBWString& rStrError) {
  if (BW_CALL_FAILED(CLibrarianRequest::FromJSON(rRequest, rStrError))) return false;
  // The folder is read before the flag, so a failure on the flag returns false with the new folder
  // already stored. Use the object only after true.
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_ARCHIVES_DIR, m_strArchivesDir, &rStrError))) return false;
  if (BW_CALL_FAILED(JSON_GetPropValue(rRequest, SZ_FORCE_WIPE_CONTENT, m_bForceWipeContent, &rStrError))) {
    return false;
  }
  return true;
}

CLibrarianResponsePtr CLibrarianReq_InstallLocalArchives::Respond(CLibrarianBase* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return MissingLibrarian();
  int nPetitionToken = -1;
  // The folder is passed on exactly as received, and an empty one is not filtered out here. With
  // "/data/a" and false, the librarian gets that path, no wipe, and the address for the token.
  if (BW_CALL_FAILED(
          pLibrarian->PetitionAuthorizeInstallLocalArchives(&nPetitionToken, m_strArchivesDir, m_bForceWipeContent))) {
    return CLibrarianRes_Error::Create("Failed to request install archive dir '%s'.", m_strArchivesDir.c_str());
  }
  return CLibrarianRes_Petition::Create(nPetitionToken);
}

// True tells the caller that the request can be sent again unchanged.
bool CLibrarianReq_InstallLocalArchives::UpdateProxyCredentials(const CProxyCredentials&) { return true; }
