// The credential provider.
#include "provider/provider.h"

#include <cstdio>
#include <new>
#include <string>

#include "card/smart_card.h"
#include "os/debug_output.h"
#include "os/time.h"
#include "platform/config_store.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/platform_calls.h"
#include "provider/state.h"
#include "tiles/change_pin_tile.h"
#include "tiles/change_pwd_tile.h"
#include "tiles/enroll_tile.h"
#include "tiles/message_tile.h"
#include "tiles/verify_pin_tile.h"

namespace vornik {

namespace {

// Providers alive now: the last one to go ends the watch thread.
std::atomic<int> g_providers{0};

void HookOnConnectStatusChanged(CSampleProvider* provider) { provider->OnConnectStatusChanged(); }
bool HookHasEventSink(CSampleProvider* provider) { return provider->HasEventSink(); }
void HookClearCardDetected() { g_bCardDetected = false; }
LONG HookDisconnectCurrentCard() {
  CardSection section;
  CSmartCard* card = g_pCurrentCard;
  if (card == nullptr || card->hnd_Card == 0) return SCARD_S_SUCCESS;
  return card->DisConnectCard() == 1 ? SCARD_S_SUCCESS : SCARD_F_UNKNOWN_ERROR;
}

bool ReadSwitch(const wchar_t* name, bool* value) {
  BYTE b = 0;
  DWORD type = 0;
  DWORD length = 1;
  if (!Reader().ReadFromRegEx(kConfigKey, &type, &b, &length, name, false) || length != 1)
    return false;
  *value = b != 0;
  return true;
}

}  // namespace

CSampleProvider::CSampleProvider() {
  g_pProvider = nullptr;
  DllAddRef();
  ++g_providers;
  g_bPendingChange = false;
  g_bOfferReset = false;

  if (!LoadLogSwitch(Reader())) {
    OutputDebugStringW(L"CSampleProvider: ReadFromRegEx of debug mode failed!\n");
  }
  bool on = false;
  if (ReadSwitch(L"OfferReset", &on)) {
    g_bOfferReset = on;
  } else {
    OutputDebugStringW(L"CSampleProvider: ReadFromRegEx of reset mode failed!\n");
  }
  WriteLog("vornik version 1.1.0.11 with Debug Option");

  SetPrivilege(L"SeTcbPrivilege");
  SetPrivilege(L"SeSecurityPrivilege");
  SetPrivilege(L"SeCreateTokenPrivilege");
  AddAceToObjectsSecurityDescriptor(const_cast<LPWSTR>(L"Global\\Microsoft Smart Card Resource Manager Started"),
                                    SE_KERNEL_OBJECT, const_cast<LPWSTR>(L"Everyone"),
                                    TRUSTEE_IS_NAME, SYNCHRONIZE, GRANT_ACCESS, NO_INHERITANCE);

  g_bChangePIN = false;
  g_bChangePwd = false;
  g_bEmptyCard = false;
  g_bCardDetected = false;

  ProviderHooks hooks;
  hooks.OnConnectStatusChanged = &HookOnConnectStatusChanged;
  hooks.HasEventSink = &HookHasEventSink;
  hooks.ClearCardDetected = &HookClearCardDetected;
  hooks.DisconnectCurrentCard = &HookDisconnectCurrentCard;
  Reader().SetProviderHooks(hooks);
  Reader().SetProvider(this);
  Reader().ListReaders(false);
}

CSampleProvider::~CSampleProvider() {
  WriteLog("~vornik terminating");
  // First, outside the card section: the watch thread no longer calls this provider once
  // this returns (a handler that is running is waited for).
  Reader().ClearProvider(this);
  const bool last = --g_providers == 0;
  {
    CardSection section;
    ReleaseTiles();
    OpenSink(nullptr);
  }
  WaitForNotifications();
  if (_pcpe != nullptr) _pcpe->Release();
  _pcpe = nullptr;
  if (last) {
    // No thread may run this DLL's code once the last provider is gone: end the watch
    // thread, and close the card session so that no PIN verification outlives it.
    EndWatch();
    CardSection section;
    CSmartCard* card = g_pCurrentCard;
    if (card != nullptr && card->hnd_Card != 0) card->DisConnectCardReset();
    g_bCardDetected = false;
  }
  DllRelease();
}

void CSampleProvider::ReleaseTiles() {
  if (_pVerifyPINCredential != nullptr) {
    _pVerifyPINCredential->SetProvider(nullptr);
    _pVerifyPINCredential->Release();
    _pVerifyPINCredential = nullptr;
  }
  if (_pMessageCredential != nullptr) {
    _pMessageCredential->Release();
    _pMessageCredential = nullptr;
  }
  if (_pChangePINCredential != nullptr) {
    _pChangePINCredential->Release();
    _pChangePINCredential = nullptr;
  }
  if (_pChangePwdCredential != nullptr) {
    _pChangePwdCredential->MyRelease();
    _pChangePwdCredential->Release();
    _pChangePwdCredential = nullptr;
  }
  if (_pEnrollCredential != nullptr) {
    _pEnrollCredential->Release();
    _pEnrollCredential = nullptr;
  }
}

HRESULT CSampleProvider::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProvider)) {
    *ppv = static_cast<ICredentialProvider*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CSampleProvider::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&_cRef)); }

