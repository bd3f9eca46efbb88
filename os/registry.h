// The registry interface. Every registry call of the system goes through os::Registry(),
// an object with advapi32's wide calls, types and codes, so that the same code runs on
// the Windows registry and on the hive files that stand in for it here.
//
// Windows: a thin pass-through to advapi32 (and kernel32's FormatMessageW).
//
// Elsewhere a hive is an SQLite database file (registry_linux.cpp):
//   - HKEY_LOCAL_MACHINE is the hive file <system root>/registry/HKLM.hive; the system root
//     is the directory named by VORNIK_SYSTEM_ROOT (default /var/lib/vornik). Directory
//     and file are created on first use.
//   - RegLoadAppKeyW opens (or creates) any file as a hive; a relative path is resolved
//     against the current directory at the time of the call.
//   - Key paths are backslash-separated; key and value names compare case-insensitively
//     (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters fold to upper case, as
//     Windows compares them). Values keep their type and exact bytes.
//   - Every write is one SQLite transaction, so a crash leaves the previous or the new
//     value whole; setting a value to the type and bytes it holds writes nothing. Writers
//     in several processes wait for each other (up to the lock timeout, 5 s by default);
//     after that a call gives ERROR_BUSY, and the hive is remembered as busy for a while
//     (HiveRegistryOptions::busyMemory): calls that the lock keeps out then do not wait
//     for it again. Another process's write transaction (from its BEGIN IMMEDIATE on)
//     keeps out writers only, and reads still get through meanwhile; a commit under way
//     (a PENDING or EXCLUSIVE lock) keeps out every call. Either way a sequence of calls
//     waits one lock timeout in all.
//   - One connection per hive file and registry object, kept open. A hive gets SQLite's
//     full integrity check when it is opened, and again only when someone else has
//     changed the file since this process last looked (SQLite's data version, the file's
//     size and times); a file replaced by another (device and inode) is opened anew.
//   - Failures of the hive file map to Windows codes:
//       file is not a hive (garbage, another program's database, newer format):
//           ERROR_BADDB for HKEY_LOCAL_MACHINE, ERROR_NOT_REGISTRY_FILE for an app hive;
//       damaged pages or tables found while reading or writing: ERROR_REGISTRY_CORRUPT;
//       locked by another writer beyond the lock timeout: ERROR_BUSY;
//       no permission, read-only file on a write, path is a directory: ERROR_ACCESS_DENIED;
//       a directory of the path missing: ERROR_PATH_NOT_FOUND;
//       other I/O failure: ERROR_REGISTRY_IO_FAILED; disk full: ERROR_DISK_FULL.
//   - Only HKEY_LOCAL_MACHINE is served among the predefined keys; the others give
//     ERROR_NOT_SUPPORTED. A closed, foreign or made-up handle gives ERROR_INVALID_HANDLE.
//     Handles are valid in the process that opened them; a forked child opens its own.
//   - A hive loaded with RegLoadAppKeyW is not locked against other processes (Windows
//     refuses a second load of a process-private hive); concurrent users are safe anyway.
//   - A registry transaction (CreateTransaction, then keys opened with
//     RegOpenKeyTransactedW or RegCreateKeyTransactedW) is one SQLite write transaction on a
//     connection of its own, begun when its first key is opened: it waits for other writers
//     as a write does and then keeps them out until it is committed or rolled back (they
//     wait and give ERROR_BUSY as above); readers elsewhere see the hive as it was until the
//     commit. Every call on its keys is whole or not at all within it.
//   - Subkeys and values are enumerated in the order of their upper-case names.
#pragma once

#include <cstdarg>

#include "base/wintypes.h"

#ifndef _WIN32

typedef LONG LSTATUS;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

// Predefined keys, sign-extended to the pointer width as Windows defines them.
#define VORNIK_PREDEFINED_HKEY(v) \
  (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(v))))
#define HKEY_CLASSES_ROOT VORNIK_PREDEFINED_HKEY(0x80000000u)
#define HKEY_CURRENT_USER VORNIK_PREDEFINED_HKEY(0x80000001u)
#define HKEY_LOCAL_MACHINE VORNIK_PREDEFINED_HKEY(0x80000002u)
#define HKEY_USERS VORNIK_PREDEFINED_HKEY(0x80000003u)
#define HKEY_PERFORMANCE_DATA VORNIK_PREDEFINED_HKEY(0x80000004u)
#define HKEY_CURRENT_CONFIG VORNIK_PREDEFINED_HKEY(0x80000005u)

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Key access rights. KEY_READ is STANDARD_RIGHTS_READ | KEY_QUERY_VALUE |
// KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY, KEY_WRITE is STANDARD_RIGHTS_WRITE | KEY_SET_VALUE |
// KEY_CREATE_SUB_KEY, KEY_ALL_ACCESS all of them with STANDARD_RIGHTS_ALL; written out as
// numbers so that no general security right is declared here.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

