// The registry here: each hive is an SQLite database file.
//
// Hive file layout (SQLite, rollback journal, synchronous=FULL; application_id marks the
// file as a hive, user_version is the layout version):
//   keys(id, parent, name, fold)            one row per key; the root key has id 1 and
//                                           parent 0; fold is the upper-cased name that
//                                           lookups compare, name keeps the spelling
//   vals(key, name, fold, type, data)       one row per value, data the exact bytes
// A rollback journal (not WAL) lets an account that may only read the hive file read it:
// WAL readers need write access to the shared-memory file beside it.
//
// Threads: the handle table and the hive cache share one mutex; each hive's connection has
// its own. Processes: SQLite's file locks; a writer begins with BEGIN IMMEDIATE so that two
// writers queue instead of failing each other's read-to-write upgrade, and a call that
// finds the file locked waits up to the lock timeout, in short jittered steps.
//
// Fairness between processes: SQLite's locks have no queue, so a writer in a tight loop
// takes the lock again before a waiter wakes, and the waiter starves. A turn lock (flock on
// the hive file, independent of SQLite's fcntl locks) fixes the order: a call takes the turn
// before it waits for SQLite's lock and gives it back once it has that lock (a writer) or
// when it is done (a reader). A writer that has just committed must take the turn again
// before its next write, and the turn is held by whoever waited meanwhile, so two busy
// processes alternate and no call waits longer than about one write of the other.
//
// Integrity: a hive is checked in full (PRAGMA integrity_check) when it is opened, before
// anything is written to it; a damaged file is refused and never changed. The connection
// stays open for the life of the registry object, and the check runs again only when
// someone else has changed the file since this connection last looked: another
// connection's commit moves SQLite's data version, a write around SQLite (a copy over the
// file, a damaged disk block rewritten) moves the file's size or times. A file replaced by
// another one (a new device and inode at the path) is opened anew.
//
// A locked hive: a call waits up to the lock timeout. One that waited in vain marks the
// hive busy for a while (busyMemory); calls on a busy hive try once and do not wait, so a
// sequence of calls waits one lock timeout in all, not one per call. The mark knows what
// the lock keeps out: another writer's RESERVED lock (its BEGIN IMMEDIATE, or any write
// transaction under way) stops writers and lets readers through, a PENDING or EXCLUSIVE
// lock stops both. So a read that waited in vain marks the hive busy for every call, a
// write for writes only, and a read that gets through clears only a read's mark: a
// reader past a RESERVED lock tells nothing about the next write.
//
// Transactions (CreateTransaction and the transacted key calls): a transaction opens its
// own connection to its hive with its first key and begins a write transaction there
// (BEGIN IMMEDIATE, waiting as a write does, with the hive's busy mark); each call on its
// keys is a savepoint inside it, so a failing call leaves the transaction as it was. The
// commit waits for readers up to the lock timeout; a failed commit rolls everything back.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/codepage.h"
#include "os/environment.h"
#include "os/nothrow.h"
#include "os/registry.h"

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

namespace os {

namespace {

constexpr const char* kDefaultSystemRoot = "/var/lib/vornik";
constexpr int32_t kHiveApplicationId = 0x56524748;  // "VRGH"
constexpr int kHiveLayoutVersion = 1;
constexpr int64_t kRootKeyId = 1;
// Windows' limits on a key name component and a value name, in characters.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// ---------------------------------------------------------------------------------------
// Names

// Upper-case mapping used for comparing names, as Windows compares key and value names by
// their upper-case forms. Covers ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic;
// other characters compare as they are.
char32_t FoldChar(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Pairs with the upper-case letter at the even code point ...
    if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
    // ... and pairs with it at the odd code point.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) ? c : c - 1;
    return c;
  }
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// A key name component or value name as stored: its spelling and its folded form, UTF-8.
struct Name {
  std::string text;
  std::string fold;
};

LSTATUS MakeName(const wchar_t* s, size_t n, size_t maxChars, Name* out) {
  if (n > maxChars) return ERROR_INVALID_PARAMETER;
  std::wstring fold(s, n);
  for (wchar_t& c : fold) {
    if (!IsScalarValue(static_cast<char32_t>(c))) return ERROR_INVALID_PARAMETER;
    c = static_cast<wchar_t>(FoldChar(static_cast<char32_t>(c)));
  }
  out->text = WideToMultiByte(CP_UTF8, std::wstring_view(s, n));
  out->fold = WideToMultiByte(CP_UTF8, fold);
  return ERROR_SUCCESS;
}

// Splits a backslash-separated key path. Null or empty is the key itself. A leading
// backslash or an empty component is a bad path; one trailing backslash is allowed.
LSTATUS SplitKeyPath(LPCWSTR subKey, std::vector<Name>* parts) {
  parts->clear();
  if (subKey == nullptr || subKey[0] == L'\0') return ERROR_SUCCESS;
  if (subKey[0] == L'\\') return ERROR_BAD_PATHNAME;
  const wchar_t* p = subKey;
  while (*p != L'\0') {
    const wchar_t* end = p;
    while (*end != L'\0' && *end != L'\\') ++end;
    if (end == p) return ERROR_BAD_PATHNAME;
    Name name;
    const LSTATUS st = MakeName(p, static_cast<size_t>(end - p), kMaxKeyNameChars, &name);
    if (st != ERROR_SUCCESS) return st;
    parts->push_back(std::move(name));
    p = (*end == L'\\') ? end + 1 : end;
  }
  return ERROR_SUCCESS;
}

LSTATUS MakeValueName(LPCWSTR valueName, Name* out) {
  if (valueName == nullptr) valueName = L"";
  return MakeName(valueName, std::wcslen(valueName), kMaxValueNameChars, out);
}

// ---------------------------------------------------------------------------------------
// SQLite results as Windows codes

// The length of a short pause (0.1 to 0.6 ms, random) while another process holds a lock.
std::chrono::microseconds Jitter() {
  thread_local std::minstd_rand jitter(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      (static_cast<long long>(getpid()) << 16) ^
      static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id()))));
  return std::chrono::microseconds(100 + jitter() % 500);
}

class SteadyClock final : public RegistryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Pause(std::chrono::microseconds duration) override { std::this_thread::sleep_for(duration); }
};

RegistryClock& DefaultClock() {
  static SteadyClock* clock = new SteadyClock;  // never destroyed, as the registry
  return *clock;
}

// What a call needs of the hive's lock: reading, or writing.
enum class Access { kRead, kWrite };

// Whether a hive file is remembered as busy (see the top of this file); one per path,
// shared by the connections that a registry object opens to it in turn.
class BusyMark {
 public:
  // How long a call of this kind may wait for the lock now.
  std::chrono::milliseconds Allowance(Access access, std::chrono::steady_clock::time_point now,
                                      std::chrono::milliseconds lockTimeout) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool marked = readsLocked_ || (access == Access::kWrite && writesLocked_);
    return marked && now < until_ ? std::chrono::milliseconds(0) : lockTimeout;
  }
  // The outcome of a call: it found the hive locked to the end, or it got through.
  void Record(Access access, bool busy, std::chrono::steady_clock::time_point now,
              std::chrono::milliseconds memory) {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy) {
      (access == Access::kRead ? readsLocked_ : writesLocked_) = true;
      until_ = now + memory;
      return;
    }
    // A write that got through had every lock; a read only shows that readers get in.
    readsLocked_ = false;
    if (access == Access::kWrite) writesLocked_ = false;
  }

 private:
  std::mutex mu_;
  bool readsLocked_ = false;   // a read waited in vain: a PENDING or EXCLUSIVE lock
  bool writesLocked_ = false;  // a write waited in vain: at least a RESERVED lock
  std::chrono::steady_clock::time_point until_;
};

// What a call needs to know about waiting: the clock, the lock timeout, the busy mark.
struct WaitRules {
  RegistryClock* clock;
  std::chrono::milliseconds lockTimeout;
  std::chrono::milliseconds busyMemory;
  std::shared_ptr<BusyMark> busy;
};

