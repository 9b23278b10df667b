// A small stand-in for the librarian engine, for tests of the protocol below the engine: it
// hands out petition tokens from 0, keeps what every petition was filed with, answers
// status polls from a script of the test's own and agrees to quit only while it holds no
// petition, as the engine does. Thread-safe: a serving thread calls it while the test
// reads it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/protocol/librarian_base.h"

namespace velmora_test {

// What one petition was filed with, and what happened to it since.
struct FiledPetition {
  int nToken = -1;
  std::string strOperation;  // the librarian operation, e.g. "PetitionPlayCWProductRef"
  CCWProductRef objProductRef;
  CCWConnectData objConnectData;
  CBWString strProduct;         // the repair petitions' product name
  std::string strSaveDescJSON;  // the save petition's descriptor, as JSON text
  CBWString strArchivesDir;
  bool bFlag = false;  // force update, or force wipe
  int nPolls = 0;
  bool bForgotten = false;
};

class CLibrarianEngineHost final : public CLibrarianBase {
 public:
  using Clock = std::chrono::steady_clock;
  // The status of a held petition at its nPoll-th poll (counted from 0).
  using StatusScript = std::function<CChangePlanStatus(const FiledPetition& rPetition, int nPoll)>;

  static std::shared_ptr<CLibrarianEngineHost> Create();
  CLibrarianEngineHost() = default;
  ~CLibrarianEngineHost() = default;

  // Without a script every held petition is READY_TO_START.
  void SetStatusScript(StatusScript fnScript);
  // Every librarian operation fails from now on (or no longer).
  void SetRefuseEverything(bool bRefuse);

  std::vector<FiledPetition> GetPetitions() const;
  // Every token asked to be forgotten, in order, held or not (also while refusing).
  std::vector<int> GetForgetRequests() const;
  // Every status poll: the token and when it came.
  std::vector<std::pair<int, Clock::time_point>> GetPolls() const;
  bool HasAgreedToQuit() const;

  // In process: Respond, then an Error goes into *pStrError (true) or the log (false);
  // anything else goes to HandleResponse.
  bool MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError = nullptr) override;
  bool PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                           const CCWConnectData& rCWConnectData) override;
  bool PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                            const CCWConnectData& rCWConnectData, bool bForceUpdate) override;
  bool PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                     const CCWConnectData& rCWConnectData) override;
  bool PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                      const CCWConnectData& rCWConnectData) override;
  bool PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                const CCWConnectData& rCWConnectData) override;
  bool PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) override;
  bool PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                             bool bForceWipeContent) override;
  // A token that is not held (never given, or forgotten) answers a status in state ERROR.
  bool RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) override;
  // Any token is accepted.
  bool RequestPetitionForget(int nPetitionToken) override;
  bool RequestQuit(bool* pbWillQuit) override;
  bool GatewayThreadUpdate() override { return true; }
  bool MainThreadUpdate() override { return true; }

 private:
  bool File(int* pnPetitionToken, FiledPetition objPetition);

  mutable std::mutex m_mutex;
  StatusScript m_fnScript;
  bool m_bRefuse = false;
  bool m_bAgreedToQuit = false;
  std::vector<FiledPetition> m_vecPetitions;  // index == token
  std::vector<int> m_vecForgetRequests;
  std::vector<std::pair<int, Clock::time_point>> m_vecPolls;
};

}  // namespace velmora_test
