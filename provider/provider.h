// The credential provider: learns the usage scenario, creates the tiles, and offers
// exactly one of them at a time, chosen by the process-wide flags (provider/state.h):
//   1. change-PIN flag      -> change-PIN tile
//   2. change-password flag -> change-password tile
//   3. empty-card flag      -> enrollment tile
//   4. card-detected flag   -> PIN logon tile
//   5. otherwise            -> message tile
// Its card-status handler OnConnectStatusChanged recognises the card in the reader, binds
// the card object of its family and asks the logon user interface to enumerate again.
#pragma once

#include "os/credprov.h"

namespace vornik {

class CVerifyPINCredential;
class CMessageCredential;
class CChangePINCredential;
class CChangePwdCredential;
class CEnrollCredential;

// COM classes: destroyed by their own Release, so no virtual destructor shifts the
// platform's slots.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CSampleProvider final : public ICredentialProvider {
 public:
  CSampleProvider();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                             DWORD dwFlags) override;
  HRESULT STDMETHODCALLTYPE
  SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) override;
  HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) override;
  HRESULT STDMETHODCALLTYPE UnAdvise() override;
  HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* pdwCount) override;
  HRESULT STDMETHODCALLTYPE GetFieldDescriptorAt(DWORD dwIndex,
                                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) override;
  HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                               BOOL* pbAutoLogonWithDefault) override;
  HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD dwIndex,
                                            ICredentialProviderCredential** ppcpc) override;

  // The card-status handler (tiles, Advise). Moves the flags inside the card section; a
  // card that is to be recognised is asked outside it, through card objects of the
  // detection's own, and bound in the section afterwards, so that no call of the logon
  // user interface waits while a card answers. The notification of the logon user
  // interface follows after the section, outside every lock (provider/event_sinks.h).
  void OnConnectStatusChanged();
  // The handler as the reader watch thread calls it (fromWatch): provider may be leaving
  // or gone, and is used only after the card section has shown it to be the reader
  // context's notified provider still.
  static void CardStatusChanged(CSampleProvider* provider, bool fromWatch);
  // True while an event sink is held.
  bool HasEventSink() const;

 private:
  ~CSampleProvider();

  enum class Offered { kChangePin, kChangePwd, kEnroll, kVerifyPin, kMessage };
  // Steps 1 to 4 of the handler, in the card section: what is left to do.
  enum class FirstSteps { kDone, kNotify, kDetect };
  FirstSteps CardStatusFirstSteps();
  Offered ChooseTile(bool forDescriptors) const;
  HRESULT SetUpLogonTiles(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus);
  HRESULT SetUpChangePassword();
  void ReleaseTiles();

  ICredentialProviderEvents* _pcpe = nullptr;
  LONG _cRef = 1;
  CVerifyPINCredential* _pVerifyPINCredential = nullptr;
  CMessageCredential* _pMessageCredential = nullptr;
  CChangePINCredential* _pChangePINCredential = nullptr;
  CChangePwdCredential* _pChangePwdCredential = nullptr;
  CEnrollCredential* _pEnrollCredential = nullptr;
  UINT_PTR _upAdviseContext = 0;
  CREDENTIAL_PROVIDER_USAGE_SCENARIO _cpus = CPUS_INVALID;
  DWORD _dwCredUIFlags = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
