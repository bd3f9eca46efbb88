// The Windows credential-provider interfaces, enums and records, declared here from
// Microsoft's API reference (credential providers, Windows Vista and later) with the
// documented interface identifiers and method (vtable slot) order, on every platform:
// MinGW-w64 ships no declaration of them.
//
//   ICredentialProvider                   provider, created by the logon user interface
//   ICredentialProviderCredential         one tile of a provider
//   ICredentialProviderEvents             the logon user interface's sink for a provider
//   ICredentialProviderCredentialEvents   the logon user interface's sink for a tile
//   ICredentialProviderFilter             a filter over the providers of a scenario
//
// The names are the platform's and live in the global namespace, like the rest of the
// Windows shapes (base/wintypes.h, os/com.h). This header must not meet the platform SDK's
// own declaration of the same interfaces in one translation unit.
//
// Interfaces have no virtual destructor: a COM object is destroyed by its own Release.
#pragma once

#include "os/bitmap.h"
#include "os/com.h"
#include "base/wintypes.h"

#ifdef _WIN32
#include <wincred.h>  // CREDUIWIN_* flags
#endif

#if defined(__credentialprovider_h__) || defined(_CREDENTIALPROVIDER_H_)
#error "os/credprov.h and the platform's credential-provider header declare the same names"
#endif

// Usage scenarios (CREDENTIAL_PROVIDER_USAGE_SCENARIO).
enum CREDENTIAL_PROVIDER_USAGE_SCENARIO {
  CPUS_INVALID = 0,
  CPUS_LOGON = 1,
  CPUS_UNLOCK_WORKSTATION = 2,
  CPUS_CHANGE_PASSWORD = 3,
  CPUS_CREDUI = 4,
  CPUS_PLAP = 5,
};

// Field types (CREDENTIAL_PROVIDER_FIELD_TYPE).
enum CREDENTIAL_PROVIDER_FIELD_TYPE {
  CPFT_INVALID = 0,
  CPFT_LARGE_TEXT = 1,
  CPFT_SMALL_TEXT = 2,
  CPFT_COMMAND_LINK = 3,
  CPFT_EDIT_TEXT = 4,
  CPFT_PASSWORD_TEXT = 5,
  CPFT_TILE_IMAGE = 6,
  CPFT_CHECKBOX = 7,
  CPFT_COMBOBOX = 8,
  CPFT_SUBMIT_BUTTON = 9,
};

// Where a field is shown (CREDENTIAL_PROVIDER_FIELD_STATE).
enum CREDENTIAL_PROVIDER_FIELD_STATE {
  CPFS_HIDDEN = 0,
  CPFS_DISPLAY_IN_SELECTED_TILE = 1,
  CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
  CPFS_DISPLAY_IN_BOTH = 3,
};

// How a shown field takes input (CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE).
enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE {
  CPFIS_NONE = 0,
  CPFIS_READONLY = 1,
  CPFIS_DISABLED = 2,
  CPFIS_FOCUSED = 3,
};

// What GetSerialization hands back (CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE).
enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE {
  CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
  CPGSR_NO_CREDENTIAL_FINISHED = 1,
  CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
  CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
};

// The icon beside a status text (CREDENTIAL_PROVIDER_STATUS_ICON).
enum CREDENTIAL_PROVIDER_STATUS_ICON {
  CPSI_NONE = 0,
  CPSI_ERROR = 1,
  CPSI_WARNING = 2,
  CPSI_SUCCESS = 3,
};

// GetCredentialCount's default index when no tile is the default.
#define CREDENTIAL_PROVIDER_NO_DEFAULT (static_cast<DWORD>(-1))

// Flags that the credential prompt passes with CPUS_CREDUI (CredUIPromptForWindowsCredentials).
#ifndef CREDUIWIN_GENERIC
#define CREDUIWIN_GENERIC 0x00000001
#endif
#ifndef CREDUIWIN_CHECKBOX
#define CREDUIWIN_CHECKBOX 0x00000002
#endif
#ifndef CREDUIWIN_AUTHPACKAGE_ONLY
#define CREDUIWIN_AUTHPACKAGE_ONLY 0x00000010
#endif
#ifndef CREDUIWIN_IN_CRED_ONLY
#define CREDUIWIN_IN_CRED_ONLY 0x00000020
#endif
#ifndef CREDUIWIN_ENUMERATE_ADMINS
#define CREDUIWIN_ENUMERATE_ADMINS 0x00000100
#endif
#ifndef CREDUIWIN_ENUMERATE_CURRENT_USER
#define CREDUIWIN_ENUMERATE_CURRENT_USER 0x00000200
#endif
#ifndef CREDUIWIN_SECURE_PROMPT
#define CREDUIWIN_SECURE_PROMPT 0x00001000
#endif
#ifndef CREDUIWIN_PREPROMPTING
#define CREDUIWIN_PREPROMPTING 0x00002000
#endif
#ifndef CREDUIWIN_PACK_32_WOW
#define CREDUIWIN_PACK_32_WOW 0x10000000
#endif

