// The registry on Windows: advapi32's calls and kernel32's FormatMessageW, passed through.
#include "os/registry.h"

namespace os {

namespace {

class WindowsRegistry final : public RegistryApi {
 public:
  LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                        PHKEY phkResult) override {
    return ::RegOpenKeyExW(hKey, lpSubKey, ulOptions, samDesired, phkResult);
  }

  LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                          DWORD dwOptions, REGSAM samDesired,
                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                          LPDWORD lpdwDisposition) override {
    return ::RegCreateKeyExW(hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired,
                             lpSecurityAttributes, phkResult, lpdwDisposition);
  }

  LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                           LPBYTE lpData, LPDWORD lpcbData) override {
    return ::RegQueryValueExW(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
  }

  LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                         const BYTE* lpData, DWORD cbData) override {
    return ::RegSetValueExW(hKey, lpValueName, Reserved, dwType, lpData, cbData);
  }

  LSTATUS RegCloseKey(HKEY hKey) override { return ::RegCloseKey(hKey); }

  LSTATUS RegConnectRegistryW(LPCWSTR lpMachineName, HKEY hKey, PHKEY phkResult) override {
    return ::RegConnectRegistryW(lpMachineName, hKey, phkResult);
  }

  LSTATUS RegLoadAppKeyW(LPCWSTR lpFile, PHKEY phkResult, REGSAM samDesired, DWORD dwOptions,
                         DWORD Reserved) override {
    // Windows 7 and later have it; looked up so that a system without it fails the call.
    static const auto fn = reinterpret_cast<decltype(&::RegLoadAppKeyW)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegLoadAppKeyW")));
    if (fn == nullptr) return ERROR_PROC_NOT_FOUND;
    return fn(lpFile, phkResult, samDesired, dwOptions, Reserved);
  }

  DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                       LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) override {
    return ::FormatMessageW(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                            Arguments);
  }
};

}  // namespace

RegistryApi& PlatformRegistry() {
  static WindowsRegistry registry;
  return registry;
}

}  // namespace os
