// The DLL entry points of vornik and its module count.
//
// vornik is an in-process COM server with one class identifier; its class factory hands out
// the credential provider (ICredentialProvider) or the provider filter
// (ICredentialProviderFilter). g_cRef counts the live provider, filter and tile objects and
// the server locks; the DLL may be unloaded while it is 0 and no watch thread runs.
#pragma once

#include "os/com.h"
#include "os/credprov.h"
#include "base/wintypes.h"

#ifndef _WIN32
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

namespace vornik {

// {75A22DF0-B81D-46ED-B119-CD30507BD615}: the provider and the filter.
inline constexpr CLSID CLSID_CSample = {0x75A22DF0, 0xB81D, 0x46ED,
                                        {0xB1, 0x19, 0xCD, 0x30, 0x50, 0x7B, 0xD6, 0x15}};

// The module count (interlocked only).
extern LONG g_cRef;
// The module handle given to DllMain: where the tile bitmaps are loaded from.
extern HINSTANCE g_hinst;

void DllAddRef();
void DllRelease();

// COM classes: destroyed by their own Release, so no virtual destructor shifts the
// platform's slots.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CClassFactory final : public IClassFactory {
 public:
  CClassFactory() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

 private:
  ~CClassFactory() = default;
  LONG _cRef = 1;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik

// The exports. DllMain is the Windows entry point; elsewhere the module's load and unload
// call it (provider/dll_linux.cpp).
extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDll, DWORD dwReason, LPVOID pReserved);
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
STDAPI DllCanUnloadNow();
