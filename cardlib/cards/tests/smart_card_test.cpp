// CSmartCard on the simulator: connection and the watch thread, Transmit and its masked
// trace, transactions, the card database, the hex helpers.
#include "cardlib/cards/smart_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/reader/tests/brisco_test_support.h"
#include "sim/scripted_card.h"

namespace brisco_test {
namespace {

using brisco::CSmartCard;
using sim::Bytes;
using sim::Hex;

constexpr const wchar_t* kReader = L"Sim Reader 0";
constexpr const wchar_t* kReader2 = L"Sim Reader 1";

std::wstring TraceHead(SCARDHANDLE handle) {
  char text[64];
  std::snprintf(text, sizeof(text), "SCardTransmit (Handle: 0x%08llX): \n",
                static_cast<unsigned long long>(handle));
  return std::wstring(text, text + std::strlen(text));
}

class SmartCardTest : public SimPcsc {
 protected:
  void SetUp() override {
    SimPcsc::SetUp();
    ASSERT_TRUE(rm.AddReader(kReader));
    ASSERT_TRUE(rm.AddReader(kReader2));
  }

  std::shared_ptr<sim::ScriptedCard> Insert(std::vector<sim::ScriptStep> steps = {},
                                            const wchar_t* reader = kReader,
                                            Bytes atr = kSicryptAtr) {
    auto card = std::make_shared<sim::ScriptedCard>(std::move(atr), std::move(steps));
    EXPECT_TRUE(rm.InsertCard(reader, card));
    return card;
  }

