#include "core/librarian/librarian_change_plan.h"

#include <algorithm>
#include <map>
#include <thread>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"
#include "core/librarian/content_librarian.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/release.h"

namespace {

constexpr int kMaxConsecutiveFailures = 10;

// Lanes of disk work beside each other: half the processors, from one to four, since each
// lane inflates, hashes and writes, and more lanes than that only wait on the disk.
size_t DiskLaneCount() {
  const unsigned nProcessors = std::thread::hardware_concurrency();
  return std::clamp<size_t>(nProcessors / 2, 1, 4);
}

}  // namespace

CLibrarianChangePlan::CLibrarianChangePlan(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort,
                                           const CBWString& strContentSrcDir)
    : m_pLibrarian(pLibrarian),
      m_timeLastChange(Clock::now()),
      m_strCWHost(rStrCWHost),
      m_nCWPort(nCWPort),
      m_strContentSrcDir(strContentSrcDir) {
  BW_LOG_INFO(VELMORA, "0x%08X - Creating change plan.", LogId());
}

CLibrarianChangePlan::~CLibrarianChangePlan() {
  BW_LOG_INFO(VELMORA, "0x%08X - Destroying change plan.", LogId());
  // The disk work adds to the status's counters: its workers end before the status goes.
  m_vecDiskLanes.clear();
  m_spDiskQueue.reset();
}

unsigned CLibrarianChangePlan::LogId() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

uint32_t CLibrarianChangePlan::DefaultLoadProductFlags() const {
  return CProduct::LOAD_SAVES | CProduct::LOAD_CONTINUE_ON_ERROR;
}

bool CLibrarianChangePlan::AddPetition(CChangePetition* pPetition) {
  if (BW_IS_NULL_ARG(pPetition)) return false;
  m_mapLooksAtJoining[pPetition] = m_nLooksAgain;
  if (BW_CALL_FAILED(GiveStatus(pPetition))) return false;
  m_setPetitions.insert(pPetition);
  // A finished plan that took the petition has looked at its answer again for it
  // (ReviewForNewPetition); any other that has looked at the disk answers it with a new look.
  if (m_bLookedAtDisk && GetChangeState() != CHANGE_STATE_FINISHED) m_setLatePetitions.insert(pPetition);
  return true;
}

bool CLibrarianChangePlan::RemovePetition(CChangePetition* pPetition) {
  if (BW_IS_NULL_ARG(pPetition)) return false;
  if (m_setPetitions.count(pPetition) != 0) m_timeLastChange = Clock::now();
  ForgetPetition(pPetition);
  return true;
}

void CLibrarianChangePlan::ForgetPetition(CChangePetition* pPetition) {
  m_mapLooksAtJoining.erase(pPetition);
  m_setPetitions.erase(pPetition);
  m_setLatePetitions.erase(pPetition);
  m_setAnsweredPetitions.erase(pPetition);
  m_setHeldPetitions.erase(pPetition);
}

void CLibrarianChangePlan::ForgetAllPetitions() {
  m_mapLooksAtJoining.clear();
  m_setPetitions.clear();
  m_setLatePetitions.clear();
  m_setAnsweredPetitions.clear();
  m_setHeldPetitions.clear();
}

bool CLibrarianChangePlan::UpdateStatusOfPetitions() {
  for (CChangePetition* pPetition : m_setPetitions) {
    if (BW_IS_NULL(pPetition) || m_setAnsweredPetitions.count(pPetition) != 0) continue;
    if (m_setHeldPetitions.count(pPetition) != 0) continue;
    BW_CALL_FAILED(GiveStatus(pPetition));
  }
  return true;
}

bool CLibrarianChangePlan::GiveStatus(CChangePetition* pPetition) {
  if (!pPetition->UpdateStatus(m_objStatus)) return false;
  if (m_objStatus.GetState() != CHANGE_STATE_READY_TO_START) return true;
  const auto it = m_mapLooksAtJoining.find(pPetition);
  if (it == m_mapLooksAtJoining.end()) return true;
  BW_LOG_INFO(VELMORA, "0x%08X: petition %d, which joined after %zu looks again, is shown the cost after %zu", LogId(),
              static_cast<int>(pPetition->m_nPetitionToken), it->second, m_nLooksAgain);
  m_mapLooksAtJoining.erase(it);
  return true;
}

