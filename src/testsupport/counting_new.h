// Replaces the global operator new/delete with versions that count, per thread, every
// allocation, so tests and benchmarks can prove a code path allocates nothing.
// Include in exactly one source file of a program (the replacements are definitions).
#pragma once

#include <cstdlib>
#include <new>

namespace trelvik::testsupport {

inline thread_local long tAllocations = 0;

// Heap allocations made by the calling thread so far.
inline long ThreadAllocations() { return tAllocations; }

inline void* countedAlloc(std::size_t n) {
  ++tAllocations;
  return std::malloc(n == 0 ? 1 : n);
}

inline void* countedAlignedAlloc(std::size_t n, std::align_val_t align) {
  ++tAllocations;
  const auto a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

}  // namespace trelvik::testsupport

// The replacements pair malloc with free by construction, which the compiler cannot see
// through the operator names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (void* p = trelvik::testsupport::countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = trelvik::testsupport::countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return trelvik::testsupport::countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return trelvik::testsupport::countedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = trelvik::testsupport::countedAlignedAlloc(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = trelvik::testsupport::countedAlignedAlloc(n, a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
