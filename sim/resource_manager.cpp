// The in-process PC/SC resource manager.
//
// One mutex guards the whole state; one condition variable announces every change (a card
// inserted, removed or reset, a reader added or removed, a connection opened or closed, a
// transaction ended, a cancel, a context released) and every blocked call re-checks its
// own condition when woken. Emulated cards are never called with that mutex held: a card
// or a control handler may call back into the manager. Calls into one reader's card (APDUs,
// resets, control codes) are serialised by that reader's own recursive mutex, so a
// handler that calls back on its own reader does not deadlock.
//
// Where this differs from winscard, and why:
// - A direct connection counts as a shared one for share modes (as pcsc-lite counts it),
//   so a CM5x21 control connection does not lock card sessions out of its reader.
// - The event counter in dwCurrentState is compared only when the caller passes a
//   non-zero counter; callers that do not track it are woken by state changes only.
// - The readers have no eject mechanism: SCARD_EJECT_CARD powers the card down, and
//   power-down and power-up are one card reset (Card::Reset) done when the disposition is
//   applied; SCARD_STATE_UNPOWERED is never reported.
// - A reset or power-down disposition from a handle while another handle holds the
//   transaction is applied as SCARD_LEAVE_CARD, so the holder's sequence is not broken.
// - SCardCancel ends the context's blocked status-change calls only; a wait for another
//   handle's transaction ends when that transaction does (or the card leaves).
// - A status-change call whose context is released by another thread ends with
//   SCARD_E_CANCELLED; calls still running when the manager is destroyed end with
//   SCARD_E_SERVICE_STOPPED and the destructor waits for them.
#include "sim/resource_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "os/codepage.h"
#include "os/nothrow.h"

namespace sim {

namespace {

constexpr DWORD kStateBits = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY |
                             SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE |
                             SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;
constexpr DWORD kKnownProtocols =
    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT;
constexpr size_t kMaxAtr = 36;                 // rgbAtr of SCARD_READERSTATEW
constexpr size_t kMaxMultiString = 1u << 16;   // longest card-name list read from a caller
constexpr DWORD kAttrFriendlyNameA = SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003);

bool IsPnP(LPCWSTR name) { return name != nullptr && std::wcscmp(name, os::kPnPNotification) == 0; }

// The protocols an ATR offers, in the order it offers them (ISO/IEC 7816-3: the low
// nibble of each TDi; no TD1 means T=0). TA2 puts the card in specific mode: then only
// the protocol in TA2's low nibble is spoken.
struct AtrProtocols {
  std::vector<DWORD> offered;
};

DWORD ProtocolBit(uint8_t t) {
  return t == 0 ? SCARD_PROTOCOL_T0 : t == 1 ? SCARD_PROTOCOL_T1 : 0;
}

AtrProtocols ParseProtocols(const Bytes& atr) {
  AtrProtocols result;
  if (atr.size() < 2) return result;
  // A PC/SC part 3 contactless ATR (3B 8n 80 01 ...) names T=0 in TD1 only to chain to
  // TD2; readers speak T=1 to such cards.
  if (atr.size() >= 4 && atr[0] == 0x3B && (atr[1] & 0xF0) == 0x80 && atr[2] == 0x80 &&
      atr[3] == 0x01) {
    result.offered.push_back(SCARD_PROTOCOL_T1);
    return result;
  }
  size_t pos = 1;  // T0, then each TDi in turn
  uint8_t y = atr[1] >> 4;
  for (int group = 1; (y & 8) != 0; ++group) {
    pos += ((y & 1) != 0) + ((y & 2) != 0) + ((y & 4) != 0) + 1;
    if (pos >= atr.size()) break;
    const uint8_t td = atr[pos];
    if (group == 1 && (td & 0x10) != 0 && pos + 1 < atr.size()) {
      // TA2 follows TD1 directly.
      result.offered.assign(1, ProtocolBit(atr[pos + 1] & 0x0F));
      if (result.offered[0] == 0) result.offered.clear();
      return result;
    }
    const DWORD bit = ProtocolBit(td & 0x0F);
    if (bit != 0 && std::find(result.offered.begin(), result.offered.end(), bit) ==
                        result.offered.end()) {
      result.offered.push_back(bit);
    }
    y = td >> 4;
  }
  if (pos == 1) result.offered.push_back(SCARD_PROTOCOL_T0);  // no TD1
  return result;
}

// Protocol negotiation: the first protocol that the card offers and the caller accepts
// (the card's default when accepted, else a PPS to another), else RAW when accepted.
LONG Negotiate(const Bytes& atr, DWORD preferred, DWORD* active) {
  if ((preferred & SCARD_PROTOCOL_DEFAULT) != 0) preferred |= SCARD_PROTOCOL_Tx;
  for (DWORD offered : ParseProtocols(atr).offered) {
    if ((preferred & offered) != 0) {
      *active = offered;
      return SCARD_S_SUCCESS;
    }
  }
  if ((preferred & SCARD_PROTOCOL_RAW) != 0) {
    *active = SCARD_PROTOCOL_RAW;
    return SCARD_S_SUCCESS;
  }
  return SCARD_E_PROTO_MISMATCH;
}

std::vector<wchar_t> MultiString(const std::vector<std::wstring>& names) {
  std::vector<wchar_t> out;
  for (const auto& n : names) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(L'\0');
  }
  if (out.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

// Reads a caller's multi-string; false when it is not terminated within kMaxMultiString.
bool ReadMultiString(LPCWSTR text, std::vector<std::wstring>* names) {
  names->clear();
  size_t i = 0;
  while (i < kMaxMultiString) {
    if (text[i] == L'\0') return true;
    std::wstring name;
    while (i < kMaxMultiString && text[i] != L'\0') name.push_back(text[i++]);
    if (i >= kMaxMultiString) return false;
    names->push_back(std::move(name));
    ++i;
  }
  return false;
}


}  // namespace

struct ResourceManager::Impl {
  struct Reader {
    std::wstring name;
    bool gone = false;  // removed from the manager; open handles still point here
    bool available = true;
    bool inserting = false;  // a card is being powered up for this reader
    std::shared_ptr<const ControlHandler> control;
    std::shared_ptr<Card> card;
    uint64_t insertion = 0;  // id of the card inside (0: none); a new id per insertion
    Bytes atr;
    bool mute = false;
    uint64_t resets = 0;  // bumped by every reset; handles remember the value they saw
    uint16_t events = 0;  // insertions and removals, the upper word of dwEventState
    SCARDHANDLE txHolder = 0;
    int txDepth = 0;
    std::shared_ptr<std::recursive_mutex> cardMu = std::make_shared<std::recursive_mutex>();
  };
  struct Context {
    bool released = false;
    uint64_t cancels = 0;
    std::set<SCARDHANDLE> handles;
  };
  struct Handle {
    SCARDCONTEXT context = 0;
    std::shared_ptr<Reader> reader;
    DWORD share = 0;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    uint64_t insertion = 0;
    uint64_t resets = 0;
  };
  struct Allocation {
    SCARDCONTEXT context = 0;
    std::unique_ptr<std::max_align_t[]> memory;
  };
  struct Injection {
    LONG status = SCARD_S_SUCCESS;
    int count = 0;
  };

