/*
 * Builds the petitions through which clients join shared change plans: each constructor turns its
 * input into the key, warehouse and subject that decide who may share a plan. When a plan has to
 * be made, CreateChangePlan asks a process-wide table of makers for one of the petition's kind.
 * UpdateChangePlan then hands that plan what the class brings: proxy credentials, a force-update
 * mark, the authorization or nothing. Status flows the other way, copied in under the petition's
 * mutex and copied out by a poll, which also stamps the poll time.
 */
#include "core/librarian/change_petition.h"

#include <array>
#include <filesystem>
#include <string>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/librarian_change_plan.h"

namespace {

// Held only while a maker is copied or replaced, not while one runs.
std::mutex g_mutexMakers;
// Indexed directly by the plan type, so both functions below check the range first. A slot that
// was not set holds an empty function.
std::array<CChangePlanMakers::Maker, CHANGE_PLAN_TYPE_COUNT> g_aMakers;

// The status and the authorize petition for a repair both build their key here, so for one product
// they arrive at equal keys.
CCWProductRef ProductKey(const CBWString& rStrProduct) {
  return CCWProductRef(CCWProductRef::REF_TYPE_PRODUCT, rStrProduct, -1, -1, -1);
}

// The save folder is not part of this key. Two saves of the same playable get equal keys, and only
// the subject from SaveSubject tells them apart.
CCWProductRef SaveKey(const CSavePlayableDesc& rDesc) {
  const CPlayableDesc& rPlayable = rDesc.GetPlayableDesc();
  return CCWProductRef::CreateForPlayableNameAndVersion(rPlayable.GetProduct(), rPlayable.GetRelease(),
                                                        rPlayable.GetName(), rPlayable.GetVersion());
}

// The folder a save hands over, spelled one way: "/a/./b/" and "/a/b" hand over the one
// folder, and so are the one save.
CBWString SaveSubject(const CSavePlayableDesc& rDesc) {
  // Works on the text alone: the disk is not asked, links are not followed and a relative path
  // stays relative. "/a/./b/" comes out as "/a/b/", still with its last slash.
  const std::string strNormal =
      std::filesystem::path(std::string(rDesc.GetSaveLayerDir().GetUTF8())).lexically_normal().string();
  // Drops that last slash: "/a/b/" has 5 characters, of which 4 are kept. The size test keeps the
  // root "/" whole and also keeps back() from being called on an empty string.
  const size_t nEnd = strNormal.size() > 1 && strNormal.back() == '/' ? strNormal.size() - 1 : strNormal.size();
  return CBWString(strNormal.data(), nEnd);
}

}  // namespace

void CChangePlanMakers::SetMaker(ChangePlanType eType, Maker fnMaker) {
  if (eType < 0 || eType >= CHANGE_PLAN_TYPE_COUNT) return;
  std::lock_guard<std::mutex> lock(g_mutexMakers);
  g_aMakers[eType] = std::move(fnMaker);
}

CLibrarianChangePlanPtr CChangePlanMakers::Make(ChangePlanType eType, CContentLibrarian* pLibrarian,
                                                const CChangePetition& rPetition) {
  if (eType < 0 || eType >= CHANGE_PLAN_TYPE_COUNT) return nullptr;
  Maker fnMaker;
  {
    std::lock_guard<std::mutex> lock(g_mutexMakers);
    // Copied so that the maker runs without the lock. A maker that calls back into this class
    // would otherwise deadlock on the mutex, and the copy stays valid if SetMaker replaces the
    // slot meanwhile.
    fnMaker = g_aMakers[eType];
  }
  // Calling an empty std::function would throw, so a kind without a maker ends here with no plan.
  if (!fnMaker) return nullptr;
  return fnMaker(pLibrarian, rPetition);
}

// Creation counts as the first poll. Were the time left at 0, a petition made late in the process
// would at once look long unpolled.
CChangePetition::CChangePetition(const CCWProductRef& rKey, const CBWString& rStrWarehouse,
                                 const CBWString& rStrSubject)
    : m_objProductRef(rKey),
      m_strWarehouse(rStrWarehouse),
      m_strSubject(rStrSubject),
      m_nLastStatusTime(GetCurTimeInSeconds()) {}

