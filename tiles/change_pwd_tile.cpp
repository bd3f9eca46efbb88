// The change-password tile.
#include "tiles/change_pwd_tile.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "card/smart_card.h"
#include "os/debug_output.h"
#include "os/registry.h"
#include "os/time.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/platform_calls.h"
#include "provider/provider.h"
#include "provider/state.h"

namespace vornik {

CChangePwdCredential::CChangePwdCredential() { DllAddRef(); }

CChangePwdCredential::~CChangePwdCredential() {
  WriteLog("CChangePwdCredential::~CChangePwdCredential()!");
  {
    CardSection section;
    if (BoundedLength(_fields.Text(SFI_CPWD_OLDPWD), 128) >= 128)
      WriteLog("Error ~CChangePwdCredential()!");
    _fields.Release();
    DropProviderPointer(&_pProvider);
  }
  DllRelease();
}

VORNIK_TILE_IUNKNOWN(CChangePwdCredential)

void CChangePwdCredential::Notify() {
  CSampleProvider* provider = g_pProvider;
  if (provider != nullptr) provider->OnConnectStatusChanged();
}

HRESULT CChangePwdCredential::InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                       const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd,
                                       const FIELD_STATE_PAIR* rgfsp) {
  CardSection section;
  _cpus = cpus;
  HRESULT hr = _fields.CopyTables(rgcpfd, rgfsp, SFI_CPWD_NUM_FIELDS);
  if (SUCCEEDED(hr)) {
    for (DWORD id : {SFI_CPWD_TITLE, SFI_CPWD_OLDPWD, SFI_CPWD_NEWPWD, SFI_CPWD_CONFIRM,
                     SFI_CPWD_SUBMIT}) {
      hr = _fields.SetText(id, id == SFI_CPWD_TITLE ? L"Change your Password:" : L"");
      if (FAILED(hr)) break;
    }
  }
  return hr;
}

HRESULT CChangePwdCredential::MyInit(CSampleProvider* provider) {
  DropProviderPointer(&_pProvider);
  if (provider != nullptr) {
    TakeProviderPointer(provider, &_pProvider);
    WriteLog("CChangePwdCredential::MyInit AddRef()");
  }
  return S_OK;
}

void CChangePwdCredential::MyRelease() {
  if (DropProviderPointer(&_pProvider)) WriteLog("CChangePwdCredential::MyRelease Release()");
}

HRESULT CChangePwdCredential::ResetValues() {
  CardSection section;
  for (DWORD id : {SFI_CPWD_TITLE, SFI_CPWD_OLDPWD, SFI_CPWD_NEWPWD, SFI_CPWD_CONFIRM,
                   SFI_CPWD_SUBMIT})
    if (FAILED(_fields.SetText(id, id == SFI_CPWD_TITLE ? L"Change your Password:" : L""))) break;
  return S_OK;
}

HRESULT CChangePwdCredential::Advise(ICredentialProviderCredentialEvents* pcpce) {
  OutputDebugStringW(L"CChangePwdCredential: Credentials changed!\n");
  CardSection section;
  _fields.Advise(pcpce);
  return S_OK;
}

HRESULT CChangePwdCredential::UnAdvise() {
  CardSection section;
  _fields.UnAdvise();
  return S_OK;
}

HRESULT CChangePwdCredential::SetSelected(BOOL* pbAutoLogon) {
  if (pbAutoLogon != nullptr) *pbAutoLogon = FALSE;
  return S_OK;
}

HRESULT CChangePwdCredential::SetDeselected() {
  CardSection section;
  return _fields.WipeFieldString(this, SFI_CPWD_OLDPWD, _fields.sink != nullptr);
}

HRESULT CChangePwdCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                            CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) {
  CardSection section;
  return _fields.GetFieldState(dwFieldID, pcpfs, pcpfis);
}

HRESULT CChangePwdCredential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) {
  CardSection section;
  return _fields.GetStringValue(dwFieldID, ppsz);
}

HRESULT CChangePwdCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) {
  if (dwFieldID != SFI_CPWD_IMAGE || phbmp == nullptr) return E_INVALIDARG;
  return LoadTileBitmap(IDB_CARD_TILE, phbmp);
}

