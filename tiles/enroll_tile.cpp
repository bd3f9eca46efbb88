// The enrollment tile.
#include "tiles/enroll_tile.h"

#include <cstring>

#include "card/smart_card.h"
#include "os/debug_output.h"
#include "platform/log.h"
#include "platform/process_helpers.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/platform_calls.h"
#include "provider/provider.h"
#include "provider/state.h"

namespace vornik {

CEnrollCredential::CEnrollCredential() { DllAddRef(); }

CEnrollCredential::~CEnrollCredential() {
  {
    CardSection section;
    if (BoundedLength(_fields.Text(SFI_ENR_PASSWORD), 128) >= 128)
      WriteLog("Error ~CEnrollCredential()!");
    _fields.Release();
  }
  DllRelease();
}

VORNIK_TILE_IUNKNOWN(CEnrollCredential)

void CEnrollCredential::Notify() {
  CSampleProvider* provider = g_pProvider;
  if (provider != nullptr) provider->OnConnectStatusChanged();
}

HRESULT CEnrollCredential::InitTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                    const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd,
                                    const FIELD_STATE_PAIR* rgfsp) {
  CardSection section;
  _cpus = cpus;
  if (SUCCEEDED(_fields.CopyTables(rgcpfd, rgfsp, SFI_ENR_NUM_FIELDS))) ResetValues();
  return S_OK;
}

HRESULT CEnrollCredential::ResetValues() {
  CardSection section;
  const struct {
    DWORD id;
    const wchar_t* text;
  } texts[] = {{SFI_ENR_TITLE, L"Enroll credentials:"},
               {SFI_ENR_USERNAME, L""},
               {SFI_ENR_DOMAIN, L""},
               {SFI_ENR_PASSWORD, L""},
               {SFI_ENR_SUBMIT, L""}};
  for (const auto& t : texts)
    if (FAILED(_fields.SetText(t.id, t.text))) break;
  return S_OK;
}

HRESULT CEnrollCredential::Advise(ICredentialProviderCredentialEvents* pcpce) {
  {
    CardSection section;
    _fields.Advise(pcpce);
  }
  HWND window = nullptr;
  if (pcpce != nullptr && SUCCEEDED(pcpce->OnCreatingWindow(&window))) _hwnd = window;
  return S_OK;
}

HRESULT CEnrollCredential::UnAdvise() {
  CardSection section;
  _fields.UnAdvise();
  return S_OK;
}

HRESULT CEnrollCredential::SetSelected(BOOL* pbAutoLogon) {
  if (pbAutoLogon != nullptr) *pbAutoLogon = FALSE;
  return S_OK;
}

HRESULT CEnrollCredential::SetDeselected() {
  CardSection section;
  HRESULT hr = S_OK;
  for (DWORD id : {SFI_ENR_USERNAME, SFI_ENR_DOMAIN, SFI_ENR_PASSWORD}) {
    hr = _fields.WipeFieldString(this, id, _fields.sink != nullptr);
    if (FAILED(hr)) {
      OutputDebugStringW(L"Exception in CEnrollCredential::SetDeselected()");
      return hr;
    }
  }
  return hr;
}

HRESULT CEnrollCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                         CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) {
  CardSection section;
  return _fields.GetFieldState(dwFieldID, pcpfs, pcpfis);
}

HRESULT CEnrollCredential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) {
  CardSection section;
  return _fields.GetStringValue(dwFieldID, ppsz);
}

HRESULT CEnrollCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) {
  if (dwFieldID != SFI_ENR_IMAGE || phbmp == nullptr) return E_INVALIDARG;
  return LoadTileBitmap(IDB_CARD_TILE, phbmp);
}

HRESULT CEnrollCredential::GetCheckboxValue(DWORD, BOOL*, LPWSTR*) { return E_NOTIMPL; }

HRESULT CEnrollCredential::GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) {
  if (dwFieldID != SFI_ENR_SUBMIT || pdwAdjacentTo == nullptr) return E_INVALIDARG;
  *pdwAdjacentTo = SFI_ENR_PASSWORD;
  return S_OK;
}

HRESULT CEnrollCredential::GetComboBoxValueCount(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CEnrollCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) { return E_NOTIMPL; }
HRESULT CEnrollCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
HRESULT CEnrollCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }
HRESULT CEnrollCredential::CommandLinkClicked(DWORD) { return E_NOTIMPL; }

HRESULT CEnrollCredential::SetStringValue(DWORD dwFieldID, LPCWSTR psz) {
  CardSection section;
  if (!_fields.IsEditable(dwFieldID)) return E_INVALIDARG;
  return _fields.SetText(dwFieldID, psz);
}

HRESULT CEnrollCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                            LPWSTR* ppszOptionalStatusText,
                                            CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  ClearSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
  CardSection section;
  return Enroll();
}

HRESULT CEnrollCredential::Enroll() {
  BusyCursor cursor(_hwnd);
  HRESULT hr = S_OK;
  CSmartCard* card = CurrentCard();
  if (Reader().dwCardPresent == 0 || card == nullptr) {
    g_bChangePIN = false;
    hr = S_FALSE;
  } else {
    std::memset(card->sUserName, 0, sizeof card->sUserName);
    std::memset(card->sDomain, 0, sizeof card->sDomain);
    SecureWipe(card->sPassword, sizeof card->sPassword);
    const int size = static_cast<int>(sizeof card->sUserName);
    const struct {
      DWORD id;
      char* out;
      const char* name;
    } texts[] = {{SFI_ENR_USERNAME, card->sUserName, "user name"},
                 {SFI_ENR_DOMAIN, card->sDomain, "domain"},
                 {SFI_ENR_PASSWORD, card->sPassword, "password"}};
    for (const auto& t : texts) {
      const int converted = WideToAnsi(_fields.Text(t.id), t.out, size);
      if (converted > 0) continue;
      SecureWipe(card->sPassword, sizeof card->sPassword);
      if (converted == kNotInCodePage) {
        // Its substitutes ('?') would be stored and reported as enrolled, and no logon with
        // the card would ever succeed. Nothing goes to the card; the tile stays for a
        // corrected text.
        WriteLogF("Enrollment refused: the %s has a character outside the ANSI code page!", t.name);
        _fields.Show(this, SFI_ENR_TITLE, L"Error during enrollment!");
      }
      return E_UNEXPECTED;
    }
    if (!card->EnrollCard()) {
      SecureWipe(card->sPassword, sizeof card->sPassword);
      _fields.Show(this, SFI_ENR_TITLE, L"Error during enrollment!");
      g_bEmptyCard = false;
      return E_UNEXPECTED;
    }
    SecureWipe(card->sPassword, sizeof card->sPassword);
    // Enrolled: the card session that the PIN check opened ends here.
    EndCardSequence();
  }
  g_bEmptyCard = false;
  Notify();
  return hr;
}

HRESULT CEnrollCredential::ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                        LPWSTR* ppszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
  if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
  CardSection section;
  LookUpResult(ResultTable::kEnroll, ntsStatus, ntsSubstatus, ppszOptionalStatusText,
               pcpsiOptionalStatusIcon);
  if (ntsStatus < 0 && _fields.sink != nullptr) _fields.Show(this, SFI_ENR_USERNAME, L"");
  return S_OK;
}

}  // namespace vornik
