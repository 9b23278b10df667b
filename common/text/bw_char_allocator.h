// The allocator of CBWString and the compact-string heap functions. Memory comes from
// the process heap; the named pools only record that the heaps exist.
#pragma once

#include <cstddef>
#include <new>

void* BWCharHeapAlloc(std::size_t nSize);
void BWCharHeapFree(void* p);
void* BWCompactCharHeapAlloc(std::size_t nSize);
void BWCompactCharHeapFree(void* p);

template <typename T>
class CBWCharAllocator {
 public:
  using value_type = T;

  CBWCharAllocator() noexcept = default;
  template <typename U>
  CBWCharAllocator(const CBWCharAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) {
    void* p = BWCharHeapAlloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { BWCharHeapFree(p); }

  template <typename U>
  bool operator==(const CBWCharAllocator<U>&) const noexcept {
    return true;
  }
};
