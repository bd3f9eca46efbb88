// DllMain, DllGetClassObject, DllCanUnloadNow and the class factory.
#include "provider/dll.h"

#include <atomic>
#include <new>

#include "platform/log.h"
#include "platform/reader.h"
#include "provider/event_sinks.h"
#include "provider/filter.h"
#include "provider/provider.h"
#include "provider/state.h"

namespace vornik {

LONG g_cRef = 0;
HINSTANCE g_hinst = nullptr;

void DllAddRef() { InterlockedIncrement(&g_cRef); }
void DllRelease() { InterlockedDecrement(&g_cRef); }

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  if (IsEqualIID(riid, IID_IClassFactory) || IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&_cRef)); }

ULONG CClassFactory::Release() {
  const LONG count = InterlockedDecrement(&_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (ppv != nullptr) *ppv = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  if (IsEqualIID(riid, IID_ICredentialProvider)) {
    auto* provider = new (std::nothrow) CSampleProvider();
    if (provider == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = provider->QueryInterface(riid, ppv);
    provider->Release();
    if (FAILED(hr)) WriteLog("NOT SUCCEEDED in CSampleProvider_CreateInstance");
    return hr;
  }
  if (IsEqualIID(riid, IID_ICredentialProviderFilter)) {
    auto* filter = new (std::nothrow) CSampleProviderFilter();
    if (filter == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = filter->QueryInterface(riid, ppv);
    filter->Release();
    return hr;
  }
  return CLASS_E_NOAGGREGATION;
}

HRESULT CClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    WriteLog("Lock Server: AddRef");
    DllAddRef();
  } else {
    WriteLog("(LockServer)(BOOL bLock)");
    DllRelease();
  }
  return S_OK;
}

}  // namespace vornik

using vornik::g_cRef;

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDll, DWORD dwReason, LPVOID /*pReserved*/) {
  vornik::SetLogSwitch(true);
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      vornik::WriteLog("DLL_PROCESS_ATTACH");
#ifdef _WIN32
      DisableThreadLibraryCalls(hinstDll);
#endif
      break;
    case DLL_PROCESS_DETACH:
      vornik::WriteLog("DLL_PROCESS_DETACH");
      break;
    case DLL_THREAD_DETACH:
      vornik::WriteLog("DLL_THREAD_DETACH");
      break;
    default:
      break;
  }
  vornik::g_hinst = hinstDll;
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!IsEqualCLSID(rclsid, vornik::CLSID_CSample)) {
    if (ppv != nullptr) *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  auto* factory = new (std::nothrow) vornik::CClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow() {
  // A watch thread that still runs DLL code holds the module too (the last provider ends
  // it; this answers S_FALSE until it has returned), and so does a call into the logon
  // user interface's event sink that has not returned, or a sink not yet released.
  vornik::sinks::ReleaseClosed(0);
  if (std::atomic_ref<LONG>(g_cRef).load() < 1 && !vornik::WatchThreadRunning() &&
      !vornik::sinks::Busy()) {
    vornik::WriteLog("DllCanUnloadNow: g_cRef = 0");
    return S_OK;
  }
  vornik::WriteLog("DllCanUnloadNow: g_cRef > 0");
  return S_FALSE;
}