// The file's identity and the marks that any write moves.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileStamp Of(const struct stat& st) {
    FileStamp f;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.ctime = st.st_ctim;
    return f;
  }
  bool SameFile(const FileStamp& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const FileStamp& o) const {
    return SameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// Creates the missing folders of path, each 0755 at most: create_directories asks for 0777
// and leaves the rest to the umask, which in a set-user-ID program (su running the PAM
// module) is its caller's. 0, or the errno of the first folder that could not be made.
int CreateFolders(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty() || std::filesystem::is_directory(path, ec)) return 0;
  if (path.has_parent_path() && path.parent_path() != path) {
    if (const int err = CreateFolders(path.parent_path()); err != 0) return err;
  }
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

bool IsBusy(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

LSTATUS StatusFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    default:
      return ERROR_CANTOPEN;
  }
}

// machine: the hive is HKEY_LOCAL_MACHINE's (a file that is no hive is then the machine's
// registry database being corrupt), else an application hive.
LSTATUS StatusFromSqlite(int rc, sqlite3* db, bool machine) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOTADB:
      return machine ? ERROR_BADDB : ERROR_NOT_REGISTRY_FILE;
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:  // a table or column missing: the layout is damaged
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_FORMAT:
    case SQLITE_RANGE:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return StatusFromErrno(db != nullptr ? sqlite3_system_errno(db) : 0);
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_IOERR:
      return rc == SQLITE_IOERR_NOMEM ? ERROR_OUTOFMEMORY : ERROR_REGISTRY_IO_FAILED;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// One prepared statement, finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int PrepareResult() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

  void BindInt(int i, int64_t v) { Keep(sqlite3_bind_int64(stmt_, i, v)); }
  void BindText(int i, const std::string& s) {
    Keep(sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
  }
  void BindBlob(int i, const BYTE* data, DWORD size) {
    // A null pointer would bind NULL; an empty value is an empty blob.
    if (size == 0) {
      Keep(sqlite3_bind_zeroblob(stmt_, i, 0));
    } else {
      Keep(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT));
    }
  }
  // SQLITE_ROW, SQLITE_DONE or an error (also a failed prepare or bind).
  int Step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(stmt_); }

 private:
  void Keep(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
  }
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void RollbackIfOpen(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) Exec(db, "ROLLBACK");
}

// ---------------------------------------------------------------------------------------
// Hive: one open hive file

constexpr const char* kCreateLayout =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  UNIQUE(parent, fold)) STRICT;"
    "CREATE TABLE vals("
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL CHECK(type BETWEEN 0 AND 4294967295),"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, fold)) STRICT, WITHOUT ROWID;"
    "INSERT INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');";

class Hive {
 public:
  static LSTATUS Open(const std::string& path, bool machine, const WaitRules& rules,
                      std::shared_ptr<Hive>* out);

  ~Hive() {
    // A connection inherited through fork() belongs to the parent: closing it here could
    // disturb the parent's locks. The child leaves it alone.
    if (owner_ == getpid()) {
      sqlite3_close(db_);
      if (turnFd_ >= 0) ::close(turnFd_);
    }
  }
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  pid_t Owner() const { return owner_; }
  bool ReadOnly() const { return readOnly_; }
  const std::string& Path() const { return path_; }
  bool Machine() const { return machine_; }
  // The file this connection has open (device and inode).
  const FileStamp& Opened() const { return opened_; }

  // The key at parts below from; ERROR_FILE_NOT_FOUND when any part is missing.
  LSTATUS FindKey(int64_t from, const std::vector<Name>& parts, int64_t* id);
  // Creates the missing keys of parts below from in one transaction; *created tells
  // whether the last one was made by this call.
  LSTATUS CreateKey(int64_t from, const std::vector<Name>& parts, int64_t* id, bool* created);
  LSTATUS QueryValue(int64_t key, const Name& name, LPDWORD lpType, LPBYTE lpData,
                     LPDWORD lpcbData);
  LSTATUS SetValue(int64_t key, const Name& name, DWORD type, const BYTE* data, DWORD size);
  LSTATUS DeleteValue(int64_t key, const Name& name);
  // The key at parts below key with everything below it; no parts: the values and
  // subkeys of key, which stays.
  LSTATUS DeleteTree(int64_t key, const std::vector<Name>& parts);
  // The index-th subkey or value in the order of the folded names (UTF-8 names);
  // ERROR_NO_MORE_ITEMS past the last.
  LSTATUS EnumKey(int64_t key, DWORD index, std::string* name);
  LSTATUS EnumValue(int64_t key, DWORD index, std::string* name, DWORD* type,
                    std::vector<BYTE>* data);
  struct KeyInfo {
    DWORD subKeys = 0;
    DWORD maxSubKeyChars = 0;
    DWORD values = 0;
    DWORD maxValueNameChars = 0;
    DWORD maxValueBytes = 0;
  };
  LSTATUS QueryInfo(int64_t key, KeyInfo* info);

  // A registry transaction's own connection: Hold begins its write transaction (waiting
  // for other writers as a write does), Release commits it or rolls it back. Every call
  // on the connection between them is a savepoint within it; before and after, calls on
  // it give ERROR_TRANSACTION_NOT_ACTIVE.
  LSTATUS Hold();
  LSTATUS Release(bool commit);

 private:
  Hive(sqlite3* db, bool machine, WaitRules rules)
      : db_(db), machine_(machine), rules_(std::move(rules)), owner_(getpid()) {}

  int InitializeLayout(bool* notAHive);
  int CheckIntegrity(bool* intact);
  // The file's marks now (the stamp taken at the open when the file cannot be examined).
  FileStamp StampNow() const;
  // Runs first in every read and write transaction: checks the file in full again when
  // someone else has changed it since this connection last looked, and gives
  // SQLITE_CORRUPT while the last check found it damaged.
  int Verify();
  // Before a call: drops the pages cached from a file that was written around SQLite.
  void NoteForeignChange();
  // After a call: the file's marks as this connection left them.
  void NoteOwnState() { stamp_ = StampNow(); }
  int WalkLocked(int64_t from, const std::vector<Name>& parts, size_t* found, int64_t* id);
  // The row at index of sql (?1 the key, ?2 the index), given to take; false from take is
  // a failed read.
  template <class Take>
  LSTATUS Nth(const char* sql, int64_t key, DWORD index, Take&& take);
  template <class Body>
  int InRead(Body&& body);
  // Begins a write transaction on a key that must still exist (another handle or process
  // may have deleted it). *gone is set, and the transaction rolled back, when it no longer
  // does; on an SQLite failure the transaction is rolled back and the code returned.
  // SQLITE_OK with *gone clear leaves the transaction open for the caller.
  int BeginWriteOnKey(int64_t key, bool* gone);

