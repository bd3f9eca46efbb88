// The provider filter.
#include "provider/filter.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "provider/dll.h"

namespace vornik {

CSampleProviderFilter::CSampleProviderFilter() {
  DllAddRef();
  WriteLog("CSampleProviderFilter: DllAddRef()");
}

CSampleProviderFilter::~CSampleProviderFilter() {
  DllRelease();
  WriteLog("CSampleProviderFilter: DllRelease()");
}

HRESULT CSampleProviderFilter::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderFilter)) {
    *ppv = static_cast<ICredentialProviderFilter*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CSampleProviderFilter::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&_cRef)); }

ULONG CSampleProviderFilter::Release() {
  const LONG count = InterlockedDecrement(&_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT CSampleProviderFilter::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO /*cpus*/,
                                      DWORD /*dwFlags*/, GUID* rgclsidProviders, BOOL* rgbAllow,
                                      DWORD cProviders) {
  WriteLog("CSampleProviderFilter::Filter()");
  if (cProviders == 0) return S_OK;
  if (rgclsidProviders == nullptr || rgbAllow == nullptr) return E_INVALIDARG;
  // The provider that this DLL serves is the one let through: admitting an identifier that
  // no provider has would hide every tile of the machine, this provider's included.
  for (DWORD i = 0; i < cProviders; ++i)
    rgbAllow[i] = IsEqualGUID(rgclsidProviders[i], CLSID_CSample) ? TRUE : FALSE;
  return S_OK;
}

HRESULT CSampleProviderFilter::UpdateRemoteCredential(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) {
  WriteLog("WE ARE HERE!!!");
  if (pcpcsIn == nullptr || pcpcsOut == nullptr) return E_INVALIDARG;
  const GUID& g = pcpcsIn->clsidCredentialProvider;
  char line[250];
  std::snprintf(line, sizeof line,
                "UpdateRemoteCredential: provider {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                ", package %lu",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7],
                static_cast<unsigned long>(pcpcsIn->ulAuthenticationPackage));
  WriteLog(line);
  std::snprintf(line, sizeof line, "UpdateRemoteCredential: %lu bytes at %p",
                static_cast<unsigned long>(pcpcsIn->cbSerialization),
                static_cast<const void*>(pcpcsIn->rgbSerialization));
  WriteLog(line);

  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out = *pcpcsIn;
  out.rgbSerialization = nullptr;
  if (pcpcsIn->cbSerialization != 0) {
    if (pcpcsIn->rgbSerialization == nullptr) return E_INVALIDARG;
    out.rgbSerialization = static_cast<BYTE*>(CoTaskMemAlloc(pcpcsIn->cbSerialization));
    if (out.rgbSerialization == nullptr) return E_OUTOFMEMORY;
    std::memcpy(out.rgbSerialization, pcpcsIn->rgbSerialization, pcpcsIn->cbSerialization);
  }
  out.clsidCredentialProvider = CLSID_CSample;
  *pcpcsOut = out;
  return S_OK;
}

}  // namespace vornik
