// The pcsc-lite implementation of os::PcscApi where it does more than forward: the card
// database behind SCardListCardsW/SCardLocateCardsW (and its load failures), the value
// conversions at the pcsc-lite boundary, and WinSCard's buffer conventions on real calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "os/debug_output.h"
#include "os/handles.h"
#include "os/pcsc.h"
#include "os/pcsclite_backend_linux.h"
#include "os/pcsclite_convert_linux.h"
#include "sim/sicrypt_card.h"
#include "sim/vpcd.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

std::vector<std::wstring> Split(const wchar_t* ms) {
  std::vector<std::wstring> out;
  for (const wchar_t* p = ms; *p != L'\0'; p += std::wcslen(p) + 1) out.emplace_back(p);
  return out;
}


TEST(PcscLiteDatabase, ListsCardsByAtrWithoutAContext) {
  auto api = os::MakePcscLite(VORNIK_CARD_DATABASE_FILE);
  const sim::Bytes atr = sim::SicryptCard::DefaultAtr();
  // The ATR is passed without its length, with trailing bytes that must not count.
  BYTE padded[36] = {};
  std::copy(atr.begin(), atr.end(), padded);
  padded[atr.size()] = 0x55;
  wchar_t* names = nullptr;
  DWORD len = SCARD_AUTOALLOCATE;
  ASSERT_EQ(api->SCardListCardsW(0, padded, nullptr, 0, reinterpret_cast<LPWSTR>(&names), &len),
            SCARD_S_SUCCESS);
  ASSERT_NE(names, nullptr);
  const std::vector<std::wstring> list = Split(names);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], L"Infineon SICRYPT CardModule");
  EXPECT_EQ(len, list[0].size() + 2) << "one name, its terminator and the list's";
  EXPECT_EQ(api->SCardFreeMemory(0, names), SCARD_S_SUCCESS);
  EXPECT_EQ(api->SCardFreeMemory(0, names), SCARD_E_INVALID_PARAMETER) << "freed twice";

  // No ATR: every card; an unknown ATR: an empty list; interfaces: none recorded.
  DWORD all = 0;
  ASSERT_EQ(api->SCardListCardsW(0, nullptr, nullptr, 0, nullptr, &all), SCARD_S_SUCCESS);
  EXPECT_GT(all, len);
  const BYTE unknown[] = {0x3B, 0x02, 0x14, 0x50};
  wchar_t buf[64];
  len = 64;
  ASSERT_EQ(api->SCardListCardsW(0, unknown, nullptr, 0, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], L'\0');
  const GUID someInterface = {};
  len = 64;
  ASSERT_EQ(api->SCardListCardsW(0, padded, &someInterface, 1, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 2u);
  // Too small a buffer.
  len = 3;
  EXPECT_EQ(api->SCardListCardsW(0, padded, nullptr, 0, buf, &len), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, list[0].size() + 2);
}

TEST(PcscLiteDatabase, LoadFailuresGiveAStatusAndADebugMessage) {
  const std::string dir = TestDirectory();
  const std::string bad = dir + "/bad.txt";
  std::ofstream(bad) << "Infineon SICRYPT | 3B 9C | FF\n";  // mask shorter than the ATR
  struct Case {
    std::string path;
    LONG status;
    const wchar_t* says;
  } cases[] = {
      {dir + "/missing.txt", SCARD_E_FILE_NOT_FOUND, L"missing.txt"},
      {bad, SCARD_F_INTERNAL_ERROR, L"bad.txt"},
  };
  for (const Case& c : cases) {
    auto api = os::MakePcscLite(c.path);
    os::DebugOutputCapture debug;
    const BYTE atr[] = {0x3B, 0x02, 0x14, 0x50};
    wchar_t buf[64];
    DWORD len = 64;
    EXPECT_EQ(api->SCardListCardsW(0, atr, nullptr, 0, buf, &len), c.status) << c.path;
    SCARD_READERSTATEW rs{};
    rs.szReader = L"nonesuch";
    EXPECT_EQ(api->SCardLocateCardsW(0, L"X\0", &rs, 1), c.status) << c.path;
    const std::wstring text = debug.Text();
    EXPECT_NE(text.find(L"card database"), std::wstring::npos) << c.path;
    EXPECT_NE(text.find(c.says), std::wstring::npos) << c.path;
  }
}