// Options of RegCreateKeyExW and RegLoadAppKeyW; dispositions of RegCreateKeyExW.
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_PROCESS_APPKEY 0x00000001u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Times of RegEnumKeyExW and RegQueryInfoKeyW.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;

// The unit-of-work identifier of CreateTransaction (os/com.h declares GUID).
struct GUID;
typedef GUID* LPGUID;

// FormatMessageW flags.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

#endif  // _WIN32

// A call in the context of a transaction that was committed or rolled back (winerror.h of
// the Windows SDK; MinGW's does not have it).
#ifndef ERROR_TRANSACTION_NOT_ACTIVE
#define ERROR_TRANSACTION_NOT_ACTIVE 6701L
#endif

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace os {

// advapi32's registry calls, wide form, plus the system's message text of a status.
// Semantics, arguments and results as documented for Windows. The implementation here
// covers what the system relies on:
//   - RegOpenKeyExW: ulOptions 0; a null or empty lpSubKey opens the key itself again (a
//     predefined key comes back as itself). Missing key: ERROR_FILE_NOT_FOUND.
//   - RegCreateKeyExW: Reserved 0, dwOptions REG_OPTION_NON_VOLATILE; lpClass and
//     lpSecurityAttributes are accepted and not kept. Creates missing intermediate keys.
//   - RegQueryValueExW: lpData null gives the size in *lpcbData; a buffer too small gives
//     ERROR_MORE_DATA with the needed size in *lpcbData (buffer untouched); missing value:
//     ERROR_FILE_NOT_FOUND. Needs KEY_QUERY_VALUE on the handle.
//   - RegSetValueExW: needs KEY_SET_VALUE on the handle, else ERROR_ACCESS_DENIED.
//   - RegConnectRegistryW: lpMachineName null or empty is the local machine; only
//     HKEY_LOCAL_MACHINE. The handle it returns is closed with RegCloseKey.
//   - RegLoadAppKeyW: dwOptions 0 or REG_PROCESS_APPKEY, Reserved 0; the handle is the
//     hive's root key.
//   - RegEnumKeyExW, RegEnumValueW: lpReserved null; names in the order of their upper-case
//     forms. A name buffer too small gives ERROR_MORE_DATA (the counts untouched), as does a
//     data buffer too small (the needed size in *lpcbData); past the last:
//     ERROR_NO_MORE_ITEMS. Keys have no class here (an empty one) and no write time (zero).
//     RegEnumValueW needs KEY_QUERY_VALUE, RegEnumKeyExW KEY_ENUMERATE_SUB_KEYS.
//   - RegQueryInfoKeyW: lpReserved null; the counts and the longest names (characters,
//     without the terminator) and data (bytes); class and security descriptor empty, write
//     time zero. Needs KEY_QUERY_VALUE.
//   - RegDeleteValueW: needs KEY_SET_VALUE; missing value: ERROR_FILE_NOT_FOUND.
//   - RegDeleteTreeW: lpSubKey null or empty deletes the key's values and subkeys (the key
//     stays), else the subkey with everything below it; missing subkey:
//     ERROR_FILE_NOT_FOUND. Needs KEY_SET_VALUE and KEY_ENUMERATE_SUB_KEYS here.
//   - RegOpenKeyTransactedW, RegCreateKeyTransactedW: as the calls without the suffix, the
//     key belonging to hTransaction (pExtendedParameter null); every call on it is part of
//     the transaction. A transaction here covers one hive file: a key of another hive in
//     it gives ERROR_NOT_SUPPORTED.
//   - CreateTransaction: no attributes, UOW null, options, isolation and timeout 0;
//     INVALID_HANDLE_VALUE on failure (GetLastError tells why). CommitTransaction and
//     RollbackTransaction give FALSE with GetLastError on failure; a commit that fails
//     leaves nothing changed. Keys of a transaction that has ended give
//     ERROR_TRANSACTION_NOT_ACTIVE. CloseHandle closes a transaction handle (rolling back
//     one not yet committed).
//   - A registry that lacks a call (a test's fake) gives ERROR_CALL_NOT_IMPLEMENTED.
//   - FormatMessageW: only FORMAT_MESSAGE_FROM_SYSTEM (with or without
//     FORMAT_MESSAGE_IGNORE_INSERTS) into the caller's buffer; returns the number of
//     characters stored without the terminator (the text ends in "\r\n", as on Windows),
//     0 for an unknown code or a buffer too small (GetLastError tells which).
class RegistryApi {
 public:
  virtual ~RegistryApi() = default;

  virtual LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult) = 0;
  virtual LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                  DWORD dwOptions, REGSAM samDesired,
                                  const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                  LPDWORD lpdwDisposition) = 0;
  virtual LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) = 0;
  virtual LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                 const BYTE* lpData, DWORD cbData) = 0;
  virtual LSTATUS RegCloseKey(HKEY hKey) = 0;
  virtual LSTATUS RegConnectRegistryW(LPCWSTR lpMachineName, HKEY hKey, PHKEY phkResult) = 0;
  virtual LSTATUS RegLoadAppKeyW(LPCWSTR lpFile, PHKEY phkResult, REGSAM samDesired,
                                 DWORD dwOptions, DWORD Reserved) = 0;

  virtual LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                PFILETIME lpftLastWriteTime);
  virtual LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                                LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData);
  virtual LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                   LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                   LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                   LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                   LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                   PFILETIME lpftLastWriteTime);
  virtual LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
  virtual LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
  virtual LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                        REGSAM samDesired, PHKEY phkResult,
                                        HANDLE hTransaction, PVOID pExtendedParameter);
  virtual LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                          LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition,
                                          HANDLE hTransaction, PVOID pExtendedParemeter);

  // ktmw32's transactions, for the transacted registry calls.
  virtual HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes, LPGUID UOW,
                                   DWORD CreateOptions, DWORD IsolationLevel,
                                   DWORD IsolationFlags, DWORD Timeout, LPWSTR Description);
  virtual BOOL CommitTransaction(HANDLE TransactionHandle);
  virtual BOOL RollbackTransaction(HANDLE TransactionHandle);
  virtual BOOL CloseHandle(HANDLE hObject);

  virtual DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                               DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                               va_list* Arguments) = 0;
};

