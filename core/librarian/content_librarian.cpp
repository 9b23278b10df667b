/*
 * Turns client petitions into change plans and drives those plans until they finish, fail or fall
 * idle. The gateway side owns the token map: it adds petitions, answers status polls and deletes
 * petitions. The main thread owns the plans and steps them in MainThreadUpdate. Petitions cross
 * between the two through three queues: new and forgotten ones go to the main thread, dead ones
 * come back. A petition may be deleted only after the main thread has let go of it, so the order
 * of flags and pushes matters throughout. Plans and products are shared pointers, and a product
 * lives only while something holds it.
 */
#include "core/librarian/content_librarian.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"
#include "core/librarian/librarian_change_plan.h"
#include "core/model/content_path.h"
#include "core/product_folder/product_folder.h"
#include "core/protocol/librarian_request.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_response.h"

namespace {

// On a 64-bit build only the low 32 bits remain, so 0x7F1234567890 is logged as 0x34567890. That
// is enough to match log lines, but it does not identify an object for certain.
unsigned LogAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// How long a service that is ending waits for disk work that a plan's clean-up queued; what
// it leaves goes at the next start.
constexpr std::chrono::seconds kShutdownCleanUpWait(10);

}  // namespace

CContentLibrarian::CContentLibrarian(const CContentLocator& objContentLocator, LayerMatchMethod eLayerMatchMethod,
                                     bool bUseProxyResolver, bool bRequestChunkAddresses)
    : m_objContentLocator(objContentLocator),
      m_eLayerMatchMethod(eLayerMatchMethod),
      m_bUseProxyResolver(bUseProxyResolver),
      m_bRequestChunkAddresses(bRequestChunkAddresses) {}

CContentLibrarian::~CContentLibrarian() {
  // Plans only point at petitions; release them first, then delete every petition once.
  for (PlanMap& rMap : m_aMapChangePlans) rMap.clear();
  m_vecPlansSetAside.clear();
  // One petition can be in several places at once, for example in the token map and in the new
  // queue, or in both the new and the forgotten queue after its map entry is gone. The set reduces
  // these to one pointer each, so no petition is deleted twice. Neither update may still be
  // running by now.
  std::unordered_set<CChangePetition*> setPetitions;
  for (const auto& [nToken, pPetition] : m_mapPetitions) setPetitions.insert(pPetition);
  CChangePetition* pPetition = nullptr;
  while (m_queueNewPetitions.TryPop(pPetition)) setPetitions.insert(pPetition);
  while (m_queueForgottenPetitions.TryPop(pPetition)) setPetitions.insert(pPetition);
  while (m_queueDeadPetitions.TryPop(pPetition)) setPetitions.insert(pPetition);
  for (CChangePetition* p : setPetitions) delete p;
}

CContentLibrarianPtr CContentLibrarian::Create(const CContentLocator& objContentLocator,
                                               LayerMatchMethod eLayerMatchMethod, bool bUseProxyResolver,
                                               bool bRequestChunkAddresses) {
  auto spLibrarian = std::make_shared<CContentLibrarian>(objContentLocator, eLayerMatchMethod, bUseProxyResolver,
                                                         bRequestChunkAddresses);
  if (BW_CREATE_FAILED(spLibrarian)) return nullptr;
  return spLibrarian;
}

bool CContentLibrarian::MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError) {
  if (BW_IS_NULL_ARG(spRequest)) return false;
  CLibrarianResponsePtr spResponse = spRequest->Respond(this);
  if (BW_IS_NULL(spResponse)) return false;
  if (auto* pError = dynamic_cast<CLibrarianRes_Error*>(spResponse.get())) {
    // With pStrError given, an error response counts as an answered request: the result is true
    // and the caller must look at the text. Without it the error is logged and the result is
    // false.
    if (pStrError) {
      *pStrError = pError->m_strMessage;
      return true;
    }
    BW_LOG_ERROR(VELMORA, "Received error response: %s", pError->m_strMessage.c_str());
    return false;
  }
  return !BW_CALL_FAILED(spRequest->HandleResponse(spResponse));
}

