// The hive editor on SQLite.
#include "apps/reg/hive_edit.h"

#include <sys/stat.h>

#include "os/codepage.h"
#include "os/hive_file.h"

namespace reg {

namespace {

std::string Utf8(const std::wstring& s) { return os::WideToMultiByte(CP_UTF8, s); }
std::wstring Wide(const unsigned char* s) {
  return s == nullptr ? std::wstring() : os::MultiByteToWide(CP_UTF8, reinterpret_cast<const char*>(s));
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, const std::vector<BYTE>& v) {
    sqlite3_bind_blob(s_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                      static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return s_ == nullptr ? SQLITE_ERROR : sqlite3_step(s_); }
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

HiveEditor::~HiveEditor() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool HiveEditor::Open(const std::string& path, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": no such hive file";
    return false;
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  Stmt a(db_, "PRAGMA application_id");
  Stmt v(db_, "PRAGMA user_version");
  if (a.Step() != SQLITE_ROW || v.Step() != SQLITE_ROW ||
      sqlite3_column_int64(a.get(), 0) != os::HiveFileApplicationId() ||
      sqlite3_column_int64(v.get(), 0) != os::HiveFileLayoutVersion()) {
    *error = path + ": not a hive file";
    return false;
  }
  return true;
}

bool HiveEditor::Begin(std::string* error) {
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = "the hive is locked by another writer: " + LastError();
  return false;
}

bool HiveEditor::Commit(std::string* error) {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = "commit failed: " + LastError();
  Rollback();
  return false;
}

void HiveEditor::Rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string HiveEditor::LastError() const { return db_ != nullptr ? sqlite3_errmsg(db_) : ""; }

int64_t HiveEditor::FindKey(const std::vector<std::wstring>& path) {
  int64_t id = kRoot;
  for (const std::wstring& part : path) {
    Stmt s(db_, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    s.Int(1, id).Text(2, os::HiveNameFold(part));
    if (s.Step() != SQLITE_ROW) return -1;
    id = sqlite3_column_int64(s.get(), 0);
  }
  return id;
}

int64_t HiveEditor::CreateKey(const std::vector<std::wstring>& path) {
  int64_t id = kRoot;
  for (const std::wstring& part : path) {
    const std::string fold = os::HiveNameFold(part);
    Stmt s(db_, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    s.Int(1, id).Text(2, fold);
    if (s.Step() == SQLITE_ROW) {
      id = sqlite3_column_int64(s.get(), 0);
      continue;
    }
    Stmt ins(db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    ins.Int(1, id).Text(2, Utf8(part)).Text(3, fold);
    if (ins.Step() != SQLITE_DONE) return -1;
    id = sqlite3_last_insert_rowid(db_);
  }
  return id;
}

std::vector<std::pair<std::wstring, int64_t>> HiveEditor::SubKeys(int64_t key) {
  std::vector<std::pair<std::wstring, int64_t>> out;
  Stmt s(db_, "SELECT name, id FROM keys WHERE parent=?1 AND id<>1 ORDER BY fold");
  s.Int(1, key);
  while (s.Step() == SQLITE_ROW) {
    out.emplace_back(Wide(sqlite3_column_text(s.get(), 0)), sqlite3_column_int64(s.get(), 1));
  }
  return out;
}

std::vector<Value> HiveEditor::Values(int64_t key) {
  std::vector<Value> out;
  Stmt s(db_, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY fold");
  s.Int(1, key);
  while (s.Step() == SQLITE_ROW) {
    Value v;
    v.name = Wide(sqlite3_column_text(s.get(), 0));
    v.type = static_cast<DWORD>(sqlite3_column_int64(s.get(), 1));
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(s.get(), 2));
    v.data.assign(data, data + sqlite3_column_bytes(s.get(), 2));
    out.push_back(std::move(v));
  }
  return out;
}

bool HiveEditor::GetValue(int64_t key, const std::wstring& name, Value* out) {
  Stmt s(db_, "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2");
  s.Int(1, key).Text(2, os::HiveNameFold(name));
  if (s.Step() != SQLITE_ROW) return false;
  out->name = Wide(sqlite3_column_text(s.get(), 0));
  out->type = static_cast<DWORD>(sqlite3_column_int64(s.get(), 1));
  const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(s.get(), 2));
  out->data.assign(data, data + sqlite3_column_bytes(s.get(), 2));
  return true;
}

bool HiveEditor::SetValue(int64_t key, const Value& value) {
  Stmt s(db_,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.Int(1, key).Text(2, Utf8(value.name)).Text(3, os::HiveNameFold(value.name)).Int(4, value.type);
  s.Blob(5, value.data);
  return s.Step() == SQLITE_DONE;
}

bool HiveEditor::DeleteValue(int64_t key, const std::wstring& name) {
  Stmt s(db_, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  s.Int(1, key).Text(2, os::HiveNameFold(name));
  return s.Step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
}

bool HiveEditor::DeleteTree(int64_t key) {
  if (key == kRoot) return false;
  for (const auto& sub : SubKeys(key)) {
    if (!DeleteTree(sub.second)) return false;
  }
  Stmt v(db_, "DELETE FROM vals WHERE key=?1");
  v.Int(1, key);
  if (v.Step() != SQLITE_DONE) return false;
  Stmt k(db_, "DELETE FROM keys WHERE id=?1");
  k.Int(1, key);
  return k.Step() == SQLITE_DONE;
}

}  // namespace reg