// The process-wide registry implementation: the platform's unless a test or program has
// installed another with SetRegistry.
RegistryApi& Registry();
// Installs api as the process-wide implementation (not owned; null restores the
// platform's). Returns the one installed before.
RegistryApi* SetRegistry(RegistryApi* api);

// The platform's own implementation.
RegistryApi& PlatformRegistry();

// The system's message text for a Win32 status through Registry().FormatMessageW, without
// the trailing line break; empty when the system has no text for it.
std::wstring SystemMessageText(DWORD status);

// Whether two key or value names name the same key or value: the registry compares their
// upper-case forms (see the top of this file).
bool SameRegistryName(std::wstring_view a, std::wstring_view b);

// A status of the registry calls in words for the person at the keyboard, with the
// number beside them: "the registry is locked by another process (error 170)". The
// statuses the hive layer returns have words of this system's own, the same on every
// platform; any other gets the system's message text (FormatMessageW), or "unknown error".
std::string RegistryErrorText(LSTATUS status);

#ifndef _WIN32

// A hive-file registry with explicit settings, for tests and tools. PlatformRegistry() is
// one with the default settings.
// The time source and the pause of the hive registry's waits for a locked hive. Tests
// install one of their own, so that what they assert about waits never depends on how long
// a wait really takes.
class RegistryClock {
 public:
  virtual ~RegistryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Pause(std::chrono::microseconds duration) = 0;
};

struct HiveRegistryOptions {
  // The system root that holds registry/HKLM.hive; empty: VORNIK_SYSTEM_ROOT, read at
  // every use of HKEY_LOCAL_MACHINE, else /var/lib/vornik.
  std::string systemRoot;
  // How long a call waits for another writer before it gives ERROR_BUSY.
  std::chrono::milliseconds lockTimeout{5000};
  // A hive that made a call wait the whole lock timeout in vain is remembered as busy:
  // later calls on it that the lock keeps out try once and give ERROR_BUSY at once while
  // it is still locked, until one gets through or this long passes without a call finding
  // it locked. A write that waited in vain marks it for writes (reads that get past the
  // other writer's lock meanwhile neither wait nor clear the mark); a read that waited in
  // vain marks it for every call, and a write or read that gets through clears that. A
  // sequence of calls (a logon's) so waits one lock timeout in all for a hive that another
  // process keeps locked, not one per call, whatever lock it holds.
  std::chrono::milliseconds busyMemory{30000};
  // Null: the steady clock and real sleeps.
  RegistryClock* clock = nullptr;
};
std::unique_ptr<RegistryApi> MakeHiveRegistry(const HiveRegistryOptions& options);

// VORNIK_SYSTEM_ROOT when set and not empty, else /var/lib/vornik.
std::string RegistrySystemRoot();
// The hive file of HKEY_LOCAL_MACHINE under a system root: <root>/registry/HKLM.hive.
std::string MachineHivePath(const std::string& systemRoot);

#endif  // _WIN32

}  // namespace os
