// Process helpers, password protection, the credential prompt's packing and the
// authentication package, on Windows.
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <ntsecapi.h>
#include <wincred.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "os/com.h"
#include "platform/log.h"
#include "provider/platform_calls.h"

namespace vornik {

namespace {
// Wraps the Windows credential and LSA calls so that results arrive as HRESULTs and buffers as
// task-allocator memory. Password protection and prompt packing share one pattern: a first call
// without a buffer yields the size, a second fills the allocation, and the output pointer is set
// only once that has worked. The package lookup opens an LSA connection, asks for the number and
// closes the connection again.
void LogCode(const char* prefix, unsigned long code) {
  WriteLogF("%s: 0x%08lx", prefix, code);
}
}  // namespace

namespace port {

HRESULT ProtectIfNecessaryAndCopyPassword(LPCWSTR password, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                          LPWSTR* copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  // A null or empty password skips protection and yields an allocated empty string, so the caller
  // has something to free here too.
  if (password == nullptr || *password == L'\0') return SHStrDupW(L"", copy);
  CRED_PROTECTION_TYPE type;
  const bool isProtected = CredIsProtectedW(const_cast<LPWSTR>(password), &type) &&
                           type != CredUnprotected;
  // Text that is already protected is copied as it is, since a second pass would wrap it twice.
  if (cpus == CPUS_CREDUI || isProtected) return SHStrDupW(password, copy);
  DWORD chars = 0;
  // The count includes the terminator: "abc" gives 4.
  const DWORD len = static_cast<DWORD>(std::wcslen(password) + 1);
  HRESULT hr = E_FAIL;
  if (!CredProtectW(FALSE, const_cast<LPWSTR>(password), len, nullptr, &chars, nullptr)) {
    const DWORD error = GetLastError();
    // This failure is the expected one; it means chars now holds the needed length in characters,
    // not bytes.
    if (error == ERROR_INSUFFICIENT_BUFFER && chars > 0) {
      // Characters become bytes here: 40 characters need 80 bytes, as WCHAR is 2 bytes on Windows.
      auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(chars * sizeof(WCHAR)));
      if (out == nullptr) {
        hr = E_OUTOFMEMORY;
      } else if (CredProtectW(FALSE, const_cast<LPWSTR>(password), len, out, &chars, nullptr)) {
        *copy = out;
        return S_OK;
      } else {
        // The error is read before CoTaskMemFree, which could replace the thread's last error.
        hr = HRESULT_FROM_WIN32(GetLastError());
        CoTaskMemFree(out);
      }
    } else {
      hr = HRESULT_FROM_WIN32(error);
    }
  }
  WriteLog("Protect And Copy String NOT OK!");
  WriteLog("ProtectIfNecessaryAndCopyPassword NOT OK!");
  return hr;
}

HRESULT PackCredUIBuffer(DWORD flags, LPCWSTR qualifiedUser, LPCWSTR password, BYTE** buffer,
                         DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  DWORD needed = 0;
  // The size query succeeds by failing: only ERROR_INSUFFICIENT_BUFFER leads on to the allocation.
  if (CredPackAuthenticationBufferW(flags, const_cast<LPWSTR>(qualifiedUser),
                                    const_cast<LPWSTR>(password), nullptr, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return E_FAIL;
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(needed));
  if (out == nullptr) return E_OUTOFMEMORY;
  if (!CredPackAuthenticationBufferW(flags, const_cast<LPWSTR>(qualifiedUser),
                                     const_cast<LPWSTR>(password), out, &needed)) {
    // Captured first, because logging and freeing may change the last error.
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    LogCode("CredPackAuthenticationBufferW error", static_cast<unsigned long>(hr));
    WipeAndFreeBuffer(out, needed);
    return hr;
  }
  *buffer = out;
  *size = needed;
  return S_OK;
}

bool CurrentSessionId(DWORD* sessionId) {
  return sessionId != nullptr && ProcessIdToSessionId(GetCurrentProcessId(), sessionId) != 0;
}

HRESULT RetrieveNegotiateAuthPackage(ULONG* package) {
  if (package == nullptr) return E_INVALIDARG;
  HANDLE lsa = nullptr;
  NTSTATUS status = LsaConnectUntrusted(&lsa);
  if (status < 0) {
    LogCode("RetrieveNegotiateAuthPackage: LsaConnectUntrusted error",
            static_cast<unsigned long>(status));
    // Setting this bit marks an NTSTATUS carried in an HRESULT: 0xC0000001 becomes 0xD0000001,
    // still negative, so FAILED recognises it.
    return static_cast<HRESULT>(static_cast<ULONG>(status) | 0x10000000u);
  }
  char name[] = "Negotiate";
  LSA_STRING lsaName;
  lsaName.Buffer = name;
  // LSA strings are counted in bytes without the terminator: Length is 9 for "Negotiate" and
  // MaximumLength 10.
  lsaName.Length = static_cast<USHORT>(std::strlen(name));
  lsaName.MaximumLength = static_cast<USHORT>(lsaName.Length + 1);
  ULONG number = 0;
  status = LsaLookupAuthenticationPackage(lsa, &lsaName, &number);
  HRESULT hr = S_OK;
  if (status < 0) {
    LogCode("RetrieveNegotiateAuthPackage: LsaLookupAuthenticationPackage error",
            static_cast<unsigned long>(status));
    hr = static_cast<HRESULT>(static_cast<ULONG>(status) | 0x10000000u);
  } else {
    *package = number;
  }
  // Reached after a failed lookup as well, so the connection is closed on both paths; *package is
  // written only on success.
  LsaDeregisterLogonProcess(lsa);
  return hr;
}

}  // namespace port
}  // namespace vornik
