// CMemPool: a named heap record. The pools are names only: memory comes from the
// process heap. The list of live pools is guarded by one process-wide mutex.
#pragma once

#include <vector>

class CMemPool {
 public:
  explicit CMemPool(const char* szName);
  ~CMemPool();
  CMemPool(const CMemPool&) = delete;
  CMemPool& operator=(const CMemPool&) = delete;

  const char* GetName() const { return m_szName; }

  void OutputStats() const;
  static void OutputStatsForHeap(int nHeap);
  static void OutputStatsForAllHeaps();

  // Names of the live pools, in creation order.
  static std::vector<const char*> GetPoolNames();

  // The pools under CBWString and CBWCompactString, created on first use, never destroyed.
  static CMemPool* GetStringPool();
  static CMemPool* GetCompactStringPool();

 private:
  char* m_szName = nullptr;
};
