// The adapter of the provider and the tiles over platform/'s logon packaging.
#include "provider/platform_calls.h"

#include <cstring>
#include <cwchar>

#include "os/com.h"
#include "os/heap.h"
#include "os/protect.h"
#include "platform/log.h"

namespace vornik::port {

// Turns wide strings into the byte buffers that Windows logon consumes, largely by forwarding to
// helpers in the enclosing namespace. The two Kerberos packers fill a record on the stack and then
// flatten it, going on only while each step succeeds. PackCredUIBuffer instead calls the system
// twice, once for the size and once for the data, and hands its buffer to WipeAndFreeBuffer if the
// second call fails.
HRESULT PackInteractiveLogon(LPCWSTR domain, LPCWSTR user, LPCWSTR password,
                             CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, BYTE** buffer, DWORD* size) {
  if (buffer != nullptr) *buffer = nullptr;
  // The scenario is checked before a record is built, so CPUS_CREDUI, for one, ends in E_FAIL with
  // size left unwritten.
  if (cpus != CPUS_LOGON && cpus != CPUS_UNLOCK_WORKSTATION) {
    WriteLog("KerbInteractiveUnlockLogonInit: invalid type!");
    WriteLog("KerbInteractiveUnlockLogonInit NOT OK!");
    return E_FAIL;
  }
  KERB_INTERACTIVE_UNLOCK_LOGON logon;
  HRESULT hr = KerbInteractiveUnlockLogonInit(const_cast<PWSTR>(domain), const_cast<PWSTR>(user),
                                              const_cast<PWSTR>(password), cpus, &logon);
  if (SUCCEEDED(hr)) hr = KerbInteractiveUnlockLogonPack(logon, buffer, size);
  return hr;
}

HRESULT PackChangePassword(LPCWSTR domain, LPCWSTR account, LPCWSTR oldPassword,
                           LPCWSTR newPassword, BYTE** buffer, DWORD* size) {
  if (buffer != nullptr) *buffer = nullptr;
  KERB_CHANGEPASSWORD_REQUEST request;
  std::memset(&request, 0, sizeof(request));
  request.MessageType = KerbChangePasswordMessage;
  request.Impersonating = FALSE;
  // The first failure stays in hr and skips the steps after it, so a request with a string that
  // could not be set is not packed.
  HRESULT hr = InitUnicodeStringFromWide(const_cast<PWSTR>(domain), &request.DomainName);
  if (SUCCEEDED(hr)) hr = InitUnicodeStringFromWide(const_cast<PWSTR>(account), &request.AccountName);
  if (SUCCEEDED(hr)) hr = InitUnicodeStringFromWide(const_cast<PWSTR>(oldPassword), &request.OldPassword);
  if (SUCCEEDED(hr)) hr = InitUnicodeStringFromWide(const_cast<PWSTR>(newPassword), &request.NewPassword);
  if (SUCCEEDED(hr)) hr = KerbChangePasswordPack(request, buffer, size);
  return hr;
}

HRESULT ProtectIfNecessaryAndCopyPassword(LPCWSTR password, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                          LPWSTR* copy) {
  // The vornik:: prefix is needed: unqualified, the name would find this very function and recurse
  // without end.
  return vornik::ProtectIfNecessaryAndCopyPassword(password, cpus, copy);
}

HRESULT DomainUsernameStringAlloc(LPCWSTR domain, LPCWSTR user, LPWSTR* qualified) {
  if (qualified == nullptr) return E_INVALIDARG;
  *qualified = nullptr;
  PWSTR heap = nullptr;
  HRESULT hr = vornik::DomainUsernameStringAlloc(domain, user, &heap);
  if (SUCCEEDED(hr)) {
    // The caller gets task-allocator memory, so the process-heap string is duplicated, then freed
    // even when the duplication failed.
    hr = SHStrDupW(heap, qualified);
    HeapFree(GetProcessHeap(), 0, heap);
  }
  return hr;
}

HRESULT PackCredUIBuffer(DWORD flags, LPCWSTR qualifiedUser, LPCWSTR password, BYTE** buffer,
                         DWORD* size) {
  if (buffer == nullptr || size == nullptr || qualifiedUser == nullptr || password == nullptr) {
    return E_INVALIDARG;
  }
  *buffer = nullptr;
  *size = 0;
  LPWSTR user = const_cast<LPWSTR>(qualifiedUser);
  LPWSTR pw = const_cast<LPWSTR>(password);
  DWORD needed = 0;
  // Asking without a buffer has to fail with ERROR_INSUFFICIENT_BUFFER and put the byte count in
  // needed; any other outcome, success included, counts as an error.
  if (CredPackAuthenticationBufferW(flags, user, pw, nullptr, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    const DWORD error = GetLastError();
    WriteLogF("CredPackAuthenticationBufferW error: 0x%08x", static_cast<unsigned>(error));
    // HRESULT_FROM_WIN32(0) is S_OK, which would report success with a null buffer, hence E_FAIL
    // for that case.
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
  }
  const DWORD allocated = needed;
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(allocated));
  if (out == nullptr) return E_OUTOFMEMORY;
  if (!CredPackAuthenticationBufferW(flags, user, pw, out, &needed)) {
    const DWORD error = GetLastError();
    WriteLogF("CredPackAuthenticationBufferW error: 0x%08x", static_cast<unsigned>(error));
    // The failed call may have written part of the password, and may have changed the
    // size it reports: the buffer is wiped as it was allocated.
    WipeAndFreeBuffer(out, allocated);
    return HRESULT_FROM_WIN32(error);
  }
  *buffer = out;
  *size = needed;
  return S_OK;
}

HRESULT RetrieveNegotiateAuthPackage(ULONG* package) {
  return vornik::RetrieveNegotiateAuthPackage(package);
}

bool CurrentSessionId(DWORD* sessionId) {
  return sessionId != nullptr && ProcessIdToSessionId(GetCurrentProcessId(), sessionId) != 0;
}

void WipeAndFreeBuffer(BYTE* buffer, DWORD size) {
  if (buffer == nullptr) return;
  // The wipe must come before the free, and size must not exceed what was allocated.
  SecureWipe(buffer, size);
  CoTaskMemFree(buffer);
}

}  // namespace vornik::port