// Takes ownership of pPetition, also on failure. The callers below pass a fresh object straight
// from new and keep no pointer with which they could free it.
bool CContentLibrarian::AddPetition(int* pnPetitionToken, CChangePetition* pPetition) {
  if (BW_IS_NULL_ARG(pnPetitionToken) || BW_IS_NULL_ARG(pPetition)) {
    delete pPetition;
    return false;
  }
  const int nToken = m_nNextPetitionToken++;
  pPetition->m_nPetitionToken = nToken;
  if (m_mapPetitions.count(nToken) != 0) BW_LOG_INFO(VELMORA, "Replacing existing petition with token %d.", nToken);
  BW_LOG_INFO(VELMORA, "Petition (%d) 0x%08X added", nToken, LogAddress(pPetition));
  m_mapPetitions[nToken] = pPetition;
  // The token and the map entry are set before the push, since the main thread may take the
  // petition at once. The wake comes after it; a wake sent earlier could find the queue empty and
  // let the main thread sleep again.
  m_queueNewPetitions.Push(pPetition);
  WakeMainThread();
  *pnPetitionToken = nToken;
  return true;
}

// Like the petition methods that follow, this only chooses the petition's class. The class decides
// which plan map is searched and what kind of plan is created, later and on the main thread, so
// true here means queued and not started.
bool CContentLibrarian::PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                            const CCWConnectData& rCWConnectData) {
  return !BW_CALL_FAILED(
      AddPetition(pnPetitionToken, new CChangePetition_StatusOfInstallCWProductRef(rProductRef, rCWConnectData)));
}

bool CContentLibrarian::PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                             const CCWConnectData& rCWConnectData, bool bForceUpdate) {
  return !BW_CALL_FAILED(AddPetition(
      pnPetitionToken, new CChangePetition_AuthorizeInstallCWProductRef(rProductRef, rCWConnectData, bForceUpdate)));
}

bool CContentLibrarian::PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                                      const CCWConnectData& rCWConnectData) {
  return !BW_CALL_FAILED(
      AddPetition(pnPetitionToken, new CChangePetition_StatusOfRepairProduct(rStrProduct, rCWConnectData)));
}

bool CContentLibrarian::PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                                       const CCWConnectData& rCWConnectData) {
  return !BW_CALL_FAILED(
      AddPetition(pnPetitionToken, new CChangePetition_AuthorizeRepairProduct(rStrProduct, rCWConnectData)));
}

bool CContentLibrarian::PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                 const CCWConnectData& rCWConnectData) {
  return !BW_CALL_FAILED(
      AddPetition(pnPetitionToken, new CChangePetition_PlayCWProductRef(rProductRef, rCWConnectData)));
}

bool CContentLibrarian::PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) {
  return !BW_CALL_FAILED(AddPetition(pnPetitionToken, new CChangePetition_AddSavePlayable(rSavePlayableDesc)));
}

bool CContentLibrarian::PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                                              bool bForceWipeContent) {
  return !BW_CALL_FAILED(AddPetition(
      pnPetitionToken, new CChangePetition_InstallLocalArchives(CBWString(), rStrArchivesDir, bForceWipeContent)));
}

bool CContentLibrarian::RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) {
  if (BW_IS_NULL_ARG(pStatus)) return false;
  auto it = m_mapPetitions.find(nPetitionToken);
  if (it != m_mapPetitions.end()) return it->second->GetStatus(*pStatus);
  BW_LOG_INFO(VELMORA, "No petition with token %d.  Must have timed out.  Returning error.", nPetitionToken);
  *pStatus = CChangePlanStatus();
  // An unknown token is reported through the state while the call itself succeeds. Petitions that
  // timed out, were forgotten or could not be given a plan all end up here once their map entry is
  // gone.
  pStatus->m_eState = CHANGE_STATE_ERROR;
  return true;
}

bool CContentLibrarian::RequestPetitionForget(int nPetitionToken) {
  auto it = m_mapPetitions.find(nPetitionToken);
  if (it == m_mapPetitions.end()) {
    BW_LOG_INFO(VELMORA, "No petition with token %d.  Must have timed out.  No need to do anything.", nPetitionToken);
    return true;
  }
  CChangePetition* pPetition = it->second;
  m_mapPetitions.erase(it);
  // Set before the push, and on the same side that empties the dead queue, so from now on one dead
  // entry is not enough to delete the petition. It cannot be deleted here, because a plan or the
  // new queue may still hold it.
  pPetition->m_bForgotten = true;
  m_queueForgottenPetitions.Push(pPetition);
  WakeMainThread();
  return true;
}

// Agrees to quit only while no petition is in the map. Once given, the agreement stands for later
// calls too, even if a petition has been added since.
bool CContentLibrarian::RequestQuit(bool* pbWillQuit) {
  if (m_mapPetitions.empty()) m_bQuitRequested = true;
  if (pbWillQuit) *pbWillQuit = m_bQuitRequested;
  return true;
}