  // Entry and exit of every call: counts the call (the destructor waits for running
  // calls), consumes an injected failure, and holds the state lock.
  class Scope {
   public:
    Scope(Impl& impl, Call call) : impl_(impl), lk(impl.mu, std::defer_lock) {
      impl_.RunHook(call);
      lk.lock();
      ++impl_.active;
      if (impl_.shutdown) {
        injected = true;
        status = SCARD_E_SERVICE_STOPPED;
        return;
      }
      auto it = impl_.injections.find(call);
      if (it != impl_.injections.end() && it->second.count != 0) {
        injected = true;
        status = it->second.status;
        if (it->second.count > 0 && --it->second.count == 0) impl_.injections.erase(it);
      }
    }
    ~Scope() {
      if (!lk.owns_lock()) lk.lock();
      --impl_.active;
      if (impl_.shutdown) impl_.cv.notify_all();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Impl& impl_;
    std::unique_lock<std::mutex> lk;
    bool injected = false;
    LONG status = SCARD_S_SUCCESS;
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Reader>> readers;
  std::map<SCARDCONTEXT, std::shared_ptr<Context>> contexts;
  std::map<SCARDHANDLE, std::shared_ptr<Handle>> handles;
  std::map<const void*, Allocation> allocations;
  std::map<Call, Injection> injections;
  // Call hooks: their own lock, so that a hook may call the resource manager.
  std::mutex hookMu;
  std::map<Call, std::function<void()>> hooks;
  void RunHook(Call call) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(hookMu);
      auto it = hooks.find(call);
      if (it == hooks.end()) return;
      hook = it->second;
    }
    hook();
  }
  std::optional<os::CardDatabase> database;
  ULONG_PTR nextHandle = 0x5C010000;
  uint64_t nextInsertion = 1;
  size_t blocked = 0;
  size_t active = 0;
  bool shutdown = false;

  ULONG_PTR NewHandleValue() {
    nextHandle += 0x1F1;  // odd steps: handle values are not small or consecutive
    return nextHandle;
  }

  std::shared_ptr<Reader> FindReader(const wchar_t* name) const {
    if (name == nullptr) return nullptr;
    for (const auto& r : readers) {
      if (r->name == name) return r;
    }
    return nullptr;
  }
  std::shared_ptr<Reader> FindReader(const std::wstring& name) const {
    return FindReader(name.c_str());
  }
  std::shared_ptr<Context> FindContext(SCARDCONTEXT h) const {
    auto it = contexts.find(h);
    return it == contexts.end() ? nullptr : it->second;
  }
  std::shared_ptr<Handle> FindHandle(SCARDHANDLE h) const {
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second;
  }
  // Context argument of the calls that accept a null context.
  bool ContextOk(SCARDCONTEXT h) const { return h == 0 || contexts.count(h) != 0; }

  // Whether a handle still reaches its card: the reader is there, and (unless it is a
  // direct connection) the card it connected to has neither left nor been reset since.
  static LONG Check(const Handle& h, bool needCard) {
    const Reader& r = *h.reader;
    if (r.gone || !r.available) return SCARD_E_READER_UNAVAILABLE;
    if (h.share == SCARD_SHARE_DIRECT) {
      if (needCard && r.card == nullptr) return SCARD_E_NO_SMARTCARD;
      if (needCard && r.mute) return SCARD_W_UNRESPONSIVE_CARD;
      return SCARD_S_SUCCESS;
    }
    if (h.insertion != r.insertion) return SCARD_W_REMOVED_CARD;
    if (h.resets != r.resets) return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
  }

  // Connections that hold the reader's current card (direct ones count as shared).
  void Sharing(const Reader& r, SCARDHANDLE except, int* shared, int* exclusive) const {
    *shared = 0;
    *exclusive = 0;
    for (const auto& [value, h] : handles) {
      if (value == except || h->reader.get() != &r) continue;
      if (h->share == SCARD_SHARE_DIRECT) {
        ++*shared;
      } else if (h->insertion == r.insertion && r.insertion != 0) {
        ++(h->share == SCARD_SHARE_EXCLUSIVE ? *exclusive : *shared);
      }
    }
  }