  // Sends hex through Transmit; the response as hex, or "" when Transmit returned 0.
  std::string Send(CSmartCard& card, const std::string& hex) {
    Bytes command = Hex(hex);
    card.iResponseLen = 77;
    if (card.Transmit(command.data(), static_cast<int>(command.size()), card.ucResponse,
                      &card.iResponseLen) == 0) {
      EXPECT_EQ(card.iResponseLen, 0) << "cleared on failure";
      return "";
    }
    return sim::ToHex(Bytes(card.ucResponse, card.ucResponse + card.iResponseLen));
  }
};

TEST(SmartCardHex, Convhex) {
  struct Case {
    const char* digits;
    BYTE value;
  } cases[] = {
      {"00", 0x00}, {"FF", 0xFF}, {"ff", 0xFF}, {"zz", 0x00}, {"7f", 0x7F},
      {"G1", 0x01}, {"A0", 0xA0}, {"9", 0x90},  {"", 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(CSmartCard::convhex(c.digits), c.value);
    const std::wstring wide(c.digits, c.digits + std::strlen(c.digits));
    EXPECT_EQ(CSmartCard::convhex(wide.c_str()), c.value);
  }
  EXPECT_EQ(CSmartCard::convhex('7', 'f'), 0x7F);
  EXPECT_EQ(CSmartCard::convhex(L'a', L'1'), 0xA1);
  EXPECT_EQ(CSmartCard::convhex(static_cast<const char*>(nullptr)), 0);
}

TEST(SmartCardHex, ConBcdToAscii) {
  const BYTE bytes[] = {0x90, 0x00, 0x0A, 0xFF};
  EXPECT_EQ(CSmartCard::ConBcdToAscii(bytes, 4), L"90000AFF");
  EXPECT_EQ(CSmartCard::ConBcdToAscii(bytes, 1), L"90");
  std::vector<BYTE> big(32768, 0xAB);
  EXPECT_EQ(CSmartCard::ConBcdToAscii(big.data(), 32767).size(), 65534u);
  for (int bad : {0, -1, 32768}) {
    EXPECT_EQ(CSmartCard::ConBcdToAscii(big.data(), bad), L"ConBcdToAscii: Limits Error !") << bad;
  }
  EXPECT_EQ(CSmartCard::ConBcdToAscii(nullptr, 4), L"ConBcdToAscii: Limits Error !");
}

TEST_F(SmartCardTest, ConstructorKnowsTheDatabaseNames) {
  CSmartCard card;
  EXPECT_NE(card.m_hContext, 0u);
  EXPECT_EQ(card.hPollingContext, static_cast<SCARDCONTEXT>(-1));
  EXPECT_EQ(card.m_hWatchThread, INVALID_HANDLE_VALUE);
  ASSERT_GT(card.m_nCardNames, 0);
  EXPECT_EQ(static_cast<size_t>(card.m_nCardNames), card.m_saCardNames.size());
  EXPECT_EQ(card.m_saCardNames[0], L"Infineon SICRYPT CardModule");
  EXPECT_EQ(rm.AllocationCount(), 0u) << "the list is freed";
}

TEST_F(SmartCardTest, NothingIsSentWithoutAConnection) {
  CSmartCard card;
  debug.Clear();
  EXPECT_FALSE(card.ConnectCard(L"", 0));
  EXPECT_EQ(Send(card, "00 A4 00 00"), "");
  EXPECT_EQ(Output(), L"") << "Transmit before any connect writes nothing";
  EXPECT_EQ(rm.HandleCount(), 0u);

  rm.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE);
  CSmartCard noContext;
  EXPECT_EQ(noContext.m_hContext, 0u);
  EXPECT_EQ(noContext.m_dwLastError, static_cast<DWORD>(SCARD_E_NO_SERVICE));
  Insert();
  EXPECT_FALSE(noContext.ConnectCard(kReader, 0));
}

TEST_F(SmartCardTest, TransmitTracesAndMasksSecrets) {
  struct Case {
    const char* command;
    const char* answer;
    const wchar_t* output;          // the trace's command part
    const wchar_t* input = nullptr;  // the answer part; null: the answer as it came
  } cases[] = {
      {"00 A4 08 04 02 00 03", "90 00", L"00A408040200 03"},
      {"00 20 00 01 08 31 32 33 34 35 36 37 38", "90 00", L"0020000108****************"},
      {"00 24 00 01 10 31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 39", "90 00",
       L"0024000110********************************"},
      {"00 2C 00 01 02 12 34", "90 00", L"002C000102****"},
      {"00 22 00 01 02 12 34", "90 00", L"0022000102****"},
      {"00 D8 04 01 03 11 22 33", "90 00", L"00D8040103******"},
      {"90 C4 00 00 02 AA BB", "91 00", L"90C4000002****"},
      {"90 C0 00 00 01 AA", "90 00", L"90C0000001**"},
      {"90 C2 00 00 01 AA", "90 00", L"90C2000001**"},
      {"FF 82 00 00 06 FF FF FF FF FF FF", "90 00", L"FF82000006************"},
      {"00 20 00 01 00", "63 C3", L"0020000100"},
      {"90 C6 00 00 01 AA", "90 00", L"90C6000001AA"},
      {"00 82 00 00 01 AA", "90 00", L"0082000001AA"},
      // EXPORT KEY answers with the key (wrapped): its data is masked, the status word not.
      {"90 A0 00 00 04 90 02 00 01", "11 22 33 44 55 66 77 88 90 00", L"90A000000490020001",
       L"****************9000"},
      {"90 A0 FF 00 04 90 02 00 01", "6A 88", L"90A0FF00049002 0001"},
      // GENERATE KEY names the slot and the key's attributes; the module makes the key.
      {"90 A2 00 00 1C 90 02 00 01 92 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 00 00 00 00 00 00",
       "90 00", L"90A200001C90020001921000010203040506070809 0A0B0C0D0E0F000000000000"},
      // PUT KEY of the card manager, in the secure channel.
      {"84 D8 01 81 03 11 22 33", "90 00", L"84D8018103******"},
      // INSTALL [for install and make selectable]: the install parameters (C9, the
      // applet's initial PIN) are masked, the AIDs, privileges, token and C-MAC are not.
      {"84 E6 0C 00 22 05 F0 41 48 43 00 05 F0 41 48 43 01 05 F0 11 11 11 11 01 00 04 C9 02 37 39 00 "
       "A1 A2 A3 A4 A5 A6 A7 A8",
       "00 90 00", L"84E60C0022 05F041484300 05F041484301 05F011111111 0100 04******** 00 A1A2A3A4A5A6A7A8"},
      {"80 E6 04 00 0D 01 F0 01 F1 01 F2 01 00 03 C9 01 37 00", "90 00", L"80E604000D01F001F101F20100 03****** 00"},
      // Fields that do not add up: all the data is masked.
      {"84 E6 0C 00 06 05 F0 41 48 43 00", "6A 80", L"84E60C0006************"},
      // INSTALL [for load] names a load file and a security domain: nothing secret.
      {"84 E6 02 00 05 01 F0 00 00 00", "00 90 00", L"84E6020005 01F0000000"},
      // MIFARE Classic: a sector trailer written (block 3 of the 4-block sectors 0-31, the
      // last of the 16-block sectors 32-39) shows neither key; data blocks are shown.
      {"FF D6 00 03 10 A1 B2 C3 D4 E5 F6 FF 07 80 69 0F 1E 2D 3C 4B 5A", "90 00",
       L"FFD6000310********************************"},
      {"FF D6 00 7F 10 A1 B2 C3 D4 E5 F6 FF 07 80 69 0F 1E 2D 3C 4B 5A", "90 00",
       L"FFD6007F10********************************"},
      {"FF D6 00 8F 10 A1 B2 C3 D4 E5 F6 FF 07 80 69 0F 1E 2D 3C 4B 5A", "90 00",
       L"FFD6008F10********************************"},
      {"FF D6 00 FF 10 A1 B2 C3 D4 E5 F6 FF 07 80 69 0F 1E 2D 3C 4B 5A", "90 00",
       L"FFD600FF10********************************"},
      {"FF D6 00 83 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "90 00",
       L"FFD6008310 000102030405060708090A0B0C0D0E0F"},
      {"FF D6 00 02 20 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F A1 B2 C3 D4 E5 F6 FF 07 80 69 0F 1E 2D 3C 4B 5A",
       "90 00", L"FFD6000220 000102030405060708090A0B0C0D0E0F ********************************"},
      // A trailer read back: key B where the access bits make it readable.
      {"FF B0 00 07 10", "00 00 00 00 00 00 FF 07 80 69 0F 1E 2D 3C 4B 5A 90 00", L"FFB0000710",
       L"********************************9000"},
      {"FF B0 00 05 30", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F " "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
       "00 00 00 00 00 00 FF 07 80 69 0F 1E 2D 3C 4B 5A 90 00", L"FFB0000530",
       L"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F********************************9000"},
      {"FF B0 00 04 10", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00", L"FFB0000410"},
      // DESFire authentication frames, either key kind, and their answers.
      {"90 0A 00 00 01 00", "11 22 33 44 55 66 77 88 91 AF", L"900A000001**", L"****************91AF"},
      {"90 AA 00 00 01 00 00", "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 91 AF", L"90AA000001****",
       L"********************************91AF"},
      {"90 AF 00 00 04 11 22 33 44 00", "55 66 77 88 91 00", L"90AF000004**********", L"********9100"},
      {"90 AF 00 00 04 11 22 33 44 00", "91 AE", L"90AF000004**********"},
      // The module's halves of it.
      {"90 0C 00 00 04 90 02 00 01", "90 00", L"900C000004********"},
      {"90 0E 00 01 04 85 02 11 22", "33 44 90 00", L"900E000104********", L"****9000"},
  };
  std::vector<sim::ScriptStep> steps;
  for (const Case& c : cases) steps.emplace_back(c.command, c.answer, c.command);
  auto script = Insert(steps);
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    debug.Clear();
    EXPECT_EQ(Send(card, c.command), sim::ToHex(Hex(c.answer)));
    std::wstring output = c.output;
    output.erase(std::remove(output.begin(), output.end(), L' '), output.end());
    std::wstring answer;
    for (char ch : sim::ToHex(Hex(c.answer))) {
      if (ch != ' ') answer.push_back(static_cast<wchar_t>(ch));
    }
    if (c.input != nullptr) answer = c.input;
    const std::wstring expected = TraceHead(card.m_hCard) + L"output:\n" + output +
                                  L"\ninput: \n" + answer + L"\n\n";
    EXPECT_EQ(card.m_sTrace, expected);
    EXPECT_TRUE(Wrote(expected));
  }
  EXPECT_TRUE(script->Verify());
}

TEST_F(SmartCardTest, AnswersWithoutAStatusWordFail) {
  // An answer of 0 or 1 byte has no SW1 SW2: Transmit fails and the length stays 0, so no
  // status check reads the last command's 90 00 or before the buffer.
  Insert({{"00 B0 00 00 02", "12 34 90 00", "READ BINARY"},
          {"00 B0 00 00 00", "", "no answer at all"},
          {"00 B0 00 00 01", "90", "one byte"}});
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  EXPECT_EQ(Send(card, "00 B0 00 00 02"), "12 34 90 00");
  EXPECT_EQ(Send(card, "00 B0 00 00 00"), "");
  EXPECT_EQ(Send(card, "00 B0 00 00 01"), "");
  EXPECT_EQ(card.GetLastError(), static_cast<DWORD>(SCARD_F_COMM_ERROR));

  rm.InjectFailure(sim::Call::Transmit, SCARD_W_REMOVED_CARD);
  debug.Clear();
  EXPECT_EQ(Send(card, "00 B0 00 00 02"), "");
  EXPECT_EQ(card.GetLastError(), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
  EXPECT_EQ(Output(), L"SCardTransmit failure; Error: 0x80100069");
}

TEST_F(SmartCardTest, DetermineCardTypeFindsTheFirstDatabaseName) {
  struct Case {
    Bytes atr;
    const wchar_t* name;
  } cases[] = {
      {kSicryptAtr, L"Infineon SICRYPT CardModule"},
      {Hex("3B 02 14 50"), L""},  // in no database entry: true and an empty name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToHex(c.atr));
    rm.RemoveCard(kReader);
    Insert({}, kReader, c.atr);
    CSmartCard card;
    ASSERT_TRUE(card.ConnectCard(kReader, 0));
    BYTE atr[32] = {};
    int atrLen = 0;
    wchar_t name[256];
    std::fill(std::begin(name), std::end(name), L'#');
    EXPECT_TRUE(card.DetermineCardType(atr, &atrLen, name));
    EXPECT_EQ(Bytes(atr, atr + atrLen), c.atr);
    EXPECT_STREQ(name, c.name);
  }
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  BYTE atr[32];
  int atrLen = 0;
  wchar_t name[256] = L"kept";
  rm.InjectFailure(sim::Call::GetAttrib, SCARD_E_NOT_TRANSACTED);
  debug.Clear();
  EXPECT_FALSE(card.DetermineCardType(atr, &atrLen, name));
  EXPECT_EQ(Output(), L"SCardGetAttrib failed.. Error Code:80100016");
  rm.InjectFailure(sim::Call::ListCards, SCARD_E_NO_MEMORY);
  debug.Clear();
  EXPECT_FALSE(card.DetermineCardType(atr, &atrLen, name));
  EXPECT_EQ(Output(), L"SCardListCards failed.. Error Code:80100006");
  EXPECT_STREQ(name, L"kept");
}

TEST_F(SmartCardTest, RemovalWhileConnectedEndsTheWatchAndKeepsTheHandle) {
  Insert();
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  EXPECT_TRUE(card.m_bCardPresent);
  EXPECT_EQ(card.m_dwActiveProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
  EXPECT_TRUE(Wrote(L"Card present!\n"));
  const SCARDHANDLE handle = card.m_hCard;
  ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; })) << "the watch waits";

