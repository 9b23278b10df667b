#include "core/librarian/librarian_change_plan_add_save.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/product_save_xml_parser.h"
#include "core/content_files/product_save_xml_writer.h"
#include "core/folder_names/content_folder_names.h"
#include "core/librarian/change_petition.h"
#include "core/librarian/handed_save_folder.h"
#include "core/librarian/librarian_layer_lock_state.h"
#include "core/librarian/librarian_oper_empty_handed_folder.h"
#include "core/librarian/librarian_oper_gather_save.h"
#include "core/librarian/librarian_oper_look_at_save_folder.h"
#include "core/librarian/librarian_oper_place_save.h"
#include "core/librarian/save_folder_judge.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/layer_diff.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/release.h"
#include "core/product_folder/product_folder.h"
#include "platform/disk_flush.h"

namespace {

template <class Operation>
void ReleaseOperation(Operation*& rpOperation) {
  if (rpOperation != nullptr) rpOperation->Release();
  rpOperation = nullptr;
}

}  // namespace

CLibrarianChangePlan_AddSavePlayable::CLibrarianChangePlan_AddSavePlayable(CContentLibrarian* pLibrarian,
                                                                           const CSavePlayableDesc& rDesc)
    : CLibrarianChangePlan(pLibrarian, CBWString(), -1, CBWString()), m_objSavePlayableDesc(rDesc) {}

CLibrarianChangePlan_AddSavePlayable::~CLibrarianChangePlan_AddSavePlayable() {
  ReleaseOperation(m_pOperGather);
  ReleaseOperation(m_pOperLook);
  ReleaseOperation(m_pOperPlace);
  ReleaseOperation(m_pOperEmpty);
}

CLibrarianChangePlan_AddSavePlayablePtr CLibrarianChangePlan_AddSavePlayable::Create(CContentLibrarian* pLibrarian,
                                                                                     const CSavePlayableDesc& rDesc) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  auto spChangePlan = std::make_shared<CLibrarianChangePlan_AddSavePlayable>(pLibrarian, rDesc);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  BW_LOG_INFO(VELMORA, "0x%08X: Save in %s", spChangePlan->LogId(), rDesc.GetPlayableDesc().GetProduct().c_str());
  if (BW_CALL_FAILED(spChangePlan->LoadLibrarianProduct(rDesc.GetPlayableDesc().GetProduct()))) return nullptr;
  return spChangePlan;
}

void CLibrarianChangePlan_AddSavePlayable::RegisterMaker() {
  CChangePlanMakers::SetMaker(CHANGE_PLAN_TYPE_ADD_SAVE_PLAYABLE,
                              [](CContentLibrarian* pLibrarian, const CChangePetition& rPetition) {
                                auto* pAddSave = dynamic_cast<const CChangePetition_AddSavePlayable*>(&rPetition);
                                if (BW_IS_NULL(pAddSave)) return CLibrarianChangePlanPtr();
                                return CLibrarianChangePlanPtr(Create(pLibrarian, pAddSave->m_objSavePlayableDesc));
                              });
}

void CLibrarianChangePlan_AddSavePlayable::Reset() {
  // A save that waited for another's lock is taken again from the game's folder: the folder
  // it put together goes now, unless disk work of its own is still at it.
  const auto fnAtWork = [](CVelmoraOperation* pOperation) {
    return pOperation != nullptr && pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING;
  };
  if (!fnAtWork(m_pOperGather) && !fnAtWork(m_pOperLook) && !fnAtWork(m_pOperPlace)) Abandon();
  ReleaseOperation(m_pOperGather);
  ReleaseOperation(m_pOperLook);
  ReleaseOperation(m_pOperPlace);
  ReleaseOperation(m_pOperEmpty);
  m_spLayer.reset();
  m_spNamedLayer.reset();
  m_spHanded.reset();
  m_newSave.clear();
  m_spTree.reset();
  m_spFlush.reset();
  m_strDestLayerDir.clear();
  m_eSaveFolder = SaveFolder::kNotLookedAt;
  m_spJudge.reset();
  m_bPlaced = false;
  m_bRecorded = false;
  m_objRecord = CLibrarianProduct::SaveRecord();
  m_bEarlierDocument = false;
  m_strEarlierDocument.clear();
  m_spSaveProduct.reset();
  m_strPlayableHash.clear();
  m_spLayerLock.reset();
}

