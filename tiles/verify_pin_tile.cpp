// The PIN logon tile.
#include "tiles/verify_pin_tile.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "base/hex.h"
#include "card/smart_card.h"
#include "os/registry.h"
#include "os/time.h"
#include "platform/log.h"
#include "platform/process_helpers.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/platform_calls.h"
#include "provider/provider.h"
#include "provider/state.h"

namespace vornik {

namespace {
constexpr const wchar_t* kPrompt = L"Please enter your PIN!";

void LogHr(const char* prefix, HRESULT hr) {
  WriteLogF("%s: 0x%08x", prefix, static_cast<unsigned>(hr));
}
}  // namespace

CVerifyPINCredential::CVerifyPINCredential() { DllAddRef(); }

CVerifyPINCredential::~CVerifyPINCredential() {
  {
    CardSection section;
    if (_fields.Text(SFI_PASSWORD) != nullptr &&
        BoundedLength(_fields.Text(SFI_PASSWORD), 128) >= 128)
      WriteLog("Error in ~CVerifyPINCredential()!");
    _fields.WipeFieldString(this, SFI_PASSWORD, false);
    ForgetPendingCard();
    _fields.Release();
    DropProviderPointer(&_pProvider);
  }
  DllRelease();
}

VORNIK_TILE_IUNKNOWN(CVerifyPINCredential)

void CVerifyPINCredential::SetProvider(CSampleProvider* provider) {
  if (provider != nullptr) {
    TakeProviderPointer(provider, &_pProvider);
  } else {
    DropProviderPointer(&_pProvider);
  }
}

void CVerifyPINCredential::Notify() {
  CSampleProvider* provider = g_pProvider;
  if (provider != nullptr) provider->OnConnectStatusChanged();
}

HRESULT CVerifyPINCredential::InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                       const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd,
                                       const FIELD_STATE_PAIR* rgfsp, DWORD dwCredUIFlags) {
  CardSection section;
  _cpus = cpus;
  _dwCredUIFlags = dwCredUIFlags;
  _dwFieldCount = g_bOfferReset ? SFI_NUM_FIELDS : SFI_NUM_FIELDS - 1;
  if (SUCCEEDED(_fields.CopyTables(rgcpfd, rgfsp, _dwFieldCount))) ResetValues();
  return S_OK;
}

SecretWString CVerifyPINCredential::AutoPinText(bool* present) {
  BYTE pin[10] = {};
  DWORD length = sizeof pin;
  *present = false;
  wchar_t text[2 * sizeof pin + 1] = {};
  size_t chars = 0;
  if (Reader().GetAutoPIN(pin, &length) && length >= 1) {
    if (length > sizeof pin) length = sizeof pin;
    *present = true;
    for (DWORD i = 0; i < length; ++i, chars += 2) WriteHexByte(text + chars, pin[i]);
  }
  SecureWipe(pin, sizeof pin);
  // One allocation of the final length: the text never grows on the heap.
  SecretWString out(text, chars);
  SecureWipe(text, sizeof text);
  return out;
}

HRESULT CVerifyPINCredential::ResetValues() {
  CardSection section;
  bool autoPin = false;
  const SecretWString pin = AutoPinText(&autoPin);
  if (autoPin) _bHexInput = TRUE;
  const struct {
    DWORD id;
    const wchar_t* text;
  } texts[] = {
      {SFI_USERNAME, kPrompt},
      {SFI_PASSWORD, pin.c_str()},
      {SFI_DOMAINNAME, L""},
      {SFI_STATUSTEXT, L""},
      {SFI_SUBMIT, L""},
      {SFI_HEXINPUT, L"Hexadecimal Input"},
      {SFI_CHANGEPIN_LINK, L"Change User PIN..."},
      {SFI_RESET_LINK, L"Reset Card Credentials..."},
  };
  for (const auto& t : texts) {
    if (t.id == SFI_RESET_LINK && !g_bOfferReset) break;
    if (FAILED(_fields.SetText(t.id, t.text))) break;
  }
  return S_OK;
}

HRESULT CVerifyPINCredential::Advise(ICredentialProviderCredentialEvents* pcpce) {
  {
    CardSection section;
    if (Reader().dwCardPresent == 0) g_bPendingChange = true;
    _fields.Advise(pcpce);
  }
  // Outside the card section: a call into the logon user interface.
  HWND window = nullptr;
  if (pcpce != nullptr && SUCCEEDED(pcpce->OnCreatingWindow(&window))) _hwnd = window;
  return S_OK;
}

HRESULT CVerifyPINCredential::UnAdvise() {
  CardSection section;
  _fields.UnAdvise();
  return S_OK;
}

