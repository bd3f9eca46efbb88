// A bare pcsc-lite client for the benchmarks that measure through pcscd: pcsc-lite's own
// functions, loaded by name with its Linux types (DWORD = unsigned long, handles long), so
// that what it sees of the daemon is not shaped by our PC/SC layer.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

namespace bench {

// pcsc-lite's SCARD_READERSTATE.
struct LiteReaderState {
  const char* reader;
  void* userData;
  unsigned long currentState;
  unsigned long eventState;
  unsigned long atrLength;
  unsigned char atr[33];
};

// pcsc-lite's own functions, with its Linux types (DWORD = unsigned long, handles long).
struct Lite {
  struct IoRequest {
    unsigned long protocol;
    unsigned long length;
  };
  long (*EstablishContext)(unsigned long, const void*, const void*, long*);
  long (*ReleaseContext)(long);
  long (*IsValidContext)(long);
  long (*Cancel)(long);
  long (*ListReaders)(long, const char*, char*, unsigned long*);
  long (*FreeMemory)(long, const void*);
  long (*GetStatusChange)(long, unsigned long, LiteReaderState*, unsigned long);
  long (*Connect)(long, const char*, unsigned long, unsigned long, long*, unsigned long*);
  long (*Reconnect)(long, unsigned long, unsigned long, unsigned long, unsigned long*);
  long (*Disconnect)(long, unsigned long);
  long (*BeginTransaction)(long);
  long (*EndTransaction)(long, unsigned long);
  long (*Status)(long, char*, unsigned long*, unsigned long*, unsigned long*, unsigned char*,
                 unsigned long*);
  long (*Transmit)(long, const IoRequest*, const unsigned char*, unsigned long, IoRequest*,
                   unsigned char*, unsigned long*);
  long (*GetAttrib)(long, unsigned long, unsigned char*, unsigned long*);
  long (*Control)(long, unsigned long, const void*, unsigned long, void*, unsigned long,
                  unsigned long*);

  // Null when the library or one of its functions is missing.
  static const Lite* Get() {
    static const Lite* lite = []() -> const Lite* {
      void* h = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) return nullptr;
      static Lite l;
      bool ok = true;
      auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
        ok = ok && fn != nullptr;
      };
      get(l.EstablishContext, "SCardEstablishContext");
      get(l.ReleaseContext, "SCardReleaseContext");
      get(l.IsValidContext, "SCardIsValidContext");
      get(l.Cancel, "SCardCancel");
      get(l.ListReaders, "SCardListReaders");
      get(l.FreeMemory, "SCardFreeMemory");
      get(l.GetStatusChange, "SCardGetStatusChange");
      get(l.Connect, "SCardConnect");
      get(l.Reconnect, "SCardReconnect");
      get(l.Disconnect, "SCardDisconnect");
      get(l.BeginTransaction, "SCardBeginTransaction");
      get(l.EndTransaction, "SCardEndTransaction");
      get(l.Status, "SCardStatus");
      get(l.Transmit, "SCardTransmit");
      get(l.GetAttrib, "SCardGetAttrib");
      get(l.Control, "SCardControl");
      return ok ? &l : nullptr;
    }();
    return lite;
  }
};

constexpr unsigned long kLiteStatePresent = 0x0020, kLiteStateEmpty = 0x0010;
constexpr unsigned long kLiteShared = 2, kLiteT0orT1 = 3, kLiteReset = 1, kLiteUnpower = 2;

// A bare pcsc-lite client that waits for a card in reader and notes when pcscd tells it.
class PresenceWatch {
 public:
  PresenceWatch(const Lite& lite, std::string reader) : l_(lite), reader_(std::move(reader)) {
    l_.EstablishContext(2 /* SCARD_SCOPE_SYSTEM */, nullptr, nullptr, &context_);
    thread_ = std::thread([this] { Run(); });
    while (!waiting_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PresenceWatch() {
    l_.Cancel(context_);
    thread_.join();
    l_.ReleaseContext(context_);
  }
  // When pcscd reported the card present (epoch if it did not).
  std::chrono::steady_clock::time_point Noticed() const { return noticed_; }

 private:
  void Run() {
    LiteReaderState s{};
    s.reader = reader_.c_str();
    s.currentState = 0;
    l_.GetStatusChange(context_, 0, &s, 1);
    s.currentState = s.eventState & ~0x0002ul;  // without SCARD_STATE_CHANGED
    waiting_ = true;
    while ((s.currentState & kLiteStatePresent) == 0) {
      if (l_.GetStatusChange(context_, 0xFFFFFFFFul, &s, 1) != 0) return;
      if ((s.eventState & kLiteStatePresent) != 0) noticed_ = std::chrono::steady_clock::now();
      s.currentState = s.eventState & ~0x0002ul;
    }
  }

  const Lite& l_;
  std::string reader_;
  long context_ = 0;
  std::atomic<bool> waiting_{false};
  std::chrono::steady_clock::time_point noticed_{};
  std::thread thread_;
};

// Waits (at most 10 s) until pcscd reports reader empty: a card taken out and put back at
// once is answered SCARD_E_NOT_TRANSACTED by the driver for a while.
bool WaitEmpty(const Lite& l, const std::string& reader) {
  long context = 0;
  if (l.EstablishContext(2, nullptr, nullptr, &context) != 0) return false;
  LiteReaderState s{};
  s.reader = reader.c_str();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool empty = false;
  while (!empty && std::chrono::steady_clock::now() < until) {
    if (l.GetStatusChange(context, 1000, &s, 1) == 0x8010000Al) continue;  // timeout
    empty = (s.eventState & kLiteStateEmpty) != 0;
    s.currentState = s.eventState & ~0x0002ul;
  }
  l.ReleaseContext(context);
  return empty;
}


}  // namespace bench