void CLibrarianChangePlan_AddSavePlayable::Abandon() { DeleteNewSave(); }

void CLibrarianChangePlan_AddSavePlayable::DeleteNewSave() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (m_newSave.empty() || !spLibrarianProduct || !spLibrarianProduct->GetFolder()) return;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(m_newSave, ec))) return;
  // Deleting the copies of a large save takes seconds, more while other programs keep the
  // disk busy, and the service would end only after it. Nothing names the folder, the game's
  // folder still holds the save, and the next owner of the product folder deletes it.
  if (m_bServiceEnding) {
    BW_LOG_INFO(VELMORA, "0x%08X: the service is ending: the save put together in %s is left for its next start",
                LogId(), m_newSave.c_str());
    return;
  }
  BW_LOG_INFO(VELMORA, "0x%08X: deleting the save put together in %s", LogId(), m_newSave.c_str());
  spLibrarianProduct->GetFolder()->Delete(m_newSave);
}

void CLibrarianChangePlan_AddSavePlayable::CutDiskWorkShort() {
  m_bServiceEnding = true;
  if (!m_spHanded) return;
  m_spHanded->Stop();
  BW_LOG_INFO(VELMORA, "0x%08X: the service is ending: the save's disk work stops at its next step", LogId());
}

bool CLibrarianChangePlan_AddSavePlayable::Refuse(const char* szStep, const CBWString& rStrWhy) {
  BW_LOG_ERROR(VELMORA, "0x%08X: refusing the save in '%s' (%s): %s", LogId(),
               m_objSavePlayableDesc.GetSaveLayerDir().c_str(), szStep, rStrWhy.c_str());
  NoteFailure(CBWString(szStep), rStrWhy);
  return false;
}

bool CLibrarianChangePlan_AddSavePlayable::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  if (BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_IN_PROGRESS))) return false;
  // Recorded once: the steps after wait only for the game's folder to be emptied.
  if (!m_bRecorded) {
    if (!m_spLayer || !m_spNamedLayer) {
      if (!CreateLayer()) return false;
      if (!m_spLayer || !m_spNamedLayer) return true;
    }
    if (!IsLayerLocked()) {
      if (BW_CALL_FAILED(AcquireLock())) return false;
      if (!IsLayerLocked()) return true;
    }
    if (!AddSavePlayable()) return false;
    if (!m_bRecorded) return true;
  }
  // The lock stays until the save is looked at again and the game's files are gone: a
  // record withdrawn takes a folder it put in place back out, which no writer may be at.
  if (!IsGameFolderEmptied()) return true;
  if (!GetFailedStep().empty()) return false;
  m_spLayerLock.reset();
  return !BW_CALL_FAILED(UpdateChangeState(CHANGE_STATE_FINISHED));
}

bool CLibrarianChangePlan_AddSavePlayable::CheckRelease() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  const CProductPtr& spProduct = spLibrarianProduct->GetProduct();
  if (BW_IS_NULL(spProduct)) return false;
  // The save joins its release in product.xml: one that is neither installed nor kept for
  // saves would be made up by the save.
  const CVLVersion& rRelease = m_objSavePlayableDesc.GetPlayableDesc().GetRelease();
  if (!spProduct->GetRelease(rRelease))
    return Refuse("checking the save's release",
                  CBWString("the release ") + rRelease.ToString() + " is neither installed nor kept for saves");
  if (!spLibrarianProduct->GetInstalledPlayable(m_objSavePlayableDesc.GetRunningPlayableHash()))
    return Refuse("checking the save's release", CBWString("the playable it was saved from (") +
                                                     m_objSavePlayableDesc.GetRunningPlayableHash() +
                                                     ") is not installed");
  return true;
}

