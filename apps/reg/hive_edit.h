// Direct editing of one hive file in one transaction (the layout of os/hive_file.h), for
// vornik-reg: enumeration, deletion and a whole import that either happens or does not.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/wintypes.h"

namespace reg {

struct Value {
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

class HiveEditor {
 public:
  HiveEditor() = default;
  ~HiveEditor();
  HiveEditor(const HiveEditor&) = delete;
  HiveEditor& operator=(const HiveEditor&) = delete;

  // Opens an existing hive file; false with *error when it is missing or not a hive.
  bool Open(const std::string& path, std::string* error);

  // One write transaction (waits for other writers up to 5 s).
  bool Begin(std::string* error);
  bool Commit(std::string* error);
  void Rollback();

  static constexpr int64_t kRoot = 1;
  // The key below the root by its components; -1 when missing.
  int64_t FindKey(const std::vector<std::wstring>& path);
  // Creates what is missing (inside a transaction); -1 on failure.
  int64_t CreateKey(const std::vector<std::wstring>& path);
  // Subkeys (spelling, id) and values of a key, sorted by folded name.
  std::vector<std::pair<std::wstring, int64_t>> SubKeys(int64_t key);
  std::vector<Value> Values(int64_t key);
  bool GetValue(int64_t key, const std::wstring& name, Value* out);
  bool SetValue(int64_t key, const Value& value);
  // true when there was such a value.
  bool DeleteValue(int64_t key, const std::wstring& name);
  // Deletes the key with everything below it (not the root).
  bool DeleteTree(int64_t key);

  std::string LastError() const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace reg