ULONG CSampleProvider::Release() {
  const LONG count = InterlockedDecrement(&_cRef);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT CSampleProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) {
  if (cpus == CPUS_CREDUI) _dwCredUIFlags = dwFlags;

  // Start the watch thread and wait, bounded, for its first scan (outside the card
  // section: the scan may call the handler). Without it the message tile is offered and
  // the thread notifies when it sees a card.
  StartWatch();
  if (!Reader().WaitForStartEvent(StartEventWaitMs()))
    WriteLog("SetUsageScenario: the watch thread has not finished its first scan; going on");

  switch (cpus) {
    case CPUS_LOGON:
    case CPUS_UNLOCK_WORKSTATION:
    case CPUS_CREDUI:
      return SetUpLogonTiles(cpus);
    case CPUS_CHANGE_PASSWORD:
      _cpus = cpus;
      WriteLog("QV Credential Provider Set Usage Scenario: CPUS_CHANGE_PASSWORD");
      StartWatch();
      if (!Reader().WaitForStartEvent(StartEventWaitMs()))
        WriteLog("SetUsageScenario: the watch thread has not finished its first scan; going on");
      Sleep(250);
      return SetUpChangePassword();
    default:
      WriteLog("QV Credential Provider Set Usage Scenario: Unsupported scenario - Error!");
      return E_INVALIDARG;
  }
}

HRESULT CSampleProvider::SetUpLogonTiles(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) {
  CardSection section;
  WriteLog("QV Credential Provider Set Usage Scenario: CPUS_LOGON / CPUS_UNLOCK_WORKSTATION / CPUS_CREDUI");
  _cpus = cpus;
  if (_pVerifyPINCredential != nullptr || _pMessageCredential != nullptr ||
      _pChangePINCredential != nullptr || _pEnrollCredential != nullptr)
    return S_OK;

  HRESULT hr = S_OK;
  _pVerifyPINCredential = new (std::nothrow) CVerifyPINCredential();
  if (_pVerifyPINCredential != nullptr) {
    _pVerifyPINCredential->InitTile(cpus, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs,
                                    _dwCredUIFlags);
    _pVerifyPINCredential->SetProvider(this);
  } else {
    hr = E_OUTOFMEMORY;
  }
  _pMessageCredential = new (std::nothrow) CMessageCredential();
  if (_pMessageCredential != nullptr)
    _pMessageCredential->InitTile(s_rgMessageFieldDescriptors, s_rgMessageFieldStatePairs);
  _pChangePINCredential = new (std::nothrow) CChangePINCredential();
  if (_pChangePINCredential != nullptr)
    _pChangePINCredential->InitTile(cpus, s_rgChangePINFieldDescriptors,
                                    s_rgChangePINFieldStatePairs);
  _pEnrollCredential = new (std::nothrow) CEnrollCredential();
  if (_pEnrollCredential != nullptr) {
    const HRESULT enrollHr =
        _pEnrollCredential->InitTile(cpus, s_rgEnrollFieldDescriptors, s_rgEnrollFieldStatePairs);
    if (SUCCEEDED(hr)) hr = enrollHr;
  } else {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) {
    WriteLog("CSamplePovider::SetUsageScenario FAILED(hr)");
    ReleaseTiles();
  }
  return hr;
}

