// The process heap here: malloc and free behind a fixed heap handle.
#include <cstdlib>

#include "os/heap.h"

namespace {
int g_heapTag;
HANDLE ProcessHeap() { return &g_heapTag; }
}  // namespace

HANDLE GetProcessHeap() { return ProcessHeap(); }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != ProcessHeap()) return nullptr;
  const SIZE_T n = dwBytes == 0 ? 1 : dwBytes;
  return (dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, n) : std::malloc(n);
}

BOOL HeapFree(HANDLE hHeap, DWORD /*dwFlags*/, LPVOID lpMem) {
  if (hHeap != ProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(lpMem);
  return TRUE;
}
