// The Local Security Authority calls and the credential services that the logon packaging
// calls, in Windows' shapes: an untrusted LSA connection, the authentication-package
// lookup, credential protection (CredProtectW / CredUnprotectW / CredIsProtectedW) and the
// credential prompt's packing (CredPackAuthenticationBufferW).
//
// On Windows these are secur32's and advapi32's / credui's own.
//
// Here (lsa_linux.cpp):
//   - LsaConnectUntrusted hands out a connection handle of the process's handle table;
//     LsaDeregisterLogonProcess closes it (STATUS_INVALID_HANDLE for one that is not open).
//   - LsaLookupAuthenticationPackage knows one package, "Negotiate" (compared without
//     regard to ASCII case), with the fixed number kNegotiatePackageNumber; any other name
//     gives STATUS_NO_SUCH_PACKAGE, a name of more than 127 bytes STATUS_NAME_TOO_LONG.
//   - CredProtectW protects the text (cchCredentials characters, the terminator included
//     when counted) with the platform's data protection for the calling account and gives
//     a text of its own: "@@VP" followed by upper-case hex digits of the blob, terminated.
//     CredUnprotectW reverses it in the same account (the logon host, which loads the
//     provider, unprotects what the provider protected), CredIsProtectedW recognises it
//     (CredUserProtection) or reports CredUnprotected. Buffer rules as documented: a
//     missing or short output buffer fails with ERROR_INSUFFICIENT_BUFFER and the needed
//     size in characters (terminator included); a damaged protected text fails
//     CredUnprotectW with ERROR_INVALID_DATA, another account's with the same code.
//   - CredPackAuthenticationBufferW packs KERB_INTERACTIVE_LOGON for the user name as given
//     (a qualified "DOMAIN\user" stays whole, the domain is empty) and the password as
//     given: the 64-bit layout (56-byte header), or with CRED_PACK_WOW_BUFFER the 32-bit
//     one (28-byte header); MessageType 2, strings in UTF-16LE at byte offsets from the
//     buffer start. Other flags give ERROR_NOT_SUPPORTED.
#pragma once

#include "os/security.h"
#include "base/wintypes.h"

#ifdef _WIN32
#include <ntsecapi.h>
#include <wincred.h>
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#endif
// CredPackAuthenticationBufferW's flags (wincred.h of the Windows SDK; MinGW lacks them).
#ifndef CRED_PACK_PROTECTED_CREDENTIALS
#define CRED_PACK_PROTECTED_CREDENTIALS 0x1
#define CRED_PACK_WOW_BUFFER 0x2
#define CRED_PACK_GENERIC_CREDENTIALS 0x4
#endif

// The credential calls of Vista and later are looked up at run time (os/lsa_win.cpp), so a
// system without one (Wine has no CredProtectW, CredUnprotectW, CredIsProtectedW) fails
// the call with ERROR_PROC_NOT_FOUND instead of ending the process. Callers keep
// Windows' names; these macros send them to the looked-up forms.
namespace os::win {
BOOL WINAPI CredProtectW(BOOL fAsSelf, LPWSTR pszCredentials, DWORD cchCredentials,
                         LPWSTR pszProtectedCredentials, DWORD* pcchMaxChars,
                         CRED_PROTECTION_TYPE* ProtectionType);
BOOL WINAPI CredUnprotectW(BOOL fAsSelf, LPWSTR pszProtectedCredentials,
                           DWORD cchProtectedCredentials, LPWSTR pszCredentials,
                           DWORD* pcchMaxChars);
BOOL WINAPI CredIsProtectedW(LPWSTR pszProtectedCredentials,
                             CRED_PROTECTION_TYPE* pProtectionType);
BOOL WINAPI CredPackAuthenticationBufferW(DWORD dwFlags, LPWSTR pszUserName, LPWSTR pszPassword,
                                          PBYTE pPackedCredentials, DWORD* pcbPackedCredentials);
}  // namespace os::win
#ifndef VORNIK_OS_LSA_WIN_IMPL
#define CredProtectW ::os::win::CredProtectW
#define CredUnprotectW ::os::win::CredUnprotectW
#define CredIsProtectedW ::os::win::CredIsProtectedW
#define CredPackAuthenticationBufferW ::os::win::CredPackAuthenticationBufferW
#endif
#else

typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;