  ASSERT_TRUE(rm.RemoveCard(kReader));
  EXPECT_EQ(ExitCodeAfterEnd(card.m_hWatchThread), 1u);
  EXPECT_FALSE(card.m_bCardPresent);
  EXPECT_EQ(card.m_hCard, handle);
  EXPECT_EQ(card.hPollingContext, static_cast<SCARDCONTEXT>(-1));

  EXPECT_EQ(card.DisConnectCard(), 1);
  EXPECT_EQ(card.m_hCard, 0u) << "no later call sends on a stale handle";
  EXPECT_EQ(card.m_hWatchThread, INVALID_HANDLE_VALUE);
  EXPECT_EQ(card.DisConnectCard(), 1) << "a second disconnect is harmless";
  EXPECT_EQ(rm.HandleCount(), 0u);
  EXPECT_EQ(rm.ContextCount(), 1u);
}

TEST_F(SmartCardTest, DisconnectCancelsOnlyItsOwnWatch) {
  Insert();
  Insert({}, kReader2);
  CSmartCard a;
  CSmartCard b;
  ASSERT_TRUE(a.ConnectCard(kReader, 0));
  ASSERT_TRUE(b.ConnectCard(kReader2, 0));
  ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 2; }));
  EXPECT_EQ(a.DisConnectCard(), 1);
  // a's watch has ended: it saw its wait cancelled (context 0) or, when the unpowering
  // woke it first, left at that event (context released, -1).
  EXPECT_TRUE(a.hPollingContext == 0 || a.hPollingContext == static_cast<SCARDCONTEXT>(-1));
  EXPECT_EQ(a.m_hWatchThread, INVALID_HANDLE_VALUE);
  EXPECT_EQ(rm.BlockedCalls(), 1u);
  // b still watches: its card's removal is seen.
  EXPECT_EQ(WaitForSingleObject(b.m_hWatchThread, 100), WAIT_TIMEOUT);
  EXPECT_TRUE(b.m_bCardPresent);
  ASSERT_TRUE(rm.RemoveCard(kReader2));
  EXPECT_EQ(ExitCodeAfterEnd(b.m_hWatchThread), 1u);
  EXPECT_FALSE(b.m_bCardPresent);
}

