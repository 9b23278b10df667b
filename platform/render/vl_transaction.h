// Transactions of the layer kit. Every layer tree of the process is guarded by one
// recursive lock: each layer call takes it for its own duration, and a transaction holds it
// across several calls, so that another thread (a renderer, a receive thread) sees either
// none or all of the changes. A renderer holds it from the start to the end of a frame.
//
// Begin and Commit pair up per thread and nest; Commit without a Begin on this thread does
// nothing, as committing the implicit transaction of a thread that made no changes.
// Nothing animates in this kit: the animation duration is kept only for callers that set
// it, and changes show at the next render.
#pragma once

#include <mutex>

namespace vl {

class CTransaction {
 public:
  static void Begin();
  static void Commit();
  // Changes are visible to renderers as soon as they are made; nothing to push out.
  static void Flush() {}
  static void SetAnimationDuration(double seconds);
  static double GetAnimationDuration();

  // The lock behind every layer tree.
  static std::recursive_mutex& TreeMutex();
};

// A transaction for the life of the object.
class CTransactionScope {
 public:
  CTransactionScope() { CTransaction::Begin(); }
  ~CTransactionScope() { CTransaction::Commit(); }
  CTransactionScope(const CTransactionScope&) = delete;
  CTransactionScope& operator=(const CTransactionScope&) = delete;
};

using TreeLock = std::lock_guard<std::recursive_mutex>;

}  // namespace vl
