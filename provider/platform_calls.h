// The logon packaging and process helpers that the provider and the tiles call, behind
// one small adapter (namespace vornik::port): the buffers that the Local Security
// Authority and the credential user interface receive, the authentication package of
// "Negotiate", the password protection, token privileges, the access entry on the smart
// card service's start event and the logon window's cursor.
//
// Every buffer handed out is task-allocator memory owned by the caller; every function
// returns an HRESULT (or the Windows result it names) and leaves its outputs null on
// failure. Strings are packed as UTF-16LE on every platform.
#pragma once

#include "os/credprov.h"
#include "os/wintypes.h"
#include "platform/process_helpers.h"  // SetPrivilege, the access entry, the cursors

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif

namespace vornik {

// The object, trustee and access forms of the access-entry call (SE_OBJECT_TYPE,
// TRUSTEE_FORM, ACCESS_MODE, inheritance flags) and the packing flag of the prompt's buffer.
inline constexpr SE_OBJECT_TYPE kSeKernelObject = SE_KERNEL_OBJECT;
inline constexpr TRUSTEE_FORM kTrusteeIsName = TRUSTEE_IS_NAME;
inline constexpr ACCESS_MODE kGrantAccess = GRANT_ACCESS;
inline constexpr DWORD kNoInheritance = 0;
inline constexpr DWORD kCredPackWowBuffer = 0x2;

namespace port {

// KERB_INTERACTIVE_UNLOCK_LOGON (64-bit layout) for CPUS_LOGON (message type 2) or
// CPUS_UNLOCK_WORKSTATION (7); E_FAIL for any other scenario.
HRESULT PackInteractiveLogon(LPCWSTR domain, LPCWSTR user, LPCWSTR password,
                             CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, BYTE** buffer, DWORD* size);
// KERB_CHANGEPASSWORD_REQUEST (64-bit layout, message type 7, not impersonating).
HRESULT PackChangePassword(LPCWSTR domain, LPCWSTR account, LPCWSTR oldPassword,
                           LPCWSTR newPassword, BYTE** buffer, DWORD* size);
// The password in the form the scenario needs: a plain copy for CPUS_CREDUI or when it is
// protected already, else its protected form.
HRESULT ProtectIfNecessaryAndCopyPassword(LPCWSTR password, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                          LPWSTR* copy);
// "domain\user" (task allocator).
HRESULT DomainUsernameStringAlloc(LPCWSTR domain, LPCWSTR user, LPWSTR* qualified);
// The credential prompt's buffer (CredPackAuthenticationBufferW; flags 0 or
// kCredPackWowBuffer), allocated with CoTaskMemAlloc.
HRESULT PackCredUIBuffer(DWORD flags, LPCWSTR qualifiedUser, LPCWSTR password, BYTE** buffer,
                         DWORD* size);
HRESULT RetrieveNegotiateAuthPackage(ULONG* package);

// The logon session of this process (Windows: ProcessIdToSessionId; here: the process's
// session id). False when it cannot be found.
bool CurrentSessionId(DWORD* sessionId);

// Frees a task-allocator buffer of size bytes after overwriting it.
void WipeAndFreeBuffer(BYTE* buffer, DWORD size);

}  // namespace port
}  // namespace vornik