bool CContentLibrarian::GatewayThreadUpdate() { return ProcessTimedOutPetitions(); }

bool CContentLibrarian::ProcessTimedOutPetitions() {
  CChangePetition* pPetition = nullptr;
  while (m_queueDeadPetitions.TryPop(pPetition)) {
    if (BW_IS_NULL(pPetition)) continue;
    // A forgotten petition also passes the forgotten queue; the main thread sends it here a
    // second time once it has taken it from there, and only then is it deleted.
    ++pPetition->m_nDeadEntries;
    // A petition that only timed out has one entry, so its count reaches 1 and it is deleted. For
    // a forgotten one, the first entry gives 1 and it is kept; the second gives 2, and by then it
    // has left the plans and the other queues.
    if (pPetition->m_bForgotten && pPetition->m_nDeadEntries < 2) continue;
    BW_LOG_INFO(VELMORA, "Petition (%d) 0x%08X timed out", pPetition->m_nPetitionToken, LogAddress(pPetition));
    // A forgotten petition has already left the map, so the entry is erased only if it still
    // belongs to this very petition.
    auto it = m_mapPetitions.find(pPetition->m_nPetitionToken);
    if (it != m_mapPetitions.end() && it->second == pPetition) m_mapPetitions.erase(it);
    delete pPetition;
  }
  return true;
}

// Puts a petition into the dead queue once, however many ways it ends. Without the flag, a timeout
// followed by a forget would add an extra entry, and the petition could be deleted while another
// entry still pointed at it. The flag is set before the push because an unforgotten petition may
// be deleted as soon as it is queued.
void CContentLibrarian::RetirePetition(CChangePetition* pPetition) {
  if (pPetition->m_bRetired) return;
  pPetition->m_bRetired = true;
  m_queueDeadPetitions.Push(pPetition);
}

bool CContentLibrarian::OnPetitionTimedOut(CChangePetition* pPetition) {
  if (BW_IS_NULL_ARG(pPetition)) return false;
  RetirePetition(pPetition);
  return true;
}

bool CContentLibrarian::MainThreadUpdate() {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point timeStart = SteadyClock::now();
  // Drained first: whatever happens from here on, during the steps too, ends the wait below.
  m_objMainThreadWake.Drain();
  m_spProductFolders->LetGoOfEndedDeletions();
  ProcessNewPetitions();
  ProcessForgottenPetitions();
  ExecuteChangePlans();
  // The interval runs from the start of the update, so work shortens the wait: with an interval of
  // 100 ms and 30 ms of work, at most 70 ms are waited. A wake ends the wait earlier, and an
  // update that overruns does not wait.
  const SteadyClock::duration tdLeft = m_tdTickInterval - (SteadyClock::now() - timeStart);
  if (tdLeft > SteadyClock::duration::zero()) m_objMainThreadWake.WaitFor(tdLeft);
  return true;
}

bool CContentLibrarian::ProcessNewPetitions() {
  CChangePetition* pPetition = nullptr;
  while (m_queueNewPetitions.TryPop(pPetition)) {
    if (BW_IS_NULL(pPetition)) continue;
    pPetition->m_bTakenNew = true;
    // A petition can be added and forgotten after this queue was drained but before the forgotten
    // queue is. The forget is then handled first and adds one dead entry without retiring the
    // petition. Retiring it here adds the second, so it is deleted only after leaving both queues.
    if (pPetition->m_bForgetSeen) {
      RetirePetition(pPetition);
      continue;
    }
    if (BW_CALL_FAILED(ProcessNewPetition(pPetition))) RetirePetition(pPetition);
  }
  return true;
}

// Petitions of one type that agree in these three values share a plan. Nothing else in a petition
// tells plans apart, so differing options meet in the same plan through UpdateChangePlan.
CContentLibrarian::PlanKey CContentLibrarian::KeyOf(const CChangePetition& rPetition) {
  return PlanKey{rPetition.m_objProductRef, rPetition.m_strWarehouse, rPetition.m_strSubject};
}

