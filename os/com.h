// COM basics: GUID, HRESULT and its codes, IUnknown and IClassFactory with the Windows
// slot order, the COM task allocator, SHStrDupW and interlocked counters.
//
// Interfaces have no virtual destructor: a COM object is destroyed by its own Release, and
// an extra slot would shift every method of the Windows vtable.
#pragma once

#include "base/wintypes.h"

#ifdef _WIN32
#include <objbase.h>
#include <shlwapi.h>
#include <unknwn.h>
#else

#include <cstring>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

// HRESULTs are 32-bit and tested by their sign bit, as on Windows: every argument is first
// taken as a 32-bit value, so that 0x80090005 (as a DWORD, a LONG or a 64-bit long) is the
// same failure everywhere.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) (static_cast<HRESULT>(hr) & 0xFFFF)
#define HRESULT_FACILITY(hr) ((static_cast<HRESULT>(hr) >> 16) & 0x1FFF)
#define HRESULT_SEVERITY(hr) ((static_cast<uint32_t>(hr) >> 31) & 0x1)
#define FACILITY_WIN32 7
#define FACILITY_NT_BIT 0x10000000
#define MAKE_HRESULT(sev, fac, code) \
  static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | \
                       static_cast<uint32_t>(code))
// A Win32 code into the Win32 facility; a value that already is a failure HRESULT (sign bit
// set, such as an SCARD_E_ code or NTE_BAD_DATA) and zero stay as they are.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t x) {
  return static_cast<HRESULT>(x) <= 0
             ? static_cast<HRESULT>(x)
             : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
// An NTSTATUS with the facility-NT bit.
constexpr HRESULT HRESULT_FROM_NT(uint32_t x) {
  return static_cast<HRESULT>(x | static_cast<uint32_t>(FACILITY_NT_BIT));
}

#define S_OK static_cast<HRESULT>(0x00000000L)
#define S_FALSE static_cast<HRESULT>(0x00000001L)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001L)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002L)
#define E_POINTER static_cast<HRESULT>(0x80004003L)
#define E_ABORT static_cast<HRESULT>(0x80004004L)
#define E_FAIL static_cast<HRESULT>(0x80004005L)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFL)
#define E_ACCESSDENIED static_cast<HRESULT>(0x80070005L)
#define E_HANDLE static_cast<HRESULT>(0x80070006L)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000EL)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057L)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111L)

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                          {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The COM task allocator: memory handed across the COM boundary.
void* CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(void* pv);

namespace os {
// For tests: called with every block that CoTaskMemFree is about to free (its usable size
// in bytes), before it is freed. Null removes it. Set it while no other thread frees.
using TaskFreeObserver = void (*)(const void* block, size_t size);
void SetTaskFreeObserver(TaskFreeObserver observer);

// The process's task allocator. On Windows ole32 has one for every module of the process;
// here each module carries its own copy of os/com_linux.cpp, so a program that hosts the provider library (the
// logon screen) may stand in for ole32 by exporting the C function named by
// kProcessTaskAllocatorSymbol, returning its allocator: every module's CoTaskMemAlloc and
// CoTaskMemFree then go there (the host sees which blocks are live). Without it: malloc.
struct TaskAllocator {
  void* (*alloc)(size_t cb);
  void (*free)(void* pv);
};
inline constexpr char kProcessTaskAllocatorSymbol[] = "vornik_process_task_allocator";
}  // namespace os

// Duplicates a wide string into task-allocator memory. E_OUTOFMEMORY, E_INVALIDARG for
// null arguments (*ppszDst is then null).
HRESULT SHStrDupW(LPCWSTR pszSrc, LPWSTR* ppszDst);

LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);

#endif  // _WIN32
