// The provider event sinks and the delivery of CredentialsChanged.
#include "provider/event_sinks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/thread.h"

namespace vornik::sinks {

namespace {

struct Record {
  ICredentialProviderEvents* sink = nullptr;  // null: the slot is free
  UINT_PTR context = 0;
  const void* owner = nullptr;  // null once closed
  DWORD thread = 0;             // the thread that opened it, the one that releases it
  bool changed = false;
  int inFlight = 0;
};

// More providers than this are never advised at once; a sink that finds no slot is
// released at once (it is then never told of changes).
constexpr int kSlots = 16;

struct Table {
  std::mutex lock;
  std::condition_variable idle;  // a call has returned
  Record records[kSlots];
};

Table& TheTable() {
  static Table* table = new Table();  // used by threads that may outlive static destruction
  return *table;
}

thread_local int t_hold = 0;
thread_local int t_delivering = 0;  // this thread is inside a CredentialsChanged call

// Under the lock: takes the closed sinks of this thread that no call uses, into out.
int TakeReleasable(Table& t, ICredentialProviderEvents** out) {
  const DWORD self = GetCurrentThreadId();
  int n = 0;
  for (Record& r : t.records) {
    if (r.sink != nullptr && r.owner == nullptr && r.inFlight == 0 && r.thread == self) {
      out[n++] = r.sink;
      r = Record{};
    }
  }
  return n;
}

void CloseLocked(Record& r) {
  r.owner = nullptr;
  r.changed = false;
}

}  // namespace

bool Open(const void* owner, ICredentialProviderEvents* sink, UINT_PTR context) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (Record& r : t.records) {
    if (r.sink != nullptr && r.owner == owner) CloseLocked(r);
  }
  if (sink == nullptr) return true;
  for (Record& r : t.records) {
    if (r.sink != nullptr) continue;
    r.sink = sink;
    r.context = context;
    r.owner = owner;
    r.thread = GetCurrentThreadId();
    return true;
  }
  return false;
}

void Close(const void* owner) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (Record& r : t.records) {
    if (r.sink != nullptr && r.owner == owner) CloseLocked(r);
  }
}

void MarkChanged(const void* owner) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (Record& r : t.records) {
    if (r.sink != nullptr && r.owner == owner) r.changed = true;
  }
}

void Deliver() {
  if (t_hold > 0) return;
  Table& t = TheTable();
  for (;;) {
    Record* record = nullptr;
    ICredentialProviderEvents* sink = nullptr;
    UINT_PTR context = 0;
    {
      std::lock_guard<std::mutex> lock(t.lock);
      for (Record& r : t.records) {
        if (r.sink != nullptr && r.owner != nullptr && r.changed) {
          r.changed = false;
          ++r.inFlight;
          record = &r;
          sink = r.sink;
          context = r.context;
          break;
        }
      }
    }
    if (record == nullptr) return;
    ++t_delivering;
    sink->CredentialsChanged(context);
    --t_delivering;
    {
      std::lock_guard<std::mutex> lock(t.lock);
      --record->inFlight;
    }
    t.idle.notify_all();
  }
}

void ReleaseClosed(DWORD milliseconds) {
  Table& t = TheTable();
  ICredentialProviderEvents* release[kSlots];
  int n = 0;
  {
    std::unique_lock<std::mutex> lock(t.lock);
    const DWORD self = GetCurrentThreadId();
    const auto done = [&] {
      for (const Record& r : t.records) {
        if (r.sink != nullptr && r.owner == nullptr && r.thread == self && r.inFlight > 0)
          return false;
      }
      return true;
    };
    // Inside a call of its own (a host that unadvises from CredentialsChanged) this thread
    // would wait for itself.
    if (milliseconds > 0 && t_delivering == 0)
      t.idle.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
    n = TakeReleasable(t, release);
  }
  for (int i = 0; i < n; ++i) release[i]->Release();
}

bool Busy() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.lock);
  for (const Record& r : t.records) {
    if (r.sink != nullptr && (r.owner == nullptr || r.inFlight > 0)) return true;
  }
  return false;
}

Hold::Hold() { ++t_hold; }
Hold::~Hold() { --t_hold; }

}  // namespace vornik::sinks