struct LSA_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
typedef LSA_STRING* PLSA_STRING;
typedef LSA_STRING STRING;
typedef LSA_STRING* PSTRING;

struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
typedef UNICODE_STRING LSA_UNICODE_STRING;

// The Kerberos logon and change-password records (ntsecapi.h), unpacked: each Buffer points
// at the caller's text; Length counts the text's UTF-16 bytes (what the packed form holds).
enum KERB_LOGON_SUBMIT_TYPE {
  KerbInteractiveLogon = 2,
  KerbSmartCardLogon = 6,
  KerbWorkstationUnlockLogon = 7,
};
struct KERB_INTERACTIVE_LOGON {
  KERB_LOGON_SUBMIT_TYPE MessageType;
  UNICODE_STRING LogonDomainName;
  UNICODE_STRING UserName;
  UNICODE_STRING Password;
};
struct KERB_INTERACTIVE_UNLOCK_LOGON {
  KERB_INTERACTIVE_LOGON Logon;
  LUID LogonId;
};
typedef KERB_INTERACTIVE_UNLOCK_LOGON* PKERB_INTERACTIVE_UNLOCK_LOGON;
enum KERB_PROTOCOL_MESSAGE_TYPE {
  KerbChangePasswordMessage = 7,
};
struct KERB_CHANGEPASSWORD_REQUEST {
  KERB_PROTOCOL_MESSAGE_TYPE MessageType;
  UNICODE_STRING DomainName;
  UNICODE_STRING AccountName;
  UNICODE_STRING OldPassword;
  UNICODE_STRING NewPassword;
  BOOLEAN Impersonating;
};
typedef KERB_CHANGEPASSWORD_REQUEST* PKERB_CHANGEPASSWORD_REQUEST;

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008L)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000DL)
#define STATUS_NO_MEMORY static_cast<NTSTATUS>(0xC0000017L)
#define STATUS_NO_SUCH_PACKAGE static_cast<NTSTATUS>(0xC00000FEL)
#define STATUS_NAME_TOO_LONG static_cast<NTSTATUS>(0xC0000106L)

NTSTATUS LsaConnectUntrusted(PHANDLE LsaHandle);
NTSTATUS LsaLookupAuthenticationPackage(HANDLE LsaHandle, PLSA_STRING PackageName,
                                        PULONG AuthenticationPackage);
NTSTATUS LsaDeregisterLogonProcess(HANDLE LsaHandle);
ULONG LsaNtStatusToWinError(NTSTATUS Status);

enum CRED_PROTECTION_TYPE {
  CredUnprotected = 0,
  CredUserProtection = 1,
  CredTrustedProtection = 2,
  CredForSystemProtection = 3,
};
typedef CRED_PROTECTION_TYPE* PCRED_PROTECTION_TYPE;

#define CRED_PACK_PROTECTED_CREDENTIALS 0x1u
#define CRED_PACK_WOW_BUFFER 0x2u
#define CRED_PACK_GENERIC_CREDENTIALS 0x4u
#define CRED_PACK_ID_PROVIDER_CREDENTIALS 0x8u

BOOL CredProtectW(BOOL fAsSelf, LPWSTR pszCredentials, DWORD cchCredentials,
                  LPWSTR pszProtectedCredentials, DWORD* pcchMaxChars,
                  CRED_PROTECTION_TYPE* ProtectionType);
BOOL CredUnprotectW(BOOL fAsSelf, LPWSTR pszProtectedCredentials, DWORD cchProtectedCredentials,
                    LPWSTR pszCredentials, DWORD* pcchMaxChars);
BOOL CredIsProtectedW(LPWSTR pszProtectedCredentials, CRED_PROTECTION_TYPE* pProtectionType);
BOOL CredPackAuthenticationBufferW(DWORD dwFlags, LPWSTR pszUserName, LPWSTR pszPassword,
                                   PBYTE pPackedCredentials, DWORD* pcbPackedCredentials);

#endif  // _WIN32

namespace os {
#ifndef _WIN32
// The package number of "Negotiate" here.
inline constexpr ULONG kNegotiatePackageNumber = 3;
// For tests: the next CredPackAuthenticationBufferW call that is given a buffer large
// enough packs into it as usual, then fails with `error` and reports `reportedSize` as
// the size (a packing that fails half-way and changes its mind about the size).
void FailNextCredPack(DWORD error, DWORD reportedSize);
#endif
}  // namespace os
