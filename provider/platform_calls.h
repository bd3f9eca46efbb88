// The logon packaging and process helpers that the provider and the tiles call, behind
// one small adapter (namespace vornik::port) over platform/ (platform/logon_packaging.h,
// platform/process_helpers.h): the buffers that the Local Security Authority and the
// credential user interface receive, the authentication package of "Negotiate", the
// password protection, the session of this process.
//
// Every buffer handed out is task-allocator memory owned by the caller; every function
// returns an HRESULT (or the Windows result it names) and leaves its outputs null on
// failure. Strings are packed as UTF-16LE on every platform.
#pragma once

#include "os/credprov.h"
#include "os/lsa.h"
#include "os/security.h"
#include "base/wintypes.h"
#include "platform/logon_packaging.h"
#include "platform/process_helpers.h"

namespace vornik {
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
// CRED_PACK_WOW_BUFFER), allocated with CoTaskMemAlloc.
HRESULT PackCredUIBuffer(DWORD flags, LPCWSTR qualifiedUser, LPCWSTR password, BYTE** buffer,
                         DWORD* size);
HRESULT RetrieveNegotiateAuthPackage(ULONG* package);

// The logon session of this process (ProcessIdToSessionId). False when it cannot be found.
bool CurrentSessionId(DWORD* sessionId);

// Frees a task-allocator buffer of size bytes after overwriting it.
void WipeAndFreeBuffer(BYTE* buffer, DWORD size);

}  // namespace port
}  // namespace vornik