TEST_F(SmartCardTest, ASecondConnectEndsTheFirstConnectionAndItsWatch) {
  Insert();
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 1));
  ASSERT_TRUE(card.ConnectCard(1)) << "the exclusive handle is gone before the new connect";
  EXPECT_EQ(rm.HandleCount(), 1u);
  ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; }));
  EXPECT_EQ(WaitForSingleObject(card.m_hWatchThread, 50), WAIT_TIMEOUT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rm.BlockedCalls(), 1u) << "one watch thread";
  EXPECT_EQ(rm.ContextCount(), 2u) << "the object's and one watch context";
}

TEST_F(SmartCardTest, AFailedDisconnectIsReportedAndTheNextConnectStillEndsTheOldWatch) {
  Insert();
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  rm.InjectFailure(sim::Call::Disconnect, SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(card.DisConnectCard(), 0);
  EXPECT_EQ(card.GetLastError(), static_cast<DWORD>(SCARD_E_INVALID_HANDLE));
  EXPECT_TRUE(Wrote(L"SCardDisConnect failed.. error code:0x80100003\n"));
  EXPECT_NE(card.m_hCard, 0u);
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rm.BlockedCalls(), 1u) << "one watch thread";
  EXPECT_EQ(card.DisConnectCard(), 1);
  EXPECT_EQ(rm.ContextCount(), 1u);
}