void CLibrarianChangePlan::AnswerPetitionsOfTheRound(std::unordered_set<CChangePetition*>& rSetAnswered) {
  for (CChangePetition* pPetition : m_setPetitions) {
    if (BW_IS_NULL(pPetition) || m_setLatePetitions.count(pPetition) != 0) continue;
    if (m_setAnsweredPetitions.count(pPetition) != 0 || !rSetAnswered.insert(pPetition).second) continue;
    BW_CALL_FAILED(GiveStatus(pPetition));
  }
}

bool CLibrarianChangePlan::Step() {
  ResumeAfterLockLetGo();
  // A round whose look is under way (UNKNOWN) ends it, and one that changes the disk goes on
  // to its end: a petition that joins meanwhile never throws a look away, however often
  // petitions come. Any other round has given its answer, and the next one looks again, once,
  // for every petition that joined since.
  const ChangeState eState = GetChangeState();
  if (!m_setLatePetitions.empty() && eState != CHANGE_STATE_IN_PROGRESS && eState != CHANGE_STATE_UNKNOWN) LookAgain();
  if (!Execute()) return false;
  if (m_setLatePetitions.empty()) return true;
  if (GetChangeState() != CHANGE_STATE_FINISHED && GetChangeState() != CHANGE_STATE_READY_TO_START) return true;
  // The petitions from before the look keep the answer the round gave them, and those that
  // came after never read it: the next round, for them, takes its first step now.
  LookAgain();
  return Execute();
}

void CLibrarianChangePlan::LookAgain() {
  BW_LOG_INFO(VELMORA, "0x%08X: looking at the disk again, for the petitions that joined after its last look (%zu)",
              LogId(), m_setLatePetitions.size());
  // Those the round showed its cost keep it while the plan looks again.
  if (GetChangeState() == CHANGE_STATE_READY_TO_START) AnswerPetitionsOfTheRound(m_setHeldPetitions);
  ++m_nLooksAgain;
  SetStatus(CHANGE_STATE_UNKNOWN);
}

const CFileHashMemoPtr& CLibrarianChangePlan::StartFileHashLook() {
  CFileHashMemo::Findings spFound;
  if (m_spLibrarianProduct)
    spFound = m_bAuthorized ? m_spLibrarianProduct->TakeLookFindings() : m_spLibrarianProduct->GetLookFindings();
  if (!spFound && m_spFileHashMemo) spFound = m_spFileHashMemo->GetFindings();
  m_spFileHashMemo = std::make_shared<CFileHashMemo>(std::move(spFound));
  return m_spFileHashMemo;
}

void CLibrarianChangePlan::EndFileHashLook() {
  if (m_bAuthorizedAtLook || !m_spLibrarianProduct || !m_spFileHashMemo) return;
  // A look that hashed nothing (one that compares sizes only) leaves what another found.
  CFileHashMemo::Findings spFound = m_spFileHashMemo->GetFindings();
  if (spFound && !spFound->empty()) m_spLibrarianProduct->SetLookFindings(std::move(spFound));
}

bool CLibrarianChangePlan::IsTimedOut() {
  if (BW_IS_NULL(m_pLibrarian)) {
    ForgetAllPetitions();
    return true;
  }
  const auto tdPetitionTimeout = m_pLibrarian->m_tdPetitionTimeout;
  const auto tdIdleTimeout = m_pLibrarian->m_tdChangePlanIdleTimeout;
  if (!m_setPetitions.empty()) {
    std::vector<CChangePetition*> vecTimedOut;
    for (CChangePetition* pPetition : m_setPetitions) {
      if (BW_IS_NULL(pPetition)) continue;
      if (tdPetitionTimeout < pPetition->GetTimeSinceLastStatus()) vecTimedOut.push_back(pPetition);
    }
    for (CChangePetition* pPetition : vecTimedOut) {
      ForgetPetition(pPetition);
      BW_CALL_FAILED(m_pLibrarian->OnPetitionTimedOut(pPetition));
      m_timeLastChange = Clock::now();
    }
    if (!m_setPetitions.empty()) return false;
  }
  if (tdIdleTimeout <= CContentLibrarian::Duration::zero()) return false;
  return tdIdleTimeout < Clock::now() - m_timeLastChange;
}

