// One table of PC/SC sequences, run through os::PcscApi against both backends: the
// in-process simulator (sim::ResourceManager, an emulated SICRYPT card in the first of two
// readers) and pcsc-lite (os::PlatformPcsc() with a private pcscd and vornik-vicc). Every
// sequence writes a transcript (each call's status and what it returned that matters) and
// checks the values it knows; the two backends' transcripts must be the same line for
// line. Sequences that only the simulator can play (readers plugged and unplugged, more
// readers than the daemon has, injected failures) run there alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/card_database.h"
#include "os/handles.h"
#include "os/pcsc.h"
#include "sim/card.h"
#include "sim/resource_manager.h"
#include "sim/sicrypt_card.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const wchar_t* const kCardName = L"Infineon SICRYPT CardModule";

// --- backends --------------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  virtual os::PcscApi& Api() = 0;
  // Slot 0 holds the card at the start of every sequence; slot 1 stays empty.
  virtual std::wstring Reader(int slot) const = 0;
  // A fresh default SICRYPT card into slot 0 / out of it; return once the resource
  // manager has seen it.
  virtual bool Insert() = 0;
  virtual bool Remove() = 0;
  virtual sim::ResourceManager* Simulator() { return nullptr; }
};

class SimBackend : public Backend {
 public:
  explicit SimBackend(std::wstring readerBase) : base_(std::move(readerBase)) {
    rm_.AddReader(Reader(0));
    rm_.AddReader(Reader(1));
    os::CardDatabase db;
    std::string error;
    EXPECT_TRUE(db.LoadFile(VORNIK_CARD_DATABASE_FILE, &error)) << error;
    rm_.SetCardDatabase(std::move(db));
    Insert();
  }
  const char* Name() const override { return "simulator"; }
  os::PcscApi& Api() override { return rm_; }
  std::wstring Reader(int slot) const override { return base_ + (slot == 0 ? L" 00 00" : L" 00 01"); }
  bool Insert() override {
    return rm_.InsertCard(Reader(0), std::shared_ptr<sim::Card>(sim::MakeCard("sicrypt")));
  }
  bool Remove() override { return rm_.RemoveCard(Reader(0)); }
  sim::ResourceManager* Simulator() override { return &rm_; }

 private:
  std::wstring base_;
  sim::ResourceManager rm_;
};