// The host is taken as spelled: "depot" with port 80 gives "depot:80", while "Depot" gives a
// different warehouse.
CBWString CChangePetition::WarehouseOf(const CCWConnectData& rConnectData) {
  return CBWString::FormatString("%s:%d", rConnectData.m_strCWHost.c_str(), rConnectData.m_nCWPort);
}

int32_t CChangePetition::GetCurTimeInSeconds() {
  using namespace std::chrono;
  // Set once, by the first call from any thread; later calls measure from this same origin.
  static const time_point<system_clock, seconds> s_timeOrigin = time_point_cast<seconds>(system_clock::now());
  const auto timeNow = time_point_cast<seconds>(system_clock::now());
  // Both times are already cut to whole seconds, so the division below loses nothing: 90 s becomes
  // 90000000 microseconds and then 90 again.
  const auto usDiff = duration_cast<microseconds>(timeNow - s_timeOrigin).count();
  return static_cast<int32_t>(usDiff / 1000000);
}

CLibrarianChangePlanPtr CChangePetition::CreateChangePlan(CContentLibrarian* pLibrarian) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  // Passes the petition itself, so that the maker can read what the derived class carries.
  CLibrarianChangePlanPtr spChangePlan = CChangePlanMakers::Make(GetChangePlanType(), pLibrarian, *this);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  return spChangePlan;
}

bool CChangePetition::UpdateStatus(const CChangePlanStatus& rStatus) {
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  // The whole status is replaced under the lock, so a poll sees the old one or the new one and not
  // a mix of both.
  m_objStatus = rStatus;
  return true;
}

bool CChangePetition::GetStatus(CChangePlanStatus& rStatus) {
  {
    std::lock_guard<std::mutex> lock(m_mutexStatus);
    rStatus = m_objStatus;
  }
  // Needs no lock, as the time is an atomic of its own. Every poll restarts the count that
  // GetTimeSinceLastStatus reads.
  m_nLastStatusTime = GetCurTimeInSeconds();
  return true;
}

std::chrono::seconds CChangePetition::GetTimeSinceLastStatus() const {
  // With a last poll at second 100, a call at second 130 gives 30 s.
  return std::chrono::seconds(GetCurTimeInSeconds() - m_nLastStatusTime.load());
}

void CChangePetition::OfferProxyCredentials(const CLibrarianChangePlanPtr& spChangePlan,
                                            const CCWConnectData& rConnectData) {
  // A plan that is not waiting for credentials keeps what it has, whoever joins later.
  if (!spChangePlan->NeedsProxyCredentials()) return;
  // The result is dropped on purpose: refused credentials do not keep the petition from joining.
  BW_CALL_FAILED(spChangePlan->SetProxyCredentials(rConnectData.m_objProxyCredentials));
}

CChangePetition_StatusOfInstallCWProductRef::CChangePetition_StatusOfInstallCWProductRef(
    const CCWProductRef& rRef, const CCWConnectData& rConnectData)
    : CChangePetition(rRef, WarehouseOf(rConnectData)), m_objConnectData(rConnectData) {}

// Leaves m_bAuthorized alone, so joining with this petition does not by itself authorize the plan.
bool CChangePetition_StatusOfInstallCWProductRef::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  if (BW_IS_NULL_ARG(spChangePlan)) return false;
  OfferProxyCredentials(spChangePlan, m_objConnectData);
  return true;
}

CChangePetition_AuthorizeInstallCWProductRef::CChangePetition_AuthorizeInstallCWProductRef(
    const CCWProductRef& rRef, const CCWConnectData& rConnectData, bool bForceUpdate)
    : CChangePetition(rRef, WarehouseOf(rConnectData)), m_objConnectData(rConnectData), m_bForceUpdate(bForceUpdate) {}

