// Logon packaging: what a tile hands to Windows in its GetSerialization. The Kerberos
// interactive (unlock) logon and the change-password request are packed into one buffer
// whose UNICODE_STRING Buffers hold byte offsets from the buffer's start; all text is
// UTF-16LE (one encoder, os/codepage.h), so the bytes are the same on every platform:
//
//   KERB_INTERACTIVE_UNLOCK_LOGON (64-bit): MessageType(4) pad(4) then LogonDomainName,
//   UserName, Password as (Length(2) MaximumLength(2) pad(4) offset(8)), LogonId(8); the
//   strings from byte 64 on, no terminators, no alignment.
//   KERB_CHANGEPASSWORD_REQUEST (64-bit): MessageType(4) pad(4), DomainName, AccountName,
//   OldPassword, NewPassword (16 bytes each), Impersonating(1) pad(7); strings from 80 on.
//
// Every function returns an HRESULT, logs its failure and leaves its output null (no
// partial buffer is handed out). Buffers come from the COM task allocator unless said
// otherwise.
#pragma once

#include "os/com.h"
#include "os/credprov.h"
#include "os/lsa.h"
#include "base/wintypes.h"

namespace vornik {

// Counted view of text (no copy); Length in UTF-16 bytes. E_INVALIDARG for null or no
// terminator within 65535 characters; 0x80070216 (Length 0xFFFF) when it does not fit.
HRESULT InitUnicodeStringFromWide(PWSTR text, UNICODE_STRING* counted);
// Counted view of a narrow text of at most 65534 characters (MaximumLength = Length + 1).
HRESULT LsaInitString(PSTRING counted, PCSTR text);

// Fills an unpacked logon record (Buffers point at the callers' strings). MessageType 2
// for CPUS_LOGON, 7 for CPUS_UNLOCK_WORKSTATION, 0 for CPUS_CREDUI; others E_FAIL.
HRESULT KerbInteractiveUnlockLogonInit(PWSTR domain, PWSTR user, PWSTR password,
                                       CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                       KERB_INTERACTIVE_UNLOCK_LOGON* logon);
HRESULT KerbInteractiveUnlockLogonPack(const KERB_INTERACTIVE_UNLOCK_LOGON& logon, BYTE** buffer,
                                       DWORD* size);
HRESULT KerbChangePasswordPack(const KERB_CHANGEPASSWORD_REQUEST& request, BYTE** buffer,
                               DWORD* size);

// The password as the scenario hands it on: protected by the credential-protection
// service unless it already is or the scenario is CPUS_CREDUI.
HRESULT ProtectIfNecessaryAndCopyPassword(PCWSTR password,
                                          CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                          PWSTR* copy);
HRESULT ProtectAndCopyString(PCWSTR text, PWSTR* copy);
// "domain\user" from the process heap (free it with HeapFree(GetProcessHeap(), 0, p)).
HRESULT DomainUsernameStringAlloc(PCWSTR domain, PCWSTR user, PWSTR* qualified);
// The authentication package number of "Negotiate".
HRESULT RetrieveNegotiateAuthPackage(ULONG* package);

// The two field-descriptor copies (DupFieldDescriptor, CopyFieldDescriptor) live with the
// field tables in tiles/fields.h.

}  // namespace vornik