HRESULT CVerifyPINCredential::SetSelected(BOOL* pbAutoLogon) {
  if (pbAutoLogon == nullptr) return E_INVALIDARG;
  CardSection section;
  bool present = false;
  const SecretWString pin = AutoPinText(&present);
  *pbAutoLogon = present ? TRUE : FALSE;
  return S_OK;
}

HRESULT CVerifyPINCredential::SetDeselected() {
  CardSection section;
  _fields.WipeFieldString(this, SFI_PASSWORD, _fields.sink != nullptr);
  return _fields.SetText(SFI_USERNAME, kPrompt);
}

HRESULT CVerifyPINCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) {
  CardSection section;
  return _fields.GetFieldState(dwFieldID, pcpfs, pcpfis);
}

HRESULT CVerifyPINCredential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) {
  CardSection section;
  return _fields.GetStringValue(dwFieldID, ppsz);
}

HRESULT CVerifyPINCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) {
  if (dwFieldID != SFI_IMAGE || phbmp == nullptr) return E_INVALIDARG;
  return LoadTileBitmap(IDB_CARD_TILE, phbmp);
}

HRESULT CVerifyPINCredential::GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) {
  CardSection section;
  if (!_fields.IsType(dwFieldID, CPFT_CHECKBOX) || pbChecked == nullptr || ppszLabel == nullptr)
    return E_INVALIDARG;
  *pbChecked = _bHexInput;
  return _fields.GetStringValue(dwFieldID, ppszLabel);
}

HRESULT CVerifyPINCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) {
  if (dwFieldID != SFI_SUBMIT || pdwAdjacentTo == nullptr) return E_INVALIDARG;
  *pdwAdjacentTo = SFI_PASSWORD;
  return S_OK;
}

HRESULT CVerifyPINCredential::GetComboBoxValueCount(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CVerifyPINCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) { return E_NOTIMPL; }
HRESULT CVerifyPINCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }

HRESULT CVerifyPINCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
  CardSection section;
  if (!_fields.IsEditable(dwFieldID)) return E_INVALIDARG;
  const size_t limit = _bHexInput ? 16 : 8;
  size_t length = BoundedLength(psz, limit + 2);
  if (length == limit + 2) length = 0;  // no terminator within limit + 2 characters
  if (length > limit) {
    _fields.Show(this, SFI_STATUSTEXT,
                 _bHexInput ? L"8 bytes (16 chars) are the maximum!" : L"8 digits are the maximum!");
    _fields.ShowStored(this, SFI_PASSWORD);
    return S_OK;
  }
  if (length < limit && !_bMessageShown) _fields.Show(this, SFI_STATUSTEXT, L"");
  _bMessageShown = FALSE;
  return _fields.SetText(dwFieldID, psz);
}

HRESULT CVerifyPINCredential::SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) {
  CardSection section;
  if (!_fields.IsType(dwFieldID, CPFT_CHECKBOX)) return E_INVALIDARG;
  _bHexInput = bChecked ? TRUE : FALSE;
  return S_OK;
}

void CVerifyPINCredential::FailWith(const wchar_t* status) {
  _fields.WipeFieldString(this, SFI_PASSWORD, true);
  _bMessageShown = TRUE;
  _fields.Show(this, SFI_STATUSTEXT, status);
}

HRESULT CVerifyPINCredential::CommandLinkClicked(DWORD dwFieldID) {
  CardSection section;
  if (dwFieldID >= _dwFieldCount || !_fields.IsType(dwFieldID, CPFT_COMMAND_LINK))
    return E_INVALIDARG;
  CSmartCard* card = CurrentCard();
  if (dwFieldID == SFI_CHANGEPIN_LINK) {
    g_bChangePIN = true;
    if (card != nullptr) card->iRetries = 3;
    WriteLog("Change PIN clicked");
    Notify();
    return S_OK;
  }
  return ResetLink();
}

bool CVerifyPINCredential::PinAccepted(CSmartCard& card, BYTE (&pin)[kPinBytes], int length) {
  card.SetPIN(pin, length);
  SecureWipe(pin, sizeof pin);
  if (card.CheckPINandState() != 0) return true;
  FailWith(card.wsStatusText);
  WriteLog("Check PIN & State failed?!");
  return false;
}

