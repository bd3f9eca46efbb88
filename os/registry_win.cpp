// The registry on Windows: advapi32's calls, ktmw32's transactions and kernel32's
// FormatMessageW and CloseHandle, passed through.
#include "os/registry.h"

namespace os {

namespace {

// ktmw32's call name, looked up when used: the libraries do not load ktmw32.dll unless a
// program uses registry transactions.
template <class Fn>
Fn TransactionCall(const char* name) {
  // One handle is kept per Fn type, not one overall: CreateTransaction's signature has its own
  // static, while commit and rollback share a type and so this variable. The library is never
  // freed, so function pointers taken from it stay valid. A failed load is remembered as null and
  // not tried again.
  static const HMODULE module = LoadLibraryW(L"ktmw32.dll");
  // A missing library and a missing export both give null, so callers need only one test.
  return module == nullptr ? nullptr
                           : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// CommitTransaction or RollbackTransaction.
BOOL EndTransaction(const char* name, HANDLE transaction) {
  using Fn = BOOL(WINAPI*)(HANDLE);
  // Looked up on every call, because name differs between calls. A static pointer here would keep
  // whichever function was asked for first, and a later rollback could then commit.
  const Fn fn = TransactionCall<Fn>(name);
  if (fn == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return fn(transaction);
}

// Holds no state. The methods bear the names of the functions they call, so the leading :: is
// needed: without it the name would find the member itself and recurse without end.
class WindowsRegistry final : public RegistryApi {
 public:
  // Registry calls report failure through the returned status, not through GetLastError, so the
  // result must be handed back unchanged.
  LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                        PHKEY phkResult) override {
    return ::RegOpenKeyExW(hKey, lpSubKey, ulOptions, samDesired, phkResult);
  }

  // The const applies to the lpSecurityAttributes pointer itself, not to the structure it points
  // to. An override must keep the parameter types of the base declaration.
  LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                          DWORD dwOptions, REGSAM samDesired,
                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                          LPDWORD lpdwDisposition) override {
    return ::RegCreateKeyExW(hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired,
                             lpSecurityAttributes, phkResult, lpdwDisposition);
  }

  // lpcbData is read and written, and counts bytes, not characters: L"abc" stored with its
  // terminator takes 8.
  LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                           LPBYTE lpData, LPDWORD lpcbData) override {
    return ::RegQueryValueExW(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
  }

  // cbData is in bytes and for string types includes the terminator, which is not added here.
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
    // The lookup runs once and a null result is kept too, so every later call also ends here. The
    // code is returned, not set as the last error, as with the other registry calls.
    if (fn == nullptr) return ERROR_PROC_NOT_FOUND;
    return fn(lpFile, phkResult, samDesired, dwOptions, Reserved);
  }

  // lpcchName is the buffer's size in characters on entry and the name's length on return, so a
  // loop must set it again before each index.
  LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                        LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                        PFILETIME lpftLastWriteTime) override {
    return ::RegEnumKeyExW(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                           lpftLastWriteTime);
  }

  // Two units meet here: lpcchValueName counts characters, lpcbData counts bytes. Both are
  // overwritten, so both need resetting between calls.
  LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                        LPDWORD lpcbData) override {
    return ::RegEnumValueW(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData,
                           lpcbData);
  }

  // Despite their cb prefix, the longest subkey and value name lengths are in characters without
  // the terminator: a reported 10 needs a buffer of 11. lpcbMaxValueLen is in bytes.
  LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                           LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                           LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                           PFILETIME lpftLastWriteTime) override {
    return ::RegQueryInfoKeyW(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                              lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                              lpcbSecurityDescriptor, lpftLastWriteTime);
  }

  LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) override {
    return ::RegDeleteValueW(hKey, lpValueName);
  }

  LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) override {
    return ::RegDeleteTreeW(hKey, lpSubKey);
  }

  // hTransaction comes from CreateTransaction. Work done through the opened key becomes permanent
  // only with CommitTransaction; closing the key does not commit it.
  LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult, HANDLE hTransaction,
                                PVOID pExtendedParameter) override {
    return ::RegOpenKeyTransactedW(hKey, lpSubKey, ulOptions, samDesired, phkResult,
                                   hTransaction, pExtendedParameter);
  }

  LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                  DWORD dwOptions, REGSAM samDesired,
                                  const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                  PHKEY phkResult, LPDWORD lpdwDisposition, HANDLE hTransaction,
                                  PVOID pExtendedParemeter) override {
    return ::RegCreateKeyTransactedW(hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired,
                                     lpSecurityAttributes, phkResult, lpdwDisposition,
                                     hTransaction, pExtendedParemeter);
  }

  HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes, LPGUID UOW,
                           DWORD CreateOptions, DWORD IsolationLevel, DWORD IsolationFlags,
                           DWORD Timeout, LPWSTR Description) override {
    using Fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD, DWORD, LPWSTR);
    // The name is fixed here, so the pointer can be cached, unlike in EndTransaction.
    static const Fn fn = TransactionCall<Fn>("CreateTransaction");
    if (fn == nullptr) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      // Failure is INVALID_HANDLE_VALUE and not null, as with the real function, so callers have a
      // single value to test.
      return INVALID_HANDLE_VALUE;
    }
    return fn(lpTransactionAttributes, UOW, CreateOptions, IsolationLevel, IsolationFlags, Timeout,
              Description);
  }

  BOOL CommitTransaction(HANDLE TransactionHandle) override {
    return EndTransaction("CommitTransaction", TransactionHandle);
  }

  BOOL RollbackTransaction(HANDLE TransactionHandle) override {
    return EndTransaction("RollbackTransaction", TransactionHandle);
  }

  // For kernel handles such as CreateTransaction's. Keys are not kernel handles to this call and
  // go to RegCloseKey.
  BOOL CloseHandle(HANDLE hObject) override { return ::CloseHandle(hObject); }

  // With FORMAT_MESSAGE_ALLOCATE_BUFFER in dwFlags, lpBuffer is really the address of a pointer
  // that receives the text, so it must be passed on untouched.
  DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                       LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) override {
    return ::FormatMessageW(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                            Arguments);
  }
};

}  // namespace

// Ordinal comparison ignoring case, so the user's locale does not change which names match.
// Explicit lengths let the views be parts of longer strings without a terminator. A failed
// comparison returns 0, which is not CSTR_EQUAL and so counts as different.
bool SameRegistryName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Built on the first call, which C++ makes thread-safe, and shared by all callers; they get a
// reference and must not delete it.
RegistryApi& PlatformRegistry() {
  static WindowsRegistry registry;
  return registry;
}

}  // namespace os