bool CContentLibrarian::ProcessNewPetition(CChangePetition* pPetition) {
  // The plan type is used directly as the array index, so it must be one of the real kinds and not
  // the count.
  PlanMap& rMap = m_aMapChangePlans[pPetition->GetChangePlanType()];
  const PlanKey objKey = KeyOf(*pPetition);
  auto itChangePlan = rMap.find(objKey);
  CLibrarianChangePlanPtr spChangePlan;
  if (itChangePlan != rMap.end() && !BW_IS_NULL(itChangePlan->second)) spChangePlan = itChangePlan->second;
  // A failed plan answers ERROR to the petitions it has and goes with them. One giving up
  // still has disk work and locks, and a finished one an answer for its own petitions: it
  // is set aside until they are done. Either way a new petition gets a fresh plan, which
  // waits for the old one's locks like any other.
  const bool bFailed = spChangePlan && spChangePlan->GetChangeState() == CHANGE_STATE_ERROR;
  if (!spChangePlan || bFailed || spChangePlan->IsGivingUp() || !spChangePlan->TakesNewPetitions()) {
    CLibrarianChangePlanPtr spNewChangePlan = pPetition->CreateChangePlan(this);
    // The new plan is created before the old one is touched, so a failure here leaves the old plan
    // in the map as it was.
    if (BW_CREATE_FAILED(spNewChangePlan)) return false;
    if (bFailed) {
      spChangePlan->ForceTimeOut();
    } else if (spChangePlan) {
      BW_LOG_INFO(VELMORA, "Change plan 0x%08X is set aside for 0x%08X", spChangePlan->LogId(),
                  spNewChangePlan->LogId());
      // Keeps the old plan alive, since the assignment below overwrites the map's pointer to it.
      m_vecPlansSetAside.push_back(spChangePlan);
    }
    rMap[objKey] = spNewChangePlan;
    spChangePlan = spNewChangePlan;
  } else if (BW_CALL_FAILED(spChangePlan->ReviewForNewPetition())) {
    return false;
  }
  // The plan learns what the petition wants before the petition is attached to it. If either call
  // fails, the caller retires the petition, while the plan stays in the map until it times out.
  if (BW_CALL_FAILED(pPetition->UpdateChangePlan(spChangePlan))) return false;
  return !BW_CALL_FAILED(spChangePlan->AddPetition(pPetition));
}

bool CContentLibrarian::ProcessForgottenPetitions() {
  CChangePetition* pPetition = nullptr;
  while (m_queueForgottenPetitions.TryPop(pPetition)) {
    if (BW_IS_NULL(pPetition)) continue;
    ProcessForgottenPetition(pPetition);
  }
  return true;
}

bool CContentLibrarian::ProcessForgottenPetition(CChangePetition* pPetition) {
  pPetition->m_bForgetSeen = true;
  // A petition not yet taken from the new queue is known to no plan, and a retired one already has
  // its first dead entry. In both cases only the push at the end is needed.
  if (pPetition->m_bTakenNew && !pPetition->m_bRetired) {
    PlanMap& rMap = m_aMapChangePlans[pPetition->GetChangePlanType()];
    auto it = rMap.find(KeyOf(*pPetition));
    if (it != rMap.end() && !BW_IS_NULL(it->second)) it->second->RemovePetition(pPetition);
    // The map may by now hold a newer plan under the same key, so the plans set aside are asked as
    // well. This has to happen before the last push below, after which the petition may be deleted
    // at any moment.
    for (const CLibrarianChangePlanPtr& spSetAside : m_vecPlansSetAside) spSetAside->RemovePetition(pPetition);
    RetirePetition(pPetition);
  }
  // The second dead-queue entry of a forgotten petition: it has left the forgotten queue.
  m_queueDeadPetitions.Push(pPetition);
  return true;
}

// The main thread can be woken long before a tick is over, and a blocked plan should not retry on
// every wake. One waiting for a lock steps only after a lock was let go; one blocked otherwise
// steps once per interval, so with 100 ms it is not due 40 ms after its last step. Plans in other
// states are due on every update.
bool CContentLibrarian::IsStepDue(const CLibrarianChangePlan& rChangePlan,
                                  std::chrono::steady_clock::time_point timeNow) const {
  if (rChangePlan.GetChangeState() != CHANGE_STATE_BLOCKED) return true;
  if (rChangePlan.IsAwaitingLockLetGo()) return rChangePlan.HasLockLetGoSinceRefusal();
  return timeNow - rChangePlan.m_timeLastStep >= m_tdTickInterval;
}

