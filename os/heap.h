// The process heap in Windows' shape (GetProcessHeap, HeapAlloc, HeapFree). On Windows
// these are kernel32's own; here the one process heap is the C library's.
#pragma once

#include "base/wintypes.h"

#ifndef _WIN32

#define HEAP_ZERO_MEMORY 0x00000008u

HANDLE GetProcessHeap();
// HEAP_ZERO_MEMORY zeroes the block; null when memory runs out or hHeap is not the
// process heap.
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// Frees a block of HeapAlloc; null is accepted.
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

#endif  // !_WIN32