  // The turn lock (see the top of this file). Take gives SQLITE_BUSY when the call's
  // deadline passes first.
  class Turn {
   public:
    explicit Turn(Hive& hive) : hive_(hive) {}
    ~Turn() { Give(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    int Take() {
      if (hive_.turnFd_ < 0) return SQLITE_OK;
      for (;;) {
        if (::flock(hive_.turnFd_, LOCK_EX | LOCK_NB) == 0) {
          held_ = true;
          return SQLITE_OK;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return SQLITE_OK;  // no lock support: SQLite's locks alone
        if (hive_.rules_.clock->Now() >= hive_.deadline_) return SQLITE_BUSY;
        hive_.rules_.clock->Pause(Jitter());
      }
    }
    void Give() {
      if (held_) ::flock(hive_.turnFd_, LOCK_UN);
      held_ = false;
    }

   private:
    Hive& hive_;
    bool held_ = false;
  };

  // SQLite's busy handler: waits in short steps until the call's deadline.
  static int OnBusy(void* self, int /*count*/) {
    const auto* hive = static_cast<Hive*>(self);
    if (hive->noWait_ || hive->rules_.clock->Now() >= hive->deadline_) return 0;
    hive->rules_.clock->Pause(Jitter());
    return 1;
  }

  // A read: tried at once without the turn (a reader that need not wait overtakes nobody);
  // when the hive is locked, tried again in turn, waiting.
  template <class Body>
  int Read(Body&& body) {
    noWait_ = true;
    int r = body();
    noWait_ = false;
    if (!IsBusy(r)) return r;
    RollbackIfOpen(db_);
    Turn turn(*this);
    r = turn.Take();
    return r != SQLITE_OK ? r : body();
  }
  // A read tried once, neither waiting nor taking the turn.
  template <class Body>
  int TryRead(Body&& body) {
    noWait_ = true;
    const int r = body();
    noWait_ = false;
    return r;
  }
  template <class Body>
  int ReadWithRetry(Body&& body) {
    return WithRetry(Access::kRead, [&] { return Read(body); });
  }

  // Runs body (a call of this kind) until it gives something other than "locked", or the
  // call's wait is over (the lock timeout, nothing while the hive is remembered as busy
  // for such calls).
  template <class Body>
  int WithRetry(Access access, Body&& body) {
    RegistryClock& clock = *rules_.clock;
    deadline_ = clock.Now() + rules_.busy->Allowance(access, clock.Now(), rules_.lockTimeout);
    for (;;) {
      const int rc = body();
      if (!IsBusy(rc)) {
        rules_.busy->Record(access, false, clock.Now(), rules_.busyMemory);
        return rc;
      }
      RollbackIfOpen(db_);
      if (clock.Now() >= deadline_) {
        rules_.busy->Record(access, true, clock.Now(), rules_.busyMemory);
        return rc;
      }
      clock.Pause(Jitter());
    }
  }

  // A call on a transaction's connection that holds no transaction (any more).
  static constexpr int kNotHeld = -1;
  LSTATUS Status(int rc) const {
    return rc == kNotHeld ? ERROR_TRANSACTION_NOT_ACTIVE : StatusFromSqlite(rc, db_, machine_);
  }

  // A call on a held transaction: SQLite's waits (a spill of the page cache) end at the
  // lock timeout; kNotHeld when the transaction has ended, or SQLite ended it on a failure.
  int EnterHeld() {
    if (!held_ || sqlite3_get_autocommit(db_) != 0) return kNotHeld;
    noWait_ = false;
    deadline_ = rules_.clock->Now() + rules_.lockTimeout;
    return SQLITE_OK;
  }
  // body (SQL) as one read: in a read transaction of its own, waiting for a locked hive,
  // or within the held transaction.
  template <class Body>
  int ReadCall(Body&& body) {
    if (!heldConnection_) return ReadWithRetry([&] { return InRead(body); });
    const int r = EnterHeld();
    return r != SQLITE_OK ? r : body();
  }
  // body (SQL, SQLITE_OK when done) as one write on key: in a write transaction of its own
  // (see BeginWriteOnKey), waiting for a locked hive, or as a savepoint of the held
  // transaction. *gone: the key no longer exists, and nothing was done.
  template <class Body>
  int WriteCall(int64_t key, bool* gone, Body&& body) {
    *gone = false;
    if (!heldConnection_) {
      return WithRetry(Access::kWrite, [&]() -> int {
        int r = BeginWriteOnKey(key, gone);
        if (r != SQLITE_OK || *gone) return r;
        r = body();
        if (r == SQLITE_OK) r = Exec(db_, "COMMIT");
        if (r != SQLITE_OK) RollbackIfOpen(db_);
        return r;
      });
    }
    int r = EnterHeld();
    if (r == SQLITE_OK) r = Exec(db_, "SAVEPOINT call");
    if (r != SQLITE_OK) return r;
    r = KeyExists(key, gone);
    if (r == SQLITE_OK && !*gone) r = body();
    if (r == SQLITE_OK) return Exec(db_, "RELEASE call");
    if (sqlite3_get_autocommit(db_) == 0) {
      Exec(db_, "ROLLBACK TO call");
      Exec(db_, "RELEASE call");
    }
    return r;
  }
  // *gone when the key is no longer in the hive.
  int KeyExists(int64_t key, bool* gone);

  std::mutex mu_;
  sqlite3* db_;
  const bool machine_;
  const WaitRules rules_;
  const pid_t owner_;
  std::string path_;
  bool readOnly_ = false;
  int turnFd_ = -1;
  // A transaction's connection (set once at its open), and whether it holds one now.
  bool heldConnection_ = false;
  bool held_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool noWait_ = false;
  // The file as opened, and as this connection last left it.
  FileStamp opened_;
  FileStamp stamp_;
  // SQLite's data version at the last full check, and its verdict.
  int64_t checkedVersion_ = -1;
  bool damaged_ = false;
};

// SQLite's file header ("SQLite format 3" and a NUL).
constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// What is at path before SQLite sees it: ERROR_SUCCESS for a missing or empty file (a new
// hive) or a regular file that starts like a database; anything else is refused as it is.
LSTATUS ExamineHiveFile(const std::string& path, bool machine) {
  // Non-blocking: a FIFO in the hive's place must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : StatusFromErrno(errno);
  struct stat st {};
  LSTATUS status = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    status = StatusFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A directory or device in the hive's place, as Windows refuses to open a directory
    // as a file.
    status = ERROR_ACCESS_DENIED;
  } else if (st.st_size > 0) {
    // SQLite would take a file shorter than its header for an empty database and write a
    // new one over it: only a missing or empty file is new.
    char head[sizeof kSqliteHeader] = {};
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof head)) {
      const ssize_t n = ::read(fd, head + got, sizeof head - static_cast<size_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    if (got != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, kSqliteHeader, sizeof head) != 0) {
      status = machine ? ERROR_BADDB : ERROR_NOT_REGISTRY_FILE;
    }
  }
  ::close(fd);
  return status;
}

LSTATUS Hive::Open(const std::string& path, bool machine, const WaitRules& rules,
                   std::shared_ptr<Hive>* out) {
  const LSTATUS examined = ExamineHiveFile(path, machine);
  if (examined != ERROR_SUCCESS) return examined;

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const LSTATUS status = StatusFromSqlite(rc, db, machine);
    sqlite3_close(db);
    return status;
  }
  sqlite3_extended_result_codes(db, 1);

  // The connection is the hive's once the object exists; an allocation failing before
  // that must not leak it.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> pending(db, &sqlite3_close);
  Hive* created = new Hive(db, machine, rules);
  pending.release();
  std::shared_ptr<Hive> hive(created);
  hive->path_ = path;
  sqlite3_busy_handler(db, &Hive::OnBusy, hive.get());
  hive->readOnly_ = sqlite3_db_readonly(db, "main") == 1;
  hive->turnFd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  hive->opened_ = hive->StampNow();

  // Damaged pages and b-trees are reported now, as one clear code, rather than as odd
  // results (or a write into a damaged file) later. The full check also finds index rows
  // out of order, which the quick check does not.
  bool notAHive = false;
  bool intact = false;
  // A read for the busy mark: it writes only to lay out a new file.
  rc = hive->WithRetry(Access::kRead, [&] {
    Turn turn(*hive);
    int r = turn.Take();
    if (r != SQLITE_OK) return r;
    // Preparing even a pragma reads the schema, so it waits for the lock like a read.
    r = Exec(db, "PRAGMA synchronous=FULL");
    if (r != SQLITE_OK) return r;
    r = hive->InitializeLayout(&notAHive);
    if (r != SQLITE_OK || notAHive) return r;
    // The version before the check: a commit by another connection while it runs is
    // checked again at the next call.
    Statement version(db, "PRAGMA data_version");
    r = version.Step();
    if (r != SQLITE_ROW) return r;
    hive->checkedVersion_ = sqlite3_column_int64(version.get(), 0);
    return hive->CheckIntegrity(&intact);
  });
  if (notAHive) return machine ? ERROR_BADDB : ERROR_NOT_REGISTRY_FILE;
  if (rc != SQLITE_OK) return hive->Status(rc);
  if (!intact) return ERROR_REGISTRY_CORRUPT;
  hive->NoteOwnState();

  *out = std::move(hive);
  return ERROR_SUCCESS;
}

FileStamp Hive::StampNow() const {
  struct stat st {};
  const int r = turnFd_ >= 0 ? ::fstat(turnFd_, &st) : ::stat(path_.c_str(), &st);
  return r == 0 ? FileStamp::Of(st) : opened_;
}