// Plans set aside are no longer stepped. They only finish giving up and keep answering the
// petitions they already have, and they go once both are over.
void CContentLibrarian::UpdatePlansSetAside() {
  for (auto it = m_vecPlansSetAside.begin(); it != m_vecPlansSetAside.end();) {
    CLibrarianChangePlan* pChangePlan = it->get();
    if (pChangePlan->IsGivingUp()) BW_CALL_FAILED(pChangePlan->GiveUp());
    BW_CALL_FAILED(pChangePlan->UpdateStatusOfPetitions());
    // Drops the petitions nobody polls any more; the plan's own idle time does not count.
    pChangePlan->IsTimedOut();
    if (pChangePlan->IsGivingUp() || pChangePlan->GetPetitionCount() != 0) {
      ++it;
      continue;
    }
    BW_LOG_INFO(VELMORA, "Removing change plan 0x%08X", pChangePlan->LogId());
    it = m_vecPlansSetAside.erase(it);
  }
}

bool CContentLibrarian::ExecuteChangePlans() {
  const std::chrono::steady_clock::time_point timeNow = std::chrono::steady_clock::now();
  UpdatePlansSetAside();
  for (PlanMap& rMap : m_aMapChangePlans) {
    // Keys are collected first and erased after the loop, because erasing the current entry would
    // invalidate the iterator of the range loop.
    std::vector<PlanKey> vecRemove;
    for (auto& [objKey, spChangePlan] : rMap) {
      if (!spChangePlan) {
        vecRemove.push_back(objKey);
        continue;
      }
      CLibrarianChangePlan* pChangePlan = spChangePlan.get();
      if (pChangePlan->IsGivingUp()) {
        BW_CALL_FAILED(pChangePlan->GiveUp());
      } else if (pChangePlan->GetChangeState() != CHANGE_STATE_ERROR && !pChangePlan->NeedsProxyCredentials() &&
                 IsStepDue(*pChangePlan, timeNow)) {
        pChangePlan->m_timeLastStep = timeNow;
        if (BW_CALL_FAILED(pChangePlan->Step())) {
          LogFailedPlan(*pChangePlan);
          // Giving up begins in the same update as the failure, so the status sent to the
          // petitions below already reflects it. Later updates continue it through the branch
          // above.
          BW_CALL_FAILED(pChangePlan->GiveUp());
        }
      }
      // Also runs for plans that were not stepped: one that needs proxy credentials takes no step
      // until NeedsProxyCredentials turns false.
      BW_CALL_FAILED(pChangePlan->UpdateProxyAuthStatus());
      // Comes before the idle test below. IsTimedOut also drops petitions nobody polls any more,
      // so it stands first in that condition and runs for plans giving up too.
      BW_CALL_FAILED(pChangePlan->UpdateStatusOfPetitions());
      // A plan giving up goes only once its disk work has ended, idle or not.
      if (pChangePlan->IsTimedOut() && !pChangePlan->IsGivingUp()) {
        BW_LOG_INFO(VELMORA, "Change plan 0x%08X timed out", pChangePlan->LogId());
        vecRemove.push_back(objKey);
      }
    }
    for (const PlanKey& objKey : vecRemove) {
      auto it = rMap.find(objKey);
      if (it == rMap.end()) continue;
      BW_LOG_INFO(VELMORA, "Removing change plan 0x%08X", it->second ? it->second->LogId() : 0u);
      rMap.erase(it);
    }
  }
  return true;
}

void CContentLibrarian::EndAllPlans() {
  std::vector<CLibrarianChangePlanPtr> vecPlans = m_vecPlansSetAside;
  for (const PlanMap& rMap : m_aMapChangePlans)
    for (const auto& [objKey, spChangePlan] : rMap)
      if (spChangePlan) vecPlans.push_back(spChangePlan);
  // Every plan is told to end before any is waited for, so their clean-up can overlap. The
  // deadline below is one limit for all of them together, not one for each plan.
  for (const CLibrarianChangePlanPtr& spChangePlan : vecPlans) spChangePlan->EndForShutdown();
  const auto timeEnd = std::chrono::steady_clock::now() + kShutdownCleanUpWait;
  for (;;) {
    // Drained before the plans are looked at, so that disk work ending during the look still cuts
    // the wait short.
    m_objMainThreadWake.Drain();
    bool bGivingUp = false;
    for (const CLibrarianChangePlanPtr& spChangePlan : vecPlans) {
      if (spChangePlan->IsGivingUp()) BW_CALL_FAILED(spChangePlan->GiveUp());
      // Asked again after GiveUp, so a plan that finished in this round no longer holds up the
      // loop.
      bGivingUp = bGivingUp || spChangePlan->IsGivingUp();
    }
    const auto timeNow = std::chrono::steady_clock::now();
    if (!bGivingUp || timeNow >= timeEnd) break;
    m_objMainThreadWake.WaitFor(timeEnd - timeNow);
  }
  std::vector<CLibrarianProductPtr> vecProducts;
  for (const CLibrarianChangePlanPtr& spChangePlan : vecPlans) {
    // Several plans can share a product, so each is listed once and swept once. The list also
    // keeps the products alive after the plans are gone, since m_mapLibrarianProducts holds only
    // weak pointers.
    CLibrarianProductPtr spProduct = spChangePlan->GetLibrarianProduct();
    if (spProduct && std::find(vecProducts.begin(), vecProducts.end(), spProduct) == vecProducts.end())
      vecProducts.push_back(spProduct);
  }
  // The plans go, and their locks with them, before the products' folders are swept.
  vecPlans.clear();
  for (PlanMap& rMap : m_aMapChangePlans) rMap.clear();
  m_vecPlansSetAside.clear();
  for (const CLibrarianProductPtr& spProduct : vecProducts) spProduct->RemoveLeftovers();
}