bool CLibrarianChangePlan::ForceTimeOut() {
  if (BW_IS_NULL(m_pLibrarian)) {
    ForgetAllPetitions();
    return true;
  }
  for (CChangePetition* pPetition : m_setPetitions) {
    if (BW_IS_NULL(pPetition)) continue;
    BW_CALL_FAILED(m_pLibrarian->OnPetitionTimedOut(pPetition));
  }
  ForgetAllPetitions();
  return true;
}

CContentWarehouseClientPtr CLibrarianChangePlan::GetCWClient() {
  if (!m_spCWClient) {
    const bool bUseProxyResolver = m_pLibrarian ? m_pLibrarian->GetUseProxyResolver() : false;
    const bool bRequestChunkAddresses = m_pLibrarian ? m_pLibrarian->GetRequestChunkAddresses() : false;
    const CContentLibrarian::Duration tdRetryDelay =
        m_pLibrarian ? m_pLibrarian->m_tdWarehouseRetryDelay : std::chrono::seconds(3);
    m_spCWClient = CContentWarehouseClient::Create(m_strCWHost, m_nCWPort, bUseProxyResolver, bRequestChunkAddresses,
                                                   kMaxConsecutiveFailures, tdRetryDelay, WakeEngineNotice());
    if (BW_CREATE_FAILED(m_spCWClient)) return nullptr;
  }
  return m_spCWClient;
}

bool CLibrarianChangePlan::NeedsProxyCredentials() const {
  return m_spCWClient && m_spCWClient->NeedsProxyCredentials();
}

bool CLibrarianChangePlan::UpdateProxyAuthStatus() {
  if (m_objStatus.m_eState == CHANGE_STATE_ERROR || m_bGivingUp) return true;
  if (!NeedsProxyCredentials()) return true;
  CBWString strHost, strRealm;
  m_spCWClient->GetProxyAuthHostAndRealm(strHost, strRealm);
  if (!m_spCWClient->HasProxyCredentials()) return m_objStatus.MarkBlockedByProxyAuth(strHost, strRealm);
  CProxyCredentials objCredentials;
  if (BW_CALL_FAILED(m_spCWClient->GetProxyCredentials(&objCredentials))) return false;
  return m_objStatus.MarkBlockedByInvalidProxyCredentials(strHost, strRealm, objCredentials);
}

bool CLibrarianChangePlan::SetProxyCredentials(const CProxyCredentials& rProxyCredentials) {
  CContentWarehouseClientPtr spCWClient = GetCWClient();
  if (BW_IS_NULL(spCWClient)) return false;
  return !BW_CALL_FAILED(spCWClient->SetProxyCredentials(rProxyCredentials));
}

bool CLibrarianChangePlan::DoLoadLibrarianProduct(const CBWString& rStrProduct, uint32_t uiFlags) {
  if (BW_IS_NULL(m_pLibrarian)) return false;
  if (BW_CHECK_FAILED(m_spLibrarianProduct == nullptr)) return false;
  CLibrarianProductPtr spLibrarianProduct = m_pLibrarian->LoadProduct(rStrProduct, uiFlags);
  if (BW_CREATE_FAILED(spLibrarianProduct)) return false;
  switch (spLibrarianProduct->GetLoadResult()) {
    case LIBRARIAN_LOAD_NONE:
      BW_LOG_ERROR(VELMORA, "Tried to set a product that failed to load for an unknown reason.");
      return false;
    case LIBRARIAN_LOAD_BLOCKED_BY_LIBRARIAN:
      BW_LOG_INFO(VELMORA, "Blocked by another librarian: '%s'", rStrProduct.c_str());
      m_objStatus.SetState(CHANGE_STATE_BLOCKED);
      m_objStatus.m_eBlockedReason = BLOCKED_BY_ANOTHER_LIBRARIAN;
      m_objStatus.m_nBlockingLibrarianPID = spLibrarianProduct->GetLockFilePID();
      m_objStatus.m_setBlockedByLocks.clear();
      return true;
    case LIBRARIAN_LOAD_BLOCKED_BY_LEGACY_LOCK:
      BW_LOG_INFO(VELMORA, "Blocked by old velmora: '%s'", rStrProduct.c_str());
      m_objStatus.SetState(CHANGE_STATE_BLOCKED);
      m_objStatus.m_eBlockedReason = BLOCKED_BY_OLD_VELMORA;
      m_objStatus.m_nBlockingLibrarianPID = -1;
      m_objStatus.m_setBlockedByLocks.clear();
      return true;
    case LIBRARIAN_LOAD_LOADED:
      m_spLibrarianProduct = spLibrarianProduct;
      return true;
  }
  BW_LOG_ERROR(VELMORA, "Unknown librarian product load result %d for product %s",
               static_cast<int>(spLibrarianProduct->GetLoadResult()), spLibrarianProduct->GetName().c_str());
  return false;
}

