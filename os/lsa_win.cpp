// The credential calls that a Windows (or Wine) may lack, looked up at run time: credential
// protection in advapi32 (Windows Vista and later; not in Wine) and the credential
// prompt's packing in credui. A missing function fails the call with ERROR_PROC_NOT_FOUND,
// as a failed call of the platform would; the LSA calls themselves are secur32's, linked.
#define VORNIK_OS_LSA_WIN_IMPL
#include "os/lsa.h"

namespace os::win {

namespace {

// The function of module (loaded on first use, kept loaded), or null.
template <typename Fn>
Fn Lookup(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) {
    // Only the system folder's copy (Windows 7 without KB2533623 lacks
    // LOAD_LIBRARY_SEARCH_SYSTEM32, so the full path is given).
    wchar_t path[MAX_PATH + 32];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    path[n] = L'\\';
    lstrcpynW(path + n + 1, module, 31);
    m = LoadLibraryW(path);
  }
  if (m == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

BOOL Missing() {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return FALSE;
}

}  // namespace

BOOL WINAPI CredProtectW(BOOL fAsSelf, LPWSTR pszCredentials, DWORD cchCredentials,
                         LPWSTR pszProtectedCredentials, DWORD* pcchMaxChars,
                         CRED_PROTECTION_TYPE* ProtectionType) {
  static const auto fn = Lookup<decltype(&::CredProtectW)>(L"advapi32.dll", "CredProtectW");
  return fn != nullptr ? fn(fAsSelf, pszCredentials, cchCredentials, pszProtectedCredentials,
                            pcchMaxChars, ProtectionType)
                       : Missing();
}

BOOL WINAPI CredUnprotectW(BOOL fAsSelf, LPWSTR pszProtectedCredentials,
                           DWORD cchProtectedCredentials, LPWSTR pszCredentials,
                           DWORD* pcchMaxChars) {
  static const auto fn = Lookup<decltype(&::CredUnprotectW)>(L"advapi32.dll", "CredUnprotectW");
  return fn != nullptr ? fn(fAsSelf, pszProtectedCredentials, cchProtectedCredentials,
                            pszCredentials, pcchMaxChars)
                       : Missing();
}

BOOL WINAPI CredIsProtectedW(LPWSTR pszProtectedCredentials,
                             CRED_PROTECTION_TYPE* pProtectionType) {
  static const auto fn =
      Lookup<decltype(&::CredIsProtectedW)>(L"advapi32.dll", "CredIsProtectedW");
  return fn != nullptr ? fn(pszProtectedCredentials, pProtectionType) : Missing();
}

BOOL WINAPI CredPackAuthenticationBufferW(DWORD dwFlags, LPWSTR pszUserName, LPWSTR pszPassword,
                                          PBYTE pPackedCredentials, DWORD* pcbPackedCredentials) {
  static const auto fn = Lookup<decltype(&::CredPackAuthenticationBufferW)>(
      L"credui.dll", "CredPackAuthenticationBufferW");
  return fn != nullptr ? fn(dwFlags, pszUserName, pszPassword, pPackedCredentials,
                            pcbPackedCredentials)
                       : Missing();
}

}  // namespace os::win
