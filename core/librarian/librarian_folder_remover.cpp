/*
 * Queues folder deletions on a lane created at first use and keeps each operation with its owning
 * product in m_vecRemovals. The lane's callback only signals and notifies; the list is changed by
 * Queue and LetGoOfEnded, and the destructor waits for whatever still runs.
 */
#include "core/librarian/librarian_folder_remover.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/velmora_operation.h"
#include "core/librarian/librarian_oper_remove_folder.h"
#include "core/librarian/librarian_product.h"

CLibrarianFolderRemover::CLibrarianFolderRemover(std::function<void()> fnOnRemovalEnded)
    : m_fnOnRemovalEnded(std::move(fnOnRemovalEnded)) {}

CLibrarianFolderRemover::~CLibrarianFolderRemover() {
  // Every removal ends before its product is let go of: no folder is left half deleted.
  for (const Removal& rRemoval : m_vecRemovals) {
    for (;;) {
      // Drained before the status is read, so a signal that comes after the read still wakes the
      // wait; the one second limit has the status read again even without a signal.
      m_objRemovalEnded.Drain();
      if (rRemoval.pOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_RUNNING) break;
      m_objRemovalEnded.WaitFor(std::chrono::seconds(1));
    }
  }
  // The lane's callback uses this object, so the lane goes first.
  m_spLane.reset();
  for (Removal& rRemoval : m_vecRemovals) rRemoval.pOperation->Release();
}

bool CLibrarianFolderRemover::Queue(const std::shared_ptr<CLibrarianProduct>& spOwner, const CBWString& rStrFolder) {
  if (!m_spLane) {
    m_spLane = CVelmoraOperationQueue::Create([this] {
      m_objRemovalEnded.Signal();
      if (m_fnOnRemovalEnded) m_fnOnRemovalEnded();
    });
    if (BW_CREATE_FAILED(m_spLane)) return false;
  }
  auto* pOperation = new CLibrarianOperRemoveFolder(rStrFolder);
  if (BW_CALL_FAILED(m_spLane->QueueOperation(pOperation))) {
    pOperation->Release();
    return false;
  }
  m_vecRemovals.push_back({pOperation, spOwner});
  return true;
}

void CLibrarianFolderRemover::LetGoOfEnded() {
  // Running removals move to the front in their order, leaving the ended ones as one tail to
  // release and erase.
  const auto itEnded = std::stable_partition(m_vecRemovals.begin(), m_vecRemovals.end(), [](const Removal& r) {
    return r.pOperation->GetStatus() == CVelmoraOperation::OPER_STATUS_RUNNING;
  });
  for (auto it = itEnded; it != m_vecRemovals.end(); ++it) it->pOperation->Release();
  m_vecRemovals.erase(itEnded, m_vecRemovals.end());
}