bool CLibrarianChangePlan::SetCWProduct(const CProductPtr& spCWProduct, bool bInstalled) {
  if (BW_IS_NULL_ARG(spCWProduct)) return false;
  if (BW_CHECK_FAILED(m_spCWProduct == nullptr)) return false;
  if (!m_spLibrarianProduct) {
    if (BW_CALL_FAILED(LoadLibrarianProduct(spCWProduct->GetName()))) return false;
    if (!m_spLibrarianProduct) return true;  // blocked: the status says so
  }
  if (BW_CHECK_FAILED(m_spLibrarianProduct->GetName() == spCWProduct->GetName())) return false;
  if (BW_CALL_FAILED(spCWProduct->SetProductDirectory(m_spLibrarianProduct->GetProductDirectory()))) return false;

  if (!bInstalled && CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation) &&
      spCWProduct->ContainsOnlySavePlayables()) {
    // A save from the warehouse becomes a release of the installed version and game module
    // that holds only its own save layers, so installing it touches nothing else.
    for (const CReleasePtr& spRelease : spCWProduct->GetReleases()) {
      if (BW_IS_NULL(spRelease)) return false;
      const CProductPtr& spInstalledProduct = m_spLibrarianProduct->GetProduct();
      if (BW_IS_NULL(spInstalledProduct)) return false;
      if (spRelease->ContainsOnlySavePlayables()) {
        CReleasePtr spLatestInstalledRelease = spInstalledProduct->GetNewestRelease();
        if (BW_IS_NULL(spLatestInstalledRelease)) return false;
        if (BW_CALL_FAILED(spCWProduct->UpdateReleaseVersion(spRelease, spLatestInstalledRelease->GetVersion())))
          return false;
      }
      CReleasePtr spInstalledRelease = spInstalledProduct->GetRelease(spRelease->GetVersion());
      if (BW_IS_NULL(spInstalledRelease)) return false;
      const CBWString strInstalledExtension = spInstalledRelease->GetExtension();
      if (spRelease->GetExtension() != strInstalledExtension) {
        BW_LOG_INFO(VELMORA, "Changing extension in CW product from '%s' to '%s'", spRelease->GetExtension().c_str(),
                    strInstalledExtension.c_str());
        if (BW_CALL_FAILED(spRelease->SetExtension(strInstalledExtension, true))) return false;
      }
      std::map<CBWString, CNamedLayerPtr> mapLayersToRemove;
      for (const CNamedLayerPtr& spNamedLayer : spRelease->GetLayers())
        if (spNamedLayer) mapLayersToRemove[spNamedLayer->GetName()] = spNamedLayer;
      for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
        if (BW_IS_NULL(spPlayable)) return false;
        CLayerPtr spSaveLayer = spPlayable->GetSaveLayer();
        if (BW_IS_NULL(spSaveLayer)) return false;
        CNamedLayerPtr spNamedLayer = spRelease->GetNamedLayerByHash(spSaveLayer->GetHash());
        if (BW_IS_NULL(spNamedLayer)) return false;
        auto layer_it = mapLayersToRemove.find(spNamedLayer->GetName());
        if (BW_CHECK_FAILED(layer_it != mapLayersToRemove.end())) return false;
        mapLayersToRemove.erase(layer_it);
      }
      for (const auto& [strName, spNamedLayer] : mapLayersToRemove) {
        if (BW_IS_NULL(spNamedLayer)) return false;
        if (BW_CALL_FAILED(spRelease->RemoveLayer(spNamedLayer))) return false;
      }
    }
  }
  m_spCWProduct = spCWProduct;
  return true;
}

