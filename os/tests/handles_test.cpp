// The checked PC/SC call and the handle owners, against a PC/SC stand-in that records every
// call it gets and answers with scripted statuses.
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/debug_output.h"
#include "os/handles.h"
#include "os/pcsc_call.h"

namespace {

class RecordingPcsc : public os::PcscApi {
 public:
  std::vector<std::string> calls;        // "Name(arg,arg)"
  std::map<std::string, LONG> answers;   // status per call name; default success
  std::string throwIn;                   // a call that throws
  bool throwBadAlloc = true;

  LONG Answer(const std::string& name, const std::string& args) {
    calls.push_back(name + "(" + args + ")");
    if (name == throwIn) {
      if (throwBadAlloc) throw std::bad_alloc();
      throw std::runtime_error("driver fault");
    }
    const auto it = answers.find(name);
    return it == answers.end() ? SCARD_S_SUCCESS : it->second;
  }
  static std::string N(ULONG_PTR v) { return std::to_string(v); }

  LONG SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) override {
    const LONG r = Answer("SCardEstablishContext", N(scope));
    if (r == SCARD_S_SUCCESS) *ctx = 0x51;
    return r;
  }
  LONG SCardReleaseContext(SCARDCONTEXT c) override { return Answer("SCardReleaseContext", N(c)); }
  LONG SCardCancel(SCARDCONTEXT c) override { return Answer("SCardCancel", N(c)); }
  LONG SCardFreeMemory(SCARDCONTEXT c, LPCVOID) override { return Answer("SCardFreeMemory", N(c)); }
  LONG SCardListReadersW(SCARDCONTEXT c, LPCWSTR, LPWSTR, LPDWORD) override {
    return Answer("SCardListReadersW", N(c));
  }
  LONG SCardGetStatusChangeW(SCARDCONTEXT c, DWORD t, LPSCARD_READERSTATEW, DWORD n) override {
    return Answer("SCardGetStatusChangeW", N(c) + "," + N(t) + "," + N(n));
  }
  LONG SCardConnectW(SCARDCONTEXT c, LPCWSTR, DWORD share, DWORD protocols, LPSCARDHANDLE h,
                     LPDWORD active) override {
    const LONG r = Answer("SCardConnectW", N(c) + "," + N(share) + "," + N(protocols));
    if (r == SCARD_S_SUCCESS) {
      *h = 0xC1 + connects++;
      *active = SCARD_PROTOCOL_T1;
    }
    return r;
  }
  LONG SCardReconnect(SCARDHANDLE h, DWORD, DWORD, DWORD, LPDWORD) override {
    return Answer("SCardReconnect", N(h));
  }
  LONG SCardDisconnect(SCARDHANDLE h, DWORD d) override {
    return Answer("SCardDisconnect", N(h) + "," + N(d));
  }
  LONG SCardBeginTransaction(SCARDHANDLE h) override { return Answer("SCardBeginTransaction", N(h)); }
  LONG SCardEndTransaction(SCARDHANDLE h, DWORD d) override {
    return Answer("SCardEndTransaction", N(h) + "," + N(d));
  }
  LONG SCardStatusW(SCARDHANDLE h, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) override {
    return Answer("SCardStatusW", N(h));
  }
  LONG SCardTransmit(SCARDHANDLE h, const SCARD_IO_REQUEST*, LPCBYTE, DWORD n, SCARD_IO_REQUEST*,
                     LPBYTE, LPDWORD) override {
    return Answer("SCardTransmit", N(h) + "," + N(n));
  }
  LONG SCardGetAttrib(SCARDHANDLE h, DWORD id, LPBYTE, LPDWORD) override {
    return Answer("SCardGetAttrib", N(h) + "," + N(id));
  }
  LONG SCardControl(SCARDHANDLE h, DWORD code, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) override {
    return Answer("SCardControl", N(h) + "," + N(code));
  }
  LONG SCardListCardsW(SCARDCONTEXT c, LPCBYTE, const GUID*, DWORD, LPWSTR, LPDWORD) override {
    return Answer("SCardListCardsW", N(c));
  }
  LONG SCardLocateCardsW(SCARDCONTEXT c, LPCWSTR, LPSCARD_READERSTATEW, DWORD) override {
    return Answer("SCardLocateCardsW", N(c));
  }

