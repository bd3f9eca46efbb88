// What the card tiles share beyond the field machinery: the PIN conversion, the outputs of
// GetSerialization and ReportResult set on entry, the text conversions of the card record
// and the IUnknown part of a tile.
#pragma once

#include <string>

#include "card/pin_text.h"
#include "os/credprov.h"
#include "tiles/fields.h"

namespace vornik {

class CSmartCard;
class CSampleProvider;

inline constexpr int kPinBytes = 8;

// The PIN conversion of the tiles is ConvertPin (card/pin_text.h).

// Sets every output of GetSerialization to its "nothing handed out" value.
void ClearSerializationOutputs(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                               LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon);

// An ANSI record string (at most 260 bytes with the terminator) as wide text, precomposed,
// in a wiping string (the record's password goes this way).
SecretWString AnsiToWide(const char* text, size_t size);
// Converts text into out (size bytes, zeroed first) with the ANSI code page; the byte
// count written without terminator, 0 when the text is empty or does not fit size - 1,
// and -1 (out left zeroed) when a character has no form in the code page: the
// substitute '?' would store another text.
int WideToAnsi(const wchar_t* text, char* out, int size);
inline constexpr int kNotInCodePage = -1;

// The provider back-pointer as a tile holds it: Take makes provider the back-pointer and
// remembers it in *mine; Drop clears the back-pointer only while it is still *mine (a
// later provider's stays) and returns whether the tile held one.
void TakeProviderPointer(CSampleProvider* provider, CSampleProvider** mine);
bool DropProviderPointer(CSampleProvider** mine);

// The card that the tiles work on (the current card object), or null.
CSmartCard* CurrentCard();

// The card identifier as the name of its remembered-PIN value: 16 lower-case hex digits.
std::wstring CardIdValueName(const CSmartCard& card);

// Ends the card's session so that nothing verified on it stays verified for the next
// connection (SCARD_RESET_CARD), reconnecting first when its handle was dropped on the
// way, and lets the handler detect the card afresh.
void EndCardSequence();
// Ends the sequence when the card in the reader is found to be another one than the
// sequence's (which left the reader, and with it every verification): the connection to
// the other card is closed as it is (SCARD_LEAVE_CARD), and the handler detects it afresh.
void LeaveCardSequence();

}  // namespace vornik

// QueryInterface, AddRef and Release of a tile class (ICredentialProviderCredential).
#define VORNIK_TILE_IUNKNOWN(Class)                                                          \
  HRESULT Class::QueryInterface(REFIID riid, void** ppv) {                                   \
    if (ppv == nullptr) return E_INVALIDARG;                                                 \
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderCredential)) { \
      *ppv = static_cast<ICredentialProviderCredential*>(this);                              \
      AddRef();                                                                              \
      return S_OK;                                                                           \
    }                                                                                        \
    *ppv = nullptr;                                                                          \
    return E_NOINTERFACE;                                                                    \
  }                                                                                          \
  ULONG Class::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&_cRef)); }         \
  ULONG Class::Release() {                                                                   \
    const LONG count = InterlockedDecrement(&_cRef);                                         \
    if (count == 0) delete this;                                                             \
    return static_cast<ULONG>(count);                                                        \
  }

// The declarations of the twenty slots of ICredentialProviderCredential.
#define VORNIK_TILE_METHODS                                                                  \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;                \
  ULONG STDMETHODCALLTYPE AddRef() override;                                                 \
  ULONG STDMETHODCALLTYPE Release() override;                                                \
  HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents* pcpce) override;     \
  HRESULT STDMETHODCALLTYPE UnAdvise() override;                                             \
  HRESULT STDMETHODCALLTYPE SetSelected(BOOL* pbAutoLogon) override;                         \
  HRESULT STDMETHODCALLTYPE SetDeselected() override;                                        \
  HRESULT STDMETHODCALLTYPE GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs, \
                                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) override; \
  HRESULT STDMETHODCALLTYPE GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) override;          \
  HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) override;        \
  HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked,               \
                                             LPWSTR* ppszLabel) override;                    \
  HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) override; \
  HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,           \
                                                  DWORD* pdwSelectedItem) override;          \
  HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem,                \
                                               LPWSTR* ppszItem) override;                   \
  HRESULT STDMETHODCALLTYPE SetStringValue(DWORD dwFieldID, LPCWSTR psz) override;           \
  HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) override;       \
  HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) override; \
  HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD dwFieldID) override;                    \
  HRESULT STDMETHODCALLTYPE GetSerialization(                                                \
      CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,                                \
      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,   \
      CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;                    \
  HRESULT STDMETHODCALLTYPE ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,          \
                                         LPWSTR* ppszOptionalStatusText,                     \
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
