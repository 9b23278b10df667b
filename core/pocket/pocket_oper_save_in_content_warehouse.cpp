/*
 * Passes a save on to the pocket's librarian and follows the request over several calls of
 * WriteSavePlayable. The first call builds the save's description, files a petition and keeps its
 * token; it and the later calls then ask for the status of that token. A set m_spLibrarian is what
 * tells a later call from the first. The new save's hash and path are taken from the status once
 * it says finished.
 */
#include "core/pocket/pocket_oper_save_in_content_warehouse.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket_oper_save_in_own_dir.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_base.h"

CPocketOperSaveInContentWarehouse::~CPocketOperSaveInContentWarehouse() = default;

bool CPocketOperSaveInContentWarehouse::GenerateSaveLayerDir(CBWString& rStrDirOut) {
  return CPocketOperSaveInOwnDir::GenerateContentRootSaveLayerDir(m_spPocket, rStrDirOut);
}

// The librarian is taken last, after the description is built, so a set m_spLibrarian implies a
// filled m_objSavePlayableDesc. The opening check lets this run only while no librarian is held.
bool CPocketOperSaveInContentWarehouse::InitLibrarianAndDesc() {
  if (BW_CHECK_FAILED(m_spLibrarian == nullptr)) return false;
  if (BW_IS_NULL(m_spPocket)) return false;
  CProductPtr spProduct = LoadPocketProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES);
  if (BW_IS_NULL(spProduct)) return false;
  CPlayablePtr spPlayable = m_spPocket->GetPlayable(spProduct.get());
  if (BW_IS_NULL(spPlayable)) return false;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;
  if (BW_CALL_FAILED(BuildSavePlayableDesc(*spProduct, spPlayable, m_objSavePlayableDesc))) return false;
  m_spLibrarian = m_spPocket->GetLibrarian();
  if (BW_IS_NULL(m_spLibrarian)) return false;
  return true;
}

bool CPocketOperSaveInContentWarehouse::WriteSavePlayable() {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (!m_spLibrarian) {
    if (BW_CALL_FAILED(InitLibrarianAndDesc())) return false;
    if (BW_IS_NULL(m_spLibrarian)) return false;
    // Fills m_nPetitionToken, which every later status request depends on. It sits inside the
    // first-call branch so that one save files one petition.
    if (BW_CALL_FAILED(m_spLibrarian->PetitionAddSavePlayable(&m_nPetitionToken, m_objSavePlayableDesc))) {
      return false;
    }
  }
  CChangePlanStatus objStatus;
  if (BW_CALL_FAILED(m_spLibrarian->RequestPetitionStatus(m_nPetitionToken, &objStatus))) return false;
  switch (objStatus.GetState()) {
    // Returning true without MarkFinished means the save is still under way and has to be polled
    // again.
    case CHANGE_STATE_UNKNOWN:
    case CHANGE_STATE_IN_PROGRESS:
      return true;
    case CHANGE_STATE_BLOCKED:
      // The librarian goes on once what holds the save back lets go (another save of the
      // same files, or a repair, at the save's layer): the save waits, as at work.
      if (!m_bToldBlocked)
        BW_LOG(VELMORA, LVL_INFO, "The save waits for the librarian: %s",
               CChangePlanStatus::ConvertBlockedReasonToString(objStatus.GetBlockedReason()).c_str());
      m_bToldBlocked = true;
      return true;
    case CHANGE_STATE_FINISHED:
      // The hash and path are in place before the status says finished, so whoever sees
      // the operation finished reads them filled.
      m_strNewPlayableHash = objStatus.GetNewPlayableHash();
      m_strNewPlayablePath = objStatus.GetNewPlayablePath();
      MarkFinished();
      return true;
    default:
      BW_LOG(VELMORA, LVL_ERROR, "Unexpected change state %s for add save playable request.",
             CChangePlanStatus::ConvertChangeStateToString(objStatus.GetState()).c_str());
      return false;
  }
}
