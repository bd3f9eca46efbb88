// The message tile.
#include "tiles/message_tile.h"

#include "platform/log.h"
#include "platform/reader.h"
#include "provider/dll.h"
#include "provider/state.h"

namespace vornik {

CMessageCredential::CMessageCredential() { DllAddRef(); }

CMessageCredential::~CMessageCredential() {
  _fields.Release();
  DllRelease();
}

VORNIK_TILE_IUNKNOWN(CMessageCredential)

void CMessageCredential::SetTexts() {
  const wchar_t* text = L"Please attach a reader!";
  if (Reader().dwReaderCount > 0)
    text = g_bCardTrouble ? L"Communication error!" : L"Please present your logon token!";
  _fields.SetText(SFI_MSG_TEXT, text);
  _fields.SetText(SFI_MSG_DETAIL, L"");
}

HRESULT CMessageCredential::InitTile(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd,
                                     const FIELD_STATE_PAIR* rgfsp) {
  CardSection section;
  if (SUCCEEDED(_fields.CopyTables(rgcpfd, rgfsp, SFI_MSG_NUM_FIELDS))) SetTexts();
  return S_OK;
}

HRESULT CMessageCredential::Advise(ICredentialProviderCredentialEvents* pcpce) {
  CardSection section;
  _fields.Advise(pcpce);
  SetTexts();
  return S_OK;
}

HRESULT CMessageCredential::UnAdvise() {
  CardSection section;
  _fields.UnAdvise();
  return S_OK;
}

HRESULT CMessageCredential::SetSelected(BOOL* pbAutoLogon) {
  if (pbAutoLogon != nullptr) *pbAutoLogon = FALSE;
  return S_OK;
}

HRESULT CMessageCredential::SetDeselected() {
  WriteLog("CMessageCredential: SetDeselected!");
  return S_OK;
}

HRESULT CMessageCredential::GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) {
  CardSection section;
  return _fields.GetFieldState(dwFieldID, pcpfs, pcpfis);
}

HRESULT CMessageCredential::GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) {
  CardSection section;
  return _fields.GetStringValue(dwFieldID, ppsz);
}

HRESULT CMessageCredential::GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) {
  if (dwFieldID != SFI_MSG_IMAGE || phbmp == nullptr) return E_INVALIDARG;
  return LoadTileBitmap(IDB_MESSAGE_TILE, phbmp);
}

HRESULT CMessageCredential::GetCheckboxValue(DWORD, BOOL*, LPWSTR*) { return E_NOTIMPL; }
HRESULT CMessageCredential::GetSubmitButtonValue(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CMessageCredential::GetComboBoxValueCount(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CMessageCredential::GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) { return E_NOTIMPL; }
HRESULT CMessageCredential::SetStringValue(DWORD, LPCWSTR) { return E_NOTIMPL; }
HRESULT CMessageCredential::SetCheckboxValue(DWORD, BOOL) { return E_NOTIMPL; }
HRESULT CMessageCredential::SetComboBoxSelectedValue(DWORD, DWORD) { return E_NOTIMPL; }
HRESULT CMessageCredential::CommandLinkClicked(DWORD) { return E_NOTIMPL; }

HRESULT CMessageCredential::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                             LPWSTR* ppszOptionalStatusText,
                                             CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  // Nothing to hand out; the outputs are still left defined.
  ClearSerializationOutputs(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
  return E_NOTIMPL;
}

HRESULT CMessageCredential::ReportResult(NTSTATUS, NTSTATUS, LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) {
  if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
  if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
  return E_NOTIMPL;
}

}  // namespace vornik