bool CLibrarianChangePlan_AddSavePlayable::CheckOwnDocumentSize() {
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load())) return true;
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  const CPlayablePtr spRunningPlayable =
      spLibrarianProduct->GetInstalledPlayable(m_objSavePlayableDesc.GetRunningPlayableHash());
  if (BW_IS_NULL(spRunningPlayable)) return false;
  // Of the save's files the document holds only its layer's hash and the playable hash made
  // with it, each of a fixed length, and the layer's size, written here at its longest: the
  // document written once they are copied is never larger than the one measured.
  const CLayerPtr spStandIn = CLayer::CreateFromHash(spLibrarianProduct->GetProductDirectory(), CBWString(64, '0'),
                                                     std::numeric_limits<uint64_t>::max());
  if (BW_CREATE_FAILED(spStandIn)) return false;
  const CNamedLayerPtr spNamedStandIn = CNamedLayer::Create(spStandIn->GetHash(), spStandIn);
  if (BW_CREATE_FAILED(spNamedStandIn)) return false;
  const CProductPtr spSaveProduct =
      CProduct::CreateSavePlayableProduct(spRunningPlayable, spNamedStandIn, m_objSavePlayableDesc, nullptr, false);
  if (BW_CREATE_FAILED(spSaveProduct)) return false;
  uint64_t uBytes = 0;
  if (!CProductSaveXMLWriter::MeasureDocument(spSaveProduct, uBytes))
    return Refuse("measuring the save's own document", "it could not be composed (see the log)");
  const uint64_t uBound = CProductSaveXMLParser::MaxDocumentBytes();
  if (uBytes <= uBound) return true;
  return Refuse(
      "measuring the save's own document",
      CBWString::FormatString("%s would be %llu bytes, above the %llu its reader takes",
                              CContentFolderNames::STR_SAVE_PRODUCT_FILENAME.c_str(),
                              static_cast<unsigned long long>(uBytes), static_cast<unsigned long long>(uBound)));
}

bool CLibrarianChangePlan_AddSavePlayable::CreateLayer() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (m_pOperGather == nullptr) {
    // The folder comes from a client: opened, checked and read on a lane (where a large
    // save keeps no other petition waiting), and then held until its files are removed.
    if (!CheckRelease()) return false;
    if (!CheckOwnDocumentSize()) return false;
    const std::shared_ptr<CProductFolder>& spFolder = spLibrarianProduct->GetFolder();
    if (BW_IS_NULL(spFolder)) return false;
    const CProductPtr& spProduct = spLibrarianProduct->GetProduct();
    if (BW_IS_NULL(spProduct)) return false;
    const std::filesystem::path newSave = spFolder->NewSaveFolder();
    if (newSave.empty()) return Refuse("putting the save together", "no random name for its new folder");
    m_newSave = newSave;
    m_spHanded = std::make_shared<CHandedSaveFolder>();
    m_pOperGather =
        new CLibrarianOperGatherSave(m_spHanded, m_objSavePlayableDesc.GetSaveLayerDir(),
                                     CHandedSaveFolder::OwnFoldersOf(*spFolder, *spProduct), spFolder, m_newSave);
    if (BW_CALL_FAILED(QueueDiskOperationOnLane(NextDiskLane(), m_pOperGather))) {
      ReleaseOperation(m_pOperGather);
      return false;
    }
    return true;
  }
  switch (m_pOperGather->GetStatus()) {
    case CVelmoraOperation::OPER_STATUS_RUNNING:
      return true;
    case CVelmoraOperation::OPER_STATUS_FAILED: {
      const CBWString strError = m_pOperGather->GetError();
      ReleaseOperation(m_pOperGather);
      return Refuse("putting the save together", strError.empty() ? CBWString("see the log") : strError);
    }
    default:
      break;
  }
  const bool bTaken = TakeGatheredSave();
  ReleaseOperation(m_pOperGather);
  return bTaken;
}

