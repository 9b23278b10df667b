// CLibrarianFolderRemover: deletes folders on a disk lane of its own, so that removing a
// large folder (a layer of 100,000 files) never holds up the engine's main thread and the
// plans it steps. Each removal keeps the product it belongs to, and with it the ownership
// of the product folder, until it has ended: only the owner deletes in a product folder.
// The products are let go of on the main thread, as everywhere else.
//
// Main thread only (the lane is its own thread). The object ends once every removal queued
// has ended, as a plan's own removal of what it replaced would have before it finished.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation_queue.h"
#include "platform/wake_event.h"

class CLibrarianOperRemoveFolder;
class CLibrarianProduct;

class CLibrarianFolderRemover {
 public:
  // fnOnRemovalEnded is called on the lane each time a removal has ended.
  explicit CLibrarianFolderRemover(std::function<void()> fnOnRemovalEnded);
  ~CLibrarianFolderRemover();
  CLibrarianFolderRemover(const CLibrarianFolderRemover&) = delete;
  CLibrarianFolderRemover& operator=(const CLibrarianFolderRemover&) = delete;

  // Queues the removal of the folder, holding spOwner until it has ended. False when the
  // lane cannot take it (its thread refused); the folder then stays.
  bool Queue(const std::shared_ptr<CLibrarianProduct>& spOwner, const CBWString& rStrFolder);
  // Lets go of the removals that have ended, and of their products.
  void LetGoOfEnded();
  // Removals queued and not yet let go of.

 private:
  struct Removal {
    CLibrarianOperRemoveFolder* pOperation;
    std::shared_ptr<CLibrarianProduct> spOwner;
  };

  std::function<void()> m_fnOnRemovalEnded;
  // Signalled by the lane as each removal ends, for the destructor's wait.
  CWakeEvent m_objRemovalEnded;
  CVelmoraOperationQueuePtr m_spLane;
  std::vector<Removal> m_vecRemovals;
};