  DWORD ReaderState(const Reader& r) const {
    const DWORD counter = static_cast<DWORD>(r.events) << 16;
    if (!r.available) return SCARD_STATE_UNAVAILABLE | counter;
    if (r.card == nullptr) return SCARD_STATE_EMPTY | counter;
    DWORD state = SCARD_STATE_PRESENT | counter;
    if (r.mute) state |= SCARD_STATE_MUTE;
    int shared = 0;
    int exclusive = 0;
    Sharing(r, 0, &shared, &exclusive);
    if (exclusive > 0) {
      state |= SCARD_STATE_EXCLUSIVE;
    } else if (shared > 0) {
      state |= SCARD_STATE_INUSE;
    }
    return state;
  }

  size_t LiveReaderCount() const { return readers.size(); }

  // Fills one reader-state record with the present state; true when it differs from what
  // the caller believes (dwCurrentState).
  bool Evaluate(SCARD_READERSTATEW& rs, bool atrMatch, const std::vector<std::wstring>* cards) {
    const DWORD current = rs.dwCurrentState;
    if (IsPnP(rs.szReader)) {
      const DWORD count = static_cast<DWORD>(LiveReaderCount());
      const bool changed = (current >> 16) != (count & 0xFFFF);
      rs.dwEventState = (count << 16) | (changed ? SCARD_STATE_CHANGED : 0);
      rs.cbAtr = 0;
      return changed;
    }
    auto reader = FindReader(rs.szReader);
    if (reader == nullptr) {
      // Documented for SCARD_STATE_UNKNOWN: CHANGED and IGNORE come with it.
      const bool changed = (current & SCARD_STATE_UNKNOWN) == 0;
      rs.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED;
      rs.cbAtr = 0;
      return changed;
    }
    DWORD state = ReaderState(*reader);
    const bool hasAtr = reader->card != nullptr && !reader->mute && reader->available;
    if (atrMatch && hasAtr && cards != nullptr && database.has_value()) {
      for (const auto& name : *cards) {
        if (database->Matches(name, reader->atr.data(), reader->atr.size())) {
          state |= SCARD_STATE_ATRMATCH;
          break;
        }
      }
    }
    const DWORD compared = kStateBits | (atrMatch ? SCARD_STATE_ATRMATCH : 0);
    bool changed = (current & compared) != (state & compared);
    const DWORD knownCount = current >> 16;
    if (knownCount != 0 && knownCount != (state >> 16)) changed = true;
    rs.dwEventState = state | (changed ? SCARD_STATE_CHANGED : 0);
    if (hasAtr) {
      rs.cbAtr = static_cast<DWORD>(std::min(reader->atr.size(), kMaxAtr));
      std::memcpy(rs.rgbAtr, reader->atr.data(), rs.cbAtr);
    } else {
      rs.cbAtr = 0;
    }
    return changed;
  }

  void* Allocate(SCARDCONTEXT owner, size_t bytes) {
    const size_t units = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    Allocation a;
    a.context = owner;
    a.memory.reset(new std::max_align_t[units == 0 ? 1 : units]);
    void* p = a.memory.get();
    allocations.emplace(p, std::move(a));
    return p;
  }

  // Whether `count` elements fit the caller's buffer (WinSCard's rules: SCARD_AUTOALLOCATE
  // needs a place for the pointer; a null buffer asks only for the length).
  static LONG Fits(const void* buf, const DWORD* len, size_t count) {
    if (*len == SCARD_AUTOALLOCATE) {
      return buf == nullptr ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS;
    }
    if (buf != nullptr && *len < count) return SCARD_E_INSUFFICIENT_BUFFER;
    return SCARD_S_SUCCESS;
  }

  LONG Deliver(SCARDCONTEXT owner, const void* data, size_t count, size_t elemSize, void* buf,
               DWORD* len) {
    const LONG fits = Fits(buf, len, count);
    if (fits != SCARD_S_SUCCESS) {
      if (fits == SCARD_E_INSUFFICIENT_BUFFER) *len = static_cast<DWORD>(count);
      return fits;
    }
    if (*len == SCARD_AUTOALLOCATE) {
      void* mem = Allocate(owner, count * elemSize);
      if (count != 0) std::memcpy(mem, data, count * elemSize);
      *static_cast<void**>(buf) = mem;
    } else if (buf != nullptr && count != 0) {
      std::memcpy(buf, data, count * elemSize);
    }
    *len = static_cast<DWORD>(count);
    return SCARD_S_SUCCESS;
  }

  void CloseHandle(SCARDHANDLE value) {
    auto it = handles.find(value);
    if (it == handles.end()) return;
    Reader& r = *it->second->reader;
    if (r.txHolder == value) {
      r.txHolder = 0;
      r.txDepth = 0;
    }
    auto ctx = FindContext(it->second->context);
    if (ctx != nullptr) ctx->handles.erase(value);
    handles.erase(it);
    cv.notify_all();
  }

  // Waits while another handle holds the card's transaction. Re-checks the handle after
  // every wake-up; returns its status when it can no longer proceed.
  LONG WaitForTransaction(std::unique_lock<std::mutex>& lk, SCARDHANDLE value, bool needCard) {
    for (;;) {
      auto h = FindHandle(value);
      if (h == nullptr) return SCARD_E_INVALID_HANDLE;
      const LONG rv = Check(*h, needCard);
      if (rv != SCARD_S_SUCCESS) return rv;
      if (shutdown) return SCARD_E_SERVICE_STOPPED;
      if (h->reader->txHolder == 0 || h->reader->txHolder == value) return SCARD_S_SUCCESS;
      ++blocked;
      cv.wait(lk);
      --blocked;
    }
  }

