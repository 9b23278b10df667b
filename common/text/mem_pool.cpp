/*
 * Keeps a process-wide list of named pool records and serves string memory straight from malloc
 * and free. A record adds itself to the list in its constructor and leaves it in its destructor,
 * both under the list mutex. The alloc and free functions first look up their pool, which creates
 * and lists it on first use; no size or block is recorded in it.
 */
#include "common/text/mem_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

std::mutex& PoolListMutex() {
  static std::mutex* s_pMutex = new std::mutex;  // never destroyed: strings may be freed at exit
  return *s_pMutex;
}

// Kept for the whole process like the mutex, so a pool destroyed during exit still finds its list.
std::vector<CMemPool*>& PoolList() {
  static std::vector<CMemPool*>* s_pPools = new std::vector<CMemPool*>;
  return *s_pPools;
}

// The caller must hold the list mutex. A pool that is not in the list is reported and gives false,
// with the list unchanged.
bool RemovePool(CMemPool* pPool) {
  std::vector<CMemPool*>& rVecAllPools = PoolList();
  auto itPool = std::find(rVecAllPools.begin(), rVecAllPools.end(), pPool);
  if (BW_CHECK_FAILED(itPool != rVecAllPools.end())) return false;
  rVecAllPools.erase(itPool);
  return true;
}

}  // namespace

CMemPool::CMemPool(const char* szName) {
  // Plain heap copy: a CBWString here would allocate from the pool being built.
  const std::size_t nLen = std::strlen(szName);
  m_szName = static_cast<char*>(std::malloc(nLen + 1));
  if (BW_CREATE_FAILED(m_szName)) {
    // keep the record without a name
  } else {
    std::memcpy(m_szName, szName, nLen + 1);
  }
  std::lock_guard<std::mutex> lock(PoolListMutex());
  PoolList().push_back(this);
}

CMemPool::~CMemPool() {
  {
    std::lock_guard<std::mutex> lock(PoolListMutex());
    RemovePool(this);
  }
  std::free(m_szName);
}

void CMemPool::OutputStats() const { OutputStatsForAllHeaps(); }

void CMemPool::OutputStatsForHeap(int) { OutputStatsForAllHeaps(); }

void CMemPool::OutputStatsForAllHeaps() {
  BW_LOG_INFO(BWCOMMON, "No stats are available on this platform that does not support custom memory management.");
}

// Returns the pools' own name pointers, not copies: each is good only while its pool lives, and is
// null where the constructor could not allocate the name.
std::vector<const char*> CMemPool::GetPoolNames() {
  std::lock_guard<std::mutex> lock(PoolListMutex());
  std::vector<const char*> names;
  for (const CMemPool* p : PoolList()) names.push_back(p->m_szName);
  return names;
}

CMemPool* CMemPool::GetStringPool() {
  static CMemPool* s_pPool = new CMemPool("CBWString");
  return s_pPool;
}

CMemPool* CMemPool::GetCompactStringPool() {
  static CMemPool* s_pPool = new CMemPool("Compact Str");
  return s_pPool;
}

void* BWCharHeapAlloc(std::size_t nSize) {
  CMemPool* pPool = CMemPool::GetStringPool();
  if (BW_IS_NULL(pPool)) return nullptr;
  return std::malloc(nSize);
}

void BWCharHeapFree(void* p) {
  CMemPool* pPool = CMemPool::GetStringPool();
  if (BW_IS_NULL(pPool)) return;
  std::free(p);
}

void* BWCompactCharHeapAlloc(std::size_t nSize) {
  if (CMemPool::GetCompactStringPool() == nullptr) return nullptr;
  return std::malloc(nSize);
}

void BWCompactCharHeapFree(void* p) {
  if (CMemPool::GetCompactStringPool() == nullptr) return;
  std::free(p);
}
