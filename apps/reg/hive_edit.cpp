// vornik-reg's hive through the registry calls.
#include "apps/reg/hive_edit.h"

#include <sys/stat.h>

#include "os/codepage.h"

namespace reg {

namespace {

std::wstring Wide(const std::string& s) { return os::MultiByteToWide(CP_UTF8, s); }

// The components as one backslash-separated path.
std::wstring Joined(const std::vector<std::wstring>& path) {
  std::wstring joined;
  for (const std::wstring& part : path) {
    if (!joined.empty()) joined += L'\\';
    joined += part;
  }
  return joined;
}

// The sizes of a key's longest names (characters, with room for the terminator) and data.
struct Longest {
  DWORD subKeyName = 0;
  DWORD valueName = 0;
  DWORD data = 0;
};
LSTATUS QueryLongest(HKEY key, Longest* out) {
  const LSTATUS rc = os::Registry().RegQueryInfoKeyW(
      key, nullptr, nullptr, nullptr, nullptr, &out->subKeyName, nullptr, nullptr,
      &out->valueName, &out->data, nullptr, nullptr);
  ++out->subKeyName;
  ++out->valueName;
  return rc;
}

}  // namespace

HiveEditor::~HiveEditor() { Rollback(); }

bool HiveEditor::Open(const std::string& hiveFile, bool create, std::string* error) {
  os::RegistryApi& registry = os::Registry();
  const std::string path = hiveFile.empty() ? os::MachineHivePath(os::RegistrySystemRoot()) : hiveFile;
  struct stat st {};
  if (create && ::stat(path.c_str(), &st) != 0) {
    // The registry lays out a new hive on first use.
    LSTATUS rc;
    if (hiveFile.empty()) {
      os::ScopedKey software;
      rc = registry.RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, nullptr, 0, KEY_WRITE,
                                    nullptr, software.put(), nullptr);
    } else {
      rc = registry.RegLoadAppKeyW(Wide(path).c_str(), root_.put(), KEY_READ, 0, 0);
    }
    if (rc != ERROR_SUCCESS) {
      *error = path + ": cannot create the hive: " + os::RegistryErrorText(rc);
      return false;
    }
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": no such hive file";
    return false;
  }
  LSTATUS rc = ERROR_SUCCESS;
  if (st.st_size == 0) {
    rc = ERROR_NOT_REGISTRY_FILE;  // a new hive only for a command that made it
  } else if (hiveFile.empty()) {
    rc = registry.RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, root_.put());
  } else if (!root_) {
    rc = registry.RegLoadAppKeyW(Wide(path).c_str(), root_.put(), KEY_READ, 0, 0);
  }
  if (rc == ERROR_NOT_REGISTRY_FILE || rc == ERROR_BADDB) {
    *error = path + ": not a hive file";
    return false;
  }
  if (rc != ERROR_SUCCESS) {
    *error = path + ": " + os::RegistryErrorText(rc);
    return false;
  }
  return true;
}

bool HiveEditor::Begin(std::string* error) {
  os::RegistryApi& registry = os::Registry();
  tx_ = registry.CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  LSTATUS rc = ERROR_SUCCESS;
  if (tx_ == INVALID_HANDLE_VALUE) {
    tx_ = nullptr;
    rc = static_cast<LSTATUS>(GetLastError());
  } else {
    rc = registry.RegOpenKeyTransactedW(root_.get(), nullptr, 0, KEY_ALL_ACCESS, txRoot_.put(),
                                        tx_, nullptr);
  }
  if (rc == ERROR_SUCCESS) return true;
  Rollback();
  *error = (rc == ERROR_BUSY ? "the hive is locked by another writer: " : "cannot change the hive: ") +
           os::RegistryErrorText(rc);
  return false;
}

bool HiveEditor::Commit(std::string* error) {
  txRoot_.reset();
  const bool committed = os::Registry().CommitTransaction(tx_) != FALSE;
  const auto rc = static_cast<LSTATUS>(GetLastError());
  Rollback();
  if (committed) return true;
  *error = "commit failed: " + os::RegistryErrorText(rc);
  return false;
}