// The connection is the object's to close on every way out: a handle that would not
// disconnect is closed by the next connect (so the object's own old exclusive handle does
// not refuse it), and a card still connected when the object goes is left as it is.
TEST_F(SmartCardTest, TheConnectionIsClosedOnEveryWayOut) {
  auto script = Insert();
  int resets = 0;
  {
    CSmartCard card;
    ASSERT_TRUE(card.ConnectCard(kReader, 1));
    rm.InjectFailure(sim::Call::Disconnect, SCARD_E_INVALID_HANDLE);
    ASSERT_TRUE(card.ConnectCard(kReader, 1)) << "the old exclusive handle is closed first";
    EXPECT_TRUE(Wrote(L"SCardDisConnect failed.. error code:0x80100003\n"));
    EXPECT_EQ(rm.HandleCount(), 1u);
    resets = script->Resets();
  }
  EXPECT_EQ(rm.HandleCount(), 0u);
  EXPECT_EQ(script->Resets(), resets) << "neither reset nor unpowered";
}

TEST_F(SmartCardTest, AFailingWatchRetriesAfterAPause) {
  Insert();
  CSmartCard card;
  rm.InjectFailure(sim::Call::GetStatusChange, SCARD_E_NO_SERVICE, -1);
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  size_t problems = 0;
  for (const auto& t : debug.Texts()) {
    problems += t == L"Problem in ScardGetStatusChange: error 0x8010001d\n";
  }
  EXPECT_GE(problems, 1u);
  EXPECT_LE(problems, 2u) << "a failing call is retried about once a second";
  EXPECT_FALSE(card.m_bCardPresent);
  rm.ClearFailures();
  EXPECT_EQ(card.DisConnectCard(), 1) << "a stop also ends the pause";
  EXPECT_EQ(rm.ContextCount(), 1u);
}