HRESULT CVerifyPINCredential::ResetLink() {
  WriteLog("Reset Card clicked");
  BusyCursor cursor(_hwnd);
  BYTE pin[kPinBytes];
  const int length = ConvertPin(_fields.Text(SFI_PASSWORD), _bHexInput != FALSE, pin);
  if (length > kPinBytes) {
    FailWith(L"The PIN value is too long. Maximum: 8 chars!");
    return E_UNEXPECTED;
  }
  CSmartCard* card = CurrentCard();
  if (card == nullptr || Reader().dwCardPresent == 0) {
    SecureWipe(pin, sizeof pin);
    Notify();
    return E_UNEXPECTED;
  }
  if (!PinAccepted(*card, pin, length)) return E_UNEXPECTED;
  std::memset(card->sUserName, 0, sizeof card->sUserName);
  std::memset(card->sDomain, 0, sizeof card->sDomain);
  SecureWipe(card->sPassword, sizeof card->sPassword);
  if (!card->ResetCard()) {
    _fields.Show(this, SFI_STATUSTEXT, L"Error during Reset!");
    g_bEmptyCard = false;
    return E_UNEXPECTED;
  }
  g_bEmptyCard = true;
  Notify();
  return S_OK;
}

void CVerifyPINCredential::StoreRemembered(CSmartCard& card) {
  CReader& reader = Reader();
  reader.WriteToRegEx(kConfigKey, REG_BINARY, reinterpret_cast<const BYTE*>(card.sUserName),
                      static_cast<DWORD>(strnlen(card.sUserName, sizeof card.sUserName)), L"User",
                      false);
  reader.WriteToRegEx(kConfigKey, REG_BINARY, reinterpret_cast<const BYTE*>(card.sDomain),
                      static_cast<DWORD>(strnlen(card.sDomain, sizeof card.sDomain)), L"Domain",
                      false);
  const std::wstring name = CardIdValueName(card);
  const int length = card.iPINlen < 0 ? 0 : (card.iPINlen > kPinBytes ? kPinBytes : card.iPINlen);
  reader.WriteToRegEx(kConfigKey, REG_BINARY, card.ucPIN, static_cast<DWORD>(length), name.c_str(),
                      true);
}

HRESULT CVerifyPINCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                               LPWSTR* ppszOptionalStatusText,
                                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  ClearSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
  if (pcpgsr == nullptr || pcpcs == nullptr) return E_INVALIDARG;
  CardSection section;
  BusyCursor cursor(_hwnd);
  const HRESULT hr = LogonStep(pcpgsr, pcpcs);
  // Handed out: the wait cursor stays until ReportResult.
  if (*pcpgsr == CPGSR_RETURN_CREDENTIAL_FINISHED) cursor.Keep();
  return hr;
}

HRESULT CVerifyPINCredential::LogonStep(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) {
  CSmartCard* card = CurrentCard();
  if (const std::optional<HRESULT> stop = CheckCard(card)) return *stop;
  if (const std::optional<HRESULT> stop = FillFields(*card)) return *stop;
  return PackCredential(pcpgsr, pcpcs);
}

std::optional<HRESULT> CVerifyPINCredential::CheckCard(CSmartCard* card) {
  if (Reader().dwCardPresent == 0 || card == nullptr) {
    WriteLog("CVerifyPINCredential::GetSerialization ... no card present!");
    Notify();
    return E_UNEXPECTED;
  }
  BYTE pin[kPinBytes];
  const int length = ConvertPin(_fields.Text(SFI_PASSWORD), _bHexInput != FALSE, pin);
  if (length > kPinBytes) {
    FailWith(L"The PIN value is too long. Maximum: 8 byte!");
    return E_UNEXPECTED;
  }
  if (!PinAccepted(*card, pin, length)) return S_FALSE;
  // The PIN the card accepted, kept for the reset after a rejected logon (the card layer
  // wipes its copy when the session is interrupted).
  std::memcpy(_ucPendingPIN, card->ucPIN, sizeof _ucPendingPIN);
  _iPendingPINlen = card->iPINlen;
  _pendingCard = card->Identity();

  const int read = card->ReadCredentials();
  if (g_bEmptyCard) {
    WriteLog("Enroll new card");
    Notify();
    return S_OK;
  }
  if (read == 0) {
    FailWith(card->wsStatusText);
    WriteLog("Read credential reported an error!");
    return S_FALSE;
  }
  return std::nullopt;
}

