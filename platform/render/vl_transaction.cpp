/*
 * Holds the process-wide tree lock and counts each thread's open transactions, so that Begin and
 * Commit can nest.
 */
#include "platform/render/vl_transaction.h"

#include <atomic>

namespace vl {

namespace {

thread_local int t_nDepth = 0;
std::atomic<double> g_animationDuration{0.25};

}  // namespace

std::recursive_mutex& CTransaction::TreeMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void CTransaction::Begin() {
  TreeMutex().lock();
  ++t_nDepth;
}

void CTransaction::Commit() {
  // Unlocking a mutex that this thread does not hold would be undefined behaviour.
  if (t_nDepth == 0) return;
  --t_nDepth;
  TreeMutex().unlock();
}

void CTransaction::SetAnimationDuration(double seconds) { g_animationDuration.store(seconds); }

double CTransaction::GetAnimationDuration() { return g_animationDuration.load(); }

}  // namespace vl