// A plan that failed without noting a step or a cause is logged as "failed while working: see the
// errors above", which points to the lines logged when the failing call returned.
void CContentLibrarian::LogFailedPlan(const CLibrarianChangePlan& rChangePlan) {
  const CBWString& rStrStep = rChangePlan.GetFailedStep();
  const CBWString& rStrCause = rChangePlan.GetFailureCause();
  BW_LOG_ERROR(VELMORA, "Change plan 0x%08X for %s failed while %s: %s", rChangePlan.LogId(),
               rChangePlan.DescribeTarget().c_str(), rStrStep.empty() ? "working" : rStrStep.c_str(),
               rStrCause.empty() ? "see the errors above" : rStrCause.c_str());
}

CLibrarianProductPtr CContentLibrarian::LoadProduct(const CBWString& rStrProduct, uint32_t uiFlags) {
  auto it = m_mapLibrarianProducts.find(rStrProduct);
  if (it != m_mapLibrarianProducts.end()) {
    // As long as anyone holds the product, all callers get the same object, and uiFlags has no
    // effect then. After the last holder lets go, lock gives null and the product is loaded anew.
    if (CLibrarianProductPtr spProduct = it->second.lock()) return spProduct;
  }
  CLibrarianProductPtr spLibrarianProduct = CLibrarianProduct::Load(this, rStrProduct, uiFlags);
  if (BW_CREATE_FAILED(spLibrarianProduct)) return nullptr;
  // A product that did not load fully is returned but not remembered, so the next call tries
  // again. Callers must therefore check GetLoadResult and not only test for null.
  if (spLibrarianProduct->GetLoadResult() == LIBRARIAN_LOAD_LOADED)
    m_mapLibrarianProducts[rStrProduct] = spLibrarianProduct;
  return spLibrarianProduct;
}

void CContentLibrarian::RemoveLeftoversOfEveryProduct() {
  const uint32_t uiFlags = CProduct::LOAD_SAVES | CProduct::LOAD_CONTINUE_ON_ERROR;
  for (const CBWString& rStrRoot : m_objContentLocator.GetContentDirectories()) {
    std::error_code ec;
    // A content directory that cannot be opened yields an end iterator through ec, so it is passed
    // over and the next one is tried.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(rStrRoot.GetUTF8()), ec)) {
      // Taking a folder makes its lock file and sweeps it: only the product's own folder.
      const std::string strName = entry.path().filename().string();
      // The link test comes first because is_directory follows links and would accept a link to a
      // folder elsewhere.
      if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
      CBWString strProduct(strName.data(), strName.size());
      if (!IsSafeFolderName(strProduct) || !CProductFolder::IsFolderOfItsProduct(entry.path(), strName)) continue;
      CLibrarianProductPtr spProduct = LoadProduct(strProduct, uiFlags);
      if (!spProduct || spProduct->GetLoadResult() != LIBRARIAN_LOAD_LOADED) continue;
      spProduct->RemoveLeftovers();
    }
  }
}

// Only records the error: plans and petitions are not touched here, and true means that it was
// recorded.
bool CContentLibrarian::ReportFatalError(const CBWString& rStrMessage) {
  BW_LOG_ERROR(VELMORA, "Fatal librarian error reported: %s", rStrMessage.c_str());
  m_bFatalError = true;
  return true;
}