TEST(PcscLiteConversion, ValuesCrossTheBoundary) {
  using namespace os::pcsclite;
  // Status codes: 32-bit WinSCard numbers in a 64-bit long.
  EXPECT_EQ(StatusFromLite(0x80100002L), SCARD_E_CANCELLED);
  EXPECT_EQ(StatusFromLite(0x8010000AL), SCARD_E_TIMEOUT);
  EXPECT_EQ(StatusFromLite(0), SCARD_S_SUCCESS);
  // Protocols: RAW is bit 2 in pcsc-lite, bit 16 in WinSCard.
  unsigned long lite = 0;
  ASSERT_TRUE(ProtocolsToLite(SCARD_PROTOCOL_Tx, &lite));
  EXPECT_EQ(lite, 3ul);
  ASSERT_TRUE(ProtocolsToLite(SCARD_PROTOCOL_RAW, &lite));
  EXPECT_EQ(lite, 4ul);
  ASSERT_TRUE(ProtocolsToLite(SCARD_PROTOCOL_DEFAULT, &lite));
  EXPECT_EQ(lite, 3ul);
  EXPECT_FALSE(ProtocolsToLite(0x100, &lite));
  EXPECT_EQ(ProtocolFromLite(4), SCARD_PROTOCOL_RAW);
  EXPECT_EQ(ProtocolFromLite(2), SCARD_PROTOCOL_T1);
  EXPECT_EQ(ProtocolFromLite(8), SCARD_PROTOCOL_UNDEFINED) << "T=15";
  // SCardStatus: bits there, the furthest state here.
  EXPECT_EQ(CardStateFromLite(0x0002, 0), SCARD_ABSENT);
  EXPECT_EQ(CardStateFromLite(0x0004 | 0x0010, 0), SCARD_POWERED);
  EXPECT_EQ(CardStateFromLite(0x0004 | 0x0010 | 0x0020, 0), SCARD_NEGOTIABLE);
  EXPECT_EQ(CardStateFromLite(0x0004 | 0x0010 | 0x0020, 2), SCARD_SPECIFIC)
      << "pcsc-lite stays negotiable once a protocol is set";
  EXPECT_EQ(CardStateFromLite(0x0004 | 0x0010 | 0x0020 | 0x0040, 1), SCARD_SPECIFIC);
  EXPECT_EQ(CardStateFromLite(0x0004, 2), SCARD_PRESENT) << "not powered";
  EXPECT_EQ(CardStateFromLite(0, 0), SCARD_UNKNOWN);
  // Control codes: CTL_CODE(31, n, 0, 0) = 0x310000 | n << 2 becomes 0x42000000 + n.
  EXPECT_EQ(ControlCodeToLite(SCARD_CTL_CODE(3400)), 0x42000000ul + 3400);
  EXPECT_EQ(ControlCodeToLite(SCARD_CTL_CODE(1)), 0x42000001ul);
  EXPECT_EQ(ControlCodeToLite(0x42000D48u), 0x42000D48ul) << "pcsc-lite form passes";
  EXPECT_EQ(ControlCodeToLite(SCARD_CTL_CODE(5) | 2u), (SCARD_CTL_CODE(5) | 2ul))
      << "another method is not a smart-card code";
  EXPECT_EQ(TimeoutToLite(INFINITE), 0xFFFFFFFFul);
  EXPECT_EQ(TimeoutToLite(250), 250ul);
}