// One field of a provider's tiles (CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR). Handed out in
// task-allocator memory; pszLabel is a separate task-allocator string (or null).
struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
  DWORD dwFieldID;
  CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
  LPWSTR pszLabel;
  GUID guidFieldType;
};

// A packed credential (CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION). rgbSerialization is
// task-allocator memory owned by whoever receives the record.
struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
  ULONG ulAuthenticationPackage;
  GUID clsidCredentialProvider;
  ULONG cbSerialization;
  BYTE* rgbSerialization;
};

// {D27C3481-5A1C-45B2-8AAA-C20EBBE8229E}
constexpr IID IID_ICredentialProvider = {0xD27C3481, 0x5A1C, 0x45B2,
                                         {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
// {63913A93-40C1-481A-818D-4072FF8C70CC}
constexpr IID IID_ICredentialProviderCredential = {
    0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
// {FA6FA76B-66B7-4B11-95F1-86171118E816}
constexpr IID IID_ICredentialProviderCredentialEvents = {
    0xFA6FA76B, 0x66B7, 0x4B11, {0x95, 0xF1, 0x86, 0x17, 0x11, 0x18, 0xE8, 0x16}};
// {34201E5A-A787-41A3-A5A4-BD6DCF2A854E}
constexpr IID IID_ICredentialProviderEvents = {
    0x34201E5A, 0xA787, 0x41A3, {0xA5, 0xA4, 0xBD, 0x6D, 0xCF, 0x2A, 0x85, 0x4E}};
// {A5DA53F9-D475-4080-A120-910C4A739880}
constexpr IID IID_ICredentialProviderFilter = {
    0xA5DA53F9, 0xD475, 0x4080, {0xA1, 0x20, 0x91, 0x0C, 0x4A, 0x73, 0x98, 0x80}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct ICredentialProviderCredential;

// The logon user interface's sink for a tile: a tile changes what is shown through it.
struct ICredentialProviderCredentialEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFieldState(ICredentialProviderCredential* pcpc,
                                                  DWORD dwFieldID,
                                                  CREDENTIAL_PROVIDER_FIELD_STATE cpfs) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  SetFieldInteractiveState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                           CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFieldString(ICredentialProviderCredential* pcpc,
                                                   DWORD dwFieldID, LPCWSTR psz) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFieldCheckbox(ICredentialProviderCredential* pcpc,
                                                     DWORD dwFieldID, BOOL bChecked,
                                                     LPCWSTR pszLabel) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFieldBitmap(ICredentialProviderCredential* pcpc,
                                                   DWORD dwFieldID, HBITMAP hbmp) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFieldComboBoxSelectedItem(
      ICredentialProviderCredential* pcpc, DWORD dwFieldID, DWORD dwSelectedItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc,
                                                            DWORD dwFieldID, DWORD dwItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc,
                                                            DWORD dwFieldID,
                                                            LPCWSTR pszItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFieldSubmitButton(ICredentialProviderCredential* pcpc,
                                                         DWORD dwFieldID,
                                                         DWORD dwAdjacentTo) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnCreatingWindow(HWND* phwndOwner) = 0;
};

// One tile.
struct ICredentialProviderCredential : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderCredentialEvents* pcpce) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSelected(BOOL* pbAutoLogon) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDeselected() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFieldState(
      DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
      CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked,
                                                     LPWSTR* ppszLabel) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSubmitButtonValue(DWORD dwFieldID,
                                                         DWORD* pdwAdjacentTo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,
                                                          DWORD* pdwSelectedItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem,
                                                       LPWSTR* ppszItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStringValue(DWORD dwFieldID, LPCWSTR psz) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetComboBoxSelectedValue(DWORD dwFieldID,
                                                             DWORD dwSelectedItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE CommandLinkClicked(DWORD dwFieldID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSerialization(
      CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
      CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReportResult(
      NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
      CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
};

// The logon user interface's sink for a provider.
struct ICredentialProviderEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CredentialsChanged(UINT_PTR upAdviseContext) = 0;
};

// A provider.
struct ICredentialProvider : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                     DWORD dwFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(ICredentialProviderEvents* pcpe,
                                           UINT_PTR upAdviseContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnAdvise() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFieldDescriptorCount(DWORD* pdwCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetFieldDescriptorAt(DWORD dwIndex, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                                       BOOL* pbAutoLogonWithDefault) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCredentialAt(DWORD dwIndex,
                                                    ICredentialProviderCredential** ppcpc) = 0;
};

// A filter over the providers that the logon user interface would show for a scenario.
struct ICredentialProviderFilter : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                           DWORD dwFlags, GUID* rgclsidProviders,
                                           BOOL* rgbAllow, DWORD cProviders) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
