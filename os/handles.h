// Owners of PC/SC and registry handles: each closes what it holds when it goes out of
// scope, so that no path forgets to release a context, disconnect a card, end a
// transaction or close a key.
//
// All four have the same shape: movable, not copyable; get() gives the handle (0 or null
// when empty), release() gives it up without closing it, reset(h) closes the one held and
// takes h. The PC/SC owners remember the os::PcscApi they were made with (os::Pcsc() unless
// given) and close through it with a checked call (os/pcsc_call.h), so a failing close is
// logged; the key owner closes through os::Registry(). Destructors never throw. The
// calls that open take the same PcscLog choice as PCSC_CALL / PCSC_CALL_QUIET.
//
//   os::ScopedContext ctx;
//   if (auto r = ctx.Establish(SCARD_SCOPE_USER); !r) return r.hr();
//   os::ScopedCard card(SCARD_LEAVE_CARD);
//   if (auto r = card.Connect(ctx.get(), reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx); !r)
//     return r.hr();
//   os::ScopedTransaction tx;
//   if (auto r = tx.Begin(card.get()); !r) return r.hr();
//   ... SCardTransmit(card.get(), os::PciFor(card.protocol()), ...)
#pragma once

#include "os/pcsc.h"
#include "os/pcsc_call.h"
#include "os/registry.h"

namespace os {

// An established PC/SC resource-manager context; SCardReleaseContext when dropped.
class ScopedContext {
 public:
  ScopedContext() noexcept : api_(&Pcsc()) {}
  explicit ScopedContext(PcscApi& api) noexcept : api_(&api) {}
  // Takes ownership of an established context.
  ScopedContext(SCARDCONTEXT h, PcscApi& api) noexcept : api_(&api), h_(h) {}
  ~ScopedContext() { reset(); }
  ScopedContext(ScopedContext&& o) noexcept : api_(o.api_), h_(o.release()) {}
  ScopedContext& operator=(ScopedContext&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      h_ = o.release();
    }
    return *this;
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  // Releases any context held, then establishes a new one (held on success).
  PcscResult Establish(DWORD scope, PcscLog log = PcscLog::kFailures,
                       std::source_location where = std::source_location::current()) noexcept;

  SCARDCONTEXT get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != 0; }
  PcscApi& api() const noexcept { return *api_; }
  SCARDCONTEXT release() noexcept {
    const SCARDCONTEXT h = h_;
    h_ = 0;
    return h;
  }
  void reset(SCARDCONTEXT h = 0) noexcept;

 private:
  PcscApi* api_;
  SCARDCONTEXT h_ = 0;
};

// A connected card; SCardDisconnect with the chosen disposition (SCARD_LEAVE_CARD,
// SCARD_RESET_CARD, SCARD_UNPOWER_CARD, SCARD_EJECT_CARD) when dropped.
class ScopedCard {
 public:
  explicit ScopedCard(DWORD disposition = SCARD_LEAVE_CARD) noexcept
      : api_(&Pcsc()), disposition_(disposition) {}
  ScopedCard(DWORD disposition, PcscApi& api) noexcept : api_(&api), disposition_(disposition) {}
  // Takes ownership of a connected card handle.
  ScopedCard(SCARDHANDLE h, DWORD protocol, DWORD disposition, PcscApi& api) noexcept
      : api_(&api), h_(h), protocol_(protocol), disposition_(disposition) {}
  ~ScopedCard() { reset(); }
  ScopedCard(ScopedCard&& o) noexcept
      : api_(o.api_), protocol_(o.protocol_), disposition_(o.disposition_) {
    h_ = o.release();
  }
  ScopedCard& operator=(ScopedCard&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      protocol_ = o.protocol_;
      disposition_ = o.disposition_;
      h_ = o.release();
    }
    return *this;
  }
  ScopedCard(const ScopedCard&) = delete;
  ScopedCard& operator=(const ScopedCard&) = delete;

  // Disconnects any card held (with its disposition), then connects; on success holds the
  // new handle and its active protocol.
  PcscResult Connect(SCARDCONTEXT ctx, LPCWSTR reader, DWORD shareMode, DWORD protocols,
                     PcscLog log = PcscLog::kFailures,
                     std::source_location where = std::source_location::current()) noexcept;

  SCARDHANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != 0; }
  PcscApi& api() const noexcept { return *api_; }
  // The protocol negotiated by Connect (or given with an adopted handle).
  DWORD protocol() const noexcept { return protocol_; }
  DWORD disposition() const noexcept { return disposition_; }
  // The disposition used when the card is disconnected from now on.
  void set_disposition(DWORD disposition) noexcept { disposition_ = disposition; }
  SCARDHANDLE release() noexcept {
    const SCARDHANDLE h = h_;
    h_ = 0;
    protocol_ = 0;
    return h;
  }
  // Disconnects the card held (with the current disposition) and takes h.
  void reset(SCARDHANDLE h = 0, DWORD protocol = 0) noexcept;

 private:
  PcscApi* api_;
  SCARDHANDLE h_ = 0;
  DWORD protocol_ = 0;
  DWORD disposition_;
};

