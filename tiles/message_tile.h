// The message tile: offered while no supported card is detected; tells the user to attach
// a reader or to present the card.
#pragma once

#include "tiles/fields.h"

namespace vornik {

// COM classes: destroyed by their own Release, so no virtual destructor shifts the
// platform's slots.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CMessageCredential : public ICredentialProviderCredential {
 public:
  CMessageCredential();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents* pcpce) override;
  HRESULT STDMETHODCALLTYPE UnAdvise() override;
  HRESULT STDMETHODCALLTYPE SetSelected(BOOL* pbAutoLogon) override;
  HRESULT STDMETHODCALLTYPE SetDeselected() override;
  HRESULT STDMETHODCALLTYPE GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) override;
  HRESULT STDMETHODCALLTYPE GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) override;
  HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) override;
  HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked,
                                             LPWSTR* ppszLabel) override;
  HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) override;
  HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,
                                                  DWORD* pdwSelectedItem) override;
  HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem,
                                               LPWSTR* ppszItem) override;
  HRESULT STDMETHODCALLTYPE SetStringValue(DWORD dwFieldID, LPCWSTR psz) override;
  HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) override;
  HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) override;
  HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD dwFieldID) override;
  HRESULT STDMETHODCALLTYPE GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                             LPWSTR* ppszOptionalStatusText,
                                             CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
  HRESULT STDMETHODCALLTYPE ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;

  HRESULT InitTile(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* rgcpfd, const FIELD_STATE_PAIR* rgfsp);

 protected:
  virtual ~CMessageCredential();

 private:
  void SetTexts();

  LONG _cRef = 1;
  TileFields<SFI_MSG_NUM_FIELDS> _fields;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vornik