  // Resets the reader's card: every handle but `keep` sees SCARD_W_RESET_CARD until it
  // reconnects. Calls the card without the state lock; returns with the lock released.
  void ResetCard(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Reader>& r,
                 SCARDHANDLE keep) {
    ++r->resets;
    if (auto h = FindHandle(keep)) h->resets = r->resets;
    auto card = r->card;
    auto cardMu = r->cardMu;
    const uint64_t insertion = r->insertion;
    cv.notify_all();
    lk.unlock();
    if (card == nullptr) return;
    Bytes atr;
    bool mute = false;
    {
      std::lock_guard<std::recursive_mutex> cg(*cardMu);
      card->Reset();
      atr = card->Atr();
      mute = card->Mute();
    }
    lk.lock();
    if (r->insertion == insertion && r->card == card) {
      r->atr = std::move(atr);
      if (r->atr.size() > kMaxAtr) r->atr.resize(kMaxAtr);
      if (r->mute != mute) {
        r->mute = mute;
        cv.notify_all();
      }
    }
    lk.unlock();
  }

  LONG EnsureDatabase(std::unique_lock<std::mutex>& lk) {
    if (database.has_value()) return SCARD_S_SUCCESS;
    lk.unlock();
    os::CardDatabase db;
    std::string error;
    const bool ok = db.LoadFile(os::CardDatabasePath(), &error);
    lk.lock();
    if (database.has_value()) return SCARD_S_SUCCESS;
    if (!ok) return SCARD_F_INTERNAL_ERROR;  // retried on the next lookup
    database = std::move(db);
    return SCARD_S_SUCCESS;
  }
};

ResourceManager::ResourceManager() : impl_(std::make_unique<Impl>()) {}

ResourceManager::~ResourceManager() {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->shutdown = true;
  impl_->cv.notify_all();
  impl_->cv.wait(lk, [this] { return impl_->active == 0; });
}

// ---- Readers and cards -------------------------------------------------------------

bool ResourceManager::AddReader(const std::wstring& name) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (name.empty() || name == os::kPnPNotification || impl_->FindReader(name) != nullptr) {
    return false;
  }
  auto r = std::make_shared<Impl::Reader>();
  r->name = name;
  impl_->readers.push_back(std::move(r));
  impl_->cv.notify_all();
  return true;
}

bool ResourceManager::RemoveReader(const std::wstring& name) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto it = impl_->readers.begin(); it != impl_->readers.end(); ++it) {
    if ((*it)->name != name) continue;
    Impl::Reader& r = **it;
    r.gone = true;
    r.card = nullptr;
    r.insertion = 0;
    r.txHolder = 0;
    r.txDepth = 0;
    impl_->readers.erase(it);
    impl_->cv.notify_all();
    return true;
  }
  return false;
}

std::vector<std::wstring> ResourceManager::Readers() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<std::wstring> names;
  for (const auto& r : impl_->readers) names.push_back(r->name);
  return names;
}

void ResourceManager::SetControlHandler(const std::wstring& reader, ControlHandler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto r = impl_->FindReader(reader);
  if (r == nullptr) return;
  r->control = handler ? std::make_shared<const ControlHandler>(std::move(handler)) : nullptr;
}

bool ResourceManager::SetReaderAvailable(const std::wstring& reader, bool available) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto r = impl_->FindReader(reader);
  if (r == nullptr) return false;
  if (r->available != available) {
    r->available = available;
    impl_->cv.notify_all();
  }
  return true;
}

bool ResourceManager::InsertCard(const std::wstring& reader, std::shared_ptr<Card> card) {
  if (card == nullptr) return false;
  std::shared_ptr<Impl::Reader> r;
  std::shared_ptr<std::recursive_mutex> cardMu;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    r = impl_->FindReader(reader);
    if (r == nullptr || r->card != nullptr || r->inserting) return false;
    for (const auto& other : impl_->readers) {
      if (other->card == card) return false;  // one card object, one reader
    }
    r->inserting = true;
    cardMu = r->cardMu;
  }
  // Power-up outside the lock: the card may call back.
  Bytes atr;
  bool mute = false;
  {
    std::lock_guard<std::recursive_mutex> cg(*cardMu);
    card->Reset();
    atr = card->Atr();
    mute = card->Mute();
  }
  std::lock_guard<std::mutex> lk(impl_->mu);
  r->inserting = false;
  if (r->gone || atr.size() > kMaxAtr || (atr.empty() && !mute)) return false;
  r->card = std::move(card);
  r->insertion = impl_->nextInsertion++;
  r->atr = std::move(atr);
  r->mute = mute;
  ++r->resets;
  ++r->events;
  impl_->cv.notify_all();
  return true;
}

bool ResourceManager::RemoveCard(const std::wstring& reader) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto r = impl_->FindReader(reader);
  if (r == nullptr || r->card == nullptr) return false;
  r->card = nullptr;
  // The lock that gives the card one command at a time goes with it: a command still
  // running on the card that left (one whose answer a test holds) keeps its own, and the
  // next card is powered up and answers without waiting for it.
  r->cardMu = std::make_shared<std::recursive_mutex>();
  r->insertion = 0;
  r->atr.clear();
  r->mute = false;
  r->txHolder = 0;
  r->txDepth = 0;
  ++r->events;
  impl_->cv.notify_all();
  return true;
}

bool ResourceManager::ResetCard(const std::wstring& reader) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  auto r = impl_->FindReader(reader);
  if (r == nullptr || r->card == nullptr) return false;
  // A reset from outside ends every transaction on the card.
  r->txHolder = 0;
  r->txDepth = 0;
  impl_->ResetCard(lk, r, 0);
  return true;
}

void ResourceManager::SetCardDatabase(os::CardDatabase db) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->database = std::move(db);
}

void ResourceManager::InjectFailure(Call call, LONG status, int count) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (count == 0) {
    impl_->injections.erase(call);
  } else {
    impl_->injections[call] = Impl::Injection{status, count};
  }
}

void ResourceManager::SetCallHook(Call call, std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(impl_->hookMu);
  if (hook) {
    impl_->hooks[call] = std::move(hook);
  } else {
    impl_->hooks.erase(call);
  }
}

void ResourceManager::ClearFailures() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->injections.clear();
}

size_t ResourceManager::BlockedCalls() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->blocked;
}

