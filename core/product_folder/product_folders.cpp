#include "core/product_folder/product_folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation.h"
#include "core/product_folder/product_folder.h"
#include "core/product_folder/product_folder_name.h"
#include "platform/file_lock.h"
#include "platform/held_folder.h"
#include "platform/program_paths.h"
#include "platform/regular_file_open.h"

namespace {

// Removes one folder that was renamed aside (or, where it cannot be moved, stands under its
// own name), with everything in it, on the lane: through its product folder's descriptor (a
// duplicate of its own), no link followed (a link is removed as the link it is) and no mount
// entered. With an identity, only the folder of that identity: it is held by its descriptor
// while what it holds is removed through that, and its name goes only while it is still
// that folder.
class CFolderDeletion : public CVelmoraOperation {
 public:
  CFolderDeletion(platform::HeldFolder objFolder, std::string strName, std::filesystem::path shown,
                  std::optional<platform::FolderIdentity> expected)
      : m_objFolder(std::move(objFolder)),
        m_strName(std::move(strName)),
        m_shown(std::move(shown)),
        m_expected(std::move(expected)) {}
  bool Perform() override {
    int nError = 0;
    // Held by its identity from the first look to the last removal: a folder put at its name
    // meanwhile is another, and stays as it is.
    const bool bRemoved =
        m_expected ? m_objFolder.RemoveTree(m_strName, *m_expected, nError) : m_objFolder.RemoveTree(m_strName, nError);
    if (!bRemoved)
      BW_LOG_WARN(VELMORA, "Could not delete %s (%s)", m_shown.c_str(),
                  nError == EBUSY    ? "something is mounted in it, which is not entered"
                  : nError == ESTALE ? "it, or a folder in it, is no longer the folder to delete, and stays"
                                     : std::strerror(nError));
    MarkFinished();
    return true;
  }

 protected:
  ~CFolderDeletion() override = default;

 private:
  const platform::HeldFolder m_objFolder;
  const std::string m_strName;
  const std::filesystem::path m_shown;
  // For a folder removed where it stands: what it must still be.
  const std::optional<platform::FolderIdentity> m_expected;
};

// One decimal integer at the start of the text; -1 when there is none.
int ParsePid(const std::string& strText) {
  if (strText.empty()) return -1;
  char* pEnd = nullptr;
  const long nPid = std::strtol(strText.c_str(), &pEnd, 10);
  if (pEnd == strText.c_str() || nPid < 0 || nPid > 0x7fffffff) return -1;
  return static_cast<int>(nPid);
}

}  // namespace

std::shared_ptr<CProductFolders> CProductFolders::Create(std::function<void()> fnOnDeletionEnded) {
  return std::shared_ptr<CProductFolders>(new CProductFolders(std::move(fnOnDeletionEnded)));
}

CProductFolders::CProductFolders(std::function<void()> fnOnDeletionEnded)
    : m_fnOnDeletionEnded(std::move(fnOnDeletionEnded)) {}

CProductFolders::~CProductFolders() {
  // Every deletion ends before its owner is let go of: no folder is left half deleted by
  // an owner that gave up the folder.
  for (const Deletion& rDeletion : m_vecDeletions) {
    for (;;) {
      m_objDeletionEnded.Drain();
      if (rDeletion.pOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_RUNNING) break;
      m_objDeletionEnded.WaitFor(std::chrono::seconds(1));
    }
  }
  m_spLane.reset();
  for (Deletion& rDeletion : m_vecDeletions) rDeletion.pOperation->Release();
}