bool CChangePetition_AuthorizeInstallCWProductRef::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  if (BW_IS_NULL_ARG(spChangePlan)) return false;
  OfferProxyCredentials(spChangePlan, m_objConnectData);
  BW_LOG_DEBUG(VELMORA, "Force update: %d", m_bForceUpdate ? 1 : 0);
  // Only ever adds the mark: a petition without the flag does not take back one set by an earlier
  // petition.
  if (m_bForceUpdate) spChangePlan->MarkForceUpdate();
  spChangePlan->m_bAuthorized = true;
  return true;
}

CChangePetition_StatusOfRepairProduct::CChangePetition_StatusOfRepairProduct(const CBWString& rStrProduct,
                                                                             const CCWConnectData& rConnectData)
    : CChangePetition(ProductKey(rStrProduct), WarehouseOf(rConnectData)),
      m_strProduct(rStrProduct),
      m_objConnectData(rConnectData) {}

bool CChangePetition_StatusOfRepairProduct::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  if (BW_IS_NULL_ARG(spChangePlan)) return false;
  OfferProxyCredentials(spChangePlan, m_objConnectData);
  return true;
}

CChangePetition_AuthorizeRepairProduct::CChangePetition_AuthorizeRepairProduct(const CBWString& rStrProduct,
                                                                               const CCWConnectData& rConnectData)
    : CChangePetition(ProductKey(rStrProduct), WarehouseOf(rConnectData)),
      m_strProduct(rStrProduct),
      m_objConnectData(rConnectData) {}

// Differs from the status petition for a repair only in authorizing the plan. With an equal key
// and warehouse it can do so for a plan which that petition started.
bool CChangePetition_AuthorizeRepairProduct::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  if (BW_IS_NULL_ARG(spChangePlan)) return false;
  OfferProxyCredentials(spChangePlan, m_objConnectData);
  spChangePlan->m_bAuthorized = true;
  return true;
}

CChangePetition_PlayCWProductRef::CChangePetition_PlayCWProductRef(const CCWProductRef& rRef,
                                                                   const CCWConnectData& rConnectData)
    : CChangePetition(rRef, WarehouseOf(rConnectData)), m_objConnectData(rConnectData) {}

bool CChangePetition_PlayCWProductRef::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  if (BW_IS_NULL_ARG(spChangePlan)) return false;
  OfferProxyCredentials(spChangePlan, m_objConnectData);
  return true;
}

// A save has no connection data, so its warehouse is empty and the folder serves as the subject.
CChangePetition_AddSavePlayable::CChangePetition_AddSavePlayable(const CSavePlayableDesc& rDesc)
    : CChangePetition(SaveKey(rDesc), CBWString(), SaveSubject(rDesc)), m_objSavePlayableDesc(rDesc) {}

// The petition has nothing to add to the plan, so only a null plan makes the join fail.
bool CChangePetition_AddSavePlayable::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  return !BW_IS_NULL_ARG(spChangePlan);
}

CChangePetition_InstallLocalArchives::CChangePetition_InstallLocalArchives(const CBWString& rStrProduct,
                                                                           const CBWString& rStrArchivesDir,
                                                                           bool bForceWipeContent)
    // Keyed by the folder: a petition for another folder must not join (and report) the
    // plan of the first one. The product name is not known until the folder is read.
    : CChangePetition(ProductKey(rStrProduct.empty() ? rStrArchivesDir : rStrProduct)),
      m_strArchivesDir(rStrArchivesDir),
      m_bForceWipeContent(bForceWipeContent) {}

CLibrarianChangePlanPtr CChangePetition_InstallLocalArchives::CreateChangePlan(CContentLibrarian* pLibrarian) {
  CLibrarianChangePlanPtr spChangePlan = CChangePetition::CreateChangePlan(pLibrarian);
  // Done here and not in UpdateChangePlan, so the plan is authorized before any petition joins it.
  // A null plan is passed on to the caller.
  if (spChangePlan) spChangePlan->m_bAuthorized = true;
  return spChangePlan;
}

bool CChangePetition_InstallLocalArchives::UpdateChangePlan(const CLibrarianChangePlanPtr& spChangePlan) {
  return !BW_IS_NULL_ARG(spChangePlan);
}
