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

extern "C" BOOL WINAPI CredPackAuthenticationBufferW(DWORD dwFlags, LPWSTR pszUserName,
                                                     LPWSTR pszPassword, PBYTE pPackedCredentials,
                                                     DWORD* pcbPackedCredentials);

namespace vornik {

namespace {
void LogCode(const char* format, unsigned long code) {
  char line[200];
  std::snprintf(line, sizeof line, format, code);
  WriteLog(line);
}
}  // namespace

bool SetPrivilege(LPCWSTR privilegeName) {
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &luid)) {
    LogCode("SetPrivilege: LookupPrivilegeValue error: 0x%08lx", GetLastError());
    return false;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    LogCode("SetPrivilege: OpenProcessToken error: 0x%08lx", GetLastError());
    return false;
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid = luid;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool ok = AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr) != 0;
  if (!ok) LogCode("SetPrivilege: AdjustTokenPrivileges error: 0x%08lx", GetLastError());
  CloseHandle(token);
  return ok;
}

DWORD AddAceToObjectsSecurityDescriptor(LPWSTR objectName, int objectType, LPWSTR trusteeName,
                                        int trusteeForm, DWORD accessRights, int accessMode,
                                        DWORD inheritance) {
  if (objectName == nullptr) return ERROR_INVALID_PARAMETER;
  PACL oldDacl = nullptr;
  PACL newDacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(objectName, static_cast<SE_OBJECT_TYPE>(objectType),
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldDacl, nullptr,
                                   &sd);
  if (rc != ERROR_SUCCESS) {
    LogCode("AddAceToObjectsSecurityDescriptor: GetNamedSecurityInfo error: 0x%08lx", rc);
    return rc;
  }
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = accessRights;
  ea.grfAccessMode = static_cast<ACCESS_MODE>(accessMode);
  ea.grfInheritance = inheritance;
  ea.Trustee.TrusteeForm = static_cast<TRUSTEE_FORM>(trusteeForm);
  ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  ea.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  ea.Trustee.ptstrName = trusteeName;
  rc = SetEntriesInAclW(1, &ea, oldDacl, &newDacl);
  if (rc != ERROR_SUCCESS) {
    LogCode("AddAceToObjectsSecurityDescriptor: SetEntriesInAcl error: 0x%08lx", rc);
  } else {
    rc = SetNamedSecurityInfoW(objectName, static_cast<SE_OBJECT_TYPE>(objectType),
                               DACL_SECURITY_INFORMATION, nullptr, nullptr, newDacl, nullptr);
    if (rc != ERROR_SUCCESS)
      LogCode("AddAceToObjectsSecurityDescriptor: SetNamedSecurityInfo error: 0x%08lx", rc);
  }
  if (sd != nullptr) LocalFree(sd);
  if (newDacl != nullptr) LocalFree(newDacl);
  return rc;
}

namespace {
void ShowCursorShape(HWND window, LPCWSTR shape) {
  HWND child = window != nullptr ? GetWindow(window, GW_CHILD) : nullptr;
  HCURSOR cursor = LoadCursorW(nullptr, shape);
  if (child != nullptr)
    SetClassLongPtrW(child, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(cursor));
  SetCursor(cursor);
  ShowCursor(TRUE);
  POINT p;
  if (GetCursorPos(&p)) SetCursorPos(p.x + 1, p.y + 1);
}
}  // namespace

void ShowBusyCursor(HWND window) { ShowCursorShape(window, IDC_WAIT); }
void ShowNormalCursor(HWND window) { ShowCursorShape(window, IDC_ARROW); }

namespace port {

HRESULT ProtectIfNecessaryAndCopyPassword(LPCWSTR password, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                          LPWSTR* copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (password == nullptr || *password == L'\0') return SHStrDupW(L"", copy);
  CRED_PROTECTION_TYPE type;
  const bool isProtected = CredIsProtectedW(const_cast<LPWSTR>(password), &type) &&
                           type != CredUnprotected;
  if (cpus == CPUS_CREDUI || isProtected) return SHStrDupW(password, copy);
  DWORD chars = 0;
  const DWORD len = static_cast<DWORD>(std::wcslen(password) + 1);
  HRESULT hr = E_FAIL;
  if (!CredProtectW(FALSE, const_cast<LPWSTR>(password), len, nullptr, &chars, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER && chars > 0) {
      auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(chars * sizeof(WCHAR)));
      if (out == nullptr) {
        hr = E_OUTOFMEMORY;
      } else if (CredProtectW(FALSE, const_cast<LPWSTR>(password), len, out, &chars, nullptr)) {
        *copy = out;
        return S_OK;
      } else {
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
  if (CredPackAuthenticationBufferW(flags, const_cast<LPWSTR>(qualifiedUser),
                                    const_cast<LPWSTR>(password), nullptr, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return E_FAIL;
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(needed));
  if (out == nullptr) return E_OUTOFMEMORY;
  if (!CredPackAuthenticationBufferW(flags, const_cast<LPWSTR>(qualifiedUser),
                                     const_cast<LPWSTR>(password), out, &needed)) {
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    LogCode("CredPackAuthenticationBufferW error: 0x%08lx", static_cast<unsigned long>(hr));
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
    LogCode("RetrieveNegotiateAuthPackage: LsaConnectUntrusted error: 0x%08lx",
            static_cast<unsigned long>(status));
    return static_cast<HRESULT>(static_cast<ULONG>(status) | 0x10000000u);
  }
  char name[] = "Negotiate";
  LSA_STRING lsaName;
  lsaName.Buffer = name;
  lsaName.Length = static_cast<USHORT>(std::strlen(name));
  lsaName.MaximumLength = static_cast<USHORT>(lsaName.Length + 1);
  ULONG number = 0;
  status = LsaLookupAuthenticationPackage(lsa, &lsaName, &number);
  HRESULT hr = S_OK;
  if (status < 0) {
    LogCode("RetrieveNegotiateAuthPackage: LsaLookupAuthenticationPackage error: 0x%08lx",
            static_cast<unsigned long>(status));
    hr = static_cast<HRESULT>(static_cast<ULONG>(status) | 0x10000000u);
  } else {
    *package = number;
  }
  LsaDeregisterLogonProcess(lsa);
  return hr;
}

}  // namespace port
}  // namespace vornik
