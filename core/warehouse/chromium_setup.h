// CChromiumSetup: the per-thread message loops of the networking kit, static members only.
// A thread that resolves proxies holds a loop reference (InitThread .. CleanupThread, in
// pairs) and polls its loop; the kit's answers arrive as tasks on that loop.
//
// Loops are strictly per thread: each call acts on the calling thread's own loop.
#pragma once

#include <memory>

class CMessageLoop;

class CChromiumSetup {
 public:
  CChromiumSetup() = delete;

  // The calling thread's loop with its reference count; the loop exists exactly while the
  // count is above 0.
  class RefCountedMessageLoop {
   public:
    // The new count; a negative count prints "Invalid ref count %d" and gives 0 unchanged.
    int IncRefCount();
    // The new count; a count below 1 prints "Invalid ref count %d" and gives -1 unchanged.
    int DecRefCount();
    const std::shared_ptr<CMessageLoop>& GetMessageLoop() const { return m_spMessageLoop; }

   private:
    std::shared_ptr<CMessageLoop> m_spMessageLoop;
    int m_nRefCount = 0;
  };

  // Takes a reference on the calling thread's loop, making the loop on the first. True.
  static bool InitThread();
  // Drops a reference; the last one deletes the loop. Without a reference it does nothing.
  // True.
  static bool CleanupThread();
  // Runs the calling thread's loop until it is idle, when the thread has one. True.
  static bool PollThread();

  // The calling thread's loop, or null without a reference.
  static std::shared_ptr<CMessageLoop> GetThreadMessageLoop();
};
