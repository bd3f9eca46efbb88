// The credential provider.
#include "provider/provider.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "card/smart_card.h"
#include "os/codepage.h"
#include "os/debug_output.h"
#include "os/protect.h"
#include "os/time.h"
#include "platform/config_store.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "project_version.h"
#include "provider/dll.h"
#include "provider/event_sinks.h"
#include "provider/platform_calls.h"
#include "provider/state.h"
#include "tiles/change_pin_tile.h"
#include "tiles/change_pwd_tile.h"
#include "tiles/enroll_tile.h"
#include "tiles/message_tile.h"
#include "tiles/tile_common.h"
#include "tiles/verify_pin_tile.h"

namespace vornik {

namespace {

// Providers alive now: the last one to go ends the watch thread.
std::atomic<int> g_providers{0};

// How long the provider's destruction waits for a CredentialsChanged call in flight before
// it leaves the sink's release to a later call on its thread.
constexpr DWORD kSinkCallWaitMs = 300;

// The card's session is over (the card left, or the reader did): the handle is released
// and nothing typed or read from the card stays in the card object.
void EndCardSession() {
  CSmartCard* card = g_pCurrentCard;
  if (card == nullptr) return;
  card->DisConnectCardReset();
  SecureWipe(card->sUserName, sizeof card->sUserName);
  SecureWipe(card->sDomain, sizeof card->sDomain);
  SecureWipe(card->sPassword, sizeof card->sPassword);
}

// On the watch thread the handler only marks the sink; the reader context delivers the
// notification after it has let go of its own lock (HookDeliverChanges).
// This thread runs the handler for the watch thread's notification.
thread_local bool t_watchNotification = false;

void HookOnConnectStatusChanged(CSampleProvider* provider) {
  sinks::Hold hold;
  t_watchNotification = true;
  CSampleProvider::CardStatusChanged(provider, true);
  t_watchNotification = false;
}
void HookDeliverChanges() { sinks::Deliver(); }
bool HookHasEventSink(CSampleProvider* provider) { return provider->HasEventSink(); }
void HookCardRemoved() {
  CardSection section;
  g_bCardDetected = false;
  EndCardSession();
}
LONG HookDisconnectCurrentCard() {
  CardSection section;
  CSmartCard* card = g_pCurrentCard;
  if (card == nullptr || card->hnd_Card == 0) return SCARD_S_SUCCESS;
  return card->DisConnectCard() == 1 ? SCARD_S_SUCCESS : SCARD_F_UNKNOWN_ERROR;
}

// How often and how far apart a card that does not answer is tried.
constexpr int kDetectTries = 3;
constexpr DWORD kDetectRetryMs = 150;

enum class Detection {
  kDetected,   // bound, the identifier read
  kRefused,    // not a card of ours (or not readable as one): the message tile stays
  kTransient,  // no answer worth a decision: try again
  kNoAnswer,   // not connectable after the second try
};

// What a detection found. It talks to the card through objects of its own, so that it
// needs no lock while the card answers; the card object of the family is bound afterwards,
// in the card section (Bind).
struct Found {
  Detection result = Detection::kTransient;
  BYTE type = kCardTypeNone;  // the family of `card`
  // The family's object of this detection; connected, with ATR and card identifier, when
  // the result is kDetected. Its destruction leaves the card as it is.
  std::unique_ptr<CSmartCard> card;
};

// The detection in flight, at most one at a time whichever thread runs it, and the
// providers whose handler found it in flight and left the card to it (told when it ends):
// both under the card section.
bool g_detecting = false;
constexpr int kWaiters = 16;
const void* g_waiters[kWaiters] = {};
int g_waiterCount = 0;

void AddWaiter(const void* provider) {
  for (int i = 0; i < g_waiterCount; ++i) {
    if (g_waiters[i] == provider) return;
  }
  if (g_waiterCount < kWaiters) g_waiters[g_waiterCount++] = provider;
}

// Steps 5 to 8 of the handler without the binding: the card in the current reader
// recognised, and connected through an object of its family that belongs to this
// detection. Runs outside the card section (unless a tile's caller holds it).
Found DetectCard(CReader& reader) {
  Found found;
  std::wstring name;
  const bool haveName = reader.CurrentReaderName(name);
  CSmartCard sc(&reader);
  if (!haveName || sc.ConnectCard(name.c_str(), false) != 1) {
    WriteLog("ConnectCard failed - second try");
    Sleep(500);
    sc.DisConnectCard();
    {
      // The shared context is renewed in the section: the bound card object uses it.
      CardSection section;
      reader.ListReaders(false);
    }
    const bool again = reader.CurrentReaderName(name);
    if (!again || sc.ConnectCard(name.c_str(), false) != 1) {
      WriteLog("sc.ConnectCard second try also failed!");
      found.result = Detection::kNoAnswer;
      return found;
    }
  }
  wchar_t cardName[260] = {};
  sc.iATRlen = 0;  // set only by a detection that read the ATR and looked it up
  const BYTE type = sc.DetermineCardType(cardName);
  sc.DisConnectCard();

  if (CardObjectForType(type) == nullptr) {
    if (type == kCardTypeNone && sc.iATRlen == 0) return found;  // kTransient
    char line[100];
    std::snprintf(line, sizeof line, "No valid card detected ... detected type is 0x%02x", type);
    WriteLog(line);
    found.result = Detection::kRefused;
    return found;
  }
  found.type = type;
  found.card = NewCardObjectForType(type);
  CSmartCard* card = found.card.get();
  if (card == nullptr || card->ConnectCard(name.c_str(), false) != 1) return found;  // kTransient
  // The family's object reads the ATR again (its record key): the same card must answer.
  card->iATRlen = 0;
  const BYTE again = card->DetermineCardType(cardName);
  if (again != type) {
    if (again == kCardTypeNone && card->iATRlen == 0) return found;  // kTransient
    char line[100];
    std::snprintf(line, sizeof line, "No valid card detected ... detected type is 0x%02x", again);
    WriteLog(line);
    found.result = Detection::kRefused;
    return found;
  }
  card->wsStatusText[0] = L'\0';
  if (card->GetCID() != 1) {
    WriteLog("Cannot retrieve the serial number!");
    // No answer, or one without its status word: the card may not be ready yet.
    found.result = std::wcscmp(card->wsStatusText, L"Communication error!") == 0
                       ? Detection::kTransient
                       : Detection::kRefused;
    return found;
  }
  WriteLog("Valid card successfully detected");
  found.result = Detection::kDetected;
  return found;
}

// A card that has just arrived may not answer yet (a reset by another party, a transaction
// of another, a short answer): it is tried again before it is given up, unless it has
// left or the logon user interface has let go of the provider meanwhile.
Found DetectCardWithRetries(CReader& reader) {
  Found found;
  for (int attempt = 1;; ++attempt) {
    found = DetectCard(reader);
    if (found.result != Detection::kTransient || attempt == kDetectTries ||
        reader.dwCardPresent == 0 || reader.pProvider == nullptr)
      break;
    WriteLog("Card detection failed - trying again");
    Sleep(kDetectRetryMs);
  }
  return found;
}

// In the card section: the detection's result becomes the process-wide state. The card
// object of the family becomes the current card object (also when the card was not
// accepted, as the family is known) and, for a detected card, takes over the detection's
// connection, ATR and card identifier. True when the logon user interface is to be told.
bool Bind(CReader& reader, Found& found) {
  CSmartCard* bound = found.card != nullptr ? CardObjectForType(found.type) : nullptr;
  if (bound != nullptr) {
    g_pCurrentCard = bound;
    bound->pReader = &reader;
    // A connection still held is released first, leaving the card as it is.
    if (bound->hnd_Card != 0) bound->DisConnectCard();
    if (found.result == Detection::kDetected) {
      CSmartCard& from = *found.card;
      bound->hnd_Card = from.hnd_Card;
      from.hnd_Card = 0;
      bound->dwActiveProtocol = from.dwActiveProtocol;
      bound->dwPreferredProtocols = from.dwPreferredProtocols;
      std::memcpy(bound->ucATR, from.ucATR, sizeof bound->ucATR);
      bound->iATRlen = from.iATRlen;
      std::memcpy(bound->ucCID, from.ucCID, sizeof bound->ucCID);
      bound->iCIDlen = from.iCIDlen;
      bound->wsStatusText[0] = L'\0';
      // The scrambling key is the bound card's ATR, whatever was detected meanwhile.
      reader.SetLastATR(bound->ucATR, bound->iATRlen);
    }
  }
  if (found.result == Detection::kDetected) {
    g_bCardDetected = true;
    g_bCardTrouble = false;
    return true;
  }
  g_bCardDetected = false;
  if (found.result == Detection::kRefused) return false;
  // The card is there but does not answer: the message tile says so.
  g_bCardTrouble = reader.dwCardPresent != 0;
  return true;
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

// Once-per-process set-up that the first logon would otherwise pay after the user pressed
// Enter, done while the provider is created: the data protection's start-up (OpenSSL's
// configuration and cipher tables on Linux) for the remembered PIN, and the code-page
// converters that turn the typed PIN (OEM) and the card's account texts (ANSI) into bytes.
void PrepareFirstLogon() {
  os::Protection().Prepare();
  char bytes[8];
  wchar_t wide[8];
  WideCharToMultiByte(CP_OEMCP, 0, L"0", 1, bytes, sizeof bytes, nullptr, nullptr);
  WideCharToMultiByte(CP_ACP, 0, L"0", 1, bytes, sizeof bytes, nullptr, nullptr);
  MultiByteToWideChar(CP_ACP, 0, "0", 1, wide, 8);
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
  WriteLog("vornik version " VORNIK_PROJECT_VERSION " with Debug Option");

  SetPrivilege(L"SeTcbPrivilege");
  SetPrivilege(L"SeSecurityPrivilege");
  SetPrivilege(L"SeCreateTokenPrivilege");
  AddAceToObjectsSecurityDescriptor(const_cast<LPWSTR>(L"Global\\Microsoft Smart Card Resource Manager Started"),
                                    SE_KERNEL_OBJECT, const_cast<LPWSTR>(L"Everyone"),
                                    TRUSTEE_IS_NAME, SYNCHRONIZE, GRANT_ACCESS, NO_INHERITANCE);

  PrepareFirstLogon();

  g_bChangePIN = false;
  g_bChangePwd = false;
  g_bEmptyCard = false;
  g_bCardDetected = false;
  g_bCardTrouble = false;

  ProviderHooks hooks;
  hooks.OnConnectStatusChanged = &HookOnConnectStatusChanged;
  hooks.HasEventSink = &HookHasEventSink;
  hooks.CardRemoved = &HookCardRemoved;
  hooks.DeliverChanges = &HookDeliverChanges;
  hooks.DisconnectCurrentCard = &HookDisconnectCurrentCard;
  Reader().SetProviderHooks(hooks);
  Reader().SetProvider(this);
  Reader().ListReaders(false);
}

CSampleProvider::~CSampleProvider() {
  WriteLog("~vornik terminating");
  // First, outside the card section: the watch thread no longer calls this provider once
  // this returns. A handler of the watch thread that is talking to a card is not waited
  // for: it finds that this provider is no longer the notified one when it takes the card
  // section again, and this destruction takes the section below.
  Reader().ClearProvider(this);
  const bool last = --g_providers == 0;
  {
    CardSection section;
    ReleaseTiles();
    sinks::Close(this);  // the logon user interface unadvises first; this is for one that did not
    _pcpe = nullptr;
  }
  // Bounded: a host may answer the call only once this thread is back with it.
  sinks::ReleaseClosed(kSinkCallWaitMs);
  if (last) {
    // No thread may run this DLL's code once the last provider is gone: end the watch
    // thread, and close the card session so that no PIN verification outlives it (also one
    // whose handle the watch thread dropped when the credential went out).
    EndWatch();
    CardSection section;
    CSmartCard* card = g_pCurrentCard;
    if (card != nullptr && (card->hnd_Card != 0 || g_bSequenceOpen)) EndCardSequence();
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
  bool kept = true;
  {
    CardSection section;
    _pcpe = pcpe;
    if (_pcpe != nullptr) _pcpe->AddRef();
    _upAdviseContext = upAdviseContext;
    kept = sinks::Open(this, _pcpe, upAdviseContext);  // the sink held before is closed
    if (!kept) _pcpe = nullptr;
    if (g_bPendingChange && _pcpe != nullptr) {
      g_bPendingChange = false;
      sinks::MarkChanged(this);
      CardSection::Defer(&sinks::Deliver);
    }
    // A card that was in the reader before the logon user interface advised: the watch
    // thread's insertion found no sink to notify, so it is recognised now.
    detect = _pcpe != nullptr && Reader().dwCardPresent != 0 && !g_bCardDetected;
  }
  if (!kept) pcpe->Release();  // no room to keep it: never notified
  sinks::ReleaseClosed(0);
  if (detect) OnConnectStatusChanged();
  return S_OK;
}

HRESULT CSampleProvider::UnAdvise() {
  {
    CardSection section;
    _pcpe = nullptr;
    _upAdviseContext = 0;
    sinks::Close(this);
  }
  // Outside the section; a sink with a call in flight is released by a later call.
  sinks::ReleaseClosed(0);
  return S_OK;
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
  sinks::ReleaseClosed(0);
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

void CSampleProvider::OnConnectStatusChanged() { CardStatusChanged(this, false); }

CSampleProvider::FirstSteps CSampleProvider::CardStatusFirstSteps() {
  if (_pcpe == nullptr) {
    WriteLog("OnConnectStatusChanged: _pcpe == NULL #### THIS SHOULD NEVER HAPPEN!");
    g_bCardDetected = false;
    return FirstSteps::kDone;
  }
  WriteLog("CSampleProvider::OnConnectStatusChanged");
  CReader& reader = Reader();

  bool gone = reader.dwCardPresent == 0;
  if (gone) {
    // The card left: its session ends (reset, so that nothing verified stays verified),
    // whichever flags were set; the watch thread may have cleared card-detected already.
    if (g_bChangePIN) {
      EndCardSession();
      g_bChangePIN = false;
    }
    gone = reader.dwCardPresent == 0;
    if (gone && g_bEmptyCard) {
      EndCardSession();
      g_bEmptyCard = false;
    }
    gone = reader.dwCardPresent == 0;
    if (gone) {
      EndCardSession();
      g_bCardDetected = false;
      g_bCardTrouble = false;
    }
  }

  if (!gone && g_bCardDetected && t_watchNotification) {
    // The watch thread announces a card that is bound already (a restarted thread, or an
    // insertion that came after Advise had found the card): nothing changed, and a
    // notification would make the logon user interface reset the tile while the user types.
    return FirstSteps::kDone;
  }
  if (!gone && !g_bCardDetected) {
    g_bCardTrouble = false;
    return FirstSteps::kDetect;
  }
  return FirstSteps::kNotify;
}

void CSampleProvider::CardStatusChanged(CSampleProvider* provider, bool fromWatch) {
  CReader& reader = Reader();
  DWORD events = 0;
  {
    CardSection section;
    // The watch thread's provider may be leaving or gone: it is used only while it is
    // still the notified provider, as its destruction takes this section after it has
    // stopped being that.
    if (fromWatch && reader.pProvider != provider) return;
    switch (provider->CardStatusFirstSteps()) {
      case FirstSteps::kDone:
        return;
      case FirstSteps::kNotify:
        // Notify after the section: the logon user interface asks again at once.
        sinks::MarkChanged(provider);
        CardSection::Defer(&sinks::Deliver);
        return;
      case FirstSteps::kDetect:
        break;
    }
    if (g_detecting) {
      // Another thread is talking to the card: its result is this one's too, and it tells
      // this provider when it is done. Nothing here waits for the card.
      AddWaiter(provider);
      return;
    }
    g_detecting = true;
    events = reader.CardEvents();
  }

  // The card is asked outside the section: the logon user interface's calls (the tile
  // choice, UnAdvise, the provider's release) do not wait while it answers. Nothing of the
  // provider is used until the section is held again.
  for (;;) {
    Found found = DetectCardWithRetries(reader);
    CardSection section;
    // Whom to tell: the provider that asked, or for the watch thread the notified provider
    // now (a provider that left meanwhile is never touched; keys only below).
    const void* target = fromWatch ? static_cast<const void*>(reader.pProvider.load())
                                   : static_cast<const void*>(provider);
    const bool hostLeft = reader.pProvider == nullptr;
    const bool present = reader.dwCardPresent != 0;
    if (!hostLeft && present && !g_bCardDetected && reader.CardEvents() != events) {
      // The card left and a card came while this one was asked: ask the one there now
      // (the found connection goes after the section).
      events = reader.CardEvents();
      continue;
    }
    g_detecting = false;
    bool notify = false;
    // Bound only while a provider is there, the card still present and nobody has bound it
    // meanwhile; otherwise the found connection is let go and the state stays as it is.
    if (!hostLeft && present && !g_bCardDetected) notify = Bind(reader, found);
    if (notify && target != nullptr) sinks::MarkChanged(target);
    for (int i = 0; i < g_waiterCount; ++i) sinks::MarkChanged(g_waiters[i]);
    if ((notify && target != nullptr) || g_waiterCount > 0) CardSection::Defer(&sinks::Deliver);
    g_waiterCount = 0;
    return;
  }
}

}  // namespace vornik
