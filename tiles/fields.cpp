// Field tables, result texts and the shared tile machinery.
#include "tiles/fields.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "provider/dll.h"
#include "provider/state.h"

namespace vornik {

namespace {
constexpr GUID kNoGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
LPWSTR L(const wchar_t* s) { return const_cast<LPWSTR>(s); }
}  // namespace

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgCredProvFieldDescriptors[SFI_NUM_FIELDS] = {
    {SFI_IMAGE, CPFT_TILE_IMAGE, L(L"Image"), kNoGuid},
    {SFI_PASSWORD, CPFT_PASSWORD_TEXT, L(L"PIN"), kNoGuid},
    {SFI_SUBMIT, CPFT_SUBMIT_BUTTON, L(L"Submit"), kNoGuid},
    {SFI_USERNAME, CPFT_LARGE_TEXT, L(L"Username"), kNoGuid},
    {SFI_DOMAINNAME, CPFT_LARGE_TEXT, L(L"Domain Name"), kNoGuid},
    {SFI_STATUSTEXT, CPFT_SMALL_TEXT, L(L"so"), kNoGuid},
    {SFI_HEXINPUT, CPFT_CHECKBOX, L(L"Hexadecimal Input"), kNoGuid},
    {SFI_CHANGEPIN_LINK, CPFT_COMMAND_LINK, L(L"CommandLink1"), kNoGuid},
    {SFI_RESET_LINK, CPFT_COMMAND_LINK, L(L"CommandLink2"), kNoGuid},
};
const FIELD_STATE_PAIR s_rgFieldStatePairs[SFI_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_DESELECTED_TILE, CPFIS_NONE},
    {CPFS_HIDDEN, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_READONLY},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_READONLY},
};

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgMessageFieldDescriptors[SFI_MSG_NUM_FIELDS] = {
    {SFI_MSG_TEXT, CPFT_LARGE_TEXT, L(L"Please dudu Connect"), kNoGuid},
    {SFI_MSG_IMAGE, CPFT_TILE_IMAGE, L(L"Image"), kNoGuid},
    {SFI_MSG_DETAIL, CPFT_LARGE_TEXT, L(L"..."), kNoGuid},
};
const FIELD_STATE_PAIR s_rgMessageFieldStatePairs[SFI_MSG_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
};

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgChangePINFieldDescriptors[SFI_CPIN_NUM_FIELDS] = {
    {SFI_CPIN_TITLE, CPFT_LARGE_TEXT, L(L"Change PIN:"), kNoGuid},
    {SFI_CPIN_IMAGE, CPFT_TILE_IMAGE, L(L"Image"), kNoGuid},
    {SFI_CPIN_OLDPIN, CPFT_PASSWORD_TEXT, L(L"Old PIN"), kNoGuid},
    {SFI_CPIN_NEWPIN, CPFT_PASSWORD_TEXT, L(L"New PIN"), kNoGuid},
    {SFI_CPIN_CONFIRM, CPFT_PASSWORD_TEXT, L(L"Confirm new PIN"), kNoGuid},
    {SFI_CPIN_SUBMIT, CPFT_SUBMIT_BUTTON, L(L"Submit"), kNoGuid},
    {SFI_CPIN_HEXINPUT, CPFT_CHECKBOX, L(L"Hexadecimal Input"), kNoGuid},
};
const FIELD_STATE_PAIR s_rgChangePINFieldStatePairs[SFI_CPIN_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
};

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgChangePwdFieldDescriptors[SFI_CPWD_NUM_FIELDS] = {
    {SFI_CPWD_TITLE, CPFT_LARGE_TEXT, L(L"Change Password"), kNoGuid},
    {SFI_CPWD_IMAGE, CPFT_TILE_IMAGE, L(L"Image"), kNoGuid},
    {SFI_CPWD_OLDPWD, CPFT_PASSWORD_TEXT, L(L"Old Password"), kNoGuid},
    {SFI_CPWD_NEWPWD, CPFT_PASSWORD_TEXT, L(L"New Password"), kNoGuid},
    {SFI_CPWD_CONFIRM, CPFT_PASSWORD_TEXT, L(L"Confirm new Password"), kNoGuid},
    {SFI_CPWD_SUBMIT, CPFT_SUBMIT_BUTTON, L(L"Submit"), kNoGuid},
};
const FIELD_STATE_PAIR s_rgChangePwdFieldStatePairs[SFI_CPWD_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
};

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgEnrollFieldDescriptors[SFI_ENR_NUM_FIELDS] = {
    {SFI_ENR_TITLE, CPFT_LARGE_TEXT, L(L"Enroll hihi"), kNoGuid},
    {SFI_ENR_IMAGE, CPFT_TILE_IMAGE, L(L"Image"), kNoGuid},
    {SFI_ENR_USERNAME, CPFT_EDIT_TEXT, L(L"Username"), kNoGuid},
    {SFI_ENR_DOMAIN, CPFT_EDIT_TEXT, L(L"Domain"), kNoGuid},
    {SFI_ENR_PASSWORD, CPFT_PASSWORD_TEXT, L(L"Password"), kNoGuid},
    {SFI_ENR_SUBMIT, CPFT_SUBMIT_BUTTON, L(L"Submit"), kNoGuid},
};
const FIELD_STATE_PAIR s_rgEnrollFieldStatePairs[SFI_ENR_NUM_FIELDS] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
};