// A transaction on a card: SCardEndTransaction with the chosen disposition when dropped.
// Holds the card handle only while the transaction is open; it does not own the card (drop
// the transaction before the card).
class ScopedTransaction {
 public:
  explicit ScopedTransaction(DWORD disposition = SCARD_LEAVE_CARD) noexcept
      : api_(&Pcsc()), disposition_(disposition) {}
  ScopedTransaction(DWORD disposition, PcscApi& api) noexcept
      : api_(&api), disposition_(disposition) {}
  ~ScopedTransaction() { reset(); }
  ScopedTransaction(ScopedTransaction&& o) noexcept
      : api_(o.api_), disposition_(o.disposition_) {
    h_ = o.release();
  }
  ScopedTransaction& operator=(ScopedTransaction&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      disposition_ = o.disposition_;
      h_ = o.release();
    }
    return *this;
  }
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;

  // Ends any transaction held, then begins one on card (held on success).
  PcscResult Begin(SCARDHANDLE card, PcscLog log = PcscLog::kFailures,
                   std::source_location where = std::source_location::current()) noexcept;
  // Ends the transaction now and reports how that went (success when none is open).
  PcscResult End(PcscLog log = PcscLog::kFailures,
                 std::source_location where = std::source_location::current()) noexcept;

  // The card handle of the open transaction, 0 when none is open.
  SCARDHANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != 0; }
  DWORD disposition() const noexcept { return disposition_; }
  void set_disposition(DWORD disposition) noexcept { disposition_ = disposition; }
  // Forgets the open transaction without ending it.
  SCARDHANDLE release() noexcept {
    const SCARDHANDLE h = h_;
    h_ = 0;
    return h;
  }
  // Ends the transaction held and takes one already begun on h.
  void reset(SCARDHANDLE h = 0) noexcept;

 private:
  PcscApi* api_;
  SCARDHANDLE h_ = 0;
  DWORD disposition_;
};

// An open registry key; RegCloseKey through os::Registry() when dropped. Predefined keys
// (HKEY_LOCAL_MACHINE ...) may be held; closing them is harmless.
class ScopedKey {
 public:
  ScopedKey() noexcept = default;
  explicit ScopedKey(HKEY h) noexcept : h_(h) {}
  ~ScopedKey() { reset(); }
  ScopedKey(ScopedKey&& o) noexcept : h_(o.release()) {}
  ScopedKey& operator=(ScopedKey&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  HKEY get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Closes any key held and gives the place for an out-parameter:
  //   RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put())
  PHKEY put() noexcept {
    reset();
    return &h_;
  }
  HKEY release() noexcept {
    const HKEY h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HKEY h = nullptr) noexcept;

 private:
  HKEY h_ = nullptr;
};

}  // namespace os