bool CLibrarianChangePlan_AddSavePlayable::TakeGatheredSave() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  const CLayerPtr spLayer = m_pOperGather->GetLayer();
  if (BW_IS_NULL(spLayer)) return false;
  const std::shared_ptr<platform::WrittenTree> spTree = m_pOperGather->GetTree();
  if (BW_IS_NULL(spTree)) return false;
  CNamedLayerPtr spNamedLayer = CNamedLayer::Create(spLayer->GetHash(), spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  // The product as it is now: a writer may have changed it while the save was read.
  if (!CheckRelease()) return false;
  CPlayablePtr spRunningPlayable =
      spLibrarianProduct->GetInstalledPlayable(m_objSavePlayableDesc.GetRunningPlayableHash());
  if (BW_IS_NULL(spRunningPlayable)) return false;
  CBWString strPlayableHash;
  CProductPtr spSaveProduct =
      CProduct::CreateSavePlayableProduct(spRunningPlayable, spNamedLayer, m_objSavePlayableDesc, &strPlayableHash);
  if (BW_CREATE_FAILED(spSaveProduct)) return false;
  // The folder goes straight to where the save is kept: a save killed half way through is
  // never left under a name that a sweep takes for a leftover layer folder.
  const std::shared_ptr<CProductFolder>& spFolder = spLibrarianProduct->GetFolder();
  if (BW_IS_NULL(spFolder)) return false;
  const std::filesystem::path dest = spFolder->SaveOwnLayerFolder(strPlayableHash, spLayer->GetHash());
  if (dest.empty())
    return Refuse("naming the save's folder", CBWString("the save ") + strPlayableHash + " cannot name one");
  // The save's own document goes in with its files, in the same rename. Whether a folder
  // is there already is looked at only under the layer's lock.
  // Written in the folder the copies were written in, whatever its name leads to by now.
  if (CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load()) &&
      !CProductSaveXMLWriter::WriteProductFileIn(spSaveProduct, *spTree,
                                                 CContentFolderNames::STR_SAVE_PRODUCT_FILENAME))
    return Refuse("writing the save's own document", "it could not be written (see the log)");
  size_t nFiles = 0;
  for (const CChunkPtr& spChunk : spLayer->GetChunks())
    if (spChunk) nFiles += spChunk->GetFiles().size();
  if (CProductFolder::FlushesWholeFileSystem(nFiles)) m_spFlush = m_pOperGather->GetFlush();
  m_spLayer = spLayer;
  m_spTree = spTree;
  m_spNamedLayer = spNamedLayer;
  m_strDestLayerDir = fs_to_string(dest);
  m_spSaveProduct = spSaveProduct;
  m_strPlayableHash = strPlayableHash;
  return true;
}

bool CLibrarianChangePlan_AddSavePlayable::IsLayerLocked() const {
  // Also where the save's folder is there already: another petition may be putting it in
  // place, or a game playing it, and a damaged one is replaced.
  return m_spLayerLock && m_spLayerLock->GetLockResult() == CNamedMutex::LOCK_RESULT_LOCKED;
}

bool CLibrarianChangePlan_AddSavePlayable::AcquireLock() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (BW_IS_NULL(m_spNamedLayer)) return false;
  m_spLayerLock.reset();
  // A READ lock first, which a game playing these files lets through: the save's folder is
  // only looked at under it, and the lock becomes a WRITE when the folder must be replaced.
  CLibrarianLayerLockPtr spLayerLock = spLibrarianProduct->AcquireLayerLock(m_spNamedLayer, LAYER_LOCK_TYPE_READ);
  if (BW_CREATE_FAILED(spLayerLock)) return false;
  if (BW_CALL_FAILED(UpdateStatus(spLayerLock))) return false;
  if (spLayerLock->GetLockResult() == CNamedMutex::LOCK_RESULT_LOCKED) m_spLayerLock = spLayerLock;
  return true;
}

bool CLibrarianChangePlan_AddSavePlayable::HoldsReadLock() const {
  return IsLayerLocked() && m_spLayerLock->GetLockType() == LAYER_LOCK_TYPE_READ;
}

bool CLibrarianChangePlan_AddSavePlayable::IsLayerHeldByAnother() const {
  const CLibrarianLayerLockStatePtr& spTable = m_spLayerLock->GetLockState();
  if (BW_IS_NULL(spTable)) return true;
  for (const CLibrarianLayerLock* pHolder : spTable->GetHolders()) {
    if (pHolder == m_spLayerLock.get()) continue;
    if (pHolder->GetLockType() == LAYER_LOCK_TYPE_READ || pHolder->GetLockType() == LAYER_LOCK_TYPE_WRITE) return true;
  }
  return false;
}