namespace {

const REPORT_RESULT_STATUS_INFO kVerifyPinResults[] = {
    {kStatusLogonFailure, 0, L"Incorrect password or username [report].", CPSI_ERROR},
    {kStatusAccountRestriction, kStatusAccountDisabled, L"The account is disabled.", CPSI_WARNING},
    {kStatusSmartcardWrongPin, kStatusSmartcardCardBlocked, L"Incorrect PIN!", CPSI_ERROR},
    {0, 0, L"Successful Logon!", CPSI_SUCCESS},
};
const REPORT_RESULT_STATUS_INFO kThreeResults[] = {
    {kStatusLogonFailure, 0, L"Incorrect password or username.", CPSI_ERROR},
    {kStatusAccountRestriction, kStatusAccountDisabled, L"The account is disabled.", CPSI_WARNING},
    {kStatusSmartcardWrongPin, kStatusSmartcardCardBlocked, L"Incorrect PIN!", CPSI_ERROR},
};

}  // namespace

void LookUpResult(ResultTable table, NTSTATUS status, NTSTATUS substatus, LPWSTR* text,
                  CREDENTIAL_PROVIDER_STATUS_ICON* icon) {
  const REPORT_RESULT_STATUS_INFO* rows = kThreeResults;
  size_t count = 3;
  switch (table) {
    case ResultTable::kVerifyPin:
      rows = kVerifyPinResults;
      count = 4;
      break;
    case ResultTable::kEnroll:
      count = 2;
      break;
    default:
      break;
  }
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].ntsStatus == status && rows[i].ntsSubstatus == substatus) {
      if (text != nullptr && SUCCEEDED(SHStrDupW(rows[i].pwzMessage, text)) && icon != nullptr)
        *icon = rows[i].cpsi;
      return;
    }
  }
}

HRESULT CopyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& source,
                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* target) {
  if (target == nullptr) return E_INVALIDARG;
  LPWSTR label = nullptr;
  if (source.pszLabel != nullptr) {
    const HRESULT hr = SHStrDupW(source.pszLabel, &label);
    if (FAILED(hr)) return hr;
  }
  target->dwFieldID = source.dwFieldID;
  target->cpft = source.cpft;
  target->pszLabel = label;
  target->guidFieldType = kNoGuid;
  return S_OK;
}

HRESULT DupFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& source,
                           CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  auto* copy = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
      CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = CopyFieldDescriptor(source, copy);
  if (FAILED(hr)) {
    CoTaskMemFree(copy);
    return hr;
  }
  copy->guidFieldType = source.guidFieldType;
  *out = copy;
  return S_OK;
}

void WipeAndFree(LPWSTR text) {
  if (text == nullptr) return;
  SecureWipe(text, std::wcslen(text) * sizeof(wchar_t));
  CoTaskMemFree(text);
}

size_t BoundedLength(const wchar_t* text, size_t limit) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < limit && text[n] != L'\0') ++n;
  return n;
}

template <DWORD N>
HRESULT TileFields<N>::CopyTables(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* table,
                                  const FIELD_STATE_PAIR* stateTable, DWORD count) {
  if (count > N) count = N;
  for (DWORD i = 0; i < count; ++i) {
    states[i] = stateTable[i];
    const HRESULT hr = CopyFieldDescriptor(table[i], &descriptors[i]);
    if (FAILED(hr)) {
      states[i] = FIELD_STATE_PAIR{CPFS_HIDDEN, CPFIS_NONE};
      return hr;
    }
  }
  return S_OK;
}

