// CRefObject: base of intrusively counted objects (held by boost::intrusive_ptr).
// The count is atomic, so references may be taken and dropped on several threads.
#pragma once

#include <atomic>

class CLogSource;

class CRefObject {
 public:
  CRefObject() = default;
  virtual ~CRefObject() = default;
  CRefObject(const CRefObject&) = delete;
  CRefObject& operator=(const CRefObject&) = delete;

  // New count, or -1 (with an error line) when the object has already deleted itself.
  int AddRef();
  // New count; at 1 the object deletes itself and 0 is returned.
  int Release();
  int GetRefCount() const { return m_nRefCount.load(); }
  static CLogSource& GetLogSource();

 private:
  static constexpr int kDeleted = -1000;
  std::atomic<int> m_nRefCount{0};
};

inline void intrusive_ptr_add_ref(CRefObject* p) { p->AddRef(); }
inline void intrusive_ptr_release(CRefObject* p) { p->Release(); }