bool CLibrarianChangePlan_AddSavePlayable::TakeWriteLock() {
  const CLibrarianLayerLockPtr spLock = m_spLayerLock;
  if (BW_IS_NULL(spLock)) return false;
  const CLibrarianLayerLockStatePtr spTable = spLock->GetLockState();
  if (BW_IS_NULL(spTable)) return false;
  if (BW_CALL_FAILED(spTable->UpgradeReadLock(spLock.get()))) return false;
  if (spLock->IsLocked()) return true;
  // Refused: the plan waits for the holder to let go, and then looks at the folder afresh.
  m_spLayerLock.reset();
  return !BW_CALL_FAILED(UpdateStatus(spLock));
}

bool CLibrarianChangePlan_AddSavePlayable::AddSavePlayable() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  if (BW_IS_NULL(m_spLayer)) return false;
  if (BW_CHECK_FAILED(IsLayerLocked())) return false;
  if (BW_IS_NULL(m_spSaveProduct)) return false;
  if (m_bPlaced || m_eSaveFolder == SaveFolder::kWhole) return RecordSave();
  if (m_pOperLook != nullptr) return TakeLook();
  if (m_pOperPlace == nullptr) return LookAtSaveFolder();
  const int nStatus = m_pOperPlace->GetStatus();
  if (nStatus == CVelmoraOperation::OPER_STATUS_RUNNING) return true;
  const CBWString strError = m_pOperPlace->GetError();
  ReleaseOperation(m_pOperPlace);
  if (nStatus == CVelmoraOperation::OPER_STATUS_FAILED)
    return Refuse("putting the save in place", strError.empty() ? CBWString("see the log") : strError);
  m_bPlaced = true;
  if (BW_CALL_FAILED(m_spLayer->SetLayerDir(m_strDestLayerDir))) return false;
  return RecordSave();
}

bool CLibrarianChangePlan_AddSavePlayable::LookAtSaveFolder() {
  // Under the READ lock the plan goes on alone: another save of these files at work on its
  // folder, or a reader of the layer, is waited for as a writer waits. A game playing the
  // files is not: a whole folder is only compared, and a new one goes in where none is,
  // where no game can be playing it.
  if (HoldsReadLock() && IsLayerHeldByAnother()) {
    if (!TakeWriteLock()) return false;
    if (!IsLayerLocked()) return true;
  }
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  std::filesystem::path dest;
  if (!fs_to_path(m_strDestLayerDir, dest)) return false;
  // Looked at on a lane, through the folders held: the same save made before is read there
  // by its own chunk list, its files hashed, its own document read and compared with what
  // this save's says.
  const CLayerPtr spNewLayer = m_spLayer->Snapshot();
  if (BW_CREATE_FAILED(spNewLayer)) return false;
  const CPlayablePtr spSave = m_spSaveProduct->GetPlayableByHash(m_strPlayableHash);
  if (BW_IS_NULL(spSave)) return false;
  m_spJudge = std::make_shared<CSaveFolderJudge>(
      spLibrarianProduct->GetFolder(), dest, spNewLayer, CSaveFolderJudge::SaveSays::Of(*spSave),
      CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation.load()));
  m_pOperLook = new CLibrarianOperLookAtSaveFolder(m_spJudge);
  if (BW_CALL_FAILED(QueueDiskOperationOnLane(NextDiskLane(), m_pOperLook))) {
    ReleaseOperation(m_pOperLook);
    return false;
  }
  return true;
}

bool CLibrarianChangePlan_AddSavePlayable::TakeLook() {
  using Verdict = CSaveFolderJudge::Verdict;
  const int nStatus = m_pOperLook->GetStatus();
  if (nStatus == CVelmoraOperation::OPER_STATUS_RUNNING) return true;
  ReleaseOperation(m_pOperLook);
  if (nStatus == CVelmoraOperation::OPER_STATUS_FAILED) return Refuse("looking at the save's folder", "see the log");
  if (BW_IS_NULL(m_spJudge)) return false;
  const Verdict eVerdict = m_spJudge->GetVerdict();
  const CBWString strWhy = m_spJudge->GetWhy();
  switch (eVerdict) {
    case Verdict::kAbsent:
      m_eSaveFolder = SaveFolder::kAbsent;
      return QueuePlace(false);
    case Verdict::kRefused:
    case Verdict::kOtherSave:
    case Verdict::kNotThisSave:
      return Refuse("looking at the save's folder", strWhy);
    case Verdict::kNotWhole:
      break;
    case Verdict::kWhole:
      BW_LOG_INFO(VELMORA, "0x%08X: the save's folder %s is there and whole: it serves as it is", LogId(),
                  m_strDestLayerDir.c_str());
      m_eSaveFolder = SaveFolder::kWhole;
      if (BW_CALL_FAILED(m_spLayer->SetLayerDir(m_strDestLayerDir))) return false;
      return RecordSave();
  }
  BW_LOG_WARN(VELMORA, "0x%08X: the save's folder %s is not whole (%s): the copy just made replaces it", LogId(),
              m_strDestLayerDir.c_str(), strWhy.c_str());
  // A game may be playing the folder: it is replaced only under the WRITE lock, which
  // waits for the game to quit. Granted at once, nothing has changed since the look.
  if (HoldsReadLock()) {
    if (!TakeWriteLock()) return false;
    if (!IsLayerLocked()) return true;
  }
  m_eSaveFolder = SaveFolder::kDamaged;
  return QueuePlace(true);
}

