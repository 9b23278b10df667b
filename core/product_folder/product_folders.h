// CProductFolders: the product folders one engine owns, and the lane that deletes in them.
// Take hands out the owner of a folder: the one already made while anything still holds it
// (a product, a plan, a deletion under way), else a new one once the folder's ownership
// lock is taken. The deletion lane is a thread of its own, so that deleting a large folder
// (a layer of 100,000 files) never holds up the engine's main thread; each deletion keeps
// its folder's owner, and so the ownership, until it has ended, and the owners are let go
// of on the main thread, as everywhere else.
//
// Main thread only (the lane is its own thread). Held by the engine; owners point back
// weakly. Destroyed, it waits for every deletion queued and lets go of their owners.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util/velmora_operation_queue.h"
#include "platform/held_folder.h"
#include "platform/wake_event.h"

class CProductFolder;
class CVelmoraOperation;

class CProductFolders : public std::enable_shared_from_this<CProductFolders> {
 public:
  enum class TakeResult { kTaken, kOwnedElsewhere, kFailed };

  // fnOnDeletionEnded is called on the lane each time a deletion has ended.
  static std::shared_ptr<CProductFolders> Create(std::function<void()> fnOnDeletionEnded);
  ~CProductFolders();
  CProductFolders(const CProductFolders&) = delete;
  CProductFolders& operator=(const CProductFolders&) = delete;

  // The owner of the folder (which exists), kTaken. kOwnedElsewhere: another process holds
  // it (its PID in rnOwnerPid, -1 when none is read); kFailed: the lock could not be tried
  // (logged). Empty in both cases.
  std::shared_ptr<CProductFolder> Take(const std::filesystem::path& folder, TakeResult& reResult, int& rnOwnerPid);
  // Lets go of the deletions that have ended, and of their owners.
  void LetGoOfEndedDeletions();

 private:
  friend class CProductFolder;
  struct Deletion {
    CVelmoraOperation* pOperation;
    std::shared_ptr<CProductFolder> spOwner;
    std::string strName;
  };

  explicit CProductFolders(std::function<void()> fnOnDeletionEnded);
  // Queues the deletion of a folder already renamed aside to strAside in the owner's folder
  // (with pExpected, one removed where it stands, only while it is that folder), holding its
  // owner until it has ended. False when the lane cannot take it (its thread refused); the
  // folder then waits for a later sweep.
  bool QueueDeletion(const std::shared_ptr<CProductFolder>& spOwner, const std::string& strAside,
                     const platform::FolderIdentity* pExpected = nullptr);

  std::function<void()> m_fnOnDeletionEnded;
  // Signalled by the lane as each deletion ends, for the destructor's wait.
  CWakeEvent m_objDeletionEnded;
  CVelmoraOperationQueuePtr m_spLane;
  std::vector<Deletion> m_vecDeletions;
  std::unordered_map<std::string, std::weak_ptr<CProductFolder>> m_mapOwners;
};