void Hive::NoteForeignChange() {
  if (StampNow() == stamp_) return;
  // SQLite trusts its cached pages while the change counter in the file's header stays
  // the same, which a write around SQLite need not move: read everything afresh.
  sqlite3_db_release_memory(db_);
  checkedVersion_ = -1;
}

int Hive::Verify() {
  Statement v(db_, "PRAGMA data_version");
  int r = v.Step();
  if (r != SQLITE_ROW) return r;
  const int64_t version = sqlite3_column_int64(v.get(), 0);
  if (version != checkedVersion_) {
    bool intact = false;
    r = CheckIntegrity(&intact);
    if (r != SQLITE_OK) return r;
    checkedVersion_ = version;
    damaged_ = !intact;
  }
  return damaged_ ? SQLITE_CORRUPT : SQLITE_OK;
}

// body inside one read transaction that begins with Verify.
template <class Body>
int Hive::InRead(Body&& body) {
  int r = Exec(db_, "BEGIN");
  if (r != SQLITE_OK) return r;
  r = Verify();
  if (r == SQLITE_OK) r = body();
  if (r == SQLITE_OK) r = Exec(db_, "COMMIT");
  if (r != SQLITE_OK) RollbackIfOpen(db_);
  return r;
}

int Hive::CheckIntegrity(bool* intact) {
  Statement check(db_, "PRAGMA integrity_check(1)");
  const int r = check.Step();
  if (r == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    *intact = text != nullptr && std::strcmp(text, "ok") == 0;
    return SQLITE_OK;
  }
  return r == SQLITE_DONE ? SQLITE_OK : r;
}

int Hive::BeginWriteOnKey(int64_t key, bool* gone) {
  *gone = false;
  int r;
  {
    Turn turn(*this);
    r = turn.Take();
    if (r != SQLITE_OK) return r;
    r = Exec(db_, "BEGIN IMMEDIATE");
  }  // the write lock is ours (or not): the next caller may wait for it now
  if (r != SQLITE_OK) return r;
  r = Verify();
  if (r != SQLITE_OK) {
    RollbackIfOpen(db_);
    return r;
  }
  r = KeyExists(key, gone);
  if (r != SQLITE_OK || *gone) RollbackIfOpen(db_);
  return r;
}

int Hive::KeyExists(int64_t key, bool* gone) {
  Statement k(db_, "SELECT 1 FROM keys WHERE id=?1");
  k.BindInt(1, key);
  const int r = k.Step();
  *gone = r == SQLITE_DONE;
  return r == SQLITE_ROW || r == SQLITE_DONE ? SQLITE_OK : r;
}

// Reads the file's marks; lays out an empty file as a new hive. Sets *notAHive for a file
// that is a database but not a hive of this layout.
int Hive::InitializeLayout(bool* notAHive) {
  auto readMarks = [&](int64_t* appId, int64_t* version, int64_t* objects) {
    Statement a(db_, "PRAGMA application_id");
    int rc = a.Step();
    if (rc != SQLITE_ROW) return rc;
    *appId = sqlite3_column_int64(a.get(), 0);
    Statement v(db_, "PRAGMA user_version");
    rc = v.Step();
    if (rc != SQLITE_ROW) return rc;
    *version = sqlite3_column_int64(v.get(), 0);
    Statement n(db_, "SELECT count(*) FROM sqlite_schema");
    rc = n.Step();
    if (rc != SQLITE_ROW) return rc;
    *objects = sqlite3_column_int64(n.get(), 0);
    return SQLITE_OK;
  };

  int64_t appId = 0, version = 0, objects = 0;
  int rc = readMarks(&appId, &version, &objects);
  if (rc != SQLITE_OK) return rc;
  if (appId == kHiveApplicationId && version == kHiveLayoutVersion) return SQLITE_OK;
  if (appId != 0 || version != 0 || objects != 0) {
    *notAHive = true;
    return SQLITE_OK;
  }
  if (readOnly_) return SQLITE_READONLY;

  // A new file. Another process may be laying it out at the same time: look again under
  // the write lock.
  rc = Exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  rc = readMarks(&appId, &version, &objects);
  if (rc == SQLITE_OK && appId == 0 && version == 0 && objects == 0) {
    rc = Exec(db_, kCreateLayout);
    if (rc == SQLITE_OK) {
      const std::string marks = "PRAGMA application_id=" + std::to_string(kHiveApplicationId) +
                                ";PRAGMA user_version=" + std::to_string(kHiveLayoutVersion);
      rc = Exec(db_, marks.c_str());
    }
  } else if (rc == SQLITE_OK && !(appId == kHiveApplicationId && version == kHiveLayoutVersion)) {
    *notAHive = true;
  }
  if (rc == SQLITE_OK && !*notAHive) rc = Exec(db_, "COMMIT");
  if (rc != SQLITE_OK || *notAHive) RollbackIfOpen(db_);
  return rc;
}