HRESULT CSampleProvider::SetUpChangePassword() {
  CardSection section;
  // A card-present flag only with a reader that holds the card: with no reader index the
  // tile choice must see no card.
  if (Reader().iCurrentReader >= 0) Reader().dwCardPresent = 1;
  if (_pChangePwdCredential != nullptr) {
    WriteLog("_pChangePwdCredential already set up!");
    return S_OK;
  }
  _pChangePwdCredential = new (std::nothrow) CChangePwdCredential();
  if (_pChangePwdCredential == nullptr) return E_OUTOFMEMORY;
  _pChangePwdCredential->InitTile(CPUS_CHANGE_PASSWORD, s_rgChangePwdFieldDescriptors,
                                  s_rgChangePwdFieldStatePairs);
  const HRESULT hr = _pChangePwdCredential->MyInit(this);

  bool failed = false;
  if (Reader().dwCardPresent == 0) {
    WriteLog("CPUS_CHANGE_PASSWORD: No card present!!");
    failed = true;
  }
  std::wstring name;
  BYTE type = 0xFF;
  if (!failed) {
    CSmartCard sc(&Reader());
    if (!Reader().CurrentReaderName(name) || sc.ConnectCard(name.c_str(), false) != 1)
      WriteLog("sc.ConnectCard failed!");
    wchar_t cardName[260] = {};
    type = sc.DetermineCardType(cardName);
    sc.DisConnectCard();
    g_bCardDetected = true;
    CSmartCard* card = CardObjectForType(type);
    if (card == nullptr) {
      g_bCardDetected = false;
      WriteLog("No valid card detected!");
      failed = true;
    } else {
      g_pCurrentCard = card;
      card->pReader = &Reader();
      if (name.empty() || card->ConnectCard(name.c_str(), false) != 1) g_bCardDetected = false;
      card->DetermineCardType(cardName);
      card->GetCID();
      g_bChangePwd = true;
    }
  }
  if (failed) {
    _pChangePwdCredential->MyRelease();
    _pChangePwdCredential->Release();
    _pChangePwdCredential = nullptr;
    return E_UNEXPECTED;
  }
  return hr;
}

HRESULT CSampleProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) {
  WriteLog("CSampleProvider::SetSerialization");
  return g_bChangePwd ? S_OK : E_NOTIMPL;
}

HRESULT CSampleProvider::Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) {
  bool detect = false;
  ICredentialProviderEvents* previous = nullptr;
  {
    CardSection section;
    previous = _pcpe;
    _pcpe = pcpe;
    if (_pcpe != nullptr) _pcpe->AddRef();
    _upAdviseContext = upAdviseContext;
    OpenSink(_pcpe);
    if (g_bPendingChange && _pcpe != nullptr) {
      g_bPendingChange = false;
      ICredentialProviderEvents* sink = _pcpe;
      CardSection::Defer([this, sink, upAdviseContext]() { NotifySink(sink, upAdviseContext); });
    }
    // A card that was in the reader before the logon user interface advised: the watch
    // thread's insertion found no sink to notify, so it is recognised now.
    detect = _pcpe != nullptr && Reader().dwCardPresent != 0 && !g_bCardDetected;
  }
  if (previous != nullptr) {
    WaitForNotifications();
    previous->Release();
  }
  if (detect) OnConnectStatusChanged();
  return S_OK;
}

HRESULT CSampleProvider::UnAdvise() {
  ICredentialProviderEvents* previous = nullptr;
  {
    CardSection section;
    previous = _pcpe;
    _pcpe = nullptr;
    _upAdviseContext = 0;
    OpenSink(nullptr);
  }
  // Outside the section: a notification in flight may call back into the provider.
  WaitForNotifications();
  if (previous != nullptr) previous->Release();
  return S_OK;
}

namespace {
thread_local bool t_notifying = false;  // this thread is inside CredentialsChanged
}  // namespace

void CSampleProvider::OpenSink(ICredentialProviderEvents* sink) {
  std::lock_guard<std::mutex> lock(_notifyLock);
  _notifySink = sink;
}

void CSampleProvider::NotifySink(ICredentialProviderEvents* sink, UINT_PTR context) {
  {
    std::lock_guard<std::mutex> lock(_notifyLock);
    if (sink == nullptr || sink != _notifySink) return;  // unadvised meanwhile
    ++_notifying;
  }
  const bool outer = !t_notifying;
  t_notifying = true;
  sink->CredentialsChanged(context);
  if (outer) t_notifying = false;
  {
    std::lock_guard<std::mutex> lock(_notifyLock);
    --_notifying;
  }
  _notifyDone.notify_all();
}

