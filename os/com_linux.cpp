// COM task allocator, SHStrDupW and interlocked counters for platforms without COM.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "os/com.h"

namespace {

std::atomic<os::TaskFreeObserver> g_freeObserver{nullptr};

// The host's allocator when the program exports one (looked up once), else null.
const os::TaskAllocator* ProcessAllocator() {
  static const os::TaskAllocator* const allocator = []() -> const os::TaskAllocator* {
    using Get = const os::TaskAllocator* (*)();
    auto get = reinterpret_cast<Get>(::dlsym(RTLD_DEFAULT, os::kProcessTaskAllocatorSymbol));
    return get != nullptr ? get() : nullptr;
  }();
  return allocator;
}

}  // namespace

void* CoTaskMemAlloc(SIZE_T cb) {
  if (const os::TaskAllocator* a = ProcessAllocator()) return a->alloc(cb == 0 ? 1 : cb);
  return std::malloc(cb == 0 ? 1 : cb);
}

void os::SetTaskFreeObserver(TaskFreeObserver observer) { g_freeObserver = observer; }

void CoTaskMemFree(void* pv) {
  const os::TaskFreeObserver observer = g_freeObserver;
  if (observer != nullptr && pv != nullptr) observer(pv, malloc_usable_size(pv));
  if (const os::TaskAllocator* a = ProcessAllocator()) {
    a->free(pv);
    return;
  }
  std::free(pv);
}

HRESULT SHStrDupW(LPCWSTR pszSrc, LPWSTR* ppszDst) {
  if (ppszDst == nullptr) return E_INVALIDARG;
  *ppszDst = nullptr;
  if (pszSrc == nullptr) return E_INVALIDARG;
  const size_t n = std::wcslen(pszSrc) + 1;
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (p == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(p, pszSrc, n);
  *ppszDst = p;
  return S_OK;
}

// The counters are plain LONGs shared with code that reads them directly (g_cRef), as on
// Windows; std::atomic_ref gives them sequentially consistent read-modify-write.
LONG InterlockedIncrement(LONG volatile* addend) {
  return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_add(1) + 1;
}

LONG InterlockedDecrement(LONG volatile* addend) {
  return std::atomic_ref<LONG>(*const_cast<LONG*>(addend)).fetch_sub(1) - 1;
}