// Follows parts below from; *found is the number of parts that exist, *id the deepest key
// reached.
int Hive::WalkLocked(int64_t from, const std::vector<Name>& parts, size_t* found, int64_t* id) {
  *found = 0;
  *id = from;
  for (const Name& part : parts) {
    Statement s(db_, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
    s.BindInt(1, *id);
    s.BindText(2, part.fold);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    *id = sqlite3_column_int64(s.get(), 0);
    ++*found;
  }
  return SQLITE_OK;
}

LSTATUS Hive::FindKey(int64_t from, const std::vector<Name>& parts, int64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  size_t found = 0;
  const int rc = ReadCall([&] { return WalkLocked(from, parts, &found, id); });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return found == parts.size() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS Hive::CreateKey(int64_t from, const std::vector<Name>& parts, int64_t* id, bool* created) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  bool parentGone = false;
  *created = false;
  const int rc = WriteCall(from, &parentGone, [&]() -> int {
    size_t found = 0;
    int r = WalkLocked(from, parts, &found, id);
    if (r == SQLITE_OK) *created = found < parts.size();
    for (size_t i = found; r == SQLITE_OK && i < parts.size(); ++i) {
      Statement ins(db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      ins.BindInt(1, *id);
      ins.BindText(2, parts[i].text);
      ins.BindText(3, parts[i].fold);
      r = ins.Step();
      if (r == SQLITE_DONE) {
        r = SQLITE_OK;
        *id = sqlite3_last_insert_rowid(db_);
      }
    }
    return r;
  });
  if (rc != SQLITE_OK) *created = false;
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return parentGone ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

LSTATUS Hive::QueryValue(int64_t key, const Name& name, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  LSTATUS result = ERROR_SUCCESS;
  auto query = [&] {
    Statement s(db_, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    s.BindInt(1, key);
    s.BindText(2, name.fold);
    const int r = s.Step();
    if (r == SQLITE_DONE) {
      result = ERROR_FILE_NOT_FOUND;
      return SQLITE_OK;
    }
    if (r != SQLITE_ROW) return r;
    const auto type = static_cast<DWORD>(sqlite3_column_int64(s.get(), 0));
    const void* data = sqlite3_column_blob(s.get(), 1);
    const int size = sqlite3_column_bytes(s.get(), 1);
    // A failed blob read (out of memory) gives null for a non-empty value.
    if (size > 0 && data == nullptr) return sqlite3_errcode(db_);
    const auto needed = static_cast<DWORD>(size);
    result = ERROR_SUCCESS;
    if (lpData != nullptr) {
      if (*lpcbData < needed) {
        result = ERROR_MORE_DATA;  // the caller's buffer stays as it was
      } else if (needed > 0) {
        std::memcpy(lpData, data, needed);
      }
    }
    if (lpType != nullptr) *lpType = type;
    if (lpcbData != nullptr) *lpcbData = needed;
    return SQLITE_OK;
  };
  const int rc = ReadCall(query);
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return result;
}

LSTATUS Hive::SetValue(int64_t key, const Name& name, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  // A value that already holds this type and these bytes is left as it is: no write lock,
  // no journal, no sync. (Were it changed meanwhile, this set came before that change.)
  // Looked at once, without waiting: a hive locked now is left to the write's wait, which
  // keeps the turn order between processes.
  bool same = false;
  auto compare = [&] {
    same = false;
    Statement s(db_, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    s.BindInt(1, key);
    s.BindText(2, name.fold);
    const int r = s.Step();
    if (r == SQLITE_DONE) return SQLITE_OK;
    if (r != SQLITE_ROW) return r;
    const void* stored = sqlite3_column_blob(s.get(), 1);
    const int storedSize = sqlite3_column_bytes(s.get(), 1);
    if (storedSize > 0 && stored == nullptr) return sqlite3_errcode(db_);
    same = static_cast<DWORD>(sqlite3_column_int64(s.get(), 0)) == type &&
           static_cast<DWORD>(storedSize) == size &&
           (size == 0 || std::memcmp(stored, data, size) == 0);
    return SQLITE_OK;
  };
  int rc = heldConnection_ ? ReadCall(compare) : TryRead([&] { return InRead(compare); });
  if (IsBusy(rc)) {
    RollbackIfOpen(db_);
    same = false;
  } else if (rc != SQLITE_OK || same) {
    NoteOwnState();
    return Status(rc);
  }
  bool keyGone = false;
  rc = WriteCall(key, &keyGone, [&]() -> int {
    Statement up(db_,
                 "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    up.BindInt(1, key);
    up.BindText(2, name.text);
    up.BindText(3, name.fold);
    up.BindInt(4, type);
    up.BindBlob(5, data, size);
    const int r = up.Step();
    return r == SQLITE_DONE ? SQLITE_OK : r;
  });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return keyGone ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

LSTATUS Hive::DeleteValue(int64_t key, const Name& name) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  bool keyGone = false;
  bool missing = false;
  const int rc = WriteCall(key, &keyGone, [&]() -> int {
    Statement del(db_, "DELETE FROM vals WHERE key=?1 AND fold=?2");
    del.BindInt(1, key);
    del.BindText(2, name.fold);
    const int r = del.Step();
    if (r != SQLITE_DONE) return r;
    missing = sqlite3_changes(db_) == 0;
    return SQLITE_OK;
  });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return keyGone ? ERROR_KEY_DELETED : missing ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

LSTATUS Hive::DeleteTree(int64_t key, const std::vector<Name>& parts) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  bool keyGone = false;
  bool missing = false;
  const int rc = WriteCall(key, &keyGone, [&]() -> int {
    size_t found = 0;
    int64_t top = 0;
    int r = WalkLocked(key, parts, &found, &top);
    if (r != SQLITE_OK) return r;
    missing = found < parts.size();
    if (missing) return SQLITE_OK;
    // The key and every key below it (never the root); the key itself stays when it was
    // named without parts.
    constexpr const char* kTree =
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
        "SELECT keys.id FROM keys JOIN tree ON keys.parent=tree.id WHERE keys.id<>1) ";
    const std::string vals = std::string(kTree) + "DELETE FROM vals WHERE key IN tree";
    const std::string keys =
        std::string(kTree) + "DELETE FROM keys WHERE id IN tree AND id<>1 AND id<>?2";
    Statement v(db_, vals.c_str());
    v.BindInt(1, top);
    r = v.Step();
    if (r != SQLITE_DONE) return r;
    Statement k(db_, keys.c_str());
    k.BindInt(1, top);
    k.BindInt(2, parts.empty() ? top : 0);
    r = k.Step();
    return r == SQLITE_DONE ? SQLITE_OK : r;
  });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return keyGone ? ERROR_KEY_DELETED : missing ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

template <class Take>
LSTATUS Hive::Nth(const char* sql, int64_t key, DWORD index, Take&& take) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  bool past = false;
  const int rc = ReadCall([&] {
    Statement s(db_, sql);
    s.BindInt(1, key);
    s.BindInt(2, index);
    const int r = s.Step();
    past = r == SQLITE_DONE;
    if (r != SQLITE_ROW) return past ? SQLITE_OK : r;
    // A failed read (out of memory) gives null for a name or non-empty value.
    return take(s.get()) ? SQLITE_OK : sqlite3_errcode(db_);
  });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return past ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS;
}

LSTATUS Hive::EnumKey(int64_t key, DWORD index, std::string* name) {
  return Nth("SELECT name FROM keys WHERE parent=?1 AND id<>1 ORDER BY fold LIMIT 1 OFFSET ?2",
             key, index, [&](sqlite3_stmt* row) {
               const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
               if (text != nullptr) *name = text;
               return text != nullptr;
             });
}

LSTATUS Hive::EnumValue(int64_t key, DWORD index, std::string* name, DWORD* type,
                        std::vector<BYTE>* data) {
  return Nth("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY fold LIMIT 1 OFFSET ?2", key,
             index, [&](sqlite3_stmt* row) {
               const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
               const auto* bytes = static_cast<const BYTE*>(sqlite3_column_blob(row, 2));
               const int size = sqlite3_column_bytes(row, 2);
               if (text == nullptr || (size > 0 && bytes == nullptr)) return false;
               *name = text;
               *type = static_cast<DWORD>(sqlite3_column_int64(row, 1));
               data->assign(bytes, bytes + size);
               return true;
             });
}

LSTATUS Hive::QueryInfo(int64_t key, KeyInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  NoteForeignChange();
  bool gone = false;
  const int rc = ReadCall([&] {
    int r = KeyExists(key, &gone);
    if (r != SQLITE_OK || gone) return r;
    Statement k(db_, "SELECT count(*), ifnull(max(length(name)), 0) FROM keys WHERE parent=?1 AND id<>1");
    k.BindInt(1, key);
    r = k.Step();
    if (r != SQLITE_ROW) return r;
    info->subKeys = static_cast<DWORD>(sqlite3_column_int64(k.get(), 0));
    info->maxSubKeyChars = static_cast<DWORD>(sqlite3_column_int64(k.get(), 1));
    Statement v(db_,
                "SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(data)), 0) "
                "FROM vals WHERE key=?1");
    v.BindInt(1, key);
    r = v.Step();
    if (r != SQLITE_ROW) return r;
    info->values = static_cast<DWORD>(sqlite3_column_int64(v.get(), 0));
    info->maxValueNameChars = static_cast<DWORD>(sqlite3_column_int64(v.get(), 1));
    info->maxValueBytes = static_cast<DWORD>(sqlite3_column_int64(v.get(), 2));
    return SQLITE_OK;
  });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return gone ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

LSTATUS Hive::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  heldConnection_ = true;
  if (held_) return ERROR_SUCCESS;
  NoteForeignChange();
  bool gone = false;
  // The write lock as a write takes it, on the root key, which is always there.
  const int rc = WithRetry(Access::kWrite, [&] { return BeginWriteOnKey(kRootKeyId, &gone); });
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  held_ = true;
  return ERROR_SUCCESS;
}

LSTATUS Hive::Release(bool commit) {
  std::lock_guard<std::mutex> lock(mu_);
  int rc = EnterHeld();
  held_ = false;
  if (rc == SQLITE_OK && commit) {
    // Waits (SQLite's busy handler) for readers to leave, up to the lock timeout.
    rc = Exec(db_, "COMMIT");
  }
  RollbackIfOpen(db_);
  NoteOwnState();
  if (rc != SQLITE_OK) return Status(rc);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Handles

bool IsPredefinedKey(HKEY h) {
  const auto v = reinterpret_cast<ULONG_PTR>(h);
  const auto base = reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT);
  return v >= base && v <= base + 0x0F;
}

// Handle values are unique across all hive registries of the process and never reused, so
// a closed handle stays invalid. Multiples of 4, as Windows hands them out.
std::atomic<ULONG_PTR> g_nextHandle{0x1000};

bool WantsWrite(REGSAM sam) { return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

// Windows' texts for the codes that the registry and its callers produce.
struct MessageText {
  DWORD code;
  const wchar_t* text;
};
// ERROR_MR_MID_NOT_FOUND: the system has no message for the code.
constexpr DWORD kMessageNotFound = 317;
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, L"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     L"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, L"The data is invalid."},
    {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {ERROR_WRITE_FAULT, L"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, L"The system cannot read from the specified device."},
    {ERROR_SHARING_VIOLATION,
     L"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     L"The process cannot access the file because another process has "
     L"locked a portion of the file."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_DISK_FULL, L"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, L"This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_BAD_PATHNAME, L"The specified path is invalid."},
    {ERROR_BUSY, L"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, L"More data is available."},
    {WAIT_TIMEOUT, L"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_BADDB, L"The configuration registry database is corrupt."},
    {ERROR_BADKEY, L"The configuration registry key is invalid."},
    {ERROR_CANTOPEN, L"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, L"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, L"The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT,
     L"The registry is corrupted. The structure of one of the files containing registry data "
     L"is corrupted, or the system's memory image of the file is corrupted, or the file could "
     L"not be recovered because the alternate copy or log was absent or corrupted."},
    {ERROR_REGISTRY_IO_FAILED,
     L"An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     L"read in, or write out, or flush, one of the files that contain the system's image of "
     L"the registry."},
    {ERROR_NOT_REGISTRY_FILE,
     L"The system has attempted to load or restore a file into the registry, but the specified "
     L"file is not in a registry file format."},
    {ERROR_KEY_DELETED,
     L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
    {ERROR_TRANSACTION_NOT_ACTIVE,
     L"The requested operation was made in the context of a transaction that is no longer "
     L"active."},
};

class HiveRegistry final : public RegistryApi {
 public:
  explicit HiveRegistry(HiveRegistryOptions options) : options_(std::move(options)) {}

  LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                        PHKEY phkResult) override {
    return Guarded([&] { return OpenKey(hKey, lpSubKey, ulOptions, samDesired, phkResult, nullptr); });
  }

  LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult, HANDLE hTransaction,
                                PVOID pExtendedParameter) override {
    return Guarded([&]() -> LSTATUS {
      if (phkResult != nullptr) *phkResult = nullptr;
      if (pExtendedParameter != nullptr) return ERROR_INVALID_PARAMETER;
      std::shared_ptr<Transaction> tx;
      const LSTATUS st = FindTransaction(hTransaction, &tx);
      if (st != ERROR_SUCCESS) return st;
      return OpenKey(hKey, lpSubKey, ulOptions, samDesired, phkResult, tx);
    });
  }

  LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR /*lpClass*/,
                          DWORD dwOptions, REGSAM samDesired,
                          const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                          LPDWORD lpdwDisposition) override {
    return Guarded([&] {
      return CreateKey(hKey, lpSubKey, Reserved, dwOptions, samDesired, phkResult,
                       lpdwDisposition, nullptr);
    });
  }

  LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR /*lpClass*/,
                                  DWORD dwOptions, REGSAM samDesired,
                                  const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                                  PHKEY phkResult, LPDWORD lpdwDisposition, HANDLE hTransaction,
                                  PVOID pExtendedParemeter) override {
    return Guarded([&]() -> LSTATUS {
      if (phkResult != nullptr) *phkResult = nullptr;
      if (pExtendedParemeter != nullptr) return ERROR_INVALID_PARAMETER;
      std::shared_ptr<Transaction> tx;
      const LSTATUS st = FindTransaction(hTransaction, &tx);
      if (st != ERROR_SUCCESS) return st;
      return CreateKey(hKey, lpSubKey, Reserved, dwOptions, samDesired, phkResult,
                       lpdwDisposition, tx);
    });
  }

  LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                           LPBYTE lpData, LPDWORD lpcbData) override {
    return Guarded([&]() -> LSTATUS {
      if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
      if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
      Name name;
      LSTATUS st = MakeValueName(lpValueName, &name);
      if (st != ERROR_SUCCESS) return st;
      KeyRef ref;
      st = Resolve(hKey, &ref);
      if (st != ERROR_SUCCESS) return st;
      if ((ref.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
      return ref.hive->QueryValue(ref.key, name, lpType, lpData, lpcbData);
    });
  }

  LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                         const BYTE* lpData, DWORD cbData) override {
    return Guarded([&]() -> LSTATUS {
      if (Reserved != 0) return ERROR_INVALID_PARAMETER;
      if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
      Name name;
      LSTATUS st = MakeValueName(lpValueName, &name);
      if (st != ERROR_SUCCESS) return st;
      KeyRef ref;
      st = Resolve(hKey, &ref);
      if (st != ERROR_SUCCESS) return st;
      if ((ref.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
      return ref.hive->SetValue(ref.key, name, dwType, lpData, cbData);
    });
  }

  LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                        LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                        PFILETIME lpftLastWriteTime) override {
    return Guarded([&]() -> LSTATUS {
      if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
          (lpClass != nullptr && lpcchClass == nullptr)) {
        return ERROR_INVALID_PARAMETER;
      }
      KeyRef ref;
      std::string name;
      LSTATUS st = Resolve(hKey, KEY_ENUMERATE_SUB_KEYS, &ref);
      if (st == ERROR_SUCCESS) st = ref.hive->EnumKey(ref.key, dwIndex, &name);
      if (st != ERROR_SUCCESS) return st;
      if (!StoreName(name, lpName, lpcchName) || !StoreEmptyClass(lpClass, lpcchClass)) {
        return ERROR_MORE_DATA;
      }
      if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{};
      return ERROR_SUCCESS;
    });
  }

  LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                        LPDWORD lpcbData) override {
    return Guarded([&]() -> LSTATUS {
      if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
      }
      if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
      KeyRef ref;
      std::string name;
      DWORD type = 0;
      std::vector<BYTE> data;
      LSTATUS st = Resolve(hKey, KEY_QUERY_VALUE, &ref);
      if (st == ERROR_SUCCESS) st = ref.hive->EnumValue(ref.key, dwIndex, &name, &type, &data);
      if (st != ERROR_SUCCESS) return st;
      if (!StoreName(name, lpValueName, lpcchValueName)) return ERROR_MORE_DATA;
      const auto needed = static_cast<DWORD>(data.size());
      st = ERROR_SUCCESS;
      if (lpData != nullptr) {
        if (*lpcbData < needed) {
          st = ERROR_MORE_DATA;  // the caller's buffer stays as it was
        } else if (needed > 0) {
          std::memcpy(lpData, data.data(), needed);
        }
      }
      if (lpType != nullptr) *lpType = type;
      if (lpcbData != nullptr) *lpcbData = needed;
      return st;
    });
  }

  LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                           LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                           LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                           PFILETIME lpftLastWriteTime) override {
    return Guarded([&]() -> LSTATUS {
      if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) {
        return ERROR_INVALID_PARAMETER;
      }
      KeyRef ref;
      Hive::KeyInfo info;
      LSTATUS st = Resolve(hKey, KEY_QUERY_VALUE, &ref);
      if (st == ERROR_SUCCESS) st = ref.hive->QueryInfo(ref.key, &info);
      if (st != ERROR_SUCCESS) return st;
      if (!StoreEmptyClass(lpClass, lpcchClass)) return ERROR_MORE_DATA;
      const std::pair<LPDWORD, DWORD> outputs[] = {
          {lpcSubKeys, info.subKeys},        {lpcbMaxSubKeyLen, info.maxSubKeyChars},
          {lpcbMaxClassLen, 0},              {lpcValues, info.values},
          {lpcbMaxValueNameLen, info.maxValueNameChars},
          {lpcbMaxValueLen, info.maxValueBytes}, {lpcbSecurityDescriptor, 0}};
      for (const auto& [out, value] : outputs) {
        if (out != nullptr) *out = value;
      }
      if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{};
      return ERROR_SUCCESS;
    });
  }

  LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) override {
    return Guarded([&]() -> LSTATUS {
      Name name;
      KeyRef ref;
      LSTATUS st = MakeValueName(lpValueName, &name);
      if (st == ERROR_SUCCESS) st = Resolve(hKey, KEY_SET_VALUE, &ref);
      return st == ERROR_SUCCESS ? ref.hive->DeleteValue(ref.key, name) : st;
    });
  }

  LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) override {
    return Guarded([&]() -> LSTATUS {
      std::vector<Name> parts;
      KeyRef ref;
      LSTATUS st = SplitKeyPath(lpSubKey, &parts);
      if (st == ERROR_SUCCESS) st = Resolve(hKey, KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, &ref);
      return st == ERROR_SUCCESS ? ref.hive->DeleteTree(ref.key, parts) : st;
    });
  }

  HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES lpTransactionAttributes, LPGUID UOW,
                           DWORD CreateOptions, DWORD IsolationLevel, DWORD IsolationFlags,
                           DWORD Timeout, LPWSTR /*Description*/) override {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const LSTATUS st = Guarded([&]() -> LSTATUS {
      if (lpTransactionAttributes != nullptr || UOW != nullptr || CreateOptions != 0 ||
          IsolationLevel != 0 || IsolationFlags != 0 || Timeout != 0) {
        return ERROR_INVALID_PARAMETER;
      }
      auto tx = std::make_shared<Transaction>();
      const ULONG_PTR value = g_nextHandle.fetch_add(4);
      std::lock_guard<std::mutex> lock(mu_);
      transactions_[value] = std::move(tx);
      handle = reinterpret_cast<HANDLE>(value);
      return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(st));
    return st == ERROR_SUCCESS ? handle : INVALID_HANDLE_VALUE;
  }

  BOOL CommitTransaction(HANDLE TransactionHandle) override {
    return EndTransaction(TransactionHandle, true, false);
  }
  BOOL RollbackTransaction(HANDLE TransactionHandle) override {
    return EndTransaction(TransactionHandle, false, false);
  }
  BOOL CloseHandle(HANDLE hObject) override { return EndTransaction(hObject, false, true); }

  LSTATUS RegCloseKey(HKEY hKey) override {
    return Guarded([&]() -> LSTATUS {
      if (IsPredefinedKey(hKey)) return ERROR_SUCCESS;
      KeyRef released;  // the hive may close here, outside the table lock
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = handles_.find(reinterpret_cast<ULONG_PTR>(hKey));
      if (it == handles_.end()) return ERROR_INVALID_HANDLE;
      const bool inherited = it->second.hive->Owner() != getpid();
      released = std::move(it->second);
      handles_.erase(it);
      return inherited ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
    });
  }

  LSTATUS RegConnectRegistryW(LPCWSTR lpMachineName, HKEY hKey, PHKEY phkResult) override {
    return Guarded([&]() -> LSTATUS {
      if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
      *phkResult = nullptr;
      if (lpMachineName != nullptr && lpMachineName[0] != L'\0') return ERROR_NOT_SUPPORTED;
      if (!IsPredefinedKey(hKey)) return ERROR_INVALID_HANDLE;
      KeyRef ref;
      const LSTATUS st = Resolve(hKey, &ref);
      if (st != ERROR_SUCCESS) return st;
      *phkResult = AddHandle(KeyRef{ref.hive, ref.key, KEY_ALL_ACCESS, nullptr});
      return ERROR_SUCCESS;
    });
  }

  LSTATUS RegLoadAppKeyW(LPCWSTR lpFile, PHKEY phkResult, REGSAM samDesired, DWORD dwOptions,
                         DWORD Reserved) override {
    return Guarded([&]() -> LSTATUS {
      if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
      *phkResult = nullptr;
      if (lpFile == nullptr || lpFile[0] == L'\0') return ERROR_INVALID_PARAMETER;
      if (Reserved != 0 || (dwOptions & ~REG_PROCESS_APPKEY) != 0) return ERROR_INVALID_PARAMETER;
      for (const wchar_t* p = lpFile; *p != L'\0'; ++p) {
        if (!IsScalarValue(static_cast<char32_t>(*p))) return ERROR_INVALID_PARAMETER;
      }
      const std::string file = WideToMultiByte(CP_UTF8, lpFile);
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
      if (ec) return StatusFromErrno(ec.value());
      std::shared_ptr<Hive> hive;
      const LSTATUS st = GetHive(absolute.lexically_normal().string(), false, &hive);
      if (st != ERROR_SUCCESS) return st;
      if (WantsWrite(samDesired) && hive->ReadOnly()) return ERROR_ACCESS_DENIED;
      *phkResult = AddHandle(KeyRef{hive, kRootKeyId, samDesired, nullptr});
      return ERROR_SUCCESS;
    });
  }

  DWORD FormatMessageW(DWORD dwFlags, LPCVOID /*lpSource*/, DWORD dwMessageId,
                       DWORD /*dwLanguageId*/, LPWSTR lpBuffer, DWORD nSize,
                       va_list* /*Arguments*/) override {
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (dwFlags & ~(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS)) != 0 ||
        lpBuffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    for (const MessageText& m : kMessages) {
      if (m.code != dwMessageId) continue;
      const size_t n = std::wcslen(m.text);
      if (n + 3 > nSize) {  // text, "\r\n" and terminator
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      std::wmemcpy(lpBuffer, m.text, n);
      lpBuffer[n] = L'\r';
      lpBuffer[n + 1] = L'\n';
      lpBuffer[n + 2] = L'\0';
      return static_cast<DWORD>(n + 2);
    }
    SetLastError(kMessageNotFound);
    return 0;
  }

 private:
  // No exception leaves a registry call: running out of memory (or anything else thrown
  // inside) is the call's ERROR_OUTOFMEMORY.
  template <class Body>
  static LSTATUS Guarded(Body&& body) noexcept {
    return NoThrow<LSTATUS>(ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY, std::forward<Body>(body));
  }

  // A registry transaction: the connection it holds to its hive, once a key is opened
  // in it.
  struct Transaction {
    std::mutex mu;
    const pid_t owner = getpid();
    bool active = true;
    std::shared_ptr<Hive> hive;
  };

  struct KeyRef {
    std::shared_ptr<Hive> hive;
    int64_t key = 0;
    REGSAM access = 0;
    std::shared_ptr<Transaction> tx;  // a key opened in a transaction
  };

  LSTATUS OpenKey(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                  PHKEY phkResult, const std::shared_ptr<Transaction>& tx) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (ulOptions != 0) return ERROR_INVALID_PARAMETER;
    std::vector<Name> parts;
    LSTATUS st = SplitKeyPath(lpSubKey, &parts);
    if (st != ERROR_SUCCESS) return st;
    KeyRef ref;
    st = Resolve(hKey, &ref);
    if (st != ERROR_SUCCESS) return st;
    // Windows hands a predefined key back as itself (a transaction's key is its own).
    if (parts.empty() && IsPredefinedKey(hKey) && !tx) {
      *phkResult = hKey;
      return ERROR_SUCCESS;
    }
    if (tx) st = Enlist(tx, &ref);
    if (st != ERROR_SUCCESS) return st;
    if (WantsWrite(samDesired) && ref.hive->ReadOnly()) return ERROR_ACCESS_DENIED;
    int64_t id = 0;
    st = ref.hive->FindKey(ref.key, parts, &id);
    if (st != ERROR_SUCCESS) return st;
    *phkResult = AddHandle(KeyRef{ref.hive, id, samDesired, ref.tx});
    return ERROR_SUCCESS;
  }

  LSTATUS CreateKey(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, DWORD dwOptions,
                    REGSAM samDesired, PHKEY phkResult, LPDWORD lpdwDisposition,
                    const std::shared_ptr<Transaction>& tx) {
    if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (Reserved != 0 || dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
    std::vector<Name> parts;
    LSTATUS st = SplitKeyPath(lpSubKey, &parts);
    if (st != ERROR_SUCCESS) return st;
    KeyRef ref;
    st = Resolve(hKey, &ref);
    if (st == ERROR_SUCCESS && tx) st = Enlist(tx, &ref);
    if (st != ERROR_SUCCESS) return st;
    if (WantsWrite(samDesired) && ref.hive->ReadOnly()) return ERROR_ACCESS_DENIED;

    // Look first without the write lock: opening an existing key needs no write access
    // to the hive.
    int64_t id = 0;
    bool created = false;
    st = ref.hive->FindKey(ref.key, parts, &id);
    if (st == ERROR_FILE_NOT_FOUND) {
      if ((ref.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      st = ref.hive->CreateKey(ref.key, parts, &id, &created);
    }
    if (st != ERROR_SUCCESS) return st;
    const DWORD disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = AddHandle(KeyRef{ref.hive, id, samDesired, ref.tx});
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  }

  LSTATUS FindTransaction(HANDLE h, std::shared_ptr<Transaction>* out) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = transactions_.find(reinterpret_cast<ULONG_PTR>(h));
    if (it == transactions_.end() || it->second->owner != getpid()) return ERROR_INVALID_HANDLE;
    *out = it->second;
    return ERROR_SUCCESS;
  }

  // ref's key as seen in tx: on the transaction's own connection to ref's hive, opened
  // (and its write transaction begun) with the first key.
  LSTATUS Enlist(const std::shared_ptr<Transaction>& tx, KeyRef* ref) {
    if (ref->tx == tx) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(tx->mu);
    if (!tx->active) return ERROR_TRANSACTION_NOT_ACTIVE;
    if (!tx->hive) {
      std::shared_ptr<Hive> hive;
      LSTATUS st = Hive::Open(ref->hive->Path(), ref->hive->Machine(), Rules(ref->hive->Path()),
                              &hive);
      if (st == ERROR_SUCCESS) st = hive->Hold();
      if (st != ERROR_SUCCESS) return st;
      tx->hive = std::move(hive);
    } else if (tx->hive->Path() != ref->hive->Path()) {
      return ERROR_NOT_SUPPORTED;
    }
    ref->hive = tx->hive;
    ref->tx = tx;
    return ERROR_SUCCESS;
  }

  // CommitTransaction (commit), RollbackTransaction, CloseHandle (close).
  BOOL EndTransaction(HANDLE h, bool commit, bool close) {
    const LSTATUS st = Guarded([&]() -> LSTATUS {
      std::shared_ptr<Transaction> tx;
      LSTATUS found = FindTransaction(h, &tx);
      if (found != ERROR_SUCCESS) return found;
      if (close) {
        std::lock_guard<std::mutex> lock(mu_);
        transactions_.erase(reinterpret_cast<ULONG_PTR>(h));
      }
      std::lock_guard<std::mutex> lock(tx->mu);
      if (!tx->active) return close ? ERROR_SUCCESS : ERROR_TRANSACTION_NOT_ACTIVE;
      tx->active = false;
      return tx->hive ? tx->hive->Release(commit) : ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(st));
    return st == ERROR_SUCCESS ? TRUE : FALSE;
  }

  // A name into the caller's buffer of *size characters (with the terminator); false,
  // with nothing stored, when it does not fit.
  static bool StoreName(const std::string& utf8, LPWSTR buffer, LPDWORD size) {
    const std::wstring name = MultiByteToWide(CP_UTF8, utf8);
    if (name.size() + 1 > *size) return false;
    std::wmemcpy(buffer, name.data(), name.size());
    buffer[name.size()] = L'\0';
    *size = static_cast<DWORD>(name.size());
    return true;
  }
  // The class of a key: none here.
  static bool StoreEmptyClass(LPWSTR buffer, LPDWORD size) {
    if (buffer == nullptr) {
      if (size != nullptr) *size = 0;
      return true;
    }
    if (*size < 1) return false;
    buffer[0] = L'\0';
    *size = 0;
    return true;
  }

  // The hive and key behind a handle that has the rights needed.
  LSTATUS Resolve(HKEY hKey, REGSAM needed, KeyRef* out) {
    const LSTATUS st = Resolve(hKey, out);
    if (st != ERROR_SUCCESS) return st;
    return (out->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }

  // The hive and key behind a handle.
  LSTATUS Resolve(HKEY hKey, KeyRef* out) {
    if (hKey == HKEY_LOCAL_MACHINE) {
      const std::string root =
          options_.systemRoot.empty() ? RegistrySystemRoot() : options_.systemRoot;
      const std::filesystem::path hivePath = MachineHivePath(root);
      if (const int err = CreateFolders(hivePath.parent_path()); err != 0) {
        return StatusFromErrno(err);
      }
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(hivePath, ec);
      if (ec) return StatusFromErrno(ec.value());
      out->key = kRootKeyId;
      out->access = KEY_ALL_ACCESS;
      return GetHive(absolute.lexically_normal().string(), true, &out->hive);
    }
    if (IsPredefinedKey(hKey)) return ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = handles_.find(reinterpret_cast<ULONG_PTR>(hKey));
    if (it == handles_.end() || it->second.hive->Owner() != getpid()) {
      return ERROR_INVALID_HANDLE;
    }
    *out = it->second;
    return ERROR_SUCCESS;
  }

  // The one connection to a file, opened on first use and kept; opened anew when the
  // path names another file now (replaced, or deleted: a missing file is a new hive).
  LSTATUS GetHive(const std::string& path, bool machine, std::shared_ptr<Hive>* out) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const WaitRules rules = Rules(path);
    {
      std::lock_guard<std::mutex> lock(mu_);
      HiveSlot& slot = hives_[path];
      if (slot.hive && slot.hive->Owner() == getpid() && exists &&
          slot.hive->Opened().SameFile(FileStamp::Of(st))) {
        *out = slot.hive;
        return ERROR_SUCCESS;
      }
    }
    // Opened without the table lock: it may wait for another process's write.
    std::shared_ptr<Hive> opened;
    const LSTATUS status = Hive::Open(path, machine, rules, &opened);
    std::shared_ptr<Hive> stale;  // closes outside the table lock
    std::lock_guard<std::mutex> lock(mu_);
    HiveSlot& slot = hives_[path];
    if (status != ERROR_SUCCESS) {
      stale = std::move(slot.hive);
      return status;
    }
    if (slot.hive && slot.hive->Owner() == getpid() &&
        slot.hive->Opened().SameFile(opened->Opened())) {
      stale = std::move(opened);  // another thread opened it meanwhile
    } else {
      stale = std::move(slot.hive);
      slot.hive = std::move(opened);
    }
    *out = slot.hive;
    return ERROR_SUCCESS;
  }

  // The waiting rules of the connections to a file, with its busy mark.
  WaitRules Rules(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    HiveSlot& slot = hives_[path];
    if (!slot.busy) slot.busy = std::make_shared<BusyMark>();
    return WaitRules{clock_, options_.lockTimeout, options_.busyMemory, slot.busy};
  }

  HKEY AddHandle(KeyRef ref) {
    const ULONG_PTR value = g_nextHandle.fetch_add(4);
    std::lock_guard<std::mutex> lock(mu_);
    handles_[value] = std::move(ref);
    return reinterpret_cast<HKEY>(value);
  }

  struct HiveSlot {
    std::shared_ptr<Hive> hive;
    std::shared_ptr<BusyMark> busy;
  };

  const HiveRegistryOptions options_;
  RegistryClock* const clock_ =
      options_.clock != nullptr ? options_.clock : &DefaultClock();
  std::mutex mu_;
  std::unordered_map<ULONG_PTR, KeyRef> handles_;
  std::unordered_map<ULONG_PTR, std::shared_ptr<Transaction>> transactions_;
  std::map<std::string, HiveSlot> hives_;
};

}  // namespace

bool SameRegistryName(std::wstring_view a, std::wstring_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return FoldChar(static_cast<char32_t>(x)) == FoldChar(static_cast<char32_t>(y));
  });
}

std::string RegistrySystemRoot() {
  const char* env = os::EnvironmentSetting("VORNIK_SYSTEM_ROOT");
  return (env != nullptr && env[0] != '\0') ? std::string(env) : std::string(kDefaultSystemRoot);
}

std::string MachineHivePath(const std::string& systemRoot) {
  return (std::filesystem::path(systemRoot) / "registry" / "HKLM.hive").string();
}

std::unique_ptr<RegistryApi> MakeHiveRegistry(const HiveRegistryOptions& options) {
  return std::make_unique<HiveRegistry>(options);
}

RegistryApi& PlatformRegistry() {
  // Never destroyed: threads that outlive main (or a library unload) may still call it.
  static HiveRegistry* registry = new HiveRegistry(HiveRegistryOptions{});
  return *registry;
}

}  // namespace os