bool CLibrarianChangePlan::QueueOperation(CVelmoraOperationQueuePtr& rspQueue, CVelmoraOperation* pOperation) {
  if (BW_IS_NULL_ARG(pOperation)) return false;
  if (!rspQueue) {
    rspQueue = CVelmoraOperationQueue::Create();
    if (BW_CREATE_FAILED(rspQueue)) return false;
  }
  return !BW_CALL_FAILED(rspQueue->QueueOperation(pOperation));
}

std::vector<CVelmoraOperationQueuePtr>& CLibrarianChangePlan::DiskLanes() {
  // The lanes are counted once, so that a lane handed out always exists; the last one is
  // the commit lane.
  if (m_vecDiskLanes.empty()) m_vecDiskLanes.resize(DiskLaneCount() + 1);
  return m_vecDiskLanes;
}

size_t CLibrarianChangePlan::NextDiskLane() { return m_nNextDiskLane++ % (DiskLanes().size() - 1); }

size_t CLibrarianChangePlan::CommitLane() { return DiskLanes().size() - 1; }

bool CLibrarianChangePlan::QueueDiskOperationOnLane(size_t nLane, CVelmoraOperation* pOperation) {
  if (BW_CHECK_FAILED(nLane < DiskLanes().size())) return false;
  return QueueOnOwnQueue(m_vecDiskLanes[nLane], pOperation);
}

void CLibrarianChangePlan::NoteFailure(const CBWString& rStrStep, const CBWString& rStrCause) {
  if (!m_strFailedStep.empty()) return;
  m_strFailedStep = rStrStep;
  m_strFailureCause = rStrCause;
}

bool CLibrarianChangePlan::GiveUp() {
  if (!m_bGivingUp) {
    m_bGivingUp = true;
    // A download under way would go on writing into the archives of layers whose locks are
    // about to go: it ends now, and the client's thread wakes the engine as it ends.
    if (m_spCWClient) m_spCWClient->Stop();
  }
  if (m_spCWClient && !m_spCWClient->HasStopped()) return true;
  if (HasDiskWork()) return true;
  m_spCWClient.reset();
  if (!m_bAbandoned) {
    m_bAbandoned = true;
    Abandon();
    // Disk work the clean-up queued ends too before the locks go; its lane wakes the
    // engine as it ends.
    if (HasDiskWork()) return true;
  }
  m_bGivingUp = false;
  m_bAbandoned = false;
  // Every kind's helpers drop their lock sets as they return to idle: the locks go last.
  Reset();
  return SetStatus(CHANGE_STATE_ERROR);
}

void CLibrarianChangePlan::EndForShutdown() {
  const bool bGiveUp = m_bGivingUp || GetChangeState() == CHANGE_STATE_IN_PROGRESS;
  CutDiskWorkShort();
  // The client's destructor stops it and joins its thread; a queue's waits for the step
  // under way and drops the rest.
  m_spCWClient.reset();
  m_vecDiskLanes.clear();
  m_spDiskQueue.reset();
  if (!bGiveUp) return;
  BW_LOG_INFO(VELMORA, "0x%08X: the service is ending; giving up %s", LogId(), DescribeTarget().c_str());
  BW_CALL_FAILED(GiveUp());
}

bool CLibrarianChangePlan::HasDiskWork() const {
  if (m_spDiskQueue && !m_spDiskQueue->IsIdle()) return true;
  for (const CVelmoraOperationQueuePtr& spLane : m_vecDiskLanes)
    if (spLane && !spLane->IsIdle()) return true;
  return false;
}

CBWString CLibrarianChangePlan::DescribeWarehouse() const {
  return CBWString::FormatString("the warehouse at %s:%d", m_strCWHost.c_str(), m_nCWPort);
}