HRESULT CChangePwdCredential::GetCheckboxValue(DWORD, BOOL*, LPWSTR*) { return E_NOTIMPL; }

HRESULT CChangePwdCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) {
  if (dwFieldID != SFI_CPWD_SUBMIT || pdwAdjacentTo == nullptr) return E_INVALIDARG;
  *pdwAdjacentTo = SFI_CPWD_CONFIRM;
  return S_OK;
}

HRESULT CChangePwdCredential::GetComboBoxValueCount(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CChangePwdCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) { return E_NOTIMPL; }
HRESULT CChangePwdCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
HRESULT CChangePwdCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }
HRESULT CChangePwdCredential::CommandLinkClicked(DWORD) { return E_NOTIMPL; }

HRESULT CChangePwdCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
  OutputDebugStringW(L"SetStringValue\n");
  CardSection section;
  if (!_fields.IsEditable(dwFieldID)) return E_INVALIDARG;
  return _fields.SetText(dwFieldID, psz);
}

namespace {

// Reads a REG_BINARY account value into field (260 bytes, zero-terminated); a missing value
// leaves field as it was.
void ReadAccountValue(const wchar_t* name, char* field) {
  BYTE data[260] = {};
  DWORD type = 0;
  DWORD length = sizeof data - 1;
  if (Reader().ReadFromRegEx(kConfigKey, &type, data, &length, name, false)) {
    if (length > 259) length = 259;
    std::memset(field, 0, 260);
    std::memcpy(field, data, length);
  }
}

}  // namespace

HRESULT CChangePwdCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                               LPWSTR* ppszOptionalStatusText,
                                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  ClearSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
  if (pcpgsr == nullptr || pcpcs == nullptr) return E_INVALIDARG;
  CardSection section;
  const wchar_t* newPwd = _fields.Text(SFI_CPWD_NEWPWD);
  const wchar_t* confirm = _fields.Text(SFI_CPWD_CONFIRM);
  if (std::wcscmp(newPwd == nullptr ? L"" : newPwd, confirm == nullptr ? L"" : confirm) != 0) {
    _fields.WipeFieldString(this, SFI_CPWD_NEWPWD, _fields.sink != nullptr);
    _fields.WipeFieldString(this, SFI_CPWD_CONFIRM, _fields.sink != nullptr);
    g_bChangePwd = false;
    Notify();
    return S_FALSE;
  }
  CSmartCard* card = CurrentCard();
  char user[260] = {};
  char domain[260] = {};
  if (card != nullptr) {
    ReadAccountValue(L"User", card->sUserName);
    ReadAccountValue(L"Domain", card->sDomain);
    std::memcpy(user, card->sUserName, 259);
    std::memcpy(domain, card->sDomain, 259);
  } else {
    ReadAccountValue(L"User", user);
    ReadAccountValue(L"Domain", domain);
  }
  std::memcpy(_sRequestUser, user, sizeof user);
  std::memcpy(_sRequestDomain, domain, sizeof domain);
  const SecretWString wUser = AnsiToWide(user, sizeof user);
  const SecretWString wDomain = AnsiToWide(domain, sizeof domain);
  char line[600];
  std::snprintf(line, sizeof line, "User: %s , Domain: %s", user, domain);
  WriteLog(line);

  BYTE* buffer = nullptr;
  DWORD size = 0;
  HRESULT hr = port::PackChangePassword(wDomain.c_str(), wUser.c_str(), _fields.Text(SFI_CPWD_OLDPWD),
                                        newPwd == nullptr ? L"" : newPwd, &buffer, &size);
  ULONG package = 0;
  if (SUCCEEDED(hr)) hr = port::RetrieveNegotiateAuthPackage(&package);
  if (FAILED(hr)) {
    port::WipeAndFreeBuffer(buffer, size);
    return hr;
  }
  pcpcs->ulAuthenticationPackage = package;
  pcpcs->clsidCredentialProvider = CLSID_CSample;
  pcpcs->cbSerialization = size;
  pcpcs->rgbSerialization = buffer;
  *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
  return S_OK;
}

