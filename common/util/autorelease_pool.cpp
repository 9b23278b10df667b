/*
 * Hands out a small heap marker as an opaque pointer and takes it back, logging both ends with the
 * thread's id. The marker's type is known only here, so DestroyAutoreleasePool must get a pointer
 * from CreateAutoreleasePool, and only once.
 */
#include "common/util/autorelease_pool.h"

#include <new>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/thread_id.h"

namespace {

struct AutoreleasePool {
  long nThreadId;
};

}  // namespace

void* CreateAutoreleasePool() {
  // With nothrow a failed allocation gives null, which the next line can test.
  auto* pPool = new (std::nothrow) AutoreleasePool{platform::CurrentThreadId()};
  if (BW_CREATE_FAILED(pPool)) return nullptr;
  // Every worker thread makes one: a line each belongs to the debug level.
  BW_LOG_DEBUG(BWCOMMON, "Created autorelease pool %p in thread %ld", static_cast<void*>(pPool), pPool->nThreadId);
  return pPool;
}

bool DestroyAutoreleasePool(void* pAutoreleasePool) {
  if (BW_IS_NULL(pAutoreleasePool)) return false;
  BW_LOG_DEBUG(BWCOMMON, "draining pool %p in thread %ld", pAutoreleasePool, platform::CurrentThreadId());
  delete static_cast<AutoreleasePool*>(pAutoreleasePool);
  BW_LOG_DEBUG(BWCOMMON, "finished drain");
  return true;
}