CBWString CLibrarianChangePlan::DescribeTarget() const {
  CBWString strProduct;
  if (m_spCWProduct)
    strProduct = m_spCWProduct->GetName();
  else if (m_spLibrarianProduct)
    strProduct = m_spLibrarianProduct->GetName();
  CBWString strTarget = strProduct.empty() ? CBWString("a product") : "product '" + strProduct + "'";
  if (!m_strCWHost.empty() || m_nCWPort > 0) strTarget += " from " + DescribeWarehouse();
  return strTarget;
}

bool CLibrarianChangePlan::QueueDiskOperation(CVelmoraOperation* pOperation) {
  return QueueOnOwnQueue(m_spDiskQueue, pOperation);
}

bool CLibrarianChangePlan::QueueOnOwnQueue(CVelmoraOperationQueuePtr& rspQueue, CVelmoraOperation* pOperation) {
  // The queue starts with its first operation and wakes the engine as each one ends.
  if (!rspQueue && pOperation != nullptr) {
    rspQueue = CVelmoraOperationQueue::Create(WakeEngineNotice());
    if (BW_CREATE_FAILED(rspQueue)) return false;
  }
  return QueueOperation(rspQueue, pOperation);
}

std::function<void()> CLibrarianChangePlan::WakeEngineNotice() const {
  // The engine outlives its plans, and a plan joins its client's and queue's threads
  // before it goes.
  CContentLibrarian* pLibrarian = m_pLibrarian;
  if (pLibrarian == nullptr) return {};
  return [pLibrarian] { pLibrarian->WakeMainThread(); };
}

void CLibrarianChangePlan::NoteStateChange(ChangeState eNewState) {
  if (eNewState != m_objStatus.m_eState)
    BW_LOG_INFO(VELMORA, "0x%08X: %s ==> %s", LogId(),
                CChangePlanStatus::ConvertChangeStateToString(m_objStatus.m_eState).c_str(),
                CChangePlanStatus::ConvertChangeStateToString(eNewState).c_str());
  if (m_objStatus.m_eState == CHANGE_STATE_FINISHED && eNewState != CHANGE_STATE_FINISHED)
    AnswerPetitionsOfTheRound(m_setAnsweredPetitions);
  // The plan has another answer: those it held follow it again.
  if (eNewState != CHANGE_STATE_UNKNOWN) m_setHeldPetitions.clear();
  if (eNewState == CHANGE_STATE_UNKNOWN) {
    // A new round: its look comes after every petition the plan has.
    m_bLookedAtDisk = false;
    m_setLatePetitions.clear();
    Reset();
  }
  if (eNewState == CHANGE_STATE_FINISHED && m_objStatus.m_eState != CHANGE_STATE_FINISHED && m_spLibrarianProduct)
    m_spLibrarianProduct->RemoveLeftovers();
}

void CLibrarianChangePlan::AddToCost(uint64_t uBytesToDownload, uint64_t uBytesToInstall) {
  m_objStatus.m_objCost.m_uBytesToDownload += uBytesToDownload;
  m_objStatus.m_objCost.m_uBytesToInstall += uBytesToInstall;
}

bool CLibrarianChangePlan::SetStatus(const CChangePlanStatus& rStatus) {
  NoteStateChange(rStatus.m_eState);
  m_objStatus = rStatus;
  // Through the status's own rule: a state that is not BLOCKED carries no reason to be.
  m_objStatus.SetState(rStatus.m_eState);
  return true;
}

bool CLibrarianChangePlan::SetStatus(ChangeState eState) {
  CChangePlanStatus objStatus;
  objStatus.m_eState = eState;
  return SetStatus(objStatus);
}

bool CLibrarianChangePlan::UpdateChangeState(ChangeState eState) {
  NoteStateChange(eState);
  m_objStatus.SetState(eState);
  return true;
}

