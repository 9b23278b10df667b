/*
 * Keeps a reference-counted message loop for each thread in thread-local storage. InitThread and
 * CleanupThread must be paired on the same thread, and the count needs no lock because other
 * threads cannot reach it through these calls.
 */
#include "core/warehouse/chromium_setup.h"

#include <cstdio>

#include "core/warehouse/internal/message_loop.h"

namespace {
thread_local std::unique_ptr<CChromiumSetup::RefCountedMessageLoop> s_tlsMessageLoop;
}

int CChromiumSetup::RefCountedMessageLoop::IncRefCount() {
  if (m_nRefCount < 0) {
    std::printf("Invalid ref count %d\n", m_nRefCount);
    return 0;
  }
  // The loop is made before the count rises, so an exception here leaves the count at 0.
  if (m_nRefCount == 0) m_spMessageLoop = std::make_shared<CMessageLoop>();
  return ++m_nRefCount;
}

int CChromiumSetup::RefCountedMessageLoop::DecRefCount() {
  if (m_nRefCount < 1) {
    std::printf("Invalid ref count %d\n", m_nRefCount);
    return -1;
  }
  if (m_nRefCount == 1) m_spMessageLoop.reset();
  return --m_nRefCount;
}

bool CChromiumSetup::InitThread() {
  if (!s_tlsMessageLoop) s_tlsMessageLoop = std::make_unique<RefCountedMessageLoop>();
  s_tlsMessageLoop->IncRefCount();
  return true;
}

bool CChromiumSetup::CleanupThread() {
  // After two InitThread calls, the first CleanupThread leaves 1 and the second reaches 0 and
  // frees the holder.
  if (s_tlsMessageLoop && s_tlsMessageLoop->DecRefCount() == 0) s_tlsMessageLoop.reset();
  return true;
}

bool CChromiumSetup::PollThread() {
  // This local reference keeps the loop alive while it runs, even if a task calls CleanupThread
  // and drops the last count.
  const std::shared_ptr<CMessageLoop> spLoop = GetThreadMessageLoop();
  if (spLoop) spLoop->RunUntilIdle();
  return true;
}

std::shared_ptr<CMessageLoop> CChromiumSetup::GetThreadMessageLoop() {
  return s_tlsMessageLoop ? s_tlsMessageLoop->GetMessageLoop() : nullptr;
}
