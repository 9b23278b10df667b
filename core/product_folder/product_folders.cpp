#include "core/product_folder/product_folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

namespace {

// Deletes one folder that was renamed aside, with everything in it, on the lane.
class CFolderDeletion : public CVelmoraOperation {
 public:
  explicit CFolderDeletion(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  bool Perform() override {
    if (fs_remove_all(m_folder) == 0 && fs_exists(m_folder))
      BW_LOG_WARN(VELMORA, "Could not delete %s (%s)", m_folder.c_str(), fs_last_error());
    MarkFinished();
    return true;
  }

 protected:
  ~CFolderDeletion() override = default;

 private:
  const std::filesystem::path m_folder;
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
      BW_LOG_ERROR(VELMORA, "Could not lock %s (%s)", lockFile.c_str(), std::strerror(nError));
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

bool CProductFolders::QueueDeletion(const std::shared_ptr<CProductFolder>& spOwner,
                                    const std::filesystem::path& aside) {
  if (!m_spLane) {
    m_spLane = CVelmoraOperationQueue::Create([this] {
      m_objDeletionEnded.Signal();
      if (m_fnOnDeletionEnded) m_fnOnDeletionEnded();
    });
    if (BW_CREATE_FAILED(m_spLane)) return false;
  }
  auto* pOperation = new CFolderDeletion(aside);
  if (BW_CALL_FAILED(m_spLane->QueueOperation(pOperation))) {
    pOperation->Release();
    return false;
  }
  m_vecDeletions.push_back({pOperation, spOwner, aside.filename().string()});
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