 private:
  SCARDHANDLE connects = 0;
};

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(PcscCallTest, FailuresAreLoggedOnceWithCallCodeAndPlace) {
  RecordingPcsc pcsc;
  os::DebugOutputCapture out;

  os::PcscResult ok = PCSC_CALL_ON(pcsc, SCardBeginTransaction, 7);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.hr(), S_OK);
  EXPECT_STREQ(ok.call, "SCardBeginTransaction");

  pcsc.answers["SCardTransmit"] = SCARD_W_REMOVED_CARD;
  BYTE apdu[4] = {0x00, 0xA4, 0x04, 0x00};
  BYTE resp[8];
  DWORD len = sizeof resp;
  const unsigned line = __LINE__ + 1;
  os::PcscResult bad = PCSC_CALL_ON(pcsc, SCardTransmit, 7, os::PciT1(), apdu, 4, nullptr, resp, &len);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.status, SCARD_W_REMOVED_CARD);
  // A WinSCard code is already an HRESULT: the conversion keeps it as it is.
  EXPECT_EQ(bad.hr(), static_cast<HRESULT>(0x80100069u));
  EXPECT_EQ(bad.where.line(), line);
  EXPECT_EQ(pcsc.calls.back(), "SCardTransmit(7,4)");

  ASSERT_EQ(out.Texts().size(), 1u);
  EXPECT_EQ(Narrow(out.Texts()[0]),
            "PC/SC SCardTransmit failed: 0x80100069 (handles_test.cpp:" + std::to_string(line) +
                ")\n");

  // A timeout is the normal end of a wait; quiet calls leave the logging to their caller.
  pcsc.answers["SCardGetStatusChangeW"] = SCARD_E_TIMEOUT;
  EXPECT_EQ(PCSC_CALL_ON(pcsc, SCardGetStatusChangeW, 1, 100, nullptr, 0).status, SCARD_E_TIMEOUT);
  EXPECT_EQ(PCSC_CALL_QUIET_ON(pcsc, SCardTransmit, 7, os::PciT1(), apdu, 4, nullptr, resp, &len)
                .status,
            SCARD_W_REMOVED_CARD);
  EXPECT_EQ(out.Texts().size(), 1u);

  // A Win32 code that pcsc-lite or winscard may pass up is put in the Win32 facility.
  pcsc.answers["SCardCancel"] = ERROR_INVALID_HANDLE;
  EXPECT_EQ(PCSC_CALL_QUIET_ON(pcsc, SCardCancel, 1).hr(), E_HANDLE);
}

TEST(PcscCallTest, ExceptionsBecomeStatuses) {
  RecordingPcsc pcsc;
  pcsc.throwIn = "SCardStatusW";
  EXPECT_EQ(PCSC_CALL_QUIET_ON(pcsc, SCardStatusW, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr)
                .status,
            SCARD_E_NO_MEMORY);
  pcsc.throwBadAlloc = false;
  EXPECT_EQ(PCSC_CALL_QUIET_ON(pcsc, SCardStatusW, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr)
                .status,
            SCARD_F_INTERNAL_ERROR);
}

TEST(PcscCallTest, GoesToTheInstalledImplementation) {
  RecordingPcsc pcsc;
  os::PcscApi* before = os::SetPcsc(&pcsc);
  EXPECT_TRUE(PCSC_CALL(SCardCancel, 9));
  os::SetPcsc(before);
  EXPECT_EQ(pcsc.calls, std::vector<std::string>{"SCardCancel(9)"});
}