std::optional<HRESULT> CVerifyPINCredential::FillFields(CSmartCard& card) {
  {
    const SecretWString user = AnsiToWide(card.sUserName, sizeof card.sUserName);
    const SecretWString domain = AnsiToWide(card.sDomain, sizeof card.sDomain);
    const SecretWString password = AnsiToWide(card.sPassword, sizeof card.sPassword);
    if (FAILED(_fields.SetText(SFI_USERNAME, user.c_str()))) {
      WriteLog("Error copying sUserName to _rgFieldStrings[SFI_USERNAME]!");
      return E_UNEXPECTED;
    }
    if (FAILED(_fields.SetText(SFI_DOMAINNAME, domain.c_str()))) {
      WriteLog("Error copying sDomainName to _rgFieldStrings[SFI_DOMAINNAME]!");
      return E_UNEXPECTED;
    }
    if (FAILED(_fields.SetText(SFI_PASSWORD, password.c_str()))) {
      WriteLog("Error copying sPassword to _rgFieldStrings[SFI_PASSWORD]!");
      return E_UNEXPECTED;
    }
  }
  StoreRemembered(card);

  switch (_cpus) {
    case CPUS_LOGON:
      WriteLog("CPUS_LOGON");
      break;
    case CPUS_UNLOCK_WORKSTATION:
      WriteLog("CPUS_UNLOCK_WORKSTATION");
      break;
    case CPUS_CREDUI:
      WriteLog("CPUS_CREDUI");
      break;
    default: {
      char line[100];
      std::snprintf(line, sizeof line, "Szenario: %i", static_cast<int>(_cpus));
      WriteLog(line);
    }
  }
  return std::nullopt;
}

HRESULT CVerifyPINCredential::PackCredential(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) {
  const wchar_t* user = _fields.Text(SFI_USERNAME);
  const wchar_t* domain = _fields.Text(SFI_DOMAINNAME);
  LPWSTR protectedPassword = nullptr;
  HRESULT hr = port::ProtectIfNecessaryAndCopyPassword(_fields.Text(SFI_PASSWORD), _cpus,
                                                       &protectedPassword);
  if (FAILED(hr)) {
    LogHr("ProtectIfNecessaryAndCopyPassword error", hr);
    return hr;
  }
  BYTE* buffer = nullptr;
  DWORD size = 0;
  ULONG package = 0;
  if (_cpus == CPUS_CREDUI) {
    LPWSTR qualified = nullptr;
    hr = port::DomainUsernameStringAlloc(domain, user, &qualified);
    if (SUCCEEDED(hr)) {
      const DWORD flags = (_dwCredUIFlags & CREDUIWIN_PACK_32_WOW) != 0 ? CRED_PACK_WOW_BUFFER : 0;
      hr = port::PackCredUIBuffer(flags, qualified, protectedPassword, &buffer, &size);
      CoTaskMemFree(qualified);
    }
  } else {
    hr = port::PackInteractiveLogon(domain, user, protectedPassword, _cpus, &buffer, &size);
    if (FAILED(hr)) LogHr("KerbInteractiveUnlockLogonInit error", hr);
  }
  WipeAndFree(protectedPassword);
  if (SUCCEEDED(hr)) {
    hr = port::RetrieveNegotiateAuthPackage(&package);
    if (FAILED(hr)) LogHr("RetrieveNegotiateAuthPackage error", hr);
  }
  if (FAILED(hr)) {
    port::WipeAndFreeBuffer(buffer, size);
    return hr;
  }
  pcpcs->ulAuthenticationPackage = package;
  pcpcs->clsidCredentialProvider = CLSID_CSample;
  pcpcs->cbSerialization = size;
  pcpcs->rgbSerialization = buffer;
  if (_cpus == CPUS_CREDUI) {
    // No result is ever reported for a credential prompt: its card sequence ends here.
    ForgetPendingCard();
    EndCardSequence();
  } else {
    g_bSequenceOpen = true;  // ended by ReportResult, at the latest by the last release
  }
  // The watch thread stops before the credential goes out (outside the card section: it
  // may be waiting for it in the handler).
  CardSection::Defer([]() {
    EndWatch();
    Sleep(100);
  });
  *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
  return S_OK;
}

void CVerifyPINCredential::ForgetPendingCard() {
  SecureWipe(_ucPendingPIN, sizeof _ucPendingPIN);
  _iPendingPINlen = -1;
  _pendingCard = CardIdentity{};
}