bool CLibrarianChangePlan_AddSavePlayable::QueuePlace(bool bReplace) {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  std::filesystem::path dest;
  if (!fs_to_path(m_strDestLayerDir, dest)) return false;
  m_pOperPlace =
      new CLibrarianOperPlaceSave(spLibrarianProduct->GetFolder(), m_spTree, m_newSave, dest, bReplace, m_spFlush);
  if (BW_CALL_FAILED(QueueDiskOperationOnLane(NextDiskLane(), m_pOperPlace))) {
    ReleaseOperation(m_pOperPlace);
    return false;
  }
  return true;
}

CBWString CLibrarianChangePlan_AddSavePlayable::WhyKeptLayersAreGone() const {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (!spLibrarianProduct || !spLibrarianProduct->GetProduct() || !spLibrarianProduct->GetFolder())
    return CBWString("the installed product is not loaded");
  const CProduct& rProduct = *spLibrarianProduct->GetProduct();
  for (const CReleasePtr& spSaveRelease : m_spSaveProduct->GetReleases()) {
    if (!spSaveRelease) continue;
    const CReleasePtr spRelease = rProduct.GetRelease(spSaveRelease->GetVersion());
    for (const CNamedLayerPtr& spKept : spSaveRelease->GetLayers()) {
      if (!spKept || spSaveRelease->IsOwnLayerOfASave(spKept)) continue;
      const CLayerPtr spLayer = spRelease ? spRelease->GetLayerByHash(spKept->GetHash()) : nullptr;
      if (spLayer && spLibrarianProduct->GetFolder()->HasLayerFolder(*spLayer)) continue;
      return CBWString("the release ") + spSaveRelease->GetVersion().ToString() + " no longer holds its layer '" +
             spKept->GetName() + "' that the save keeps (an update took it while the save was taken)";
    }
  }
  return CBWString();
}

