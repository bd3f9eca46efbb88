// vornik-reg's hive: the HKEY_LOCAL_MACHINE hive or an application hive, edited through the
// registry (os/registry.h). Open finds the hive file of this platform; everything after it
// is advapi32's calls alone, as they run on the Windows registry. A command that writes
// does so in one registry transaction: all of it happens or none.
#pragma once

#include <string>
#include <vector>

#include "base/wintypes.h"
#include "os/handles.h"
#include "os/registry.h"

namespace reg {

struct Value {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

class HiveEditor {
 public:
  HiveEditor() = default;
  ~HiveEditor();  // rolls back a transaction not committed
  HiveEditor(const HiveEditor&) = delete;
  HiveEditor& operator=(const HiveEditor&) = delete;

  // Opens the hive: hiveFile, or HKEY_LOCAL_MACHINE when empty. A missing hive is created
  // when create is set (a command that writes), else refused; false with *error.
  bool Open(const std::string& hiveFile, bool create, std::string* error);

  // One registry transaction (it waits for other writers as a write does); the keys
  // below are then the transaction's.
  bool Begin(std::string* error);
  bool Commit(std::string* error);
  void Rollback();

  // The key below the hive's root by its components.
  LSTATUS OpenKey(const std::vector<std::wstring>& path, os::ScopedKey* key);
  // Creates what is missing.
  LSTATUS CreateKey(const std::vector<std::wstring>& path, os::ScopedKey* key);
  // Deletes the key with everything below it (not the root).
  LSTATUS DeleteTree(const std::vector<std::wstring>& path);

  // A subkey of an open key, its subkey names and its values, in the registry's order.
  static LSTATUS OpenSubKey(HKEY parent, const std::wstring& name, os::ScopedKey* key);
  static LSTATUS SubKeys(HKEY key, std::vector<std::wstring>* names);
  static LSTATUS Values(HKEY key, std::vector<Value>* values);
  static LSTATUS GetValue(HKEY key, const std::wstring& name, Value* out);
  static LSTATUS SetValue(HKEY key, const Value& value);
  static LSTATUS DeleteValue(HKEY key, const std::wstring& name);

 private:
  HKEY Root() const { return txRoot_ ? txRoot_.get() : root_.get(); }

  os::ScopedKey root_;
  HANDLE tx_ = nullptr;
  os::ScopedKey txRoot_;
};

}  // namespace reg
