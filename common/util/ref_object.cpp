/*
 * Counts references with compare-and-swap loops, so that a check of the count and its change are
 * one atomic step. A new object starts at 0, and the Release that takes the count from 1 deletes
 * it, so counted objects must be made with new.
 */
#include "common/util/ref_object.h"

#include <cstdint>

#include "common/logging/log.h"

namespace {
// The messages keep their 32-bit "0x%08x" form; on 64-bit systems that is the address's low half.
unsigned int AddressForLog(const void* p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

int CRefObject::AddRef() {
  int nCount = m_nRefCount.load();
  do {
    if (nCount < 0) {
      BW_LOG_ERROR(GetLogSource(), "Attempt to AddRef() deleted CRefObject at 0x%08x", AddressForLog(this));
      return -1;
    }
  } while (!m_nRefCount.compare_exchange_weak(nCount, nCount + 1));
  return nCount + 1;
}

int CRefObject::Release() {
  int nCount = m_nRefCount.load();
  for (;;) {
    if (nCount <= 0) {
      BW_LOG_ERROR(GetLogSource(), "Attempt to Release() deleted CRefObject at 0x%08x", AddressForLog(this));
      return nCount - 1;
    }
    // From 2 the count goes to 1; from 1 it goes to kDeleted, not 0. An AddRef or Release made
    // while the destructor runs then sees a negative count and is refused, instead of starting a
    // second delete.
    int nNew = nCount > 1 ? nCount - 1 : kDeleted;
    if (!m_nRefCount.compare_exchange_weak(nCount, nNew)) continue;
    if (nNew != kDeleted) return nNew;
    delete this;
    return 0;
  }
}

CLogSource& CRefObject::GetLogSource() { return BWCOMMON; }
