// The credential-provider filter: lets this DLL's provider show its tiles and hands a
// credential that arrives with a remote connection to it.
#pragma once

#include "os/credprov.h"

namespace vornik {

// COM classes: destroyed by their own Release, so no virtual destructor shifts the
// platform's slots.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CSampleProviderFilter final : public ICredentialProviderFilter {
 public:
  CSampleProviderFilter();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // allow[i] = TRUE exactly for the providers whose identifier is this DLL's (every
  // scenario alike).
  HRESULT STDMETHODCALLTYPE Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags,
                                   GUID* rgclsidProviders, BOOL* rgbAllow,
                                   DWORD cProviders) override;
  // out = in with this DLL's provider as the provider, and a copy of in's buffer of its
  // own (task allocator) that the caller owns: the two records never share a buffer.
  HRESULT STDMETHODCALLTYPE
  UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) override;

 private:
  ~CSampleProviderFilter();
  LONG _cRef = 1;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
