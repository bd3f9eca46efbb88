// The change-PIN tile.
#include "tiles/change_pin_tile.h"

#include <cstring>
#include <cwchar>

#include "card/smart_card.h"
#include "os/debug_output.h"
#include "os/registry.h"
#include "platform/log.h"
#include "platform/process_helpers.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/platform_calls.h"
#include "provider/provider.h"
#include "provider/state.h"

namespace vornik {

namespace {
constexpr const wchar_t* kTitle = L"Change your PIN:";
}

CChangePINCredential::CChangePINCredential() { DllAddRef(); }

CChangePINCredential::~CChangePINCredential() {
  {
    CardSection section;
    if (BoundedLength(_fields.Text(SFI_CPIN_OLDPIN), 128) >= 128)
      WriteLog("Error ~CChangePINCredential()!");
    _fields.Release();  // every text wiped
  }
  DllRelease();
}

VORNIK_TILE_IUNKNOWN(CChangePINCredential)

void CChangePINCredential::Notify() {
  CSampleProvider* provider = g_pProvider;
  if (provider != nullptr) provider->OnConnectStatusChanged();
}

HRESULT CChangePINCredential::InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                       const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd,
                                       const FIELD_STATE_PAIR* rgfsp) {
  CardSection section;
  _cpus = cpus;
  if (SUCCEEDED(_fields.CopyTables(rgcpfd, rgfsp, SFI_CPIN_NUM_FIELDS))) ResetValues();
  return S_OK;
}

HRESULT CChangePINCredential::ResetValues() {
  CardSection section;
  const struct {
    DWORD id;
    const wchar_t* text;
  } texts[] = {{SFI_CPIN_TITLE, kTitle},    {SFI_CPIN_OLDPIN, L""},
               {SFI_CPIN_NEWPIN, L""},      {SFI_CPIN_CONFIRM, L""},
               {SFI_CPIN_HEXINPUT, L"Hexadecimal Input"}, {SFI_CPIN_SUBMIT, L""}};
  for (const auto& t : texts)
    if (FAILED(_fields.SetText(t.id, t.text))) break;
  return S_OK;
}

HRESULT CChangePINCredential::Advise(ICredentialProviderCredentialEvents* pcpce) {
  {
    CardSection section;
    _fields.Advise(pcpce);
  }
  HWND window = nullptr;
  if (pcpce != nullptr && SUCCEEDED(pcpce->OnCreatingWindow(&window))) _hwnd = window;
  return S_OK;
}

HRESULT CChangePINCredential::UnAdvise() {
  CardSection section;
  _fields.UnAdvise();
  return S_OK;
}

HRESULT CChangePINCredential::SetSelected(BOOL* pbAutoLogon) {
  if (pbAutoLogon != nullptr) *pbAutoLogon = FALSE;
  return S_OK;
}

HRESULT CChangePINCredential::SetDeselected() {
  CardSection section;
  HRESULT hr = S_OK;
  for (DWORD id : {SFI_CPIN_OLDPIN, SFI_CPIN_NEWPIN, SFI_CPIN_CONFIRM}) {
    hr = _fields.WipeFieldString(this, id, _fields.sink != nullptr);
    if (FAILED(hr)) {
      OutputDebugStringW(L"Exception in CChangePINCredential::SetDeselected()");
      return hr;
    }
  }
  return hr;
}

HRESULT CChangePINCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) {
  CardSection section;
  return _fields.GetFieldState(dwFieldID, pcpfs, pcpfis);
}

HRESULT CChangePINCredential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) {
  OutputDebugStringW(L"GetStringValue\n");
  CardSection section;
  return _fields.GetStringValue(dwFieldID, ppsz);
}

HRESULT CChangePINCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) {
  if (dwFieldID != SFI_CPIN_IMAGE || phbmp == nullptr) return E_INVALIDARG;
  return LoadTileBitmap(IDB_CARD_TILE, phbmp);
}

void CChangePINCredential::ShowPinFieldsEmpty() {
  if (_fields.sink == nullptr) return;
  for (DWORD id : {SFI_CPIN_OLDPIN, SFI_CPIN_NEWPIN, SFI_CPIN_CONFIRM}) _fields.Show(this, id, L"");
}

HRESULT CChangePINCredential::GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) {
  CardSection section;
  if (!_fields.IsType(dwFieldID, CPFT_CHECKBOX) || pbChecked == nullptr || ppszLabel == nullptr)
    return E_INVALIDARG;
  *pbChecked = _bHexInput;
  const HRESULT hr = _fields.GetStringValue(dwFieldID, ppszLabel);
  ShowPinFieldsEmpty();
  return hr;
}

HRESULT CChangePINCredential::SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) {
  CardSection section;
  if (!_fields.IsType(dwFieldID, CPFT_CHECKBOX)) return E_INVALIDARG;
  _bHexInput = bChecked ? TRUE : FALSE;
  ShowPinFieldsEmpty();
  return S_OK;
}

HRESULT CChangePINCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) {
  if (dwFieldID != SFI_CPIN_SUBMIT || pdwAdjacentTo == nullptr) return E_INVALIDARG;
  *pdwAdjacentTo = SFI_CPIN_CONFIRM;
  return S_OK;
}

HRESULT CChangePINCredential::GetComboBoxValueCount(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CChangePINCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) { return E_NOTIMPL; }
HRESULT CChangePINCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }
HRESULT CChangePINCredential::CommandLinkClicked(DWORD) { return E_NOTIMPL; }