TEST(PcscLiteDaemon, StatusAndNamesInWinscardBufferForms) {
  ITEST_REQUIRE_DAEMON(daemon);
  Vicc vicc;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, vicc, 0, {}, &error)) << error;
  os::PcscApi& api = os::PlatformPcsc();
  os::ScopedContext context(api);
  ASSERT_TRUE(context.Establish(SCARD_SCOPE_USER));
  const SCARDCONTEXT ctx = context.get();
  os::ScopedCard connection(SCARD_LEAVE_CARD, api);
  ASSERT_TRUE(connection.Connect(ctx, daemon->ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_Tx));
  const SCARDHANDLE card = connection.get();
  EXPECT_EQ(connection.protocol(), SCARD_PROTOCOL_T1);

  // Both buffers allocated for the caller.
  wchar_t* names = nullptr;
  DWORD namesLen = SCARD_AUTOALLOCATE;
  BYTE* atr = nullptr;
  DWORD atrLen = SCARD_AUTOALLOCATE;
  DWORD state = 0, proto = 0;
  ASSERT_EQ(api.SCardStatusW(card, reinterpret_cast<LPWSTR>(&names), &namesLen, &state, &proto,
                             reinterpret_cast<LPBYTE>(&atr), &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(names), daemon->ReaderName(0));
  EXPECT_EQ(namesLen, daemon->ReaderName(0).size() + 2);
  EXPECT_EQ(Hex(atr, atrLen), Hex(sim::SicryptCard::DefaultAtr()));
  EXPECT_EQ(state, SCARD_SPECIFIC);
  EXPECT_EQ(proto, SCARD_PROTOCOL_T1);
  EXPECT_EQ(api.SCardFreeMemory(ctx, names), SCARD_S_SUCCESS);
  EXPECT_EQ(api.SCardFreeMemory(ctx, atr), SCARD_S_SUCCESS);

  // One buffer too small: both lengths reported, nothing filled.
  wchar_t small[4];
  namesLen = 4;
  BYTE atrBuf[36];
  atrLen = sizeof(atrBuf);
  EXPECT_EQ(api.SCardStatusW(card, small, &namesLen, nullptr, nullptr, atrBuf, &atrLen),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(namesLen, daemon->ReaderName(0).size() + 2);
  EXPECT_EQ(atrLen, sim::SicryptCard::DefaultAtr().size());

  // The reader's name as a wide attribute (pcsc-lite has narrow names only).
  DWORD attrLen = 0;
  ASSERT_EQ(api.SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, nullptr, &attrLen),
            SCARD_S_SUCCESS);
  std::vector<BYTE> attr(attrLen);
  ASSERT_EQ(api.SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, attr.data(), &attrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(attr.data())), daemon->ReaderName(0));

  // The send PCI of another protocol than the connection's.
  const BYTE select[] = {0x00, 0xA4, 0x00, 0x0C};
  BYTE resp[8];
  DWORD respLen = sizeof(resp);
  SCARD_IO_REQUEST recvPci{};
  ASSERT_EQ(api.SCardTransmit(card, os::PciT1(), select, sizeof(select), &recvPci, resp, &respLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Hex(resp, respLen), "9000");
  EXPECT_EQ(recvPci.dwProtocol, SCARD_PROTOCOL_T1);
  respLen = 1;
  EXPECT_EQ(api.SCardTransmit(card, os::PciT1(), select, sizeof(select), nullptr, resp, &respLen),
            SCARD_E_INSUFFICIENT_BUFFER);

  EXPECT_EQ(api.SCardDisconnect(connection.release(), SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(api.SCardReleaseContext(context.release()), SCARD_S_SUCCESS);
  EXPECT_TRUE(RemoveCard(*daemon, vicc, 0, &error)) << error;
}

TEST(PcscLiteDaemon, ReaderNamesOutsideAsciiCrossAsUtf8) {
  if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
    if (::geteuid() != 0) GTEST_SKIP() << why;
    FAIL() << why;
  }
  // A daemon of its own (the process's one is stopped; the next test restarts it), whose
  // reader is named in UTF-8.
  ProcessDaemon().Stop();
  PrivatePcscd daemon("Vörnik Prüfgerät €");
  std::string error;
  ASSERT_TRUE(daemon.Start(&error)) << error;
  const std::wstring wide = L"V\u00F6rnik Pr\u00FCfger\u00E4t \u20AC 00 00";
  os::PcscApi& api = os::PlatformPcsc();
  os::ScopedContext ctx(api);
  ASSERT_TRUE(ctx.Establish(SCARD_SCOPE_USER));
  DWORD len = 0;
  ASSERT_EQ(api.SCardListReadersW(ctx.get(), nullptr, nullptr, &len), SCARD_S_SUCCESS);
  std::vector<wchar_t> names(len);
  ASSERT_EQ(api.SCardListReadersW(ctx.get(), nullptr, names.data(), &len), SCARD_S_SUCCESS);
  ASSERT_EQ(Split(names.data()).at(0), wide);
  EXPECT_EQ(len, 2 * wide.size() + 3) << "counted in characters, not UTF-8 bytes";
  Vicc vicc;
  ASSERT_TRUE(vicc.Start(daemon.Port(0), {}, &error)) << error;
  ASSERT_TRUE(WaitForCard(api, wide, true, 10s)) << vicc.Log();
  os::ScopedCard card(SCARD_LEAVE_CARD, api);
  ASSERT_TRUE(card.Connect(ctx.get(), wide.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx));
  wchar_t reader[64];
  DWORD readerLen = 64;
  ASSERT_EQ(api.SCardStatusW(card.get(), reader, &readerLen, nullptr, nullptr, nullptr, nullptr),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(reader), wide);
  card.reset();
  ctx.reset();
  vicc.Stop();
  daemon.Stop();
}

// The plug-and-play pseudo-reader as WinSCard has it: the reader count in the upper 16
// bits. A count other than the daemon's returns at once, with the daemon's; the same count
// waits (pcscd here cannot plug in a reader while it runs: the wait ends at its timeout).
TEST(PcscLiteDaemon, APlugAndPlayWaitComparesTheCallersReaderCount) {
  ITEST_REQUIRE_DAEMON(daemon);
  os::PcscApi& api = os::PlatformPcsc();
  os::ScopedContext ctx(api);
  ASSERT_TRUE(ctx.Establish(SCARD_SCOPE_USER));
  SCARD_READERSTATEW pnp{};
  pnp.szReader = L"\\\\?PnP?\\Notification";
  ASSERT_EQ(api.SCardGetStatusChangeW(ctx.get(), INFINITE, &pnp, 1), SCARD_S_SUCCESS)
      << "a count of 0 against the daemon's two slots answers at once";
  EXPECT_EQ(pnp.dwEventState, (2u << 16) | SCARD_STATE_CHANGED);
  pnp.dwCurrentState = 2u << 16;
  EXPECT_EQ(api.SCardGetStatusChangeW(ctx.get(), 300, &pnp, 1), SCARD_E_TIMEOUT);
  EXPECT_EQ(pnp.dwEventState, 2u << 16);
}

}  // namespace
}  // namespace itest