void CSampleProvider::WaitForNotifications() {
  std::unique_lock<std::mutex> lock(_notifyLock);
  // A host that unadvises from inside CredentialsChanged must not wait for itself.
  if (t_notifying) return;
  _notifyDone.wait(lock, [this]() { return _notifying == 0; });
}

bool CSampleProvider::HasEventSink() const {
  CardSection section;
  return _pcpe != nullptr;
}

CSampleProvider::Offered CSampleProvider::ChooseTile(bool forDescriptors) const {
  if (forDescriptors && !g_bCardDetected) return Offered::kMessage;
  if (g_bChangePIN) return Offered::kChangePin;
  if (g_bChangePwd) return Offered::kChangePwd;
  if (g_bEmptyCard) return Offered::kEnroll;
  if (g_bCardDetected) return Offered::kVerifyPin;
  return Offered::kMessage;
}

HRESULT CSampleProvider::GetFieldDescriptorCount(DWORD* pdwCount) {
  if (pdwCount == nullptr) return E_INVALIDARG;
  CardSection section;
  switch (ChooseTile(true)) {
    case Offered::kMessage:
      *pdwCount = SFI_MSG_NUM_FIELDS;
      break;
    case Offered::kChangePin:
      *pdwCount = SFI_CPIN_NUM_FIELDS;
      break;
    case Offered::kEnroll:
      *pdwCount = SFI_ENR_NUM_FIELDS;
      break;
    case Offered::kChangePwd:
      *pdwCount = SFI_CPWD_NUM_FIELDS;
      break;
    case Offered::kVerifyPin:
      *pdwCount = g_bOfferReset ? SFI_NUM_FIELDS : SFI_NUM_FIELDS - 1;
      break;
  }
  return S_OK;
}

HRESULT CSampleProvider::GetFieldDescriptorAt(DWORD dwIndex,
                                              CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) {
  if (ppcpfd == nullptr) return E_INVALIDARG;
  *ppcpfd = nullptr;
  CardSection section;
  const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* table = nullptr;
  DWORD bound = 0;
  switch (ChooseTile(true)) {
    case Offered::kMessage:
      table = s_rgMessageFieldDescriptors;
      bound = SFI_MSG_NUM_FIELDS;
      break;
    case Offered::kChangePin:
      table = s_rgChangePINFieldDescriptors;
      bound = SFI_CPIN_NUM_FIELDS;
      break;
    case Offered::kEnroll:
      table = s_rgEnrollFieldDescriptors;
      bound = SFI_ENR_NUM_FIELDS;
      break;
    case Offered::kChangePwd:
      table = s_rgChangePwdFieldDescriptors;
      bound = SFI_CPWD_NUM_FIELDS;
      break;
    case Offered::kVerifyPin:
      table = s_rgCredProvFieldDescriptors;
      bound = SFI_NUM_FIELDS;
      break;
  }
  if (dwIndex >= bound) return E_INVALIDARG;
  return DupFieldDescriptor(table[dwIndex], ppcpfd);
}

HRESULT CSampleProvider::GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                            BOOL* pbAutoLogonWithDefault) {
  if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr)
    return E_INVALIDARG;
  *pdwCount = Reader().dwReaderCount > 0 ? 1 : 0;
  *pdwDefault = 0;
  *pbAutoLogonWithDefault = FALSE;
  return S_OK;
}