std::shared_ptr<CProductFolder> CProductFolders::Take(const std::filesystem::path& folder, TakeResult& reResult,
                                                      int& rnOwnerPid) {
  reResult = TakeResult::kFailed;
  rnOwnerPid = -1;
  const std::string strKey = fs_normalize(folder).string();
  const auto it = m_mapOwners.find(strKey);
  if (it != m_mapOwners.end()) {
    if (std::shared_ptr<CProductFolder> spOwner = it->second.lock()) {
      reResult = TakeResult::kTaken;
      return spOwner;
    }
  }
  // The content root as the user set it up (links on the way and at it followed: a data
  // folder on a second disk), the product folder in it through no link: everything the
  // owner makes, writes, renames or deletes there goes through this descriptor.
  platform::HeldFolder objRoot;
  platform::HeldFolder objFolder;
  platform::FolderIdentity objIdentity;
  int nError = 0;
  if (!objRoot.OpenFollowingLinks(folder.parent_path().string(), nError) ||
      !objFolder.OpenChild(objRoot, folder.filename().string(), objIdentity, nError)) {
    BW_LOG_ERROR(VELMORA, "Could not open the product folder %s (%s)", folder.c_str(),
                 nError == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(nError));
    return nullptr;
  }
  const std::filesystem::path lockFile = folder / ProductFolderName::kLockFile;
  std::unique_ptr<platform::FileLock> pLock =
      platform::FileLock::OpenIn(objFolder, ProductFolderName::kLockFile, nError);
  const platform::FileLock::TryResult eTry = pLock ? pLock->TryLock(nError) : platform::FileLock::TryResult::kError;
  switch (eTry) {
    case platform::FileLock::TryResult::kLocked:
      break;
    case platform::FileLock::TryResult::kBusy: {
      reResult = TakeResult::kOwnedElsewhere;
      std::string strText;
      if (platform::FileLock::ReadContentsIn(objFolder, ProductFolderName::kLockFile, strText))
        rnOwnerPid = ParsePid(strText);
      return nullptr;
    }
    case platform::FileLock::TryResult::kError:
      BW_LOG_ERROR(VELMORA, "Could not lock %s (%s)", lockFile.c_str(), platform::WhyNotOpened(nError));
      return nullptr;
  }
  // Only names the owner: errors are ignored.
  const int nPid = platform::CurrentProcessId();
  pLock->WriteContents(std::to_string(nPid), nError);
  BW_LOG_INFO(VELMORA, "Took the product folder %s in process %d", folder.c_str(), nPid);
  auto spOwner = std::make_shared<CProductFolder>(folder, std::move(objFolder), std::move(pLock), weak_from_this());
  m_mapOwners[strKey] = spOwner;
  spOwner->SweepLeftoversOfADeadOwner();
  reResult = TakeResult::kTaken;
  return spOwner;
}

bool CProductFolders::QueueDeletion(const std::shared_ptr<CProductFolder>& spOwner, const std::string& strAside,
                                    const platform::FolderIdentity* pExpected) {
  if (!m_spLane) {
    m_spLane = CVelmoraOperationQueue::Create([this] {
      m_objDeletionEnded.Signal();
      if (m_fnOnDeletionEnded) m_fnOnDeletionEnded();
    });
    if (BW_CREATE_FAILED(m_spLane)) return false;
  }
  platform::HeldFolder objFolder;
  if (int nError = 0; !objFolder.Duplicate(spOwner->Held(), nError)) {
    BW_LOG_WARN(VELMORA, "Could not hold %s for a deletion (%s)", spOwner->GetPath().c_str(), std::strerror(nError));
    return false;
  }
  auto* pOperation = new CFolderDeletion(std::move(objFolder), strAside, spOwner->GetPath() / strAside,
                                         pExpected != nullptr ? std::optional(*pExpected) : std::nullopt);
  if (BW_CALL_FAILED(m_spLane->QueueOperation(pOperation))) {
    pOperation->Release();
    return false;
  }
  m_vecDeletions.push_back({pOperation, spOwner, strAside});
  return true;
}

void CProductFolders::LetGoOfEndedDeletions() {
  const auto itEnded = std::stable_partition(m_vecDeletions.begin(), m_vecDeletions.end(), [](const Deletion& r) {
    return r.pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING;
  });
  for (auto it = itEnded; it != m_vecDeletions.end(); ++it) {
    it->pOperation->Release();
    it->spOwner->OnDeletionEnded(it->strName);
  }
  m_vecDeletions.erase(itEnded, m_vecDeletions.end());
}
