#include "common/util/autorelease_pool.h"

#include <cstdio>
#include <new>

#include "common/logging/verify.h"
#include "platform/console.h"
#include "platform/thread_id.h"

namespace {

struct AutoreleasePool {
  long nThreadId;
};

}  // namespace

void* CreateAutoreleasePool() {
  auto* pPool = new (std::nothrow) AutoreleasePool{platform::CurrentThreadId()};
  if (BW_CREATE_FAILED(pPool)) return nullptr;
  char szLine[128];
  std::snprintf(szLine, sizeof szLine, "Created autorelease pool %p in thread %ld", static_cast<void*>(pPool),
                pPool->nThreadId);
  platform::ConsoleLog(szLine);
  return pPool;
}

bool DestroyAutoreleasePool(void* pAutoreleasePool) {
  if (BW_IS_NULL(pAutoreleasePool)) return false;
  char szLine[128];
  std::snprintf(szLine, sizeof szLine, "draining pool %p in thread %ld", pAutoreleasePool, platform::CurrentThreadId());
  platform::ConsoleLog(szLine);
  delete static_cast<AutoreleasePool*>(pAutoreleasePool);
  platform::ConsoleLog("finished drain");
  return true;
}