size_t ResourceManager::ContextCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->contexts.size();
}

bool ResourceManager::ContextIsOpen(SCARDCONTEXT hContext) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->FindContext(hContext) != nullptr;
}

size_t ResourceManager::HandleCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->handles.size();
}

size_t ResourceManager::AllocationCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->allocations.size();
}

// ---- Contexts and memory -----------------------------------------------------------

LONG ResourceManager::SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID,
                                            LPSCARDCONTEXT phContext) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::EstablishContext);
    if (s.injected) return s.status;
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_TERMINAL &&
        dwScope != SCARD_SCOPE_SYSTEM) {
      return SCARD_E_INVALID_VALUE;
    }
    const SCARDCONTEXT h = impl_->NewHandleValue();
    impl_->contexts.emplace(h, std::make_shared<Impl::Context>());
    *phContext = h;
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardReleaseContext(SCARDCONTEXT hContext) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::ReleaseContext);
    if (s.injected) return s.status;
    auto ctx = impl_->FindContext(hContext);
    if (ctx == nullptr) return SCARD_E_INVALID_HANDLE;
    // As winscard: the context's card handles and SCARD_AUTOALLOCATE memory go with it.
    // Without a copy of the set: a release must not fail for want of memory.
    while (!ctx->handles.empty()) impl_->CloseHandle(*ctx->handles.begin());
    for (auto it = impl_->allocations.begin(); it != impl_->allocations.end();) {
      it = it->second.context == hContext ? impl_->allocations.erase(it) : std::next(it);
    }
    ctx->released = true;
    impl_->contexts.erase(hContext);
    impl_->cv.notify_all();
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardCancel(SCARDCONTEXT hContext) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Cancel);
    if (s.injected) return s.status;
    auto ctx = impl_->FindContext(hContext);
    if (ctx == nullptr) return SCARD_E_INVALID_HANDLE;
    // Only calls blocked now see it: each remembers the count when it starts waiting.
    ++ctx->cancels;
    impl_->cv.notify_all();
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::FreeMemory);
    if (s.injected) return s.status;
    if (!impl_->ContextOk(hContext)) return SCARD_E_INVALID_HANDLE;
    if (pvMem == nullptr) return SCARD_S_SUCCESS;
    auto it = impl_->allocations.find(pvMem);
    if (it == impl_->allocations.end()) return SCARD_E_INVALID_PARAMETER;
    impl_->allocations.erase(it);
    return SCARD_S_SUCCESS;
  });
}

// ---- Readers and status --------------------------------------------------------------

LONG ResourceManager::SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups,
                                        LPWSTR mszReaders, LPDWORD pcchReaders) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::ListReaders);
    if (s.injected) return s.status;
    if (!impl_->ContextOk(hContext)) return SCARD_E_INVALID_HANDLE;
    if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
    bool all = true;
    if (mszGroups != nullptr && mszGroups[0] != L'\0') {
      std::vector<std::wstring> groups;
      if (!ReadMultiString(mszGroups, &groups)) return SCARD_E_INVALID_PARAMETER;
      // Every reader here belongs to the standard groups and to no other.
      all = false;
      for (const auto& g : groups) {
        all = all || g == L"SCard$AllReaders" || g == L"SCard$DefaultReaders" ||
              g == L"SCard$LocalReaders" || g == L"SCard$SystemReaders";
      }
    }
    std::vector<std::wstring> names;
    if (all) {
      for (const auto& r : impl_->readers) names.push_back(r->name);
    }
    if (names.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    const std::vector<wchar_t> multi = MultiString(names);
    return impl_->Deliver(hContext, multi.data(), multi.size(), sizeof(wchar_t), mszReaders,
                          pcchReaders);
  });
}

