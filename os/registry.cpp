// The process-wide registry implementation and the message-text helper.
#include "os/registry.h"

#include <atomic>

#include "os/codepage.h"

namespace os {

namespace {
std::atomic<RegistryApi*> g_installed{nullptr};
}  // namespace

// The calls that a registry may lack (a test's fake implements the ones it needs).
LSTATUS RegistryApi::RegEnumKeyExW(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD,
                                   PFILETIME) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS RegistryApi::RegEnumValueW(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE,
                                   LPDWORD) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS RegistryApi::RegQueryInfoKeyW(HKEY, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                                      LPDWORD, LPDWORD, LPDWORD, LPDWORD, PFILETIME) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS RegistryApi::RegDeleteValueW(HKEY, LPCWSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS RegistryApi::RegDeleteTreeW(HKEY, LPCWSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS RegistryApi::RegOpenKeyTransactedW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY, HANDLE, PVOID) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS RegistryApi::RegCreateKeyTransactedW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM,
                                             const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD, HANDLE,
                                             PVOID) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
HANDLE RegistryApi::CreateTransaction(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD, DWORD,
                                      LPWSTR) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return INVALID_HANDLE_VALUE;
}
BOOL RegistryApi::CommitTransaction(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
BOOL RegistryApi::RollbackTransaction(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
BOOL RegistryApi::CloseHandle(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

RegistryApi& Registry() {
  RegistryApi* api = g_installed.load(std::memory_order_acquire);
  return api != nullptr ? *api : PlatformRegistry();
}

RegistryApi* SetRegistry(RegistryApi* api) {
  return g_installed.exchange(api, std::memory_order_acq_rel);
}

std::wstring SystemMessageText(DWORD status) {
  WCHAR text[512];
  const DWORD n = Registry().FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, status, 0, text,
      static_cast<DWORD>(sizeof(text) / sizeof(text[0])), nullptr);
  if (n == 0 || n >= sizeof(text) / sizeof(text[0])) return std::wstring();
  std::wstring result(text, n);
  while (!result.empty() &&
         (result.back() == L'\r' || result.back() == L'\n' || result.back() == L' ')) {
    result.pop_back();
  }
  return result;
}

std::string RegistryErrorText(LSTATUS status) {
  struct Words {
    LSTATUS status;
    const char* text;
  };
  static constexpr Words kWords[] = {
      {ERROR_SUCCESS, "no error"},
      {ERROR_FILE_NOT_FOUND, "not found"},
      {ERROR_PATH_NOT_FOUND, "the folder of the hive does not exist"},
      {ERROR_ACCESS_DENIED, "access is denied (the hive or its folder belongs to another account)"},
      {ERROR_INVALID_HANDLE, "the key was closed"},
      {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
      {ERROR_OUTOFMEMORY, "out of memory"},
      {ERROR_WRITE_FAULT, "the hive file cannot be written"},
      {ERROR_READ_FAULT, "the hive file cannot be read"},
      {ERROR_SHARING_VIOLATION, "the hive file is in use by another process"},
      {ERROR_LOCK_VIOLATION, "the hive file is locked by another process"},
      {ERROR_INVALID_PARAMETER, "a wrong argument to the registry"},
      {ERROR_DISK_FULL, "the disk is full"},
      {ERROR_INVALID_NAME, "the name is not valid for a hive file"},
      {ERROR_BAD_PATHNAME, "the key name is not valid"},
      {ERROR_BUSY, "the registry is locked by another process"},
      {ERROR_MORE_DATA, "the value is larger than expected"},
      {ERROR_BADDB, "the hive file is not a registry hive"},
      {ERROR_BADKEY, "the key is not valid"},
      {ERROR_CANTOPEN, "the key cannot be opened"},
      {ERROR_CANTREAD, "the key cannot be read"},
      {ERROR_CANTWRITE, "the key cannot be written"},
      {ERROR_REGISTRY_CORRUPT, "the hive file is damaged"},
      {ERROR_REGISTRY_IO_FAILED, "the hive file cannot be read or written"},
      {ERROR_NOT_REGISTRY_FILE, "the file is not a registry hive"},
      {ERROR_KEY_DELETED, "the key was deleted meanwhile"},
      {ERROR_TIMEOUT, "the registry did not answer in time"},
      {ERROR_TRANSACTION_NOT_ACTIVE, "the registry transaction has ended"},
  };
  std::string text;
  for (const Words& w : kWords) {
    if (w.status == status) text = w.text;
  }
  if (text.empty()) {
    text = WideToMultiByte(CP_UTF8, SystemMessageText(static_cast<DWORD>(status)));
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  }
  if (text.empty()) text = "unknown error";
  return text + " (error " + std::to_string(status) + ")";
}

}  // namespace os