class PcscdBackend : public Backend {
 public:
  explicit PcscdBackend(PrivatePcscd& daemon) : daemon_(daemon) {}
  ~PcscdBackend() override {
    std::string error;
    if (vicc_.Running()) RemoveCard(daemon_, vicc_, 0, &error);
  }
  const char* Name() const override { return "pcscd"; }
  os::PcscApi& Api() override { return os::PlatformPcsc(); }
  std::wstring Reader(int slot) const override { return daemon_.ReaderName(slot); }
  bool Insert() override {
    std::string error;
    const bool ok = InsertCard(daemon_, vicc_, 0, {}, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  bool Remove() override {
    std::string error;
    const bool ok = RemoveCard(daemon_, vicc_, 0, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

 private:
  PrivatePcscd& daemon_;
  Vicc vicc_;
};

// --- transcript ------------------------------------------------------------------------

std::string Status(LONG rv) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(rv));
  return text;
}

// The reader-state bits that both resource managers define alike. The upper word (event
// counter) is left out: the two count different events.
std::string States(DWORD s) {
  static const struct {
    DWORD bit;
    const char* name;
  } kBits[] = {{SCARD_STATE_CHANGED, "CHANGED"},     {SCARD_STATE_UNKNOWN, "UNKNOWN"},
               {SCARD_STATE_UNAVAILABLE, "UNAVAIL"}, {SCARD_STATE_EMPTY, "EMPTY"},
               {SCARD_STATE_PRESENT, "PRESENT"},     {SCARD_STATE_ATRMATCH, "ATRMATCH"},
               {SCARD_STATE_EXCLUSIVE, "EXCLUSIVE"}, {SCARD_STATE_INUSE, "INUSE"},
               {SCARD_STATE_MUTE, "MUTE"}};
  std::string out;
  for (const auto& b : kBits) {
    if ((s & b.bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += b.name;
  }
  return out.empty() ? "0" : out;
}

std::string Names(const wchar_t* ms, DWORD len) {
  std::string out;
  for (DWORD i = 0; i < len && ms[i] != L'\0'; i += static_cast<DWORD>(std::wcslen(ms + i)) + 1) {
    if (!out.empty()) out += '|';
    out += Narrow(ms + i);
  }
  return out;
}

class Transcript {
 public:
  void Add(const std::string& line) { lines.push_back(line); }
  void Add(const std::string& what, LONG rv, const std::string& detail = "") {
    lines.push_back(what + ": " + Status(rv) + (detail.empty() ? "" : " " + detail));
  }
  // A result where the two resource managers are known to differ and our code does not
  // depend on either answer: kept for the record, not compared.
  void Note(const std::string& what, LONG rv, const std::string& detail = "") {
    notes.push_back(what + ": " + Status(rv) + (detail.empty() ? "" : " " + detail));
  }
  std::vector<std::string> lines;
  std::vector<std::string> notes;
};

// --- helpers on a backend --------------------------------------------------------------

// A context and a connection held by the os/ owners; the fields give the transcripts the
// handle and the status of the opening call. Failures are expected here: nothing is logged.
struct Ctx {
  Ctx(os::PcscApi& api) : owner(api) {  // NOLINT: implicit on purpose
    status = owner.Establish(SCARD_SCOPE_USER, os::PcscLog::kNone).status;
    h = owner.get();
  }
  os::ScopedContext owner;
  SCARDCONTEXT h = 0;
  LONG status = 0;
};

struct Conn {
  Conn(os::PcscApi& api, SCARDCONTEXT ctx, const std::wstring& reader, DWORD share,
       DWORD protocols = SCARD_PROTOCOL_Tx)
      : api_(api), owner(SCARD_LEAVE_CARD, api) {
    status = owner.Connect(ctx, reader.c_str(), share, protocols, os::PcscLog::kNone).status;
    h = owner.get();
    protocol = owner.protocol();
  }

  // The response in hex, or the status of a failed exchange.
  std::string Send(const std::string& apdu) {
    const sim::Bytes cmd = FromHex(apdu);
    BYTE recv[300];
    DWORD len = sizeof(recv);
    const SCARD_IO_REQUEST* pci = os::PciFor(protocol) ? os::PciFor(protocol) : os::PciT1();
    const LONG rv = api_.SCardTransmit(h, pci, cmd.data(), static_cast<DWORD>(cmd.size()),
                                       nullptr, recv, &len);
    return rv == SCARD_S_SUCCESS ? Hex(recv, len) : "status " + Status(rv);
  }
  LONG Disconnect(DWORD disposition) {
    const LONG rv = api_.SCardDisconnect(h, disposition);
    if (rv == SCARD_S_SUCCESS) {
      owner.release();
      h = 0;
    }
    return rv;
  }

  os::PcscApi& api_;
  os::ScopedCard owner;
  SCARDHANDLE h = 0;
  DWORD protocol = 0;
  LONG status = 0;
};

// The state of one reader as a status query from "unaware" reports it.
std::string ReaderState(os::PcscApi& api, SCARDCONTEXT ctx, const std::wstring& reader) {
  SCARD_READERSTATEW rs{};
  rs.szReader = reader.c_str();
  const LONG rv = api.SCardGetStatusChangeW(ctx, 0, &rs, 1);
  return Status(rv) + " " + States(rs.dwEventState & ~SCARD_STATE_CHANGED);
}

// Waits for a change of reader from the state `current` (INFINITE on a thread); the
// caller acts meanwhile. Returns the status and the new state.
struct Waiter {
  Waiter(os::PcscApi& api, SCARDCONTEXT ctx, const std::wstring& reader, DWORD current,
         DWORD timeout = INFINITE)
      : api_(api), ctx_(ctx), name(reader) {
    rs.szReader = name.c_str();
    rs.dwCurrentState = current;
    result = std::async(std::launch::async, [&api, ctx, timeout, this] {
      const LONG rv = api.SCardGetStatusChangeW(ctx, timeout, &rs, 1);
      woke = Clock::now();
      return rv;
    });
  }
  // A test that failed half-way must not hang here: the wait is cancelled until it ends.
  ~Waiter() {
    for (int i = 0; i < 100 && !Done(50ms); ++i) api_.SCardCancel(ctx_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  bool Done(std::chrono::milliseconds within) {
    return !result.valid() || result.wait_for(within) == std::future_status::ready;
  }
  os::PcscApi& api_;
  SCARDCONTEXT ctx_;
  std::wstring name;
  SCARD_READERSTATEW rs{};
  std::future<LONG> result;
  Clock::time_point woke;
};

DWORD CurrentState(os::PcscApi& api, SCARDCONTEXT ctx, const std::wstring& reader) {
  SCARD_READERSTATEW rs{};
  rs.szReader = reader.c_str();
  api.SCardGetStatusChangeW(ctx, 0, &rs, 1);
  return rs.dwEventState;
}

const char* const kVerify = "00200001083132333435363738";
const char* const kRetryQuery = "0020000100";

// --- the sequences ---------------------------------------------------------------------

void ListReaders(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  SCARDCONTEXT ctx = 0;
  t.Add("EstablishContext", api.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx));
  const std::string both = Narrow(b.Reader(0)) + "|" + Narrow(b.Reader(1));
  const DWORD needed = static_cast<DWORD>(b.Reader(0).size() + b.Reader(1).size() + 3);

  DWORD len = 0;
  LONG rv = api.SCardListReadersW(ctx, nullptr, nullptr, &len);
  t.Add("ListReaders(length)", rv, std::to_string(len));
  EXPECT_EQ(rv, SCARD_S_SUCCESS);
  EXPECT_EQ(len, needed);

  std::vector<wchar_t> buf(len);
  rv = api.SCardListReadersW(ctx, nullptr, buf.data(), &len);
  t.Add("ListReaders", rv, Names(buf.data(), len));
  EXPECT_EQ(Names(buf.data(), len), both);

  wchar_t* alloc = nullptr;
  len = SCARD_AUTOALLOCATE;
  rv = api.SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(&alloc), &len);
  t.Add("ListReaders(auto)", rv, std::to_string(len) + " " + Names(alloc, len));
  EXPECT_EQ(len, needed);
  t.Add("FreeMemory", api.SCardFreeMemory(ctx, alloc));

  len = 5;
  rv = api.SCardListReadersW(ctx, nullptr, buf.data(), &len);
  t.Add("ListReaders(small)", rv, std::to_string(len));
  EXPECT_EQ(rv, SCARD_E_INSUFFICIENT_BUFFER);

  len = static_cast<DWORD>(buf.size());
  rv = api.SCardListReadersW(ctx, L"SCard$DefaultReaders\0", buf.data(), &len);
  t.Add("ListReaders(default group)", rv, Names(buf.data(), len));

  t.Add("ListReaders(no length)", api.SCardListReadersW(ctx, nullptr, buf.data(), nullptr));
  t.Add("ReleaseContext", api.SCardReleaseContext(ctx));
  len = static_cast<DWORD>(buf.size());
  rv = api.SCardListReadersW(ctx, nullptr, buf.data(), &len);
  t.Add("ListReaders(released)", rv);
  EXPECT_EQ(rv, SCARD_E_INVALID_HANDLE);
}

void ReaderStates(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  std::wstring names[2] = {b.Reader(0), b.Reader(1)};
  SCARD_READERSTATEW rs[2] = {};
  for (int i = 0; i < 2; ++i) rs[i].szReader = names[i].c_str();
  LONG rv = api.SCardGetStatusChangeW(ctx.h, 0, rs, 2);
  t.Add("GetStatusChange(unaware)", rv,
        States(rs[0].dwEventState) + " " + Hex(rs[0].rgbAtr, rs[0].cbAtr) + " / " +
            States(rs[1].dwEventState) + " " + std::to_string(rs[1].cbAtr));
  EXPECT_EQ(States(rs[0].dwEventState), "CHANGED|PRESENT");
  EXPECT_EQ(Hex(rs[0].rgbAtr, rs[0].cbAtr), Hex(sim::SicryptCard::DefaultAtr()));
  EXPECT_EQ(States(rs[1].dwEventState), "CHANGED|EMPTY");

  for (auto& r : rs) r.dwCurrentState = r.dwEventState;
  rv = api.SCardGetStatusChangeW(ctx.h, 0, rs, 2);
  t.Add("GetStatusChange(known, 0 ms)", rv);
  EXPECT_EQ(rv, SCARD_E_TIMEOUT);
  const auto start = Clock::now();
  rv = api.SCardGetStatusChangeW(ctx.h, 150, rs, 2);
  t.Add("GetStatusChange(known, 150 ms)", rv);
  EXPECT_GE(Clock::now() - start, 100ms);

  // Only the event counter differs from what the caller knows: no change to report.
  for (auto& r : rs) r.dwCurrentState = r.dwEventState & 0xFFFF;
  rv = api.SCardGetStatusChangeW(ctx.h, 0, rs, 2);
  t.Add("GetStatusChange(no counter)", rv);

  SCARD_READERSTATEW unknown{};
  unknown.szReader = L"No Such Reader 00 00";
  t.Add("GetStatusChange(unknown reader)", api.SCardGetStatusChangeW(ctx.h, 0, &unknown, 1));
  SCARD_READERSTATEW ignored{};
  ignored.szReader = names[1].c_str();
  ignored.dwCurrentState = SCARD_STATE_IGNORE;
  rv = api.SCardGetStatusChangeW(ctx.h, 0, &ignored, 1);
  // Only ignored records: the simulator waits out the timeout, pcsc-lite returns at once.
  t.Note("GetStatusChange(all ignored)", rv, States(ignored.dwEventState));
}

void ShareModes(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx c1(api), c2(api);
  {
    Conn a(api, c1.h, b.Reader(0), SCARD_SHARE_SHARED);
    t.Add("Connect(shared)", a.status, std::to_string(a.protocol));
    EXPECT_EQ(a.protocol, SCARD_PROTOCOL_T1);
    Conn s(api, c2.h, b.Reader(0), SCARD_SHARE_SHARED);
    t.Add("Connect(shared, second)", s.status);
    t.Add("state(two shared)", 0, ReaderState(api, c1.h, b.Reader(0)));
    Conn x(api, c2.h, b.Reader(0), SCARD_SHARE_EXCLUSIVE);
    t.Add("Connect(exclusive while shared)", x.status);
    EXPECT_EQ(x.status, SCARD_E_SHARING_VIOLATION);
    t.Add("Send(second shared)", 0, s.Send("00A4080C020003"));
  }
  {
    Conn x(api, c1.h, b.Reader(0), SCARD_SHARE_EXCLUSIVE);
    t.Add("Connect(exclusive)", x.status);
    t.Add("state(exclusive)", 0, ReaderState(api, c2.h, b.Reader(0)));
    Conn s(api, c2.h, b.Reader(0), SCARD_SHARE_SHARED);
    t.Add("Connect(shared while exclusive)", s.status);
    EXPECT_EQ(s.status, SCARD_E_SHARING_VIOLATION);
    t.Add("Send(exclusive)", 0, x.Send("00A4080C020003"));
    t.Add("Disconnect(exclusive)", x.Disconnect(SCARD_LEAVE_CARD));
    Conn s2(api, c2.h, b.Reader(0), SCARD_SHARE_SHARED);
    t.Add("Connect(shared after exclusive)", s2.status);
  }
  t.Add("state(none)", 0, ReaderState(api, c1.h, b.Reader(0)));
  Conn empty(api, c1.h, b.Reader(1), SCARD_SHARE_SHARED);
  t.Add("Connect(empty reader)", empty.status);
  EXPECT_EQ(empty.status, SCARD_E_NO_SMARTCARD);
  Conn unknown(api, c1.h, L"No Such Reader 00 00", SCARD_SHARE_SHARED);
  t.Add("Connect(unknown reader)", unknown.status);
  EXPECT_EQ(unknown.status, SCARD_E_UNKNOWN_READER);
  Conn t0(api, c1.h, b.Reader(0), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0);
  t.Add("Connect(T=0 only)", t0.status);
  Conn direct(api, c1.h, b.Reader(1), SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED);
  t.Add("Connect(direct, empty reader)", direct.status);
}

void Transmit(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  Conn c(api, ctx.h, b.Reader(0), SCARD_SHARE_SHARED);
  ASSERT_EQ(c.status, SCARD_S_SUCCESS);
  const struct {
    const char* apdu;
    const char* response;
  } steps[] = {
      {"00A4080402000300", "620E820101830200038002000A8A01059000"},
      {"00B0000208", "53494300000000019000"},
      {kRetryQuery, "63C3"},
      {"00200001083132333435363739", "63C2"},
      {kVerify, "9000"},
      {"00A408040450005001", "9000"},
      {"00D6000004DEADBEEF", "9000"},
      {"00B0000004", "DEADBEEF9000"},
      {"90240001103132333435363738" "34373131FFFFFFFF", "9000"},
      {"00A4", "6700"},
  };
  for (const auto& s : steps) {
    const std::string got = c.Send(s.apdu);
    t.Add(std::string("Transmit ") + s.apdu, 0, got);
    EXPECT_EQ(got, s.response) << s.apdu;
  }
  // A send header of another protocol than the connection's.
  const BYTE select[] = {0x00, 0xA4, 0x00, 0x0C};
  BYTE recv[16];
  DWORD len = sizeof(recv);
  t.Add("Transmit(T=0 header on T=1)",
        api.SCardTransmit(c.h, os::PciT0(), select, sizeof(select), nullptr, recv, &len));
  len = 1;
  LONG rv = api.SCardTransmit(c.h, os::PciT1(), select, sizeof(select), nullptr, recv, &len);
  t.Add("Transmit(1-byte buffer)", rv, std::to_string(len));
  EXPECT_EQ(rv, SCARD_E_INSUFFICIENT_BUFFER);
  len = sizeof(recv);
  rv = api.SCardTransmit(c.h + 0x10000, os::PciT1(), select, sizeof(select), nullptr, recv, &len);
  t.Add("Transmit(bad handle)", rv);
  EXPECT_EQ(rv, SCARD_E_INVALID_HANDLE);
}

void Transaction(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx c1(api), c2(api);
  Conn a(api, c1.h, b.Reader(0), SCARD_SHARE_SHARED);
  Conn o(api, c2.h, b.Reader(0), SCARD_SHARE_SHARED);
  t.Add("EndTransaction(none)", api.SCardEndTransaction(a.h, SCARD_LEAVE_CARD));
  t.Add("BeginTransaction", api.SCardBeginTransaction(a.h));
  t.Add("Transmit(holder)", 0, a.Send(kVerify));
  // The other connection's transaction waits for the holder's end.
  auto other = std::async(std::launch::async, [&] { return api.SCardBeginTransaction(o.h); });
  const bool early = other.wait_for(300ms) == std::future_status::ready;
  t.Add(std::string("BeginTransaction(other) waits: ") + (early ? "no" : "yes"));
  EXPECT_FALSE(early);
  t.Add("EndTransaction(holder)", api.SCardEndTransaction(a.h, SCARD_LEAVE_CARD));
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  t.Add("BeginTransaction(other)", other.get());
  t.Add("Transmit(other, PIN kept)", 0, o.Send(kRetryQuery));
  t.Add("EndTransaction(other, reset)", api.SCardEndTransaction(o.h, SCARD_RESET_CARD));
  // pcsc-lite also tells the connection that asked for the reset; the simulator (as
  // WinSCard) only the others.
  t.Note("Transmit(other after its reset)", 0, o.Send(kRetryQuery));
  t.Add("Transmit(holder after reset)", 0, a.Send(kRetryQuery));
}

void Dispositions(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  const std::wstring r = b.Reader(0);
  struct Step {
    DWORD disposition;
    const char* name;
    const char* after;  // retry query on the next connection
  } steps[] = {
      {SCARD_LEAVE_CARD, "leave", "9000"},
      {SCARD_RESET_CARD, "reset", "63C3"},
      {SCARD_UNPOWER_CARD, "unpower", "63C3"},
  };
  for (const Step& s : steps) {
    Conn c(api, ctx.h, r, SCARD_SHARE_SHARED);
    t.Add(std::string("verify before ") + s.name, 0, c.Send(kVerify));
    t.Add(std::string("Disconnect(") + s.name + ")", c.Disconnect(s.disposition));
    Conn next(api, ctx.h, r, SCARD_SHARE_SHARED);
    const std::string got = next.Send(kRetryQuery);
    t.Add(std::string("retry query after ") + s.name, 0, got);
    EXPECT_EQ(got, s.after) << s.name;
  }
  // A reset by one connection is seen by the other until it reconnects.
  Conn a(api, ctx.h, r, SCARD_SHARE_SHARED);
  Conn o(api, ctx.h, r, SCARD_SHARE_SHARED);
  t.Add("verify (other)", 0, o.Send(kVerify));
  t.Add("Disconnect(reset, first)", a.Disconnect(SCARD_RESET_CARD));
  const std::string seen = o.Send(kRetryQuery);
  t.Add("Transmit(other after reset)", 0, seen);
  EXPECT_EQ(seen, "status " + Status(SCARD_W_RESET_CARD));
  DWORD active = 0;
  const LONG reconnected = api.SCardReconnect(o.h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx,
                                              SCARD_LEAVE_CARD, &active);
  t.Add("Reconnect(other)", reconnected, std::to_string(active));
  EXPECT_EQ(active, SCARD_PROTOCOL_T1);
  t.Add("Transmit(other reconnected)", 0, o.Send(kRetryQuery));
  t.Add("Reconnect(reset)", api.SCardReconnect(o.h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx,
                                               SCARD_RESET_CARD, &active));
  t.Add("Transmit(after own reset)", 0, o.Send(kRetryQuery));
  t.Add("Disconnect(bad disposition)", api.SCardDisconnect(o.h, 7));
}

void AtrAttribute(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  Conn c(api, ctx.h, b.Reader(0), SCARD_SHARE_SHARED);
  ASSERT_EQ(c.status, SCARD_S_SUCCESS);
  const std::string atrHex = Hex(sim::SicryptCard::DefaultAtr());
  DWORD len = 0;
  LONG rv = api.SCardGetAttrib(c.h, SCARD_ATTR_ATR_STRING, nullptr, &len);
  t.Add("GetAttrib(ATR, length)", rv, std::to_string(len));
  BYTE atr[36] = {};
  len = sizeof(atr);
  rv = api.SCardGetAttrib(c.h, SCARD_ATTR_ATR_STRING, atr, &len);
  t.Add("GetAttrib(ATR)", rv, Hex(atr, len));
  EXPECT_EQ(Hex(atr, len), atrHex);
  BYTE* alloc = nullptr;
  len = SCARD_AUTOALLOCATE;
  rv = api.SCardGetAttrib(c.h, SCARD_ATTR_ATR_STRING, reinterpret_cast<LPBYTE>(&alloc), &len);
  t.Add("GetAttrib(ATR, auto)", rv, Hex(alloc, len));
  t.Add("FreeMemory", api.SCardFreeMemory(ctx.h, alloc));
  len = 4;
  rv = api.SCardGetAttrib(c.h, SCARD_ATTR_ATR_STRING, atr, &len);
  t.Add("GetAttrib(ATR, small)", rv, std::to_string(len));
  EXPECT_EQ(rv, SCARD_E_INSUFFICIENT_BUFFER);

  wchar_t names[256];
  DWORD namesLen = 256, state = 0, protocol = 0, atrLen = sizeof(atr);
  rv = api.SCardStatusW(c.h, names, &namesLen, &state, &protocol, atr, &atrLen);
  t.Add("Status", rv,
        Names(names, namesLen) + " " + std::to_string(state) + " " + std::to_string(protocol) +
            " " + Hex(atr, atrLen));
  EXPECT_EQ(state, SCARD_SPECIFIC);

  wchar_t cards[512];
  len = 512;
  rv = api.SCardListCardsW(ctx.h, atr, nullptr, 0, cards, &len);
  t.Add("ListCards(ATR)", rv, Names(cards, len));
  EXPECT_EQ(std::wstring(cards), kCardName);

  std::wstring readers[2] = {b.Reader(0), b.Reader(1)};
  SCARD_READERSTATEW rs[2] = {};
  for (int i = 0; i < 2; ++i) rs[i].szReader = readers[i].c_str();
  std::wstring wanted = std::wstring(kCardName) + L'\0';
  rv = api.SCardLocateCardsW(ctx.h, wanted.c_str(), rs, 2);
  t.Add("LocateCards", rv, States(rs[0].dwEventState) + " / " + States(rs[1].dwEventState));
  EXPECT_NE(rs[0].dwEventState & SCARD_STATE_ATRMATCH, 0u);
  EXPECT_EQ(rs[1].dwEventState & SCARD_STATE_ATRMATCH, 0u);
  rv = api.SCardLocateCardsW(ctx.h, L"No Such Card\0", rs, 2);
  t.Add("LocateCards(unknown card)", rv);
}

void InsertionAndRemoval(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api), waitCtx(api);
  const std::wstring r = b.Reader(0);
  Conn open(api, ctx.h, r, SCARD_SHARE_SHARED);
  const DWORD present = CurrentState(api, ctx.h, r);
  {
    Waiter w(api, waitCtx.h, r, present);
    EXPECT_FALSE(w.Done(200ms)) << "woke without a change";
    ASSERT_TRUE(b.Remove());
    ASSERT_TRUE(w.Done(10s));
    const LONG rv = w.result.get();
    t.Add("GetStatusChange(removal)", rv, States(w.rs.dwEventState) + " " +
                                              std::to_string(w.rs.cbAtr));
    EXPECT_EQ(States(w.rs.dwEventState), "CHANGED|EMPTY");
    EXPECT_NE(w.rs.dwEventState >> 16, present >> 16) << "event counter moved";
  }
  t.Add("Transmit(after removal)", 0, open.Send(kRetryQuery));
  DWORD state = 0, protocol = 0;
  DWORD namesLen = 0;
  t.Add("Status(after removal)",
        api.SCardStatusW(open.h, nullptr, &namesLen, &state, &protocol, nullptr, nullptr));
  {
    Waiter w(api, waitCtx.h, r, CurrentState(api, ctx.h, r));
    ASSERT_TRUE(b.Insert());
    ASSERT_TRUE(w.Done(10s));
    const LONG rv = w.result.get();
    // pcsc-lite counts the connection left from the removed card as a user of the new
    // one (INUSE); the simulator does not.
    t.Add("GetStatusChange(insertion)", rv,
          States(w.rs.dwEventState & ~SCARD_STATE_INUSE) + " " + Hex(w.rs.rgbAtr, w.rs.cbAtr));
    t.Note("GetStatusChange(insertion), in use", rv, States(w.rs.dwEventState));
    EXPECT_EQ(States(w.rs.dwEventState & ~SCARD_STATE_INUSE), "CHANGED|PRESENT");
  }
  t.Add("Transmit(old handle, new card)", 0, open.Send(kRetryQuery));
  DWORD active = 0;
  t.Add("Reconnect(old handle)", api.SCardReconnect(open.h, SCARD_SHARE_SHARED,
                                                    SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &active));
  t.Add("Transmit(reconnected)", 0, open.Send(kRetryQuery));
  Conn fresh(api, ctx.h, r, SCARD_SHARE_SHARED);
  t.Add("Transmit(new handle)", 0, fresh.Send(kRetryQuery));
}

void CancelBlockedWait(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api), other(api);
  const std::wstring r = b.Reader(0);
  t.Add("Cancel(nothing waiting)", api.SCardCancel(ctx.h));
  SCARD_READERSTATEW rs{};
  rs.szReader = r.c_str();
  rs.dwCurrentState = CurrentState(api, other.h, r);
  t.Add("GetStatusChange(after idle cancel)", api.SCardGetStatusChangeW(ctx.h, 100, &rs, 1));

  const std::wstring pnp = os::kPnPNotification;
  for (const std::wstring* reader : {&r, &pnp}) {
    // The pseudo-reader's known state is the reader count in its upper word.
    Waiter w(api, ctx.h, *reader, CurrentState(api, other.h, *reader));
    const bool early = w.Done(150ms);
    t.Add("blocked on " + Narrow(*reader) + ": " + (early ? "no" : "yes"));
    if (early) continue;
    const auto cancelled = Clock::now();
    const LONG rv = api.SCardCancel(ctx.h);
    ASSERT_TRUE(w.Done(5s));
    t.Add("Cancel", rv);
    t.Add("GetStatusChange(cancelled)", w.result.get());
    const auto latency = w.woke - cancelled;
    EXPECT_LT(latency, 1s) << b.Name() << ": woke after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()
                           << " ms";
  }
  // The context stays usable.
  rs.dwCurrentState = CurrentState(api, other.h, r);
  t.Add("GetStatusChange(after cancel)", api.SCardGetStatusChangeW(ctx.h, 0, &rs, 1));
  // A cancel on another context does not touch this one's wait.
  Waiter w(api, ctx.h, r, CurrentState(api, other.h, r), 400);
  std::this_thread::sleep_for(50ms);
  t.Add("Cancel(other context)", api.SCardCancel(other.h));
  ASSERT_TRUE(w.Done(5s));
  t.Add("GetStatusChange(not cancelled)", w.result.get());
}

void PlugAndPlay(Backend& b, Transcript& t) {
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  // The pseudo-reader's event state carries the number of readers in its upper word;
  // a caller that knows another number is answered at once.
  SCARD_READERSTATEW rs{};
  rs.szReader = os::kPnPNotification;
  LONG rv = api.SCardGetStatusChangeW(ctx.h, 0, &rs, 1);
  t.Add("GetStatusChange(PnP, unaware)", rv,
        States(rs.dwEventState) + " readers " + std::to_string(rs.dwEventState >> 16));
  EXPECT_EQ(rs.dwEventState >> 16, 2u);
  rs.dwCurrentState = rs.dwEventState;
  rv = api.SCardGetStatusChangeW(ctx.h, 200, &rs, 1);
  t.Add("GetStatusChange(PnP, no change)", rv,
        States(rs.dwEventState) + " readers " + std::to_string(rs.dwEventState >> 16));
  EXPECT_EQ(rv, SCARD_E_TIMEOUT);
  // With a reader record as well: the reader's state comes with the early answer.
  std::wstring reader = b.Reader(0);
  SCARD_READERSTATEW two[2] = {};
  two[0].szReader = reader.c_str();
  two[1].szReader = os::kPnPNotification;
  two[1].dwCurrentState = 5u << 16;
  rv = api.SCardGetStatusChangeW(ctx.h, INFINITE, two, 2);
  t.Add("GetStatusChange(reader + PnP, wrong count)", rv,
        States(two[0].dwEventState) + " / " + States(two[1].dwEventState) + " readers " +
            std::to_string(two[1].dwEventState >> 16));
}

// --- simulator only --------------------------------------------------------------------

void ReaderPlugAndUnplug(Backend& b, Transcript& t) {
  sim::ResourceManager& rm = *b.Simulator();
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  SCARD_READERSTATEW pnp{};
  pnp.szReader = os::kPnPNotification;
  api.SCardGetStatusChangeW(ctx.h, 0, &pnp, 1);
  Waiter w(api, ctx.h, os::kPnPNotification, pnp.dwEventState);
  EXPECT_FALSE(w.Done(100ms));
  ASSERT_TRUE(rm.AddReader(L"Plugged Reader 0"));
  ASSERT_TRUE(w.Done(2s));
  t.Add("GetStatusChange(PnP, plugged)", w.result.get(), States(w.rs.dwEventState));
  DWORD len = 0;
  api.SCardListReadersW(ctx.h, nullptr, nullptr, &len);
  std::vector<wchar_t> buf(len);
  api.SCardListReadersW(ctx.h, nullptr, buf.data(), &len);
  t.Add("ListReaders", 0, Names(buf.data(), len));
  EXPECT_NE(Names(buf.data(), len).find("Plugged Reader 0"), std::string::npos);
  Conn c(api, ctx.h, b.Reader(0), SCARD_SHARE_SHARED);
  ASSERT_TRUE(rm.RemoveReader(b.Reader(0)));
  const std::string gone = c.Send(kRetryQuery);
  t.Add("Transmit(reader unplugged)", 0, gone);
  EXPECT_NE(gone.find("status"), std::string::npos);
}

void ManyReaders(Backend& b, Transcript& t) {
  sim::ResourceManager& rm = *b.Simulator();
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(rm.AddReader(L"Extra Reader " + std::to_wstring(i)));
  os::PcscApi& api = b.Api();
  Ctx ctx(api);
  DWORD len = SCARD_AUTOALLOCATE;
  wchar_t* names = nullptr;
  ASSERT_EQ(api.SCardListReadersW(ctx.h, nullptr, reinterpret_cast<LPWSTR>(&names), &len),
            SCARD_S_SUCCESS);
  size_t count = 0;
  for (const wchar_t* p = names; *p != L'\0'; p += std::wcslen(p) + 1) ++count;
  t.Add("readers", 0, std::to_string(count));
  EXPECT_EQ(count, 11u);
  api.SCardFreeMemory(ctx.h, names);
}

void InjectedFailures(Backend& b, Transcript& t) {
  sim::ResourceManager& rm = *b.Simulator();
  os::PcscApi& api = b.Api();
  rm.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE);
  SCARDCONTEXT h = 0;
  const LONG rv = api.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &h);
  t.Add("EstablishContext(no service)", rv);
  EXPECT_EQ(rv, SCARD_E_NO_SERVICE);
  Ctx ctx(api);
  Conn c(api, ctx.h, b.Reader(0), SCARD_SHARE_SHARED);
  rm.InjectFailure(sim::Call::Transmit, SCARD_E_COMM_DATA_LOST);
  const std::string lost = c.Send(kRetryQuery);
  t.Add("Transmit(injected)", 0, lost);
  EXPECT_EQ(lost, "status " + Status(SCARD_E_COMM_DATA_LOST));
  EXPECT_EQ(c.Send(kRetryQuery), "63C3") << "one failure only";
}