LONG ResourceManager::SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                            LPSCARD_READERSTATEW rgReaderStates,
                                            DWORD cReaders) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::GetStatusChange);
    if (s.injected) return s.status;
    auto ctx = impl_->FindContext(hContext);
    if (ctx == nullptr) return SCARD_E_INVALID_HANDLE;
    if (cReaders > 0 && rgReaderStates == nullptr) return SCARD_E_INVALID_PARAMETER;
    for (DWORD i = 0; i < cReaders; ++i) {
      const SCARD_READERSTATEW& rs = rgReaderStates[i];
      if ((rs.dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
      if (rs.szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
      if (!IsPnP(rs.szReader) && impl_->FindReader(rs.szReader) == nullptr) {
        return SCARD_E_UNKNOWN_READER;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(dwTimeout);
    const uint64_t cancels = ctx->cancels;
    for (;;) {
      bool changed = false;
      for (DWORD i = 0; i < cReaders; ++i) {
        SCARD_READERSTATEW& rs = rgReaderStates[i];
        if ((rs.dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
        changed = impl_->Evaluate(rs, false, nullptr) || changed;
      }
      if (changed) return SCARD_S_SUCCESS;
      if (dwTimeout == 0) return SCARD_E_TIMEOUT;
      if (ctx->released || ctx->cancels != cancels) return SCARD_E_CANCELLED;
      if (impl_->shutdown) return SCARD_E_SERVICE_STOPPED;
      ++impl_->blocked;
      if (dwTimeout == INFINITE) {
        impl_->cv.wait(s.lk);
      } else {
        impl_->cv.wait_until(s.lk, deadline);
      }
      --impl_->blocked;
      if (dwTimeout != INFINITE && std::chrono::steady_clock::now() >= deadline) {
        bool late = false;
        for (DWORD i = 0; i < cReaders; ++i) {
          SCARD_READERSTATEW& rs = rgReaderStates[i];
          if ((rs.dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
          late = impl_->Evaluate(rs, false, nullptr) || late;
        }
        if (late) return SCARD_S_SUCCESS;
        if (ctx->released || ctx->cancels != cancels) return SCARD_E_CANCELLED;
        return SCARD_E_TIMEOUT;
      }
    }
  });
}

// ---- Connections -------------------------------------------------------------------

LONG ResourceManager::SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                                    DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                                    LPDWORD pdwActiveProtocol) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Connect);
    if (s.injected) return s.status;
    auto ctx = impl_->FindContext(hContext);
    if (ctx == nullptr) return SCARD_E_INVALID_HANDLE;
    if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) {
      return SCARD_E_INVALID_PARAMETER;
    }
    if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE &&
        dwShareMode != SCARD_SHARE_DIRECT) {
      return SCARD_E_INVALID_VALUE;
    }
    if ((dwPreferredProtocols & ~kKnownProtocols) != 0) return SCARD_E_INVALID_VALUE;
    auto r = impl_->FindReader(szReader);
    if (r == nullptr) return SCARD_E_UNKNOWN_READER;
    if (!r->available) return SCARD_E_READER_UNAVAILABLE;
    const bool direct = dwShareMode == SCARD_SHARE_DIRECT;
    if (!direct) {
      if (r->card == nullptr) return SCARD_E_NO_SMARTCARD;
      if (r->mute) return SCARD_W_UNRESPONSIVE_CARD;
    }
    int shared = 0;
    int exclusive = 0;
    impl_->Sharing(*r, 0, &shared, &exclusive);
    if (exclusive > 0 || (dwShareMode == SCARD_SHARE_EXCLUSIVE && shared > 0)) {
      return SCARD_E_SHARING_VIOLATION;
    }
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    if (!direct || (dwPreferredProtocols != 0 && r->card != nullptr && !r->mute)) {
      const LONG rv = Negotiate(r->atr, dwPreferredProtocols, &protocol);
      if (rv != SCARD_S_SUCCESS) return rv;
    }
    auto h = std::make_shared<Impl::Handle>();
    h->context = hContext;
    h->reader = r;
    h->share = dwShareMode;
    h->protocol = protocol;
    h->insertion = r->insertion;
    h->resets = r->resets;
    const SCARDHANDLE value = impl_->NewHandleValue();
    // Both records or neither: a handle the context does not know would outlive it.
    ctx->handles.insert(value);
    try {
      impl_->handles.emplace(value, h);
    } catch (...) {
      ctx->handles.erase(value);
      throw;
    }
    impl_->cv.notify_all();  // INUSE / EXCLUSIVE changed
    *phCard = value;
    *pdwActiveProtocol = protocol;
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode,
                                     DWORD dwPreferredProtocols, DWORD dwInitialization,
                                     LPDWORD pdwActiveProtocol) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Reconnect);
    if (s.injected) return s.status;
    if (impl_->FindHandle(hCard) == nullptr) return SCARD_E_INVALID_HANDLE;
    if (pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE &&
        dwShareMode != SCARD_SHARE_DIRECT) {
      return SCARD_E_INVALID_VALUE;
    }
    if (dwInitialization != SCARD_LEAVE_CARD && dwInitialization != SCARD_RESET_CARD &&
        dwInitialization != SCARD_UNPOWER_CARD) {
      return SCARD_E_INVALID_VALUE;
    }
    if ((dwPreferredProtocols & ~kKnownProtocols) != 0) return SCARD_E_INVALID_VALUE;
    for (;;) {
      auto h = impl_->FindHandle(hCard);
      if (h == nullptr) return SCARD_E_INVALID_HANDLE;
      auto r = h->reader;
      if (r->gone || !r->available) return SCARD_E_READER_UNAVAILABLE;
      if (impl_->shutdown) return SCARD_E_SERVICE_STOPPED;
      const bool direct = dwShareMode == SCARD_SHARE_DIRECT;
      if (!direct) {
        if (r->card == nullptr) return SCARD_E_NO_SMARTCARD;
        if (r->mute) return SCARD_W_UNRESPONSIVE_CARD;
      }
      int shared = 0;
      int exclusive = 0;
      impl_->Sharing(*r, hCard, &shared, &exclusive);
      if (exclusive > 0 || (dwShareMode == SCARD_SHARE_EXCLUSIVE && shared > 0)) {
        return SCARD_E_SHARING_VIOLATION;
      }
      // A reset waits for another handle's transaction to end.
      if (dwInitialization != SCARD_LEAVE_CARD && r->txHolder != 0 && r->txHolder != hCard) {
        ++impl_->blocked;
        impl_->cv.wait(s.lk);
        --impl_->blocked;
        continue;
      }
      DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
      if (!direct || (dwPreferredProtocols != 0 && r->card != nullptr && !r->mute)) {
        const LONG rv = Negotiate(r->atr, dwPreferredProtocols, &protocol);
        if (rv != SCARD_S_SUCCESS) return rv;
      }
      h->share = dwShareMode;
      h->protocol = protocol;
      h->insertion = r->insertion;
      h->resets = r->resets;
      *pdwActiveProtocol = protocol;
      impl_->cv.notify_all();
      if (dwInitialization != SCARD_LEAVE_CARD && r->card != nullptr) {
        impl_->ResetCard(s.lk, r, hCard);
      }
      return SCARD_S_SUCCESS;
    }
  });
}

