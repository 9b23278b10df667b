/*
 * Plays the librarian's engine inside the test process: it carries out no petition, but records
 * what was asked and answers polls from a script. MakeRequest() hands the host to a request; the
 * Petition methods each fill a FiledPetition and store it through File(), which gives out the
 * token that later polls and forget requests use. One mutex guards the records, the script and the
 * refuse switch, so a test can read or change them while another thread makes requests.
 */
#include "tests/support/librarian_engine_host.h"

#include <utility>

#include "common/logging/log.h"
#include "core/protocol/librarian_request.h"
#include "core/protocol/librarian_response.h"

namespace velmora_test {

std::shared_ptr<CLibrarianEngineHost> CLibrarianEngineHost::Create() {
  return std::make_shared<CLibrarianEngineHost>();
}

// Takes effect from the next poll; one that has already copied the old script still finishes with
// it. An empty function brings back the default answer, ready to start.
void CLibrarianEngineHost::SetStatusScript(StatusScript fnScript) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fnScript = std::move(fnScript);
}

// While set, filing, polling, forgetting and quitting return false. Petitions already held stay,
// and are served again once it is cleared.
void CLibrarianEngineHost::SetRefuseEverything(bool bRefuse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bRefuse = bRefuse;
}

// A copy, so its poll counts and forgotten marks are those of the moment of the call.
std::vector<FiledPetition> CLibrarianEngineHost::GetPetitions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecPetitions;
}

// Holds each token as it was asked for, including repeated, unknown and refused ones.
std::vector<int> CLibrarianEngineHost::GetForgetRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecForgetRequests;
}

// Polls of unknown or forgotten tokens are included; refused polls are not.
std::vector<std::pair<int, CLibrarianEngineHost::Clock::time_point>> CLibrarianEngineHost::GetPolls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecPolls;
}

bool CLibrarianEngineHost::HasAgreedToQuit() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bAgreedToQuit;
}

// Holds no lock here: Respond() is given this host, whose methods lock the non-recursive mutex
// themselves.
bool CLibrarianEngineHost::MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError) {
  if (!spRequest) return false;
  CLibrarianResponsePtr spResponse = spRequest->Respond(this);
  if (!spResponse) return false;
  if (!spResponse->IsError()) return spRequest->HandleResponse(spResponse);
  CBWString strMessage;
  spResponse->GetErrorMessage(strMessage);
  // With pStrError given, an error response still returns true, so the caller must look at the
  // string to tell it from success. Without it, the message is logged and the result is false.
  if (pStrError != nullptr) {
    *pStrError = strMessage;
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Received error response: %s", strMessage.c_str());
  return false;
}

// The token is the petition's index in m_vecPetitions: the first filed gets 0, the second 1.
// Entries are never erased, so a token stays valid as an index. A refused petition leaves no
// record and uses up no token.
bool CLibrarianEngineHost::File(int* pnPetitionToken, FiledPetition objPetition) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bRefuse || pnPetitionToken == nullptr) return false;
  objPetition.nToken = static_cast<int>(m_vecPetitions.size());
  // Moves the petition away, so the token is read back from the stored entry.
  m_vecPetitions.push_back(std::move(objPetition));
  *pnPetitionToken = m_vecPetitions.back().nToken;
  return true;
}

bool CLibrarianEngineHost::PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                               const CCWConnectData& rCWConnectData) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionStatusOfInstallCWProductRef";
  objPetition.objProductRef = rProductRef;
  objPetition.objConnectData = rCWConnectData;
  return File(pnPetitionToken, std::move(objPetition));
}

bool CLibrarianEngineHost::PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                                const CCWConnectData& rCWConnectData,
                                                                bool bForceUpdate) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionAuthorizeInstallCWProductRef";
  objPetition.objProductRef = rProductRef;
  objPetition.objConnectData = rCWConnectData;
  // bFlag holds the force-update choice here and the wipe choice for local archives; strOperation
  // tells which is meant.
  objPetition.bFlag = bForceUpdate;
  return File(pnPetitionToken, std::move(objPetition));
}

bool CLibrarianEngineHost::PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                                         const CCWConnectData& rCWConnectData) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionStatusOfRepairProduct";
  objPetition.strProduct = rStrProduct;
  objPetition.objConnectData = rCWConnectData;
  return File(pnPetitionToken, std::move(objPetition));
}