CVerifyPINCredential::LogonCard CVerifyPINCredential::VerifyLogonCardAgain(CSmartCard& card) {
  // Nothing that spends a try or writes reaches a card before it is recognised: another
  // card of the family with the same PIN would be erased, one with another PIN lose a try.
  bool refused = false;
  auto present = [&]() -> LogonCard {
    switch (card.Recognise(_pendingCard)) {
      case CardMatch::kOther:
        return LogonCard::kOther;
      case CardMatch::kUnreadable:
        return LogonCard::kNotVerified;
      case CardMatch::kSame:
        break;
    }
    card.SetPIN(_ucPendingPIN, _iPendingPINlen);
    if (card.CheckPINandState() == 1) return LogonCard::kVerified;
    // A refusal is final: presenting the PIN once more would only spend another try.
    refused = card.ePinCheck == PinCheck::kWrongPin || card.ePinCheck == PinCheck::kBlocked;
    return LogonCard::kNotVerified;
  };
  LogonCard found = card.hnd_Card != 0 ? present() : LogonCard::kNotVerified;
  if (found == LogonCard::kNotVerified && !refused) {
    // The handle went with the watch thread's stop (or the card was reset meanwhile): a
    // session of its own, on which the PIN is presented again (nothing is erased on a
    // verification left over).
    std::wstring name;
    if (Reader().CurrentReaderName(name) && card.ConnectCard(name.c_str(), false) == 1) found = present();
  }
  return found;
}

bool CVerifyPINCredential::StartCardTracking() {
  WriteLog("_StartCardTracking()");
  DWORD session = kUnknownSession;
  if (!port::CurrentSessionId(&session)) {
    char line[100];
    std::snprintf(line, sizeof line, "ProcessIdToSessionId error %d %d", 0, -1);
    WriteLog(line);
    session = kUnknownSession;
  }
  CSmartCard* card = CurrentCard();
  if (card == nullptr) return false;
  std::wstring name;
  Reader().CurrentReaderName(name);
  if (card->StartTransaction(name.empty() ? nullptr : name.c_str()) != 0)
    WriteLog("StartTransaction failed!");
  if (!Reader().UpdateActivityCount()) WriteLog("UpdateActivityCount failed!\n");
  if (!Reader().StartPureWindowsCardTracking(session)) {
    WriteLog("CVerifyPINCredential::~CVerifyPINCredential(): StartPureWindowsCardTracking failed!");
    if (card->EndTransaction(true) != 0) WriteLog("EndTransaction failed!");
    if (g_pProvider != nullptr) Notify();
    return false;
  }
  if (card->EndTransaction(true) != 0) WriteLog("EndTransaction failed!");
  return true;
}

HRESULT CVerifyPINCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                           LPWSTR* ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
  if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
  HRESULT hr = S_OK;
  {
    CardSection section;
    bool keepSession = false;
    bool sequenceEnded = false;
    if (ntsStatus == 0) StartCardTracking();
    ShowNormalCursor(_hwnd);  // the wait cursor of the GetSerialization that handed it out
    LookUpResult(ResultTable::kVerifyPin, ntsStatus, ntsSubstatus, ppszOptionalStatusText,
                 pcpsiOptionalStatusIcon);
    if (ntsStatus >= 0) {
      WriteLog("Successful Logon!");
      // The logon is done: nothing verified on this card session stays verified.
      ForgetPendingCard();
      EndCardSequence();
      return S_OK;
    }
    WriteLog("Unsuccessful Logon! Restart watch thread ...");

    // The card is dealt with while the watch thread is stopped: nothing here depends on
    // how far a restarted thread has come.
    if (_fields.sink != nullptr) {
      _fields.WipeFieldString(this, SFI_PASSWORD, true);
      // Only a wrong user name or password means the record is stale; a transient failure
      // (no logon server, account locked or disabled, time restriction) leaves the card.
      if (g_bOfferReset && ntsStatus == kStatusLogonFailure) {
        WriteLog("ReportResult: reset card!");
        CSmartCard* card = CurrentCard();
        const LogonCard found = card != nullptr && _iPendingPINlen >= 0 ? VerifyLogonCardAgain(*card)
                                                                         : LogonCard::kNotVerified;
        const bool reset = found == LogonCard::kVerified && card->ResetCard();
        if (found == LogonCard::kOther) {
          // The card of the logon has left the reader, and another one was put in: that
          // one is not touched, and the sequence ends as for a card removed.
          WriteLog("ReportResult: another card is in the reader; it is left as it is");
          LeaveCardSequence();
          sequenceEnded = true;
        }
        if (!reset) {
          _fields.Show(this, SFI_STATUSTEXT, L"Error during Reset!");
          g_bEmptyCard = false;
          hr = E_UNEXPECTED;
        } else {
          g_bEmptyCard = true;  // the enrollment tile follows on this card session
          keepSession = true;
        }
      }
    }
    ForgetPendingCard();
    if (!keepSession && !sequenceEnded) EndCardSequence();
  }
  // Outside the card section: the first scan of the restarted thread may call the handler.
  StartWatch();
  if (!Reader().WaitForStartEvent(StartEventWaitMs()))
    WriteLog("ReportResult: the watch thread has not finished its first scan; going on");

  CardSection section;
  Notify();
  return hr;
}

}  // namespace vornik