LONG ResourceManager::SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Disconnect);
    if (s.injected) return s.status;
    auto h = impl_->FindHandle(hCard);
    if (h == nullptr) return SCARD_E_INVALID_HANDLE;
    if (dwDisposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    auto r = h->reader;
    bool reset = dwDisposition != SCARD_LEAVE_CARD && impl_->Check(*h, true) == SCARD_S_SUCCESS &&
                 r->card != nullptr && !r->mute;
    if (r->txHolder != 0 && r->txHolder != hCard) reset = false;
    impl_->CloseHandle(hCard);
    if (reset) impl_->ResetCard(s.lk, r, 0);
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardBeginTransaction(SCARDHANDLE hCard) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::BeginTransaction);
    if (s.injected) return s.status;
    const LONG rv = impl_->WaitForTransaction(s.lk, hCard, false);
    if (rv != SCARD_S_SUCCESS) return rv;
    auto h = impl_->FindHandle(hCard);
    h->reader->txHolder = hCard;
    ++h->reader->txDepth;
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::EndTransaction);
    if (s.injected) return s.status;
    auto h = impl_->FindHandle(hCard);
    if (h == nullptr) return SCARD_E_INVALID_HANDLE;
    if (dwDisposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    const LONG rv = impl_->Check(*h, false);
    if (rv != SCARD_S_SUCCESS) return rv;
    auto r = h->reader;
    if (r->txHolder != hCard) return SCARD_E_NOT_TRANSACTED;
    if (--r->txDepth <= 0) {
      r->txDepth = 0;
      r->txHolder = 0;
      impl_->cv.notify_all();
    }
    if (dwDisposition != SCARD_LEAVE_CARD && r->card != nullptr && !r->mute) {
      impl_->ResetCard(s.lk, r, hCard);
    }
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames,
                                   LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
                                   LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Status);
    if (s.injected) return s.status;
    auto h = impl_->FindHandle(hCard);
    if (h == nullptr) return SCARD_E_INVALID_HANDLE;
    if ((mszReaderNames != nullptr && pcchReaderLen == nullptr) ||
        (pbAtr != nullptr && pcbAtrLen == nullptr)) {
      return SCARD_E_INVALID_PARAMETER;
    }
    const LONG rv = impl_->Check(*h, false);
    if (rv != SCARD_S_SUCCESS) return rv;
    const Impl::Reader& r = *h->reader;
    const std::vector<wchar_t> names = MultiString({r.name});
    Bytes atr;
    DWORD state = SCARD_ABSENT;
    if (r.card != nullptr) {
      if (r.mute) {
        state = SCARD_PRESENT;
      } else {
        atr = r.atr;
        state = h->protocol != SCARD_PROTOCOL_UNDEFINED ? SCARD_SPECIFIC : SCARD_POWERED;
      }
    }
    // Both buffers are checked before either is written.
    LONG fitNames = pcchReaderLen != nullptr ? Impl::Fits(mszReaderNames, pcchReaderLen, names.size())
                                             : SCARD_S_SUCCESS;
    LONG fitAtr = pcbAtrLen != nullptr ? Impl::Fits(pbAtr, pcbAtrLen, atr.size()) : SCARD_S_SUCCESS;
    if (fitNames == SCARD_E_INVALID_PARAMETER || fitAtr == SCARD_E_INVALID_PARAMETER) {
      return SCARD_E_INVALID_PARAMETER;
    }
    if (fitNames != SCARD_S_SUCCESS || fitAtr != SCARD_S_SUCCESS) {
      if (fitNames != SCARD_S_SUCCESS) *pcchReaderLen = static_cast<DWORD>(names.size());
      if (fitAtr != SCARD_S_SUCCESS) *pcbAtrLen = static_cast<DWORD>(atr.size());
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (pcchReaderLen != nullptr) {
      impl_->Deliver(h->context, names.data(), names.size(), sizeof(wchar_t), mszReaderNames,
                     pcchReaderLen);
    }
    if (pcbAtrLen != nullptr) impl_->Deliver(h->context, atr.data(), atr.size(), 1, pbAtr, pcbAtrLen);
    if (pdwState != nullptr) *pdwState = state;
    if (pdwProtocol != nullptr) *pdwProtocol = h->protocol;
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                                    LPCBYTE pbSendBuffer, DWORD cbSendLength,
                                    SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                                    LPDWORD pcbRecvLength) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Transmit);
    if (s.injected) return s.status;
    auto h = impl_->FindHandle(hCard);
    if (h == nullptr) return SCARD_E_INVALID_HANDLE;
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || cbSendLength == 0 ||
        pbRecvBuffer == nullptr || pcbRecvLength == nullptr ||
        pioSendPci->cbPciLength < sizeof(SCARD_IO_REQUEST)) {
      return SCARD_E_INVALID_PARAMETER;
    }
    LONG rv = impl_->Check(*h, true);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (h->protocol == SCARD_PROTOCOL_UNDEFINED || pioSendPci->dwProtocol != h->protocol) {
      return SCARD_E_PROTO_MISMATCH;
    }
    rv = impl_->WaitForTransaction(s.lk, hCard, true);
    if (rv != SCARD_S_SUCCESS) return rv;
    auto r = h->reader;
    auto card = r->card;
    auto cardMu = r->cardMu;
    const DWORD protocol = h->protocol;
    s.lk.unlock();

    const Bytes command(pbSendBuffer, pbSendBuffer + cbSendLength);
    Bytes response;
    {
      std::lock_guard<std::recursive_mutex> cg(*cardMu);
      response = card->Transmit(command);
    }
    if (response.empty()) return SCARD_F_COMM_ERROR;  // not even a status word
    if (response.size() > *pcbRecvLength) {
      *pcbRecvLength = static_cast<DWORD>(response.size());
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(pbRecvBuffer, response.data(), response.size());
    *pcbRecvLength = static_cast<DWORD>(response.size());
    if (pioRecvPci != nullptr) {
      pioRecvPci->dwProtocol = protocol;
      pioRecvPci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return SCARD_S_SUCCESS;
  });
}