void HiveEditor::Rollback() {
  txRoot_.reset();
  if (tx_ != nullptr) os::Registry().CloseHandle(tx_);  // rolls back what is not committed
  tx_ = nullptr;
}

LSTATUS HiveEditor::OpenKey(const std::vector<std::wstring>& path, os::ScopedKey* key) {
  return os::Registry().RegOpenKeyExW(Root(), Joined(path).c_str(), 0,
                                      tx_ != nullptr ? KEY_ALL_ACCESS : KEY_READ, key->put());
}

LSTATUS HiveEditor::CreateKey(const std::vector<std::wstring>& path, os::ScopedKey* key) {
  return os::Registry().RegCreateKeyExW(Root(), Joined(path).c_str(), 0, nullptr,
                                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                        key->put(), nullptr);
}

LSTATUS HiveEditor::DeleteTree(const std::vector<std::wstring>& path) {
  if (path.empty()) return ERROR_ACCESS_DENIED;
  return os::Registry().RegDeleteTreeW(Root(), Joined(path).c_str());
}

LSTATUS HiveEditor::OpenSubKey(HKEY parent, const std::wstring& name, os::ScopedKey* key) {
  return os::Registry().RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, key->put());
}

LSTATUS HiveEditor::SubKeys(HKEY key, std::vector<std::wstring>* names) {
  names->clear();
  Longest longest;
  LSTATUS rc = QueryLongest(key, &longest);
  std::vector<wchar_t> name(longest.subKeyName);
  for (DWORD i = 0; rc == ERROR_SUCCESS; ++i) {
    DWORD chars = static_cast<DWORD>(name.size());
    rc = os::Registry().RegEnumKeyExW(key, i, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA) {  // a longer one added meanwhile
      name.resize(name.size() * 2);
      --i;
      rc = ERROR_SUCCESS;
      continue;
    }
    if (rc == ERROR_SUCCESS) names->emplace_back(name.data(), chars);
  }
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

LSTATUS HiveEditor::Values(HKEY key, std::vector<Value>* values) {
  values->clear();
  Longest longest;
  LSTATUS rc = QueryLongest(key, &longest);
  std::vector<wchar_t> name(longest.valueName);
  std::vector<BYTE> data(longest.data);
  for (DWORD i = 0; rc == ERROR_SUCCESS; ++i) {
    DWORD chars = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(data.size());
    Value v;
    rc = os::Registry().RegEnumValueW(key, i, name.data(), &chars, nullptr, &v.type,
                                      data.empty() ? nullptr : data.data(), &size);
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && size > 0)) {
      // A longer one set meanwhile (or the size alone asked for).
      name.resize(name.size() * 2);
      data.resize(std::max<size_t>(size, data.size() * 2));
      --i;
      rc = ERROR_SUCCESS;
      continue;
    }
    if (rc != ERROR_SUCCESS) break;
    v.name.assign(name.data(), chars);
    v.data.assign(data.begin(), data.begin() + size);
    values->push_back(std::move(v));
  }
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

LSTATUS HiveEditor::GetValue(HKEY key, const std::wstring& name, Value* out) {
  os::RegistryApi& registry = os::Registry();
  DWORD size = 0;
  LSTATUS rc = registry.RegQueryValueExW(key, name.c_str(), nullptr, &out->type, nullptr, &size);
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    out->data.resize(size);
    rc = registry.RegQueryValueExW(key, name.c_str(), nullptr, &out->type, out->data.data(), &size);
    if (rc == ERROR_SUCCESS) {
      out->data.resize(size);
      out->name = name;
      return rc;
    }
  }
  return rc;
}

LSTATUS HiveEditor::SetValue(HKEY key, const Value& value) {
  return os::Registry().RegSetValueExW(key, value.name.c_str(), 0, value.type,
                                       value.data.empty() ? nullptr : value.data.data(),
                                       static_cast<DWORD>(value.data.size()));
}

LSTATUS HiveEditor::DeleteValue(HKEY key, const std::wstring& name) {
  return os::Registry().RegDeleteValueW(key, name.c_str());
}

}  // namespace reg