bool CLibrarianChangePlan::UpdateStatus(const CLibrarianLayerLockPtr& spLayerLock) {
  if (BW_IS_NULL_ARG(spLayerLock)) return false;
  switch (spLayerLock->GetLockResult()) {
    case CNamedMutex::LOCK_RESULT_LOCKED:
      return true;
    case CNamedMutex::LOCK_RESULT_NOLOCK:
      if (spLayerLock->GetBlockedByLock() == LAYER_LOCK_TYPE_COUNT) {
        StartOver();
        return true;
      }
      MarkRefusedByLayerLocks({spLayerLock->GetBlockedByLock()});
      return true;
    case CNamedMutex::LOCK_RESULT_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to get a lock on layers in change plan 0x%08X", LogId());
      return false;
  }
  BW_LOG_ERROR(VELMORA, "Unknown lock result %d for locking layer in change plan 0x%08X",
               static_cast<int>(spLayerLock->GetLockResult()), LogId());
  return false;
}

bool CLibrarianChangePlan::UpdateStatus(const CLibrarianLayerLockSetPtr& spLayerLockSet) {
  if (BW_IS_NULL_ARG(spLayerLockSet)) return false;
  switch (spLayerLockSet->GetLockResult()) {
    case CNamedMutex::LOCK_RESULT_LOCKED:
      return true;
    case CNamedMutex::LOCK_RESULT_NOLOCK: {
      // A copy: starting over may let go of the set (a helper's own).
      const CChangePlanStatus::LockTypeSet setBlocked = spLayerLockSet->GetBlockedByLocks();
      if (setBlocked.empty()) {
        StartOver();
        return true;
      }
      MarkRefusedByLayerLocks(setBlocked);
      return true;
    }
    case CNamedMutex::LOCK_RESULT_FAILED:
      BW_LOG_ERROR(VELMORA, "Failed to get a lock on layers in change plan 0x%08X", LogId());
      return false;
  }
  BW_LOG_ERROR(VELMORA, "Unknown lock result %d for locking layers in change plan 0x%08X",
               static_cast<int>(spLayerLockSet->GetLockResult()), LogId());
  return false;
}

void CLibrarianChangePlan::MarkRefusedByLayerLocks(const CChangePlanStatus::LockTypeSet& setBlockedBy) {
  // A writer rewrites the layers: once it lets go the installed product may be another (an
  // update recorded, a layer rebuilt), and the plan's cost and product with it. A game or a
  // reader changes nothing, and the plan keeps what it worked out.
  if (setBlockedBy.count(LAYER_LOCK_TYPE_WRITE) != 0) StartOver();
  MarkBlockedByLayerLocks(setBlockedBy);
}

void CLibrarianChangePlan::StartOver() {
  // UNKNOWN returns the helpers to idle, and their locks go, before the product does.
  SetStatus(CHANGE_STATE_UNKNOWN);
  m_spCWProduct.reset();
}

void CLibrarianChangePlan::ResumeAfterLockLetGo() {
  if (m_spCWProduct || !IsAwaitingLockLetGo() || !HasLockLetGoSinceRefusal()) return;
  UpdateChangeState(CHANGE_STATE_UNKNOWN);
}

void CLibrarianChangePlan::MarkBlockedByLayerLocks(const CChangePlanStatus::LockTypeSet& setBlockedBy) {
  m_objStatus.SetState(CHANGE_STATE_BLOCKED);
  m_objStatus.m_eBlockedReason = BLOCKED_BY_LAYER_LOCKS;
  m_objStatus.m_setBlockedByLocks.insert(setBlockedBy.begin(), setBlockedBy.end());
  m_objStatus.m_nBlockingLibrarianPID = -1;
  m_ouLockLetGoCountAtRefusal.reset();
  if (m_spLibrarianProduct) m_ouLockLetGoCountAtRefusal = m_spLibrarianProduct->GetLockLetGoCount();
}

bool CLibrarianChangePlan::IsAwaitingLockLetGo() const {
  return m_objStatus.m_eState == CHANGE_STATE_BLOCKED && m_objStatus.m_eBlockedReason == BLOCKED_BY_LAYER_LOCKS &&
         m_spLibrarianProduct && m_ouLockLetGoCountAtRefusal.has_value();
}

bool CLibrarianChangePlan::HasLockLetGoSinceRefusal() const {
  return !m_spLibrarianProduct || m_ouLockLetGoCountAtRefusal != m_spLibrarianProduct->GetLockLetGoCount();
}