template <DWORD N>
void TileFields<N>::Release() {
  for (DWORD i = 0; i < N; ++i) {
    WipeAndFree(strings[i]);
    strings[i] = nullptr;
    CoTaskMemFree(descriptors[i].pszLabel);
    descriptors[i].pszLabel = nullptr;
  }
  UnAdvise();
}

template <DWORD N>
HRESULT TileFields<N>::SetText(DWORD id, const wchar_t* text) {
  if (id >= N) return E_INVALIDARG;
  LPWSTR copy = nullptr;
  const HRESULT hr = SHStrDupW(text == nullptr ? L"" : text, &copy);
  if (FAILED(hr)) return hr;
  WipeAndFree(strings[id]);
  strings[id] = copy;
  return S_OK;
}

namespace {

// Queues SetFieldString on the sink; runs once the card section has ended.
void QueueShow(ICredentialProviderCredentialEvents* sink, ICredentialProviderCredential* tile,
               DWORD id, const wchar_t* text) {
  if (sink == nullptr) return;
  sink->AddRef();
  tile->AddRef();
  auto copy = std::make_shared<SecretWString>(text);
  CardSection::Defer([sink, tile, id, copy]() {
    sink->SetFieldString(tile, id, copy->c_str());
    copy->Clear();
    tile->Release();
    sink->Release();
  });
}

}  // namespace

template <DWORD N>
void TileFields<N>::Show(ICredentialProviderCredential* tile, DWORD id, const wchar_t* text) const {
  QueueShow(sink, tile, id, text == nullptr ? L"" : text);
}

template <DWORD N>
void TileFields<N>::ShowStored(ICredentialProviderCredential* tile, DWORD id) const {
  const wchar_t* text = Text(id);
  QueueShow(sink, tile, id, text == nullptr ? L"" : text);
}

template <DWORD N>
HRESULT TileFields<N>::WipeFieldString(ICredentialProviderCredential* tile, DWORD id, bool show) {
  if (id >= N) return S_OK;
  const bool tooLong = BoundedLength(strings[id], 128) >= 128;
  WipeAndFree(strings[id]);
  strings[id] = nullptr;
  // A field without text (its text could not be allocated) still ends empty, and the
  // user interface, which keeps its own copy of what was typed, is told so.
  if (show) Show(tile, id, L"");
  const HRESULT hr = SHStrDupW(L"", &strings[id]);
  if (FAILED(hr)) return hr;
  return tooLong ? E_INVALIDARG : S_OK;
}

template <DWORD N>
HRESULT TileFields<N>::GetFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) const {
  if (id >= N || state == nullptr || interactive == nullptr) return E_INVALIDARG;
  *state = states[id].cpfs;
  *interactive = states[id].cpfis;
  return S_OK;
}

template <DWORD N>
HRESULT TileFields<N>::GetStringValue(DWORD id, LPWSTR* out) const {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (id >= N) return E_INVALIDARG;
  return SHStrDupW(strings[id] == nullptr ? L"" : strings[id], out);
}

template <DWORD N>
void TileFields<N>::Advise(ICredentialProviderCredentialEvents* events) {
  if (sink != nullptr) sink->Release();
  sink = events;
  if (sink != nullptr) sink->AddRef();
}

template <DWORD N>
void TileFields<N>::UnAdvise() {
  if (sink != nullptr) sink->Release();
  sink = nullptr;
}

template class TileFields<SFI_NUM_FIELDS>;
template class TileFields<SFI_CPIN_NUM_FIELDS>;
template class TileFields<SFI_ENR_NUM_FIELDS>;  // also the change-password tile's 6
template class TileFields<SFI_MSG_NUM_FIELDS>;

HRESULT LoadTileBitmap(WORD resource, HBITMAP* out) {
  if (out == nullptr) return E_INVALIDARG;
  HBITMAP bitmap = LoadBitmapW(g_hinst, MAKEINTRESOURCEW(resource));
  if (bitmap == nullptr) {
    *out = nullptr;
    const DWORD error = GetLastError();
    return HRESULT_FROM_WIN32(static_cast<long>(error == 0 ? ERROR_RESOURCE_NAME_NOT_FOUND : error));
  }
  *out = bitmap;
  return S_OK;
}

}  // namespace vornik