namespace itest {
namespace {

// A virtual card served from this process to the vpcd driver that goes away in the middle
// of the first command: the connection to the driver closes before any answer.
class VanishingCard final : public sim::Card {
 public:
  sim::Bytes Atr() const override { return sim::SicryptCard::DefaultAtr(); }
  sim::Bytes Transmit(const sim::Bytes&) override {
    gone = true;
    return {0x90, 0x00};
  }
  void Reset() override {}
  bool gone = false;
};

class InProcessVicc {
 public:
  explicit InProcessVicc(uint16_t port) : session_(card_) {
    thread_ = std::thread([this, port] { Serve(port); });
  }
  ~InProcessVicc() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    while (!stop_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(50ms);
    }
    while (!stop_ && fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      sim::Bytes reply;
      std::vector<std::string> messages;
      if (!session_.Receive(buf, static_cast<size_t>(n), &reply, &messages)) break;
      if (card_.gone) break;  // no answer: the card is gone mid-command
      if (!reply.empty() && ::write(fd, reply.data(), reply.size()) < 0) break;
    }
    if (fd >= 0) ::close(fd);
  }

  VanishingCard card_;
  sim::vpcd::Session session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PcscLiteDaemon, AnAnswerWithoutStatusWordIsACommunicationError) {
  ITEST_REQUIRE_DAEMON(daemon);
  auto card = std::make_unique<InProcessVicc>(daemon->Port(0));
  ASSERT_TRUE(WaitForCard(os::PlatformPcsc(), daemon->ReaderName(0), true, 10s));

  os::PcscApi& api = os::PlatformPcsc();
  os::ScopedContext ctx(api);
  ASSERT_TRUE(ctx.Establish(SCARD_SCOPE_USER));
  os::ScopedCard conn(SCARD_LEAVE_CARD, api);
  ASSERT_TRUE(conn.Connect(ctx.get(), daemon->ReaderName(0).c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_Tx));
  const BYTE select[] = {0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x03, 0x00};
  BYTE resp[258];
  DWORD respLen = sizeof resp;
  EXPECT_EQ(api.SCardTransmit(conn.get(), os::PciFor(conn.protocol()), select, sizeof select,
                              nullptr, resp, &respLen),
            SCARD_F_COMM_ERROR);
  EXPECT_EQ(respLen, 0u);
  conn.reset();
  card.reset();
  EXPECT_TRUE(WaitForCard(api, daemon->ReaderName(0), false, 10s));
}

}  // namespace
}  // namespace itest
