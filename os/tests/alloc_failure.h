// Allocation failure on demand, for tests that check that no exception leaves a call shaped
// like a Win32 or WinSCard call. Include in exactly one source file of a test program: it
// replaces the program's global operator new and delete.
//
//   { os_test::FailAllocationsAfter fail(3); call(); }  // the 4th allocation throws
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace os_test {

// Allocations this thread may still make before one fails; negative: no limit.
inline thread_local long g_allocationsLeft = -1;

class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long n) { g_allocationsLeft = n; }
  ~FailAllocationsAfter() { g_allocationsLeft = -1; }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
  // Whether the limit was reached (an allocation was refused).
  static bool Reached() { return g_allocationsLeft == 0; }
};

inline void* Allocate(std::size_t n) {
  if (g_allocationsLeft == 0) throw std::bad_alloc();
  if (g_allocationsLeft > 0) --g_allocationsLeft;
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Runs call with the n-th allocation failing, for n = 0, 1, ... until it runs through
// without reaching the limit; every result must be ok or oom.
template <class Call, class Result>
void EveryAllocationFails(Call call, Result ok, Result oom) {
  for (long n = 0; n < 10000; ++n) {
    Result r;
    bool reached = false;
    {
      FailAllocationsAfter fail(n);
      r = call();
      reached = FailAllocationsAfter::Reached();
    }
    if (!reached) {
      EXPECT_EQ(r, ok) << "without a failed allocation";
      return;
    }
    EXPECT_TRUE(r == ok || r == oom) << "allocation " << n << " failed: result " << r;
  }
  ADD_FAILURE() << "the call never ran through";
}

}  // namespace os_test

// GCC 12 pairs an inlined replacement delete with the new it sees at the call site and
// reports free() on memory from "operator new" (-Wmismatched-new-delete): both are ours and
// both use malloc/free, so the pairing is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) { return os_test::Allocate(n); }
void* operator new[](std::size_t n) { return os_test::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return os_test::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