bool CLibrarianEngineHost::PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                                          const CCWConnectData& rCWConnectData) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionAuthorizeRepairProduct";
  objPetition.strProduct = rStrProduct;
  objPetition.objConnectData = rCWConnectData;
  return File(pnPetitionToken, std::move(objPetition));
}

bool CLibrarianEngineHost::PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                    const CCWConnectData& rCWConnectData) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionPlayCWProductRef";
  objPetition.objProductRef = rProductRef;
  objPetition.objConnectData = rCWConnectData;
  return File(pnPetitionToken, std::move(objPetition));
}

bool CLibrarianEngineHost::PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionAddSavePlayable";
  json::Object objDesc;
  rSavePlayableDesc.ToJSON(objDesc);
  // Kept as JSON text, so that a test can check the description in the form ToJSON() gives it.
  objPetition.strSaveDescJSON = objDesc.ToText();
  return File(pnPetitionToken, std::move(objPetition));
}

bool CLibrarianEngineHost::PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                                                 bool bForceWipeContent) {
  FiledPetition objPetition;
  objPetition.strOperation = "PetitionAuthorizeInstallLocalArchives";
  objPetition.strArchivesDir = rStrArchivesDir;
  objPetition.bFlag = bForceWipeContent;
  return File(pnPetitionToken, std::move(objPetition));
}

// Works in two steps: under the lock it logs the poll and copies what the script needs, then it
// makes the answer without the lock.
bool CLibrarianEngineHost::RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) {
  StatusScript fnScript;
  FiledPetition objPetition;
  int nPoll = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bRefuse || pStatus == nullptr) return false;
    m_vecPolls.emplace_back(nPetitionToken, Clock::now());
    const bool bHeld = nPetitionToken >= 0 && nPetitionToken < static_cast<int>(m_vecPetitions.size()) &&
                       !m_vecPetitions[nPetitionToken].bForgotten;
    // An unknown or forgotten token is answered, not refused: the call returns true with an error
    // state, and the script is not asked.
    if (!bHeld) {
      *pStatus = CChangePlanStatus();
      pStatus->SetState(CHANGE_STATE_ERROR);
      return true;
    }
    // The script gets the count before this poll, while the copy taken next already includes it:
    // on the first poll nPoll is 0 and objPetition.nPolls is 1.
    nPoll = m_vecPetitions[nPetitionToken].nPolls++;
    objPetition = m_vecPetitions[nPetitionToken];
    // A copy, so that SetStatusScript() on another thread cannot replace the function while it
    // runs.
    fnScript = m_fnScript;
  }
  // The script runs outside the lock, so it may look at the host itself.
  if (fnScript) {
    *pStatus = fnScript(objPetition, nPoll);
  } else {
    *pStatus = CChangePlanStatus();
    pStatus->SetState(CHANGE_STATE_READY_TO_START);
  }
  return true;
}

bool CLibrarianEngineHost::RequestPetitionForget(int nPetitionToken) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Recorded before the refusal check, so a test sees the attempt even when it is turned down.
  m_vecForgetRequests.push_back(nPetitionToken);
  if (m_bRefuse) return false;
  if (nPetitionToken >= 0 && nPetitionToken < static_cast<int>(m_vecPetitions.size())) {
    // Only marked, since erasing the entry would shift the tokens of later petitions. An unknown
    // token changes nothing and still returns true.
    m_vecPetitions[nPetitionToken].bForgotten = true;
  }
  return true;
}

// Agrees once no petition is held, so a host with none filed agrees at once. With petitions 0 and
// 1 filed and only 0 forgotten, the answer is no, though the call itself returns true.
bool CLibrarianEngineHost::RequestQuit(bool* pbWillQuit) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bRefuse || pbWillQuit == nullptr) return false;
  bool bHoldsPetition = false;
  for (const FiledPetition& rPetition : m_vecPetitions) bHoldsPetition = bHoldsPetition || !rPetition.bForgotten;
  // Never set back to false: after agreeing once, the host keeps answering yes, even if another
  // petition is filed later.
  if (!bHoldsPetition) m_bAgreedToQuit = true;
  *pbWillQuit = m_bAgreedToQuit;
  return true;
}

}  // namespace velmora_test