HRESULT CChangePINCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
  CardSection section;
  if (!_fields.IsEditable(dwFieldID)) return E_INVALIDARG;
  const size_t limit = _bHexInput ? 16 : 8;
  size_t length = BoundedLength(psz, limit + 2);
  if (length == limit + 2) length = 0;
  CSmartCard* card = CurrentCard();
  const int retries = card != nullptr ? card->iRetries : 0;
  if (retries > 0) {
    if (length > limit) {
      _fields.Show(this, SFI_CPIN_TITLE, L"PIN too long!");
      for (DWORD id : {SFI_CPIN_OLDPIN, SFI_CPIN_NEWPIN, SFI_CPIN_CONFIRM}) _fields.ShowStored(this, id);
      return S_OK;
    }
    if (length < limit && !_bMismatchShown && !_bErrorShown) _fields.Show(this, SFI_CPIN_TITLE, kTitle);
  }
  const bool notEmpty = psz != nullptr && *psz != L'\0';
  if (_bMismatchShown && notEmpty) {
    _bMismatchShown = false;
    _fields.Show(this, SFI_CPIN_TITLE, kTitle);
  }
  if (_bErrorShown && notEmpty) {
    _bErrorShown = FALSE;
    _fields.Show(this, SFI_CPIN_TITLE, kTitle);
  }
  return _fields.SetText(dwFieldID, psz);
}

HRESULT CChangePINCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                               LPWSTR* ppszOptionalStatusText,
                                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  ClearSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
  CardSection section;
  return ChangePin();
}

HRESULT CChangePINCredential::ChangePin() {
  _bMismatchShown = false;
  _bErrorShown = FALSE;
  BusyCursor cursor(_hwnd);
  CSmartCard* card = CurrentCard();
  if (Reader().dwCardPresent == 0 || card == nullptr) {
    g_bChangePIN = false;
    g_bCardDetected = false;
    Notify();
    return S_FALSE;
  }
  const bool hex = _bHexInput != FALSE;
  BYTE oldPin[kPinBytes];
  BYTE newPin[kPinBytes];
  const int oldLength = ConvertPin(_fields.Text(SFI_CPIN_OLDPIN), hex, oldPin);
  const int newLength = ConvertPin(_fields.Text(SFI_CPIN_NEWPIN), hex, newPin);
  auto wipe = [&]() {
    SecureWipe(oldPin, sizeof oldPin);
    SecureWipe(newPin, sizeof newPin);
  };
  // A PIN that does not fit 8 bytes is refused before any card command; so is an empty new
  // PIN (the card would be left with a PIN nobody can type).
  auto wrongLength = [&]() {
    wipe();
    _fields.WipeFieldString(this, SFI_CPIN_OLDPIN, false);
    _fields.WipeFieldString(this, SFI_CPIN_NEWPIN, false);
    _fields.WipeFieldString(this, SFI_CPIN_CONFIRM, false);
    if (_fields.sink != nullptr) {
      _bErrorShown = TRUE;
      _fields.Show(this, SFI_CPIN_TITLE, L"Wrong length!");
      ShowPinFieldsEmpty();
    }
    return S_FALSE;
  };
  if (oldLength > kPinBytes) return wrongLength();

  const wchar_t* newText = _fields.Text(SFI_CPIN_NEWPIN);
  const wchar_t* confirm = _fields.Text(SFI_CPIN_CONFIRM);
  if (std::wcscmp(newText == nullptr ? L"" : newText, confirm == nullptr ? L"" : confirm) != 0) {
    wipe();
    _fields.WipeFieldString(this, SFI_CPIN_NEWPIN, false);
    _fields.WipeFieldString(this, SFI_CPIN_CONFIRM, false);
    if (_fields.sink != nullptr) {
      _bMismatchShown = true;
      _fields.Show(this, SFI_CPIN_TITLE, L"The new PIN and the confirmation do not match!");
      _fields.Show(this, SFI_CPIN_NEWPIN, L"");
      _fields.Show(this, SFI_CPIN_CONFIRM, L"");
    }
    return S_FALSE;
  }
  if (newLength < 1 || newLength > kPinBytes) return wrongLength();

  card->SetPIN(oldPin, oldLength);
  card->SetNewPIN(newPin, newLength);
  wipe();
  if (!card->ChangePIN()) {
    ShowPinFieldsEmpty();
    _bErrorShown = TRUE;
    _fields.Show(this, SFI_CPIN_TITLE, L"The PIN change failed - please try again!");
    return S_FALSE;
  }
  const std::wstring name = CardIdValueName(*card);
  Reader().WriteToRegEx(kConfigKey, REG_BINARY, card->ucNewPIN,
                        static_cast<DWORD>(card->iNewPINlen), name.c_str(), true);
  g_bChangePIN = false;
  // The change is done: the card session ends, so that the PIN verified for it does not
  // stay verified; the handler connects afresh and offers the PIN logon tile.
  EndCardSequence();
  Notify();
  return S_OK;
}

HRESULT CChangePINCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                           LPWSTR* ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
  if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
  CardSection section;
  LookUpResult(ResultTable::kChangePin, ntsStatus, ntsSubstatus, ppszOptionalStatusText,
               pcpsiOptionalStatusIcon);
  if (ntsStatus < 0 && _fields.sink != nullptr) _fields.Show(this, SFI_CPIN_OLDPIN, L"");
  return S_OK;
}

}  // namespace vornik
