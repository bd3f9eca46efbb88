// The configuration store: the values under HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane\Logon
// (and the removal-policy key), read and written by the reader context.
//
// Per-card PIN values are scrambled with the record cipher under the ATR of the card
// detected last and then protected with the platform's data protection for the account
// the provider runs under; only the blob is stored. "AutoPIN" is set by the administrator
// in the clear; its first read replaces it by its protected form. A PIN value is written
// again only when the PIN it carries changed (the blob differs at every protection).
//
// A registry that answers ERROR_BUSY (another process holds the hive's lock) fails the
// operation like any other status, and one more log line says so: the callers' texts
// ("Configuration path missing!") cannot tell a locked hive from a missing value.
#include "platform/config_store.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// The path values are named by the family table, which is data only (card/families.h).
#include "card/families.h"
#include "crypto/record_cipher.h"
#include "os/codepage.h"
#include "os/handles.h"
#include "os/protect.h"
#include "os/registry.h"
#include "platform/app_hive.h"
#include "platform/log.h"
#include "platform/reader.h"

namespace vornik {

namespace {

// The largest protected value read back (a protected PIN is some tens of bytes).
constexpr DWORD kMaxStoredBlob = 4096;
// Card-family path values and "AutoPIN" are read into 10 bytes.
constexpr DWORD kShortValue = 10;

std::string Narrow(LPCWSTR text) {
  return text == nullptr ? std::string() : os::WideToMultiByte(CP_ACP, text);
}

// Runs the record cipher over data in place with the given key; false without a key.
bool Scramble(const BYTE* key, int keyLength, BYTE* data, DWORD length) {
  BYTE state[256];
  const bool ok = CipherKeySetup(state, key, keyLength);
  if (ok && length > 0) CipherCrypt(state, data, static_cast<int>(length));
  SecureWipe(state, sizeof(state));
  return ok;
}

void LogIfBusy(LSTATUS status, LPCWSTR subKey, LPCWSTR valueName, const char* outcome) {
  if (status != ERROR_BUSY) return;
  WriteLogF("Registry busy: HKEY_LOCAL_MACHINE\\%s is locked by another process; %s %s",
            Narrow(subKey).c_str(), Narrow(valueName).c_str(), outcome);
}

// A whole value of at most kMaxStoredBlob bytes (a protected one is longer than what it
// carries): the size first, then the bytes.
LSTATUS QueryStored(HKEY key, LPCWSTR valueName, DWORD* type, os::SecretBytes* stored) {
  os::RegistryApi& reg = os::Registry();
  DWORD size = 0;
  LSTATUS status = reg.RegQueryValueExW(key, valueName, nullptr, type, nullptr, &size);
  if (status == ERROR_SUCCESS && size > kMaxStoredBlob) status = ERROR_MORE_DATA;
  os::SecretBytes buffer(status == ERROR_SUCCESS ? size : 0);
  if (status == ERROR_SUCCESS) {
    status = reg.RegQueryValueExW(key, valueName, nullptr, type, buffer.data(), &size);
    buffer.resize(size);
  }
  stored->swap(buffer);
  return status;
}

bool SameSecret(const os::SecretBytes& a, const os::SecretBytes& b) {
  if (a.size() != b.size()) return false;
  BYTE diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<BYTE>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// True when the PIN value valueName under key already is of this type and carries these
// scrambled bytes.
bool HoldsSameProtectedValue(HKEY key, LPCWSTR valueName, DWORD type,
                             const os::SecretBytes& scrambled) {
  os::RegistryApi& reg = os::Registry();
  HKEY readable = nullptr;
  if (reg.RegOpenKeyExW(key, nullptr, 0, KEY_QUERY_VALUE, &readable) != ERROR_SUCCESS) return false;
  os::ScopedKey closer(readable);
  DWORD storedType = 0;
  os::SecretBytes stored;
  if (QueryStored(readable, valueName, &storedType, &stored) != ERROR_SUCCESS ||
      storedType != type) {
    return false;
  }
  os::SecretBytes plain;
  return os::Protection().Unprotect(stored, plain).ok() && SameSecret(plain, scrambled);
}

// What LoadLogSwitch read: whether it has, and the switch it read.
std::atomic<bool> g_logSwitchLoaded{false};
std::atomic<bool> g_logSwitchValue{false};

}  // namespace

bool CReader::OpenForRead(const char* caller, LPCWSTR subKey, LPCWSTR hiveFile, HKEY* key) {
  *key = nullptr;
  os::RegistryApi& reg = os::Registry();
  LSTATUS status = reg.RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, key);
  lLastError = status;
  if (status == ERROR_SUCCESS) return true;
  *key = nullptr;
  WriteLogF("%s: RegOpenKeyEx error: %08x", caller, static_cast<unsigned>(status));
  if (status == ERROR_BUSY) {
    // The key is there or not; the application hive named after the value is no stand-in
    // for a registry that cannot answer now.
    LogIfBusy(status, subKey, hiveFile, "not read");
    return false;
  }