bool CLibrarianChangePlan_AddSavePlayable::RecordSave() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return false;
  const std::shared_ptr<CProductFolder>& spFolder = spLibrarianProduct->GetFolder();
  if (BW_IS_NULL(spFolder)) return false;
  // Until the save is recorded, a failure has the owner take the placed folder back under
  // its new-save name, which the give-up deletes: the game's folder still holds the save.
  const auto fnFail = [this, &spFolder](const char* szStep, const CBWString& rStrWhy = CBWString("see the log")) {
    // A save put in place of a damaged copy stays: it is the same save, whole.
    std::filesystem::path dest;
    if (m_bPlaced && m_eSaveFolder == SaveFolder::kAbsent && m_spTree && fs_to_path(m_strDestLayerDir, dest) &&
        spFolder->TakeSaveBack(*m_spTree, dest, m_newSave)) {
      m_bPlaced = false;
      m_spLayer->SetLayerDir(fs_to_string(m_newSave));
    }
    return Refuse(szStep, rStrWhy);
  };
  // Decided here, on the thread that records updates too: an update recorded since the
  // save's check may have dropped a layer it keeps, and one recorded after this finds the
  // save on disk and keeps them.
  const CBWString strGone = WhyKeptLayersAreGone();
  if (!strGone.empty()) return fnFail("checking the layers the save keeps", strGone);
  // From here on the record is made of what the plan checked (the layer, its chunk list and
  // the save's hash): nothing below the product folder is looked up by its path again, and
  // the save's folder, in place and checked, is looked at again only before the game's
  // files go (IsGameFolderEmptied).
  const CProductPtr& spProduct = m_spSaveProduct;
  const CBWString& strPlayableHash = m_strPlayableHash;
  // The save's document is written inside the product directory, as are save folders that
  // the writer gives a document of their own.
  if (BW_CALL_FAILED(spProduct->SetProductDirectory(fs_to_string(spFolder->GetPath()))))
    return fnFail("recording the save");
  const CBWString strSavePlayable = fs_to_string(spFolder->SavePlayableDocument(strPlayableHash));

  // The document as it is before the record (the same save recorded earlier): what a
  // record withdrawn puts back.
  if (!spFolder->ReadSavePlayableDocument(strPlayableHash, m_strEarlierDocument, m_bEarlierDocument))
    return fnFail("reading the save's document as it was");
  // The document comes before the metadata: once the product file names the save, the
  // save stays where it is.
  // Replaced in one step: the same save added again (the same files under the same name)
  // writes its document anew, and a kill leaves the old one or the new one.
  if (!spFolder->WriteSavePlayableDocument(*spProduct, strPlayableHash)) return fnFail("writing the save's document");
  if (!spLibrarianProduct->AddSaveToMetadata(spProduct, strPlayableHash, m_objRecord)) {
    BW_REPORT(ReportCallFailed, "spLibrarianProduct->AddSaveToMetadata(spProduct, strPlayableHash, m_objRecord)");
    PutSaveDocumentBack();
    return fnFail("recording the save in the product file");
  }
  // Recorded: a new folder a save already there made unneeded has served. The old copy a
  // replaced one left under the new folder's name stays until the game's folder has been
  // emptied: a record withdrawn puts it back (IsGameFolderEmptied).
  if (m_eSaveFolder == SaveFolder::kWhole) spFolder->Delete(m_newSave);
  m_objStatus.m_strNewPlayableHash = strPlayableHash;
  m_objStatus.m_strNewPlayablePath = strSavePlayable;
  m_bRecorded = true;
  return true;
}

void CLibrarianChangePlan_AddSavePlayable::PutSaveDocumentBack() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (!spLibrarianProduct || !spLibrarianProduct->GetFolder()) return;
  CProductFolder& rFolder = *spLibrarianProduct->GetFolder();
  if (m_bEarlierDocument) {
    rFolder.PutBackSavePlayableDocument(m_strPlayableHash, m_strEarlierDocument);
    return;
  }
  // Its removal reaches the disk before the answer does.
  int nError = 0;
  if (rFolder.RemoveSavePlayableDocument(m_strPlayableHash) && !rFolder.Flush(nError))
    BW_LOG_WARN(VELMORA, "0x%08X: the removal of the save's document %s may not be on disk (%s)", LogId(),
                fs_to_string(rFolder.SavePlayableDocument(m_strPlayableHash)).c_str(), std::strerror(nError));
}

CLibrarianOperEmptyHandedFolder::LookAgain CLibrarianChangePlan_AddSavePlayable::LookAgainAtSave() const {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  std::filesystem::path saveFolder;
  if (!spLibrarianProduct || !spLibrarianProduct->GetFolder() || !fs_to_path(m_strDestLayerDir, saveFolder)) return {};
  // A save this plan put in place: its folders and files as written, each file with the
  // size and change time its copy left it with.
  if (m_bPlaced) {
    if (!m_spTree) return {};
    const std::shared_ptr<const CProductFolder> spFolder = spLibrarianProduct->GetFolder();
    const std::shared_ptr<const platform::WrittenTree> spTree = m_spTree;
    return [spFolder, spTree, saveFolder](CBWString& rStrWhy) {
      return spFolder->IsSaveAsWritten(*spTree, saveFolder, rStrWhy);
    };
  }
  // A save that was there and served as it was: nothing of it was written here, so every
  // file is hashed again against its chunk list and its own document read again.
  if (!m_spJudge) return {};
  const std::shared_ptr<CSaveFolderJudge> spJudge = m_spJudge;
  return [spJudge](CBWString& rStrWhy) {
    if (!spJudge->Look()) {
      rStrWhy = "the look was stopped: the service is ending";
      return false;
    }
    if (spJudge->GetVerdict() == CSaveFolderJudge::Verdict::kWhole) return true;
    rStrWhy = CBWString("the save's folder is no longer whole: ") +
              (spJudge->GetWhy().empty() ? CBWString("it is gone") : spJudge->GetWhy());
    BW_LOG_ERROR(VELMORA, "%s", rStrWhy.c_str());
    return false;
  };
}