HRESULT CSampleProvider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) {
  if (ppcpc == nullptr) return E_INVALIDARG;
  *ppcpc = nullptr;
  if (dwIndex != 0) return E_INVALIDARG;
  CardSection section;
  switch (ChooseTile(false)) {
    case Offered::kChangePin:
      if (_pChangePINCredential == nullptr) return E_INVALIDARG;
      if (FAILED(_pChangePINCredential->QueryInterface(IID_ICredentialProviderCredential,
                                                       reinterpret_cast<void**>(ppcpc))))
        return E_NOINTERFACE;
      _pChangePINCredential->ResetValues();
      return S_OK;
    case Offered::kChangePwd:
      if (_pChangePwdCredential == nullptr) return E_INVALIDARG;
      if (FAILED(_pChangePwdCredential->QueryInterface(IID_ICredentialProviderCredential,
                                                       reinterpret_cast<void**>(ppcpc))))
        return E_NOINTERFACE;
      _pChangePwdCredential->ResetValues();
      return S_OK;
    case Offered::kEnroll:
      if (_pEnrollCredential == nullptr) return E_INVALIDARG;
      if (FAILED(_pEnrollCredential->QueryInterface(IID_ICredentialProviderCredential,
                                                    reinterpret_cast<void**>(ppcpc))))
        return E_NOINTERFACE;
      _pEnrollCredential->ResetValues();
      return S_OK;
    case Offered::kVerifyPin:
      if (_pVerifyPINCredential == nullptr) return E_INVALIDARG;
      if (FAILED(_pVerifyPINCredential->QueryInterface(IID_ICredentialProviderCredential,
                                                       reinterpret_cast<void**>(ppcpc))))
        return E_NOINTERFACE;
      _pVerifyPINCredential->ResetValues();
      return S_OK;
    case Offered::kMessage:
      if (_pMessageCredential == nullptr) return E_INVALIDARG;
      return _pMessageCredential->QueryInterface(IID_ICredentialProviderCredential,
                                                 reinterpret_cast<void**>(ppcpc));
  }
  return E_INVALIDARG;
}

void CSampleProvider::OnConnectStatusChanged() {
  CardSection section;
  if (_pcpe == nullptr) {
    WriteLog("OnConnectStatusChanged: _pcpe == NULL #### THIS SHOULD NEVER HAPPEN!");
    g_bCardDetected = false;
    return;
  }
  WriteLog("CSampleProvider::OnConnectStatusChanged");
  CReader& reader = Reader();

  bool gone = reader.dwCardPresent == 0;
  if (gone) {
    // The card left: its session ends (reset, so that nothing verified stays verified).
    auto end = []() {
      CSmartCard* card = g_pCurrentCard;
      if (card != nullptr) card->DisConnectCardReset();
    };
    if (g_bChangePIN) {
      end();
      g_bChangePIN = false;
    }
    gone = reader.dwCardPresent == 0;
    if (gone && g_bEmptyCard) {
      end();
      g_bEmptyCard = false;
    }
    gone = reader.dwCardPresent == 0;
    if (gone && g_bCardDetected) {
      end();
      g_bCardDetected = false;
    }
    gone = reader.dwCardPresent == 0;
    if (gone) g_bCardDetected = false;
  }

  if (!gone && !g_bCardDetected) {
    std::wstring name;
    const bool haveName = reader.CurrentReaderName(name);
    CSmartCard sc(&reader);
    if (!haveName || sc.ConnectCard(name.c_str(), false) != 1) {
      WriteLog("ConnectCard failed - second try");
      Sleep(500);
      sc.DisConnectCard();
      reader.ListReaders(false);
      const bool again = reader.CurrentReaderName(name);
      if (!again || sc.ConnectCard(name.c_str(), false) != 1) {
        WriteLog("sc.ConnectCard second try also failed!");
        g_bCardDetected = false;
        return;
      }
    }
    wchar_t cardName[260] = {};
    const BYTE type = sc.DetermineCardType(cardName);
    g_bCardDetected = true;
    sc.DisConnectCard();

    CSmartCard* card = CardObjectForType(type);
    if (card == nullptr) {
      g_bCardDetected = false;
      char line[100];
      std::snprintf(line, sizeof line, "No valid card detected ... detected type is 0x%02x", type);
      WriteLog(line);
      return;
    }
    g_pCurrentCard = card;
    card->pReader = &reader;
    if (card->ConnectCard(name.c_str(), false) != 1) {
      g_bCardDetected = false;
      return;
    }
    card->DetermineCardType(cardName);
    if (card->GetCID() != 1) {
      g_bCardDetected = false;
      WriteLog("Cannot retrieve the serial number!");
      return;
    }
    WriteLog("Valid card successfully detected");
  }

  // Notify after the section: the logon user interface asks again at once.
  ICredentialProviderEvents* sink = _pcpe;
  const UINT_PTR context = _upAdviseContext;
  CardSection::Defer([this, sink, context]() { NotifySink(sink, context); });
}

}  // namespace vornik