  HKEY remote = nullptr;
  status = reg.RegConnectRegistryW(nullptr, HKEY_LOCAL_MACHINE, &remote);
  lLastError = status;
  if (status != ERROR_SUCCESS) {
    WriteLogF("RegConnectRegistry error: %08x", static_cast<unsigned>(status));
    return false;
  }
  WriteLog("RegConnectRegistry success!");
  reg.RegCloseKey(remote);

  // The application hive named by the value, from the administrators' folder only, and
  // only when it exists: loading would create it.
  const std::wstring file = detail::AppHiveFile(hiveFile);
  if (file.empty()) {
    status = ERROR_BAD_PATHNAME;
  } else if (!detail::AppHiveFileExists(file)) {
    status = ERROR_FILE_NOT_FOUND;
  } else {
    status = reg.RegLoadAppKeyW(file.c_str(), key, KEY_ALL_ACCESS, REG_PROCESS_APPKEY, 0);
  }
  lLastError = status;
  if (status != ERROR_SUCCESS) {
    *key = nullptr;
    WriteLogF("RegLoadAppKey error: %08x", static_cast<unsigned>(status));
    return false;
  }
  WriteLog("RegLoadAppKey success!");
  return true;
}

bool CReader::ReadFromRegEx(LPCWSTR subKey, DWORD* type, BYTE* data, DWORD* length,
                            LPCWSTR valueName, bool scrambled) {
  if (length == nullptr || (data == nullptr && *length != 0)) {
    lLastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  HKEY key = nullptr;
  if (!OpenForRead("ReadFromRegEx", subKey, valueName, &key)) return false;
  os::ScopedKey closer(key);
  os::RegistryApi& reg = os::Registry();
  const std::string name = Narrow(valueName);

  if (!scrambled) {
    const LSTATUS status = reg.RegQueryValueExW(key, valueName, nullptr, type, data, length);
    lLastError = status;
    if (status != ERROR_SUCCESS) {
      WriteLogF("RegQueryValueEx %s error: %08x", name.c_str(), static_cast<unsigned>(status));
      LogIfBusy(status, subKey, valueName, "not read");
      return false;
    }
    return true;
  }

  // A per-card PIN value: the stored blob is longer than the PIN it carries.
  os::SecretBytes stored;
  const LSTATUS status = QueryStored(key, valueName, type, &stored);
  lLastError = status;
  if (status != ERROR_SUCCESS) {
    WriteLogF("RegQueryValueEx %s error: %08x", name.c_str(), static_cast<unsigned>(status));
    LogIfBusy(status, subKey, valueName, "not read");
    return false;
  }

  os::SecretBytes plain;
  if (!os::Protection().Unprotect(stored, plain).ok()) {
    // Not a blob of this account: a value written in scrambled form only, as long as it
    // fits the caller's buffer; anything longer is a damaged or foreign blob.
    if (stored.size() > *length) {
      lLastError = ERROR_INVALID_DATA;
      WriteLogF("ReadFromRegEx: %s does not unprotect: %08x", name.c_str(),
                static_cast<unsigned>(ERROR_INVALID_DATA));
      return false;
    }
    plain = stored;
  }
  if (plain.size() > *length) {
    lLastError = ERROR_MORE_DATA;
    WriteLogF("RegQueryValueEx %s error: %08x", name.c_str(),
              static_cast<unsigned>(ERROR_MORE_DATA));
    return false;
  }

  BYTE atr[kScramblingKeyBytes];
  const int atrLength = GetLastATR(atr);
  const bool keyed = Scramble(atr, atrLength, plain.data(), static_cast<DWORD>(plain.size()));
  if (!keyed) {
    lLastError = ERROR_INVALID_DATA;
    WriteLogF("ReadFromRegEx: no card key to descramble %s", name.c_str());
    return false;
  }
  if (!plain.empty()) std::memcpy(data, plain.data(), plain.size());
  *length = static_cast<DWORD>(plain.size());
  return true;
}

bool CReader::WriteToRegEx(LPCWSTR subKey, DWORD type, const BYTE* data, DWORD length,
                           LPCWSTR valueName, bool scrambled) {
  if (data == nullptr && length != 0) {
    lLastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  os::RegistryApi& reg = os::Registry();
  HKEY key = nullptr;
  LSTATUS status = reg.RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_WRITE, &key);
  lLastError = status;
  if (status != ERROR_SUCCESS) {
    key = nullptr;
    WriteLogF("WriteToRegEx RegOpenKeyEx error: %08x, try RegConnectRegistry",
              static_cast<unsigned>(status));
    status = reg.RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_WRITE, nullptr, &key, nullptr);
    lLastError = status;
    if (status != ERROR_SUCCESS) {
      WriteLogF("WriteToRegEx RegCreateKey error: %08x, returning",
                static_cast<unsigned>(status));
      LogIfBusy(status, subKey, valueName, "not written");
      return false;
    }
  }
  os::ScopedKey closer(key);

  // The work buffer holds the whole value, whatever its length.
  os::SecretBytes work(data, data + length);
  std::vector<BYTE> blob;
  const BYTE* out = work.data();
  DWORD outLength = length;
  if (scrambled) {
    BYTE atr[kScramblingKeyBytes];
    const int atrLength = GetLastATR(atr);
    if (!Scramble(atr, atrLength, work.data(), length)) {
      lLastError = ERROR_INVALID_DATA;
      WriteLogF("WriteToRegEx: no card key to scramble %s", Narrow(valueName).c_str());
      return false;
    }
    if (HoldsSameProtectedValue(key, valueName, type, work)) {
      lLastError = ERROR_SUCCESS;
      return true;  // the same PIN: the value stays as it is
    }
    const os::ProtectStatus ps = os::Protection().Protect(work, blob);
    if (!ps.ok()) {
      lLastError = static_cast<LONG>(ps.code);
      WriteLogF("WriteToRegEx: data protection error: %08x: %s", static_cast<unsigned>(ps.code),
                ps.detail.c_str());
      return false;
    }
    out = blob.data();
    outLength = static_cast<DWORD>(blob.size());
  }

  status = reg.RegSetValueExW(key, valueName, 0, type, out, outLength);
  lLastError = status;
  if (status == ERROR_SUCCESS) return true;
  const std::string text = os::WideToMultiByte(CP_ACP, os::SystemMessageText(status));
  WriteLogF("RegSetValueEx error: %08x: %s", static_cast<unsigned>(status), text.c_str());
  LogIfBusy(status, subKey, valueName, "not written");
  return false;
}

bool CReader::GetTypePath(BYTE cardType, BYTE* data, DWORD* length) {
  const CardFamily* family = FamilyOfType(cardType);
  if (family == nullptr || data == nullptr || length == nullptr) return false;
  const wchar_t* valueName = family->pathValue;

  HKEY key = nullptr;
  if (!OpenForRead("GetTypePath", kConfigKey, valueName, &key)) return false;
  os::ScopedKey closer(key);
  BYTE buffer[kShortValue] = {};
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  const LSTATUS status =
      os::Registry().RegQueryValueExW(key, valueName, nullptr, &type, buffer, &size);
  lLastError = status;
  if (status != ERROR_SUCCESS) {
    WriteLogF("RegQueryValueEx (GetTypePath) %s error: %08x", Narrow(valueName).c_str(),
              static_cast<unsigned>(status));
    LogIfBusy(status, kConfigKey, valueName, "not read");
    return false;
  }
  std::memcpy(data, buffer, size);
  *length = size;
  return true;
}

bool CReader::GetAutoPIN(BYTE* data, DWORD* length) {
  static const wchar_t kName[] = L"AutoPIN";
  if (data == nullptr || length == nullptr) return false;
  *length = 0;
  HKEY key = nullptr;
  if (!OpenForRead("GetAutoPIN", kConfigKey, kName, &key)) return false;
  os::ScopedKey closer(key);
  os::RegistryApi& reg = os::Registry();

  DWORD type = 0;
  os::SecretBytes stored;
  const LSTATUS status = QueryStored(key, kName, &type, &stored);
  lLastError = status;
  if (status != ERROR_SUCCESS) {
    LogIfBusy(status, kConfigKey, kName, "not read");
    return true;  // no automatic PIN
  }
  if (stored.empty()) return true;

  os::SecretBytes pin;
  if (os::Protection().Unprotect(stored, pin).ok()) {
    if (pin.size() > kShortValue) {
      WriteLog("GetAutoPIN: the protected AutoPIN is longer than 10 bytes; ignored");
      return true;
    }
  } else if (stored.size() <= kShortValue) {
    // Set by the administrator in the clear: store its protected form from now on.
    pin.resize(stored.size());
    std::memcpy(pin.data(), stored.data(), stored.size());
    std::vector<BYTE> blob;
    const os::ProtectStatus ps = os::Protection().Protect(pin, blob);
    HKEY writable = nullptr;
    LSTATUS ws = ps.ok() ? reg.RegOpenKeyExW(key, nullptr, 0, KEY_SET_VALUE, &writable)
                         : static_cast<LSTATUS>(ps.code);
    if (ws == ERROR_SUCCESS) {
      ws = reg.RegSetValueExW(writable, kName, 0, REG_BINARY, blob.data(),
                              static_cast<DWORD>(blob.size()));
      reg.RegCloseKey(writable);
    }
    if (ws != ERROR_SUCCESS) {
      WriteLogF("GetAutoPIN: cannot store the protected AutoPIN: %08x",
                static_cast<unsigned>(ws));
    }
  } else {
    WriteLog("GetAutoPIN: AutoPIN is neither a PIN nor a protected PIN; ignored");
    return true;
  }
  std::memcpy(data, pin.data(), pin.size());
  *length = static_cast<DWORD>(pin.size());
  return true;
}

bool LoadLogSwitch(CReader& reader) {
  if (g_logSwitchLoaded.load()) {
    SetLogSwitch(g_logSwitchValue.load());
    return true;
  }
  const bool before = LogSwitch();
  // The read's own failures are not logged: a missing "Debug" means a silent log.
  SetLogSwitch(false);
  BYTE b = 0;
  DWORD type = 0;
  DWORD length = 1;
  const bool read = reader.ReadFromRegEx(kConfigKey, &type, &b, &length, L"Debug", false);
  if (read && length == 1) {
    g_logSwitchValue = b != 0;
    g_logSwitchLoaded = true;
    SetLogSwitch(b != 0);
    return true;
  }
  if (!read && reader.lLastError == ERROR_BUSY) {
    SetLogSwitch(before);
    LogIfBusy(ERROR_BUSY, kConfigKey, L"Debug", "not read, the log stays as it was");
    return false;
  }
  g_logSwitchValue = false;
  g_logSwitchLoaded = true;
  return false;
}

namespace detail {
void ForgetLogSwitch() { g_logSwitchLoaded = false; }
}  // namespace detail

}  // namespace vornik