void CLibrarianChangePlan_AddSavePlayable::WithdrawRecord() {
  CLibrarianProductPtr spLibrarianProduct = GetLibrarianProduct();
  if (BW_IS_NULL(spLibrarianProduct)) return;
  const std::shared_ptr<CProductFolder>& spFolder = spLibrarianProduct->GetFolder();
  if (BW_IS_NULL(spFolder)) return;
  BW_LOG_WARN(VELMORA, "0x%08X: withdrawing the record of the save %s", LogId(), m_strPlayableHash.c_str());
  // The folder first: the saves folder is what the next start reads saves from. A folder put
  // in place where none was goes back under its new-save name, which the give-up deletes; a
  // damaged copy it replaced takes its name again, and the new copy goes.
  std::filesystem::path dest;
  if (m_bPlaced && m_spTree && fs_to_path(m_strDestLayerDir, dest)) {
    const bool bOut = m_eSaveFolder == SaveFolder::kAbsent ? spFolder->TakeSaveBack(*m_spTree, dest, m_newSave)
                                                           : spFolder->PutOldSaveBack(*m_spTree, dest, m_newSave);
    if (bOut) m_bPlaced = false;
  }
  PutSaveDocumentBack();
  if (!spLibrarianProduct->WithdrawSaveFromMetadata(m_objRecord))
    BW_LOG_ERROR(VELMORA, "0x%08X: the product file still records the save %s", LogId(), m_strPlayableHash.c_str());
  m_objStatus.m_strNewPlayableHash.clear();
  m_objStatus.m_strNewPlayablePath.clear();
}

bool CLibrarianChangePlan_AddSavePlayable::IsGameFolderEmptied() {
  if (m_pOperEmpty == nullptr) {
    if (!m_spHanded) return true;
    // The save the game's files went into is looked at again just before they go, on every
    // road: until they go, bytes written into the save's own since they were checked lose
    // nothing.
    const CLibrarianOperEmptyHandedFolder::LookAgain fnLookAgain = LookAgainAtSave();
    if (BW_IS_NULL(fnLookAgain)) {
      m_spHanded.reset();
      WithdrawRecord();
      Refuse("looking at the save again before emptying the game's folder", "see the log");
      return true;
    }
    // The copy just made is the save only where the plan put it in place; a save there before
    // that served holds the files, and perhaps not a folder that holds none.
    m_pOperEmpty = new CLibrarianOperEmptyHandedFolder(m_spHanded, m_bPlaced, fnLookAgain);
    if (BW_CALL_FAILED(QueueDiskOperationOnLane(NextDiskLane(), m_pOperEmpty))) {
      // The save is recorded all the same, as it was checked; the game's folder keeps its files.
      ReleaseOperation(m_pOperEmpty);
      m_spHanded.reset();
      if (m_eSaveFolder == SaveFolder::kDamaged) DeleteNewSave();
      return true;
    }
    return false;
  }
  const int nStatus = m_pOperEmpty->GetStatus();
  if (nStatus == CVelmoraOperation::OPER_STATUS_RUNNING) return false;
  const CBWString strError = m_pOperEmpty->GetError();
  ReleaseOperation(m_pOperEmpty);
  m_spHanded.reset();
  if (nStatus == CVelmoraOperation::OPER_STATUS_FAILED) {
    BW_LOG_ERROR(VELMORA, "0x%08X: the game's folder %s keeps its files", LogId(),
                 m_objSavePlayableDesc.GetSaveLayerDir().c_str());
    // An ERROR records nothing: the record goes, before the answer.
    WithdrawRecord();
    Refuse("looking at the save again before emptying the game's folder",
           strError.empty() ? CBWString("see the log") : strError);
    return true;
  }
  // The save stands: the old copy a replaced one left has served.
  if (m_eSaveFolder == SaveFolder::kDamaged) DeleteNewSave();
  return true;
}