// --- the table -------------------------------------------------------------------------

struct Sequence {
  const char* name;
  void (*run)(Backend&, Transcript&);
  bool simulatorOnly;
};

const Sequence kSequences[] = {
    {"ListReaders", ListReaders, false},
    {"ReaderStates", ReaderStates, false},
    {"ShareModes", ShareModes, false},
    {"Transmit", Transmit, false},
    {"Transaction", Transaction, false},
    {"Dispositions", Dispositions, false},
    {"AtrAttribute", AtrAttribute, false},
    {"InsertionAndRemoval", InsertionAndRemoval, false},
    {"CancelBlockedWait", CancelBlockedWait, false},
    {"PlugAndPlay", PlugAndPlay, false},
    {"ReaderPlugAndUnplug", ReaderPlugAndUnplug, true},
    {"ManyReaders", ManyReaders, true},
    {"InjectedFailures", InjectedFailures, true},
};

void PrintTo(const Sequence& s, std::ostream* out) { *out << s.name; }

class Contract : public ::testing::TestWithParam<Sequence> {};

TEST_P(Contract, SameResultsOnBothBackends) {
  const Sequence& seq = GetParam();
  Transcript simulated;
  std::wstring base = L"Vornik Virtual PCD";
  {
    SimBackend sim(base);
    SCOPED_TRACE("simulator");
    seq.run(sim, simulated);
  }
  if (seq.simulatorOnly) return;

  ITEST_REQUIRE_DAEMON(daemon);
  Transcript real;
  {
    PcscdBackend pcscd(*daemon);
    ASSERT_TRUE(pcscd.Insert());
    SCOPED_TRACE("pcscd");
    seq.run(pcscd, real);
  }
  if (std::getenv("VORNIK_CONTRACT_DUMP") != nullptr) {
    for (size_t i = 0; i < std::max(simulated.lines.size(), real.lines.size()); ++i) {
      std::printf("%-70s | %s\n", i < simulated.lines.size() ? simulated.lines[i].c_str() : "",
                  i < real.lines.size() ? real.lines[i].c_str() : "");
    }
  }
  for (const auto& note : simulated.notes) std::printf("note (simulator): %s\n", note.c_str());
  for (const auto& note : real.notes) std::printf("note (pcscd): %s\n", note.c_str());
  const size_t n = std::max(simulated.lines.size(), real.lines.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string a = i < simulated.lines.size() ? simulated.lines[i] : "(none)";
    const std::string c = i < real.lines.size() ? real.lines[i] : "(none)";
    EXPECT_EQ(a, c) << "line " << i + 1 << " (simulator, pcscd)";
  }
}

INSTANTIATE_TEST_SUITE_P(PcscApi, Contract, ::testing::ValuesIn(kSequences),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace itest