TEST(HandleOwnersTest, EachClosesOnceWithItsDisposition) {
  RecordingPcsc pcsc;
  {
    os::ScopedContext ctx(pcsc);
    ASSERT_TRUE(ctx.Establish(SCARD_SCOPE_SYSTEM));
    EXPECT_EQ(ctx.get(), 0x51u);
    os::ScopedCard card(SCARD_RESET_CARD, pcsc);
    ASSERT_TRUE(card.Connect(ctx.get(), L"R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx));
    EXPECT_EQ(card.get(), 0xC1u);
    EXPECT_EQ(card.protocol(), SCARD_PROTOCOL_T1);
    os::ScopedTransaction tx(SCARD_LEAVE_CARD, pcsc);
    ASSERT_TRUE(tx.Begin(card.get()));
    EXPECT_EQ(tx.get(), card.get());
  }  // dropped in reverse order: transaction, card, context
  EXPECT_EQ(pcsc.calls, (std::vector<std::string>{
                            "SCardEstablishContext(2)", "SCardConnectW(81,2,3)",
                            "SCardBeginTransaction(193)", "SCardEndTransaction(193,0)",
                            "SCardDisconnect(193,1)", "SCardReleaseContext(81)"}));
}

TEST(HandleOwnersTest, FailedOpensHoldNothingAndCloseNothing) {
  RecordingPcsc pcsc;
  pcsc.answers["SCardEstablishContext"] = SCARD_E_NO_SERVICE;
  pcsc.answers["SCardConnectW"] = SCARD_E_NO_SMARTCARD;
  pcsc.answers["SCardBeginTransaction"] = SCARD_W_RESET_CARD;
  os::DebugOutputCapture out;
  {
    os::ScopedContext ctx(pcsc);
    EXPECT_EQ(ctx.Establish(SCARD_SCOPE_USER).status, SCARD_E_NO_SERVICE);
    EXPECT_FALSE(ctx);
    os::ScopedCard card(SCARD_UNPOWER_CARD, pcsc);
    EXPECT_EQ(card.Connect(5, L"R", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0).status,
              SCARD_E_NO_SMARTCARD);
    EXPECT_FALSE(card);
    os::ScopedTransaction tx(SCARD_RESET_CARD, pcsc);
    EXPECT_EQ(tx.Begin(6, os::PcscLog::kNone).status, SCARD_W_RESET_CARD);
    EXPECT_FALSE(tx);
    EXPECT_TRUE(tx.End());  // nothing open: nothing to end
  }
  EXPECT_EQ(pcsc.calls, (std::vector<std::string>{"SCardEstablishContext(0)",
                                                  "SCardConnectW(5,2,1)",
                                                  "SCardBeginTransaction(6)"}));
  const std::string log = Narrow(out.Text());
  EXPECT_NE(log.find("PC/SC SCardEstablishContext failed: 0x8010001D (handles_test.cpp:"),
            std::string::npos);
  EXPECT_NE(log.find("PC/SC SCardConnectW failed: 0x8010000C"), std::string::npos);
  EXPECT_EQ(log.find("SCardBeginTransaction"), std::string::npos);  // asked for quiet
}

TEST(HandleOwnersTest, ReleaseMoveAndResetHandOverWithoutDoubleClose) {
  RecordingPcsc pcsc;
  {
    os::ScopedCard a(11, SCARD_PROTOCOL_T0, SCARD_EJECT_CARD, pcsc);
    os::ScopedCard b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(b.get(), 11u);
    EXPECT_EQ(b.protocol(), SCARD_PROTOCOL_T0);
    os::ScopedCard c(SCARD_LEAVE_CARD, pcsc);
    c.reset(12);
    c = std::move(b);  // c's own card 12 is disconnected, 11 taken over with its disposition
    EXPECT_EQ(c.get(), 11u);
    EXPECT_EQ(c.disposition(), static_cast<DWORD>(SCARD_EJECT_CARD));
    c.set_disposition(SCARD_RESET_CARD);
    c.reset(13);   // 11 disconnected with the disposition now set
    EXPECT_EQ(c.release(), 13u);  // 13 given up: never disconnected here

    os::ScopedContext ctx(21, pcsc);
    os::ScopedContext other(pcsc);
    other = std::move(ctx);
    other.reset(other.get());  // the same handle again: kept, not released
    EXPECT_EQ(other.get(), 21u);

    os::ScopedTransaction tx(SCARD_RESET_CARD, pcsc);
    tx.reset(31);
    EXPECT_TRUE(tx.End());
    EXPECT_FALSE(tx);
    tx.reset(32);
    os::ScopedTransaction moved(std::move(tx));
    EXPECT_EQ(moved.release(), 32u);
  }
  EXPECT_EQ(pcsc.calls,
            (std::vector<std::string>{"SCardDisconnect(12,0)", "SCardDisconnect(11,1)",
                                      "SCardEndTransaction(31,1)", "SCardReleaseContext(21)"}));
}

// A registry that counts closes; every other call is refused.
class ClosingRegistry : public os::RegistryApi {
 public:
  std::vector<HKEY> closed;
  LSTATUS RegOpenKeyExW(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY out) override {
    *out = reinterpret_cast<HKEY>(0x400 + 4 * opened++);
    return ERROR_SUCCESS;
  }
  LSTATUS RegCreateKeyExW(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES,
                          PHKEY, LPDWORD) override {
    return ERROR_ACCESS_DENIED;
  }
  LSTATUS RegQueryValueExW(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) override {
    return ERROR_ACCESS_DENIED;
  }
  LSTATUS RegSetValueExW(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) override {
    return ERROR_ACCESS_DENIED;
  }
  LSTATUS RegCloseKey(HKEY h) override {
    closed.push_back(h);
    return ERROR_SUCCESS;
  }
  LSTATUS RegConnectRegistryW(LPCWSTR, HKEY, PHKEY) override { return ERROR_ACCESS_DENIED; }
  LSTATUS RegLoadAppKeyW(LPCWSTR, PHKEY, REGSAM, DWORD, DWORD) override {
    return ERROR_ACCESS_DENIED;
  }
  DWORD FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*) override { return 0; }

 private:
  uintptr_t opened = 0;
};

TEST(HandleOwnersTest, KeyClosesThroughTheRegistry) {
  ClosingRegistry reg;
  os::RegistryApi* before = os::SetRegistry(&reg);
  const HKEY k1 = reinterpret_cast<HKEY>(0x400);
  const HKEY k2 = reinterpret_cast<HKEY>(0x404);
  {
    os::ScopedKey key;
    ASSERT_EQ(os::Registry().RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"A", 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(key.get(), k1);
    // put() again closes the key held before the next open fills it.
    ASSERT_EQ(os::Registry().RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"B", 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(reg.closed, std::vector<HKEY>{k1});
    os::ScopedKey moved(std::move(key));
    os::ScopedKey released(moved.release());
    EXPECT_EQ(released.release(), k2);  // given up: the caller closes it
  }
  EXPECT_EQ(reg.closed, std::vector<HKEY>{k1});
  {
    os::ScopedKey key(k2);
    os::ScopedKey other;
    other = std::move(key);
  }
  os::SetRegistry(before);
  EXPECT_EQ(reg.closed, (std::vector<HKEY>{k1, k2}));
}

}  // namespace
