// brisco's CReader and CSmartCard against a real pcscd with the emulated SICRYPT card
// (vornik-vicc): listing, the status thread's events, connect, card-database lookup,
// Transmit with its masked trace, and the card watch on removal.
#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>
#include <thread>

#include "cardlib/cards/desfire_card.h"
#include "cardlib/cards/protos.h"
#include "cardlib/cards/smart_card.h"
#include "cardlib/reader/reader.h"
#include "os/debug_output.h"
#include "os/events.h"
#include "os/thread.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

using brisco::CDESfireCard;
using brisco::CProtos;
using brisco::CReader;
using brisco::CSmartCard;

bool EventuallyTrue(const std::atomic<bool>& flag, bool value) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flag.load() != value) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(BriscoPcscd, ReaderAndCardSessionWithTheEmulatedCard) {
  ITEST_REQUIRE_DAEMON(daemon);
  os::DebugOutputCapture debug;
  const std::wstring slot = daemon->ReaderName(0);

  CReader reader;
  ASSERT_NE(reader.hScContext, 0u);
  ASSERT_EQ(reader.ListReaders(), 1);
  ASSERT_EQ(reader.m_nReaders, 2) << "two vpcd slots";
  for (int i = 0; i < reader.m_nReaders; ++i) {
    if (reader.m_sReaderNames[i] == slot) reader.m_iSelectedReader = i;
  }
  ASSERT_GE(reader.m_iSelectedReader, 0);
  ASSERT_TRUE(reader.StartThreadCardStatus());
  ASSERT_EQ(WaitForSingleObject(reader.m_hCardRetracted, 10000), WAIT_OBJECT_0) << "empty slot";

  Vicc vicc;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, vicc, 0, {}, &error)) << error;
  ASSERT_EQ(WaitForSingleObject(reader.m_hCardInserted, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(reader.m_bCardPresent);

  {
    CSmartCard card;
    ASSERT_GT(card.m_nCardNames, 0);
    ASSERT_TRUE(card.ConnectCard(slot, 0));
    EXPECT_TRUE(card.m_bCardPresent);
    BYTE atr[32] = {};
    int atrLen = 0;
    wchar_t name[256] = {};
    ASSERT_TRUE(card.DetermineCardType(atr, &atrLen, name));
    EXPECT_EQ(Hex(atr, static_cast<size_t>(atrLen)), "3B9C968131FE45805753494352595054829000" "92");
    EXPECT_STREQ(name, L"Infineon SICRYPT CardModule");

    BYTE select[] = {0x00, 0xA4, 0x08, 0x04, 0x02, 0x00, 0x03, 0x00};
    ASSERT_EQ(card.Transmit(select, sizeof(select), card.ucResponse, &card.iResponseLen), 1);
    EXPECT_EQ(Hex(card.ucResponse, static_cast<size_t>(card.iResponseLen)),
              "620E820101830200038002000A8A0105" "9000");
    BYTE verify[] = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
    ASSERT_EQ(card.Transmit(verify, sizeof(verify), card.ucResponse, &card.iResponseLen), 1);
    EXPECT_EQ(Hex(card.ucResponse, static_cast<size_t>(card.iResponseLen)), "9000");
    EXPECT_NE(card.m_sTrace.find(L"output:\n0020000108****************\n"), std::wstring::npos)
        << Narrow(card.m_sTrace);
    EXPECT_EQ(debug.Text().find(L"3132333435363738"), std::wstring::npos) << "the PIN is masked";

    ASSERT_TRUE(RemoveCard(*daemon, vicc, 0, &error)) << error;
    EXPECT_TRUE(EventuallyTrue(card.m_bCardPresent, false)) << "the watch sees the removal";
    EXPECT_EQ(WaitForSingleObject(card.m_hWatchThread, 10000), WAIT_OBJECT_0);
    EXPECT_NE(card.m_hCard, 0u);
    card.DisConnectCard();
    EXPECT_EQ(card.m_hWatchThread, INVALID_HANDLE_VALUE);
  }
  ASSERT_EQ(WaitForSingleObject(reader.m_hCardRetracted, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(reader.m_bCardPresent);
  EXPECT_EQ(reader.KillThreadCardStatus(), 1);
  DWORD code = 0;
  ASSERT_EQ(WaitForSingleObject(reader.m_hStatusThread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(reader.m_hStatusThread, &code));
  EXPECT_EQ(code, 1u);
}

TEST(BriscoPcscd, DisconnectAndDestructionEndTheWatchOnAPresentCard) {
  ITEST_REQUIRE_DAEMON(daemon);
  Vicc vicc;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, vicc, 0, {}, &error)) << error;
  for (int round = 0; round < 3; ++round) {
    CSmartCard card;
    ASSERT_TRUE(card.ConnectCard(daemon->ReaderName(0), round % 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (round != 2) {
      EXPECT_EQ(card.DisConnectCard(), 1);
      EXPECT_EQ(card.m_hCard, 0u);
      EXPECT_EQ(card.m_hWatchThread, INVALID_HANDLE_VALUE);
    }
    // round 2: the destructor ends the watch of a connected card
  }
  ASSERT_TRUE(RemoveCard(*daemon, vicc, 0, &error)) << error;
}

// A DESFire card in one slot authenticates with AES through a Protos module in the other:
// the key is loaded into the module after its PIN, then the two objects take turns.
TEST(BriscoPcscd, DesfireAuthenticatesThroughAProtosModule) {
  ITEST_REQUIRE_DAEMON(daemon);
  Vicc card, module;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, card, 0, {"--card", "desfire"}, &error)) << error;
  ASSERT_TRUE(InsertCard(*daemon, module, 1, {"--card", "protos"}, &error)) << error;
  {
    CDESfireCard desfire;
    CProtos protos;
    ASSERT_TRUE(desfire.ConnectCard(daemon->ReaderName(0), 0));
    ASSERT_TRUE(protos.ConnectCard(daemon->ReaderName(1), 0));
    std::wstring pin = L"12345678";
    ASSERT_TRUE(protos.VerifyPIN(pin, 0x01));
    ASSERT_TRUE(protos.LoadKey(0x00, L"0001", std::wstring(32, L'0')));  // the card's AES key 0

    std::wstring answer;
    ASSERT_TRUE(desfire.SelectFile(L"4C4F47", answer));
    BYTE challenge[256] = {}, host[256] = {};
    int n = 0;
    ASSERT_TRUE(desfire.Authenticate_AES_Init(0x00, challenge, &n));
    ASSERT_EQ(n, 16);
    ASSERT_TRUE(protos.DESfireAuthStep1(L"0001", challenge, 16, host));
    int m = protos.iResponseLen - 2;
    ASSERT_EQ(m, 32);
    ASSERT_TRUE(desfire.Authenticate_Fin(host, &m));
    ASSERT_EQ(m, 16);
    EXPECT_TRUE(protos.DESfireAuthStep2(L"0001", host, 16));
    std::wstring uid;
    EXPECT_TRUE(desfire.GetSerialNumber(uid));
    EXPECT_EQ(uid.size(), 14u);
    desfire.DisConnectCard();
    protos.DisConnectCard();
  }
  EXPECT_TRUE(RemoveCard(*daemon, module, 1, &error)) << error;
  EXPECT_TRUE(RemoveCard(*daemon, card, 0, &error)) << error;
}

}  // namespace
}  // namespace itest
