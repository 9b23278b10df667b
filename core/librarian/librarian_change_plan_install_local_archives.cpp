/*
 * Installs a product from a local archives folder, step by step over repeated Execute calls. The
 * first step reads the product description from the folder; if asked for, the installed content is
 * then erased under WRITE locks, and only after that does the local product become the plan's
 * product. From there the cost and install helpers take over. Refused locks are no failure:
 * Execute returns true and the wipe is tried again in a later call.
 */
#include "core/librarian/librarian_change_plan_install_local_archives.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/librarian/change_petition.h"
#include "core/librarian/content_librarian.h"
#include "core/model/content_path.h"
#include "core/product_folder/product_folder.h"

CLibrarianChangePlan_InstallLocalArchives::CLibrarianChangePlan_InstallLocalArchives(CContentLibrarian* pLibrarian,
                                                                                     const CBWString& rStrArchivesDir,
                                                                                     bool bForceWipeContent)
    : CLibrarianChangePlan(pLibrarian, CBWString(), 0, rStrArchivesDir), m_bForceWipeContent(bForceWipeContent) {}

CLibrarianChangePlan_InstallLocalArchivesPtr CLibrarianChangePlan_InstallLocalArchives::Create(
    CContentLibrarian* pLibrarian, const CBWString& rStrArchivesDir, bool bForceWipeContent) {
  if (BW_IS_NULL_ARG(pLibrarian)) return nullptr;
  // The folder comes from a client; everything read from it is joined below it.
  CBWString strWhy;
  if (!IsSafeAbsoluteFolderPath(rStrArchivesDir, &strWhy)) {
    BW_LOG_ERROR(VELMORA, "Refusing archives directory '%s': %s", rStrArchivesDir.c_str(), strWhy.c_str());
    return nullptr;
  }
  // Nothing in the folder has been read at this point; a missing or unreadable product file shows
  // up in the first Execute.
  auto spChangePlan =
      std::make_shared<CLibrarianChangePlan_InstallLocalArchives>(pLibrarian, rStrArchivesDir, bForceWipeContent);
  if (BW_CREATE_FAILED(spChangePlan)) return nullptr;
  BW_LOG_INFO(VELMORA, "0x%08X", spChangePlan->LogId());
  return spChangePlan;
}

void CLibrarianChangePlan_InstallLocalArchives::RegisterMaker() {
  CChangePlanMakers::SetMaker(
      CHANGE_PLAN_TYPE_INSTALL_LOCAL_ARCHIVES, [](CContentLibrarian* pLibrarian, const CChangePetition& rPetition) {
        auto* pLocal = dynamic_cast<const CChangePetition_InstallLocalArchives*>(&rPetition);
        // A petition of another type gives an empty plan pointer.
        if (BW_IS_NULL(pLocal)) return CLibrarianChangePlanPtr();
        return CLibrarianChangePlanPtr(Create(pLibrarian, pLocal->m_strArchivesDir, pLocal->m_bForceWipeContent));
      });
}

// m_bWiped has to survive a reset: cleared, a plan whose product is unset would wipe again and
// delete what it had installed since.
void CLibrarianChangePlan_InstallLocalArchives::Reset() {
  m_helperComputeChangeCost.Reset();
  m_helperInstallCWProduct.Reset();
}

bool CLibrarianChangePlan_InstallLocalArchives::Execute() {
  if (GetChangeState() == CHANGE_STATE_FINISHED) return true;
  // Reading and wiping happen only while the plan has no product, so SetCWProduct below closes
  // this stage and has to come after the wipe.
  if (!GetCWProduct()) {
    if (!m_spLocalProduct && BW_CALL_FAILED(ReadLocalProduct())) return false;
    if (m_bForceWipeContent && !m_bWiped) {
      if (BW_CALL_FAILED(WipeUnderWriteLocks())) return false;
      // Success without m_bWiped means that the locks were refused; the plan waits, and the local
      // product already read is kept for the next try.
      if (!m_bWiped) return true;
    }
    if (BW_CALL_FAILED(SetCWProduct(m_spLocalProduct))) return false;
  }
  if (GetChangeState() != CHANGE_STATE_IN_PROGRESS && BW_CALL_FAILED(m_helperComputeChangeCost.Execute(this, true)))
    return false;
  return m_helperInstallCWProduct.ExecuteAuthorized(this, m_helperComputeChangeCost);
}