bool CChangePwdCredential::UpdateCard() {
  CSmartCard* card = CurrentCard();
  if (card == nullptr) return false;
  char newPassword[260];
  const int converted = WideToAnsi(_fields.Text(SFI_CPWD_NEWPWD), newPassword, sizeof newPassword);
  if (converted == kNotInCodePage) {
    // Stored as the code page's substitutes, it would open no logon: the card keeps the
    // record it has.
    WriteLog("CChangePwdCredential::ReportResult: the new password has a character outside the ANSI code page!");
    return false;
  }
  if (converted == 0 && BoundedLength(_fields.Text(SFI_CPWD_NEWPWD), 1) != 0) {
    return false;  // does not fit the record
  }
  bool ok = false;
  if (card->GetCID() != 1) {
    WriteLog("CChangePwdCredential::ReportResult: new connect needed!");
    std::wstring name;
    if (Reader().CurrentReaderName(name)) card->ConnectCard(name.c_str(), false);
    if (card->GetCID() != 1) {
      SecureWipe(newPassword, sizeof newPassword);
      return false;  // no identifier: no remembered PIN to look up
    }
  }
  BYTE pin[kPinBytes] = {};
  DWORD length = kPinBytes;
  DWORD type = 0;
  const std::wstring valueName = CardIdValueName(*card);
  if (!Reader().ReadFromRegEx(kConfigKey, &type, pin, &length, valueName.c_str(), true) ||
      length == 0 || length > kPinBytes) {
    // A PIN that was not read is never presented: each try costs one of the card's few.
    SecureWipe(pin, sizeof pin);
    SecureWipe(newPassword, sizeof newPassword);
    return false;
  }
  card->SetPIN(pin, static_cast<int>(length));
  SecureWipe(pin, sizeof pin);
  // The record on the card must be the account whose password was changed.
  if (card->CheckPINandState() == 1 && card->ReadCredentials() == 1 &&
      std::strncmp(card->sUserName, _sRequestUser, 260) == 0 &&
      std::strncmp(card->sDomain, _sRequestDomain, 260) == 0) {
    ok = card->UpdatePwd(newPassword);
  }
  SecureWipe(card->sPassword, sizeof card->sPassword);
  SecureWipe(newPassword, sizeof newPassword);
  return ok;
}

HRESULT CChangePwdCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                           LPWSTR* ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
  if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
  CardSection section;
  if (Reader().dwCardPresent == 0) WriteLog("ChangePwdCredential::ReportResult: no card present!!!");
  char line[100];
  std::snprintf(line, sizeof line, "Report Result: Status = 0x%08x, Substatus = 0x%08x",
                static_cast<unsigned>(ntsStatus), static_cast<unsigned>(ntsSubstatus));
  WriteLog(line);
  if (ntsStatus == 0) {
    if (!UpdateCard()) {
      WriteLog("card->UpdatePwd FAILED");
      if (ppszOptionalStatusText != nullptr &&
          SUCCEEDED(SHStrDupW(L"Could not update the password on the card!", ppszOptionalStatusText)) &&
          pcpsiOptionalStatusIcon != nullptr)
        *pcpsiOptionalStatusIcon = CPSI_WARNING;
    }
    // The change is done: the card session ends with the card reset.
    EndCardSequence();
  }
  LPWSTR text = nullptr;
  CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
  LookUpResult(ResultTable::kChangePwd, ntsStatus, ntsSubstatus, &text, &icon);
  if (text != nullptr) {
    if (ppszOptionalStatusText != nullptr) {
      CoTaskMemFree(*ppszOptionalStatusText);
      *ppszOptionalStatusText = text;
      if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = icon;
    } else {
      CoTaskMemFree(text);
    }
  }
  const bool failure = ntsStatus < 0;
  for (DWORD id : {SFI_CPWD_OLDPWD, SFI_CPWD_NEWPWD, SFI_CPWD_CONFIRM}) {
    _fields.WipeFieldString(this, id, failure && _fields.sink != nullptr);
  }
  CardSection::Defer([]() {
    EndWatch();
    Sleep(100);
  });
  if (ntsStatus == 0) WriteLog("Successful Password Change!");
  return S_OK;
}

}  // namespace vornik