TEST_F(SmartCardTest, AReaderGoneOrAMuteCardIsNotAPresentCard) {
  Insert();
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; }));
  ASSERT_TRUE(rm.SetReaderAvailable(kReader, false));
  EXPECT_TRUE(Eventually([&] { return !card.m_bCardPresent; }));
  ASSERT_TRUE(rm.SetReaderAvailable(kReader, true));
  EXPECT_TRUE(Eventually([&] { return card.m_bCardPresent.load(); }));
  EXPECT_EQ(card.DisConnectCard(), 1);
}

TEST_F(SmartCardTest, DestructionEndsTheWatchAndReleasesEverything) {
  Insert();
  {
    CSmartCard card;
    ASSERT_TRUE(card.ConnectCard(kReader, 0));
    ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; }));
  }
  EXPECT_EQ(rm.BlockedCalls(), 0u);
  EXPECT_EQ(rm.ContextCount(), 0u);
  EXPECT_EQ(rm.HandleCount(), 0u);
  EXPECT_NE(Output().find(L"CSmartCard::~CSmartCard - SCardReleaseContext(m_hContext = 0x"),
            std::wstring::npos);
}

TEST_F(SmartCardTest, TransactionsReturnThePcscResult) {
  Insert();
  CSmartCard card;
  ASSERT_TRUE(card.ConnectCard(kReader, 0));
  EXPECT_EQ(card.StartTransaction(), 0u);
  EXPECT_EQ(card.EndTransaction(), 0u);
  EXPECT_EQ(card.EndTransaction(), static_cast<DWORD>(SCARD_E_NOT_TRANSACTED));
  rm.InjectFailure(sim::Call::BeginTransaction, SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(card.StartTransaction(), static_cast<DWORD>(SCARD_E_SHARING_VIOLATION));
  EXPECT_TRUE(Wrote(L"SCardBeginTransaction reprorted an error!\n"));
}

TEST_F(SmartCardTest, ConnectFailuresAreStored) {
  CSmartCard card;
  EXPECT_FALSE(card.ConnectCard(kReader, 0));  // no card in the reader
  EXPECT_EQ(card.GetLastError(), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
  EXPECT_TRUE(Wrote(L"SCardConnect failed.. Error Code:0x8010000c\n"));
  EXPECT_EQ(card.m_hWatchThread, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(card.m_bCardPresent);
}

TEST(SmartCardShape, BaseSlotsHaveNoEffect) {
  sim::ResourceManager rm;
  os::PcscApi* before = os::SetPcsc(&rm);
  {
    CSmartCard card;
    std::wstring text = L"x";
    EXPECT_FALSE(card.GetSerialNumber(text));
    EXPECT_FALSE(card.VerifyPIN(text, 1));
    EXPECT_FALSE(card.GenerateRandom(text, 8));
    EXPECT_EQ(text, L"x");
  }
  os::SetPcsc(before);
}

}  // namespace
}  // namespace brisco_test