bool CLibrarianChangePlan_InstallLocalArchives::ReadLocalProduct() {
  CBWString strProductFile;
  // The constructor hands the archives folder to the base class, and this class keeps no copy of
  // its own.
  if (BW_CALL_FAILED(fs_join(GetContentSrcDir(), CProduct::ms_strDefaultProductFilename, strProductFile))) return false;
  if (BW_CHECK_FAILED(fs_exists(strProductFile))) {
    BW_LOG_ERROR(VELMORA, "Can't find '%s'", strProductFile.c_str());
    return false;
  }
  CProductPtr spProduct = CProduct::CreateFromFile(strProductFile);
  if (BW_CREATE_FAILED(spProduct)) return false;
  // Strict: a document that cannot be read whole installs nothing.
  if (BW_CALL_FAILED(spProduct->LoadProduct(0))) return false;
  // Stored only after a complete load, so a failed read leaves the member empty and a later
  // Execute reads the file again.
  m_spLocalProduct = spProduct;
  return true;
}

// Has three outcomes: false for a failure, true with m_bWiped still false when the locks are
// refused, and true with m_bWiped set once the content is gone.
bool CLibrarianChangePlan_InstallLocalArchives::WipeUnderWriteLocks() {
  if (BW_IS_NULL(m_spLocalProduct)) return false;
  const CBWString& rStrProductName = m_spLocalProduct->GetName();
  if (!m_spLibrarianProduct && BW_CALL_FAILED(LoadLibrarianProduct(rStrProductName))) return false;
  if (!m_spLibrarianProduct) {
    // Owned by another librarian process (the status says so): nothing may be deleted.
    BW_LOG_ERROR(VELMORA, "Not erasing the content of '%s': the product is not ours", rStrProductName.c_str());
    return false;
  }
  // The locks are taken for the installed product, not the local one, because the installed layers
  // are the ones to be deleted.
  CProductPtr spInstalledProduct = m_spLibrarianProduct->GetProduct();
  if (BW_IS_NULL(spInstalledProduct)) return false;
  // REVOKABLE first, then all or none to WRITE: a refused layer leaves everything as it was.
  CLibrarianLayerLockSetPtr spLockSet = m_spLibrarianProduct->AcquireLocksForDiffing(spInstalledProduct);
  if (BW_CREATE_FAILED(spLockSet)) return false;
  if (spLockSet->IsLocked() && BW_CALL_FAILED(m_spLibrarianProduct->UpgradeToChangeLocks(spLockSet))) return false;
  // Runs with or without the locks, so that the status also reflects a refusal.
  if (BW_CALL_FAILED(UpdateStatus(spLockSet))) return false;
  // Tested again because the upgrade can be refused without the call itself failing.
  if (!spLockSet->IsLocked()) return true;
  if (BW_CALL_FAILED(WipeContent(rStrProductName))) return false;
  // Set only after a complete erase; after a failed one the flag stays false and another try wipes
  // again.
  m_bWiped = true;
  return true;
}

// Neither takes nor checks locks: call it with m_spLibrarianProduct loaded and WRITE locks held,
// as WipeUnderWriteLocks does. The name serves only the failure text; the folder erased is that of
// m_spLibrarianProduct.
bool CLibrarianChangePlan_InstallLocalArchives::WipeContent(const CBWString& rStrProductName) {
  const std::shared_ptr<CProductFolder>& spFolder = m_spLibrarianProduct->GetFolder();
  if (BW_IS_NULL(spFolder)) return false;
  if (spFolder->EraseContent()) return true;
  NoteFailure("erasing the content of " + rStrProductName, CBWString("something of it could not be removed"));
  return false;
}