LONG ResourceManager::SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                                     LPDWORD pcbAttrLen) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::GetAttrib);
    if (s.injected) return s.status;
    auto h = impl_->FindHandle(hCard);
    if (h == nullptr) return SCARD_E_INVALID_HANDLE;
    if (pcbAttrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
    const LONG rv = impl_->Check(*h, dwAttrId == SCARD_ATTR_ATR_STRING);
    if (rv != SCARD_S_SUCCESS) return rv;
    const Impl::Reader& r = *h->reader;
    Bytes value;
    if (dwAttrId == SCARD_ATTR_ATR_STRING) {
      value = r.atr;
    } else if (dwAttrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME_W) {
      const size_t bytes = (r.name.size() + 1) * sizeof(wchar_t);
      value.resize(bytes);
      std::memcpy(value.data(), r.name.c_str(), bytes);
    } else if (dwAttrId == kAttrFriendlyNameA) {
      const std::string name = os::WideToMultiByte(CP_UTF8, r.name);
      value.assign(name.begin(), name.end());
      value.push_back(0);
    } else {
      return SCARD_E_UNSUPPORTED_FEATURE;
    }
    return impl_->Deliver(h->context, value.data(), value.size(), 1, pbAttr, pcbAttrLen);
  });
}

LONG ResourceManager::SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                                   DWORD cbInBufferSize, LPVOID lpOutBuffer,
                                   DWORD cbOutBufferSize, LPDWORD lpBytesReturned) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::Control);
    if (s.injected) return s.status;
    if (impl_->FindHandle(hCard) == nullptr) return SCARD_E_INVALID_HANDLE;
    if (lpBytesReturned == nullptr || (cbInBufferSize > 0 && lpInBuffer == nullptr) ||
        (cbOutBufferSize > 0 && lpOutBuffer == nullptr)) {
      return SCARD_E_INVALID_PARAMETER;
    }
    const LONG rv = impl_->WaitForTransaction(s.lk, hCard, false);
    if (rv != SCARD_S_SUCCESS) return rv;
    auto h = impl_->FindHandle(hCard);
    auto handler = h->reader->control;
    auto cardMu = h->reader->cardMu;
    *lpBytesReturned = 0;
    // A reader without vendor codes: the driver refuses the request, and winscard hands on
    // its Win32 code.
    if (handler == nullptr) return ERROR_NOT_SUPPORTED;
    s.lk.unlock();

    const auto* in = static_cast<const uint8_t*>(lpInBuffer);
    const Bytes input(in, in + cbInBufferSize);
    Bytes output;
    LONG status;
    {
      std::lock_guard<std::recursive_mutex> cg(*cardMu);
      status = (*handler)(dwControlCode, input, output);
    }
    if (status != SCARD_S_SUCCESS) return status;
    if (output.size() > cbOutBufferSize) {
      *lpBytesReturned = static_cast<DWORD>(output.size());
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (!output.empty()) std::memcpy(lpOutBuffer, output.data(), output.size());
    *lpBytesReturned = static_cast<DWORD>(output.size());
    return SCARD_S_SUCCESS;
  });
}

// ---- Smart-card database -------------------------------------------------------------

LONG ResourceManager::SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr,
                                      const GUID* rgquidInterfaces, DWORD cguidInterfaceCount,
                                      LPWSTR mszCards, LPDWORD pcchCards) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::ListCards);
    if (s.injected) return s.status;
    if (!impl_->ContextOk(hContext)) return SCARD_E_INVALID_HANDLE;
    if (pcchCards == nullptr || (cguidInterfaceCount > 0 && rgquidInterfaces == nullptr)) {
      return SCARD_E_INVALID_PARAMETER;
    }
    const LONG rv = impl_->EnsureDatabase(s.lk);
    if (rv != SCARD_S_SUCCESS) return rv;
    std::vector<std::wstring> names;
    if (cguidInterfaceCount > 0) {
      // The database records no interfaces, so no card offers the ones asked for.
    } else if (pbAtr == nullptr) {
      names = impl_->database->Names();
    } else {
      // The ATR comes without its length; its own structure gives it.
      const size_t length = os::AtrLength(pbAtr, SCARD_ATR_LENGTH);
      if (length != 0) names = impl_->database->Match(pbAtr, length);
    }
    const std::vector<wchar_t> multi = MultiString(names);
    return impl_->Deliver(hContext, multi.data(), multi.size(), sizeof(wchar_t), mszCards,
                          pcchCards);
  });
}

LONG ResourceManager::SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards,
                                        LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) {
  return os::NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR, [&]() -> LONG {
    Impl::Scope s(*impl_, Call::LocateCards);
    if (s.injected) return s.status;
    if (impl_->FindContext(hContext) == nullptr) return SCARD_E_INVALID_HANDLE;
    if (mszCards == nullptr || (cReaders > 0 && rgReaderStates == nullptr)) {
      return SCARD_E_INVALID_PARAMETER;
    }
    std::vector<std::wstring> cards;
    if (!ReadMultiString(mszCards, &cards)) return SCARD_E_INVALID_PARAMETER;
    for (DWORD i = 0; i < cReaders; ++i) {
      const SCARD_READERSTATEW& rs = rgReaderStates[i];
      if ((rs.dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
      if (rs.szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
      if (!IsPnP(rs.szReader) && impl_->FindReader(rs.szReader) == nullptr) {
        return SCARD_E_UNKNOWN_READER;
      }
    }
    const LONG rv = impl_->EnsureDatabase(s.lk);
    if (rv != SCARD_S_SUCCESS) return rv;
    const std::vector<std::wstring> known = impl_->database->Names();
    for (const auto& c : cards) {
      bool found = false;
      for (const auto& k : known) found = found || k == c;
      if (!found) return SCARD_E_UNKNOWN_CARD;
    }
    // EnsureDatabase may have let go of the lock: a reader may have left meanwhile, which
    // Evaluate reports as SCARD_STATE_UNKNOWN.
    for (DWORD i = 0; i < cReaders; ++i) {
      SCARD_READERSTATEW& rs = rgReaderStates[i];
      if ((rs.dwCurrentState & SCARD_STATE_IGNORE) != 0) continue;
      impl_->Evaluate(rs, true, &cards);
    }
    return SCARD_S_SUCCESS;
  });
}

}  // namespace sim
