// CJCOP: the command bytes of every operation on a scripted card, the status rules, the
// refusals before anything is sent, and the SCP02 secure channel against a card that
// computes its side with OpenSSL's DES (session keys, both cryptograms, the C-MAC chain).
#include "cardlib/cards/jcop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/reader/tests/brisco_test_support.h"
#include "sim/jcop.h"
#include "sim/scripted_card.h"
#include "sim/tests/scp02_oracle.h"
#include "sim/tests/scripted_card_gtest.h"

namespace brisco_test {
namespace {

using brisco::CJCOP;
using brisco::InstallParam;
using sim::Bytes;
using sim::Hex;
using sim::ToHex;
namespace oracle = scp02_oracle;

constexpr const wchar_t* kReader = L"Sim Reader 0";
const Bytes kTestKey = Hex("40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F");

#define CPLC_DATA                                                                           \
  "9F 7F 2A 47 90 50 40 47 91 81 29 38 00 12 26 4A 43 4F 50 00 01 47 92 00 00 00 00 00 00 " \
  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"

std::string Repeat(const std::string& hex, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex + " ";
  return s;
}

class JcopTest : public SimPcsc {
 protected:
  void SetUp() override {
    SimPcsc::SetUp();
    ASSERT_TRUE(rm.AddReader(kReader));
    jcop = std::make_unique<CJCOP>();  // its context on the simulator
  }
  void TearDown() override {
    jcop.reset();
    SimPcsc::TearDown();
  }

  // Inserts a scripted card and connects jcop to it.
  std::shared_ptr<sim::ScriptedCard> Script(std::vector<sim::ScriptStep> steps) {
    auto card = std::make_shared<sim::ScriptedCard>(sim::JcopCard::DefaultAtr(), std::move(steps));
    EXPECT_TRUE(rm.InsertCard(kReader, card));
    EXPECT_TRUE(jcop->ConnectCard(kReader, 0));
    return card;
  }
  
  std::unique_ptr<CJCOP> jcop;
};

TEST_F(JcopTest, SelectionCplcAndSerialNumber) {
  auto card = Script({
      {"00 A4 04 00 08 A0 00 00 00 03 00 00 00", "61 12", "select the card manager: 61 12"},
      {"00 C0 00 00 12", Repeat("6F", 18) + "90 00", "GET RESPONSE for 0x12 bytes"},
      {"00 A4 04 00 08 A0 00 00 00 03 00 00 00", "6A 82", "not found"},
      {"00 A4 04 00 05 F0 11 11 11 11", "90 00", "select QVBA"},
      {"00 CA 9F 7F 00", CPLC_DATA " 90 00", "GET DATA CPLC"},
      {"00 A4 04 00 08 A0 00 00 00 03 00 00 00", "6F 10 84 08 A0 00 00 00 03 00 00 00 A5 04 9F 65 01 FF 90 00",
       "serial number: select"},
      {"00 CA 9F 7F 00", CPLC_DATA " 90 00", "and CPLC"},
      {"00 A4 04 00 08 A0 00 00 00 03 00 00 00", "90 00", "serial number of a short CPLC"},
      {"00 CA 9F 7F 00", "9F 7F 05 01 02 03 04 05 90 00", "25 bytes short"},
      {"00 A4 04 00 05 F0 41 48 43 04", Repeat("00", 300) + "90 00", "an answer beyond 256 bytes"},
  });
  EXPECT_TRUE(jcop->Select_CardManager());
  EXPECT_FALSE(jcop->Select_CardManager());
  EXPECT_EQ(jcop->m_dwLastError, 0x6A82u);
  EXPECT_TRUE(jcop->SelectQVBA());

  BYTE cplc[CJCOP::kAnswerCapacity] = {};
  int length = 0;
  ASSERT_TRUE(jcop->GetCPLCData(cplc, &length));
  EXPECT_EQ(ToHex(Bytes(cplc, cplc + length)), ToHex(Hex(CPLC_DATA)));

  std::wstring serial = L"no:";
  ASSERT_TRUE(jcop->GetSerialNumber(serial));
  EXPECT_EQ(serial, L"no:" L"29380012264a434f5000014792000000") << "appended: answer bytes 10-25";
  std::wstring shortSerial = L"kept";
  EXPECT_FALSE(jcop->GetSerialNumber(shortSerial));
  EXPECT_EQ(shortSerial, L"kept");

  BYTE aid[CJCOP::kAnswerCapacity] = {0xF0, 0x41, 0x48, 0x43, 0x04};
  length = 5;
  EXPECT_FALSE(jcop->SelectFile(aid, &length)) << "refused, not copied past 256 bytes";
  length = 17;
  EXPECT_FALSE(jcop->SelectFile(aid, &length)) << "an AID over 16 bytes is not sent";
  EXPECT_FALSE(jcop->SelectFile(nullptr, &length));
  EXPECT_TRUE(simtest::Verified(*card));
}

TEST_F(JcopTest, SelectFileHandsBackTheAnswer) {
  auto card = Script({{"00 A4 04 00 05 A0 00 00 00 03", "6F 03 84 01 AA 90 00", "partial AID"}});
  BYTE aid[CJCOP::kAnswerCapacity] = {0xA0, 0x00, 0x00, 0x00, 0x03};
  int length = 5;
  ASSERT_TRUE(jcop->SelectFile(aid, &length));
  EXPECT_EQ(ToHex(Bytes(aid, aid + length)), "6F 03 84 01 AA");
  EXPECT_TRUE(simtest::Verified(*card));
}

TEST_F(JcopTest, PinsAndTheirAnswers) {
  auto card = Script({
      {"00 20 00 01 00", "63 C2", "empty PIN: the tries query"},
      {"00 20 00 01 08 31 32 33 34 35 36 37 38", "90 00", "ten characters: the first eight"},
      {"00 20 00 00 08 31 32 33 34 FF FF FF FF", "69 83", "blocked"},
      {"00 20 00 00 08 31 32 33 34 FF FF FF FF", "63 00", "63 00: no tries text"},
      {"00 24 00 01 12 08 31 32 33 34 FF FF FF FF 08 38 37 36 35 34 33 32 31", "90 00", "change"},
      {"00 24 00 01 12 08 31 32 33 34 FF FF FF FF 08 38 37 FF FF FF FF FF FF", "63 C1", "refused"},
  });
  std::wstring pin;
  EXPECT_FALSE(jcop->VerifyPIN(pin, 0x01));
  EXPECT_EQ(pin, L"02");
  pin = L"1234567890";
  EXPECT_TRUE(jcop->VerifyPIN(pin, 0x01));
  EXPECT_EQ(pin, L"") << "emptied before sending";
  for (int i = 0; i < 2; ++i) {
    pin = L"1234";
    EXPECT_FALSE(jcop->VerifyPIN(pin, 0x00));
    EXPECT_EQ(pin, L"");
  }
  std::wstring oldPin = L"1234", newPin = L"87654321";
  EXPECT_TRUE(jcop->ChangePIN(oldPin, 0x01, newPin));
  EXPECT_EQ(oldPin, L"1234");
  newPin = L"87";
  EXPECT_FALSE(jcop->ChangePIN(oldPin, 0x01, newPin));
  EXPECT_EQ(oldPin, L"") << "a refused change empties the old PIN";
  EXPECT_EQ(jcop->m_dwLastError, 0x63C1u);
  EXPECT_TRUE(simtest::Verified(*card));
  EXPECT_EQ(Output().find(L"3132333435363738"), std::wstring::npos) << "PINs are masked";

  // A transmit failure leaves both strings.
  rm.InjectFailure(sim::Call::Transmit, SCARD_W_REMOVED_CARD);
  oldPin = L"1111";
  newPin = L"2222";
  EXPECT_FALSE(jcop->ChangePIN(oldPin, 0x01, newPin));
  EXPECT_EQ(oldPin, L"1111");
  EXPECT_EQ(newPin, L"2222");
}

// A PIN command is answered with SW1 SW2 alone. An answer with more bytes is no success,
// whichever end of it holds 90 00, and gives no tries count either.
TEST_F(JcopTest, PinAnswersOfOtherThanTwoBytesFail) {
  const char* answers[] = {"63 C2 90 00", "90 00 90 00", "90 00 63 C1", "00 90 00"};
  std::vector<sim::ScriptStep> steps;
  for (const char* answer : answers) {
    steps.emplace_back("00 20 00 01 08 31 32 33 34 FF FF FF FF", answer, "VERIFY");
    steps.emplace_back("00 24 00 01 12 08 31 32 33 34 FF FF FF FF 08 35 36 37 38 FF FF FF FF", answer,
                       "CHANGE REFERENCE DATA");
  }
  auto card = Script(steps);
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    std::wstring pin = L"1234";
    EXPECT_FALSE(jcop->VerifyPIN(pin, 0x01));
    EXPECT_EQ(pin, L"") << "no tries count from a longer answer";
    std::wstring oldPin = L"1234", newPin = L"5678";
    EXPECT_FALSE(jcop->ChangePIN(oldPin, 0x01, newPin));
    EXPECT_EQ(oldPin, L"") << "a refused change empties the old PIN";
  }
  EXPECT_TRUE(simtest::Verified(*card));
}

TEST_F(JcopTest, UsageCounterAndKeyImport) {
  auto card = Script({
      {"00 57 00 03 00", "00 00 01 2C 90 00", "usage counter 3"},
      {"00 D8 04 02 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", "90 00", "import key 2"},
      {"00 D8 04 02 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", "6A 80", "refused"},
  });
  BYTE counter[CJCOP::kAnswerCapacity];
  std::memset(counter, 0xEE, sizeof(counter));
  ASSERT_TRUE(jcop->GetUsageCounter(0x03, counter));
  EXPECT_EQ(ToHex(Bytes(counter, counter + 5)), "00 00 01 2C EE");
  std::wstring key = L"00112233445566778899aAbBcCdDeEfF";
  EXPECT_TRUE(jcop->ImportKey(0x02, key));
  EXPECT_FALSE(jcop->ImportKey(0x02, key));
  EXPECT_EQ(jcop->m_dwLastError, 0x6A80u);
  // Not 32 hex digits: refused before anything is sent.
  for (const wchar_t* bad : {L"", L"0011", L"00112233445566778899AABBCCDDEEF", L"00112233445566778899AABBCCDDEEFF0",
                             L"00112233445566778899AABBCCDDEEFG", L"00112233445566778899AABBCCDDEE F"}) {
    std::wstring text = bad;
    EXPECT_FALSE(jcop->ImportKey(0x02, text)) << bad;
  }
  EXPECT_TRUE(simtest::Verified(*card));
  EXPECT_EQ(Output().find(L"00112233"), std::wstring::npos) << "the key is masked in the trace";
}

TEST_F(JcopTest, NothingIsSentWithoutACard) {
  BYTE buffer[CJCOP::kAnswerCapacity] = {0xA0, 0, 0, 0, 3};
  int length = 5;
  std::wstring text = L"1234";
  InstallParam param{};
  EXPECT_FALSE(jcop->Select_CardManager());
  EXPECT_FALSE(jcop->SelectQVBA());
  EXPECT_FALSE(jcop->SelectFile(buffer, &length));
  EXPECT_FALSE(jcop->GetCPLCData(buffer, &length));
  EXPECT_FALSE(jcop->GetSerialNumber(text));
  EXPECT_FALSE(jcop->GetUsageCounter(1, buffer));
  EXPECT_FALSE(jcop->VerifyPIN(text, 1));
  EXPECT_EQ(text, L"1234");
  EXPECT_FALSE(jcop->ChangePIN(text, 1, text));
  EXPECT_FALSE(jcop->InitializeUpdate(0, buffer));
  EXPECT_FALSE(jcop->Authenticate());
  EXPECT_FALSE(jcop->Install(2, 0, buffer, 5));
  EXPECT_FALSE(jcop->Load(0x80, 0, buffer, 5));
  EXPECT_FALSE(jcop->InstallSelectable(0x0C, 0, param));
  EXPECT_FALSE(jcop->DeleteApplet(buffer, 5));
  EXPECT_EQ(rm.HandleCount(), 0u);
}

// AddCMAC pads, counts the MAC in Lc, enciphers the ICV and writes the MAC at the data's
// original end; the result goes on as the next ICV.
TEST_F(JcopTest, AddCMacOnAThirteenByteCommand) {
  const Bytes sMac = Hex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0");
  const Bytes previous = Hex("01 23 45 67 89 AB CD EF");
  std::memcpy(jcop->ucSessionCMAC, sMac.data(), 16);
  std::memcpy(brisco::g_ucMacChaining, previous.data(), 8);
  const Bytes plain = Hex("84 E4 00 80 08 4F 06 A0 00 00 00 01 01");
  BYTE command[32] = {};
  std::memcpy(command, plain.data(), plain.size());
  int length = 13;
  ASSERT_TRUE(jcop->AddCMAC(command, length));
  EXPECT_EQ(length, 21);
  EXPECT_EQ(command[4], 0x10);

  oracle::MacChain chain(sMac, previous);
  const Bytes expected = chain.Wrap(plain);
  EXPECT_EQ(ToHex(Bytes(command, command + length)), ToHex(expected));
  EXPECT_EQ(ToHex(Bytes(jcop->ucLastMAC, jcop->ucLastMAC + 8)), ToHex(chain.Last()));
  EXPECT_EQ(ToHex(Bytes(brisco::g_ucMacChaining, brisco::g_ucMacChaining + 8)), ToHex(chain.Last()));

  // Refused, nothing changed: Lc not the data's length, no room for the MAC.
  BYTE wrongLc[16] = {0x84, 0xE4, 0x00, 0x80, 0x09, 0x4F, 0x06, 1, 2, 3, 4, 5, 6};
  length = 13;
  EXPECT_FALSE(jcop->AddCMAC(wrongLc, length));
  EXPECT_EQ(length, 13);
  std::vector<BYTE> full(5 + 248 + 8, 0x00);
  full[0] = 0x84;
  full[4] = 248;
  length = 5 + 248;
  EXPECT_FALSE(jcop->AddCMAC(full.data(), length));
  full[4] = 247;
  length = 5 + 247;
  EXPECT_TRUE(jcop->AddCMAC(full.data(), length));
  EXPECT_EQ(length, 260);
  EXPECT_EQ(full[4], 255);
}

// Install, Load, InstallSelectable and DeleteApplet with session keys in place: their bytes
// with the chained C-MACs, and which answers count as success.
TEST_F(JcopTest, ContentCommandsAndTheirStatusRules) {
  const Bytes sMac = Hex("10 32 54 76 98 BA DC FE 01 23 45 67 89 AB CD EF");
  const Bytes start = Hex("AA BB CC DD EE FF 00 11");
  oracle::MacChain chain(sMac, start);

  const Bytes forLoad = Hex("05 F0 41 48 43 00 00 00 00 00");
  const Bytes block = Hex("C4 04 01 00 01 02");
  InstallParam param{};
  param.dwLoadFileAIDLen = 5;
  std::memcpy(param.ucLoadFileAID, Hex("F0 41 48 43 00").data(), 5);
  param.dwModuleAIDLen = 5;
  std::memcpy(param.ucModuleAID, Hex("F0 41 48 43 01").data(), 5);
  param.dwApplicationAIDLen = 5;
  std::memcpy(param.ucApplicationAID, Hex("F0 11 11 11 11").data(), 5);
  param.dwPrivilegesLen = 1;
  param.dwInstallParamsLen = 2;
  param.ucInstallParams[0] = 0xC9;
  const Bytes installData = Hex("05 F0 41 48 43 00 05 F0 41 48 43 01 05 F0 11 11 11 11 01 00 02 C9 00 00");
  const Bytes deleteData = Hex("4F 05 F0 11 11 11 11");

  auto with = [](const std::string& head, const Bytes& data) {
    Bytes c = Hex(head);
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    return c;
  };
  struct Case {
    const char* what;
    Bytes plain;
    const char* answer;
    bool ok;
    DWORD lastError;
  } cases[] = {
      {"INSTALL for load", with("84 E6 02 00", forLoad), "00 90 00", true, 0},
      {"INSTALL refused 6D 00", with("84 E6 02 00", forLoad), "6D 00", false, 0x6D00},
      {"LOAD block 0", with("84 E8 00 00", block), "90 00", true, 0},
      {"LOAD 6A 00 counts", with("84 E8 00 01", block), "6A 00", true, 0},
      {"LOAD 67 00 does not", with("84 E8 80 02", block), "67 00", false, 0x6700},
      {"LOAD 90 01 does not", with("84 E8 80 02", block), "90 01", false, 0x9001},
      {"INSTALL selectable", with("84 E6 0C 00", installData), "00 90 00", true, 0},
      {"INSTALL selectable 6E 00", with("84 E6 0C 00", installData), "6E 00", false, 0x6E00},
      {"DELETE", with("84 E4 00 80", deleteData), "00 90 00", true, 0},
      {"DELETE of an unknown AID", with("84 E4 00 80", deleteData), "6A 88", false, 1168},
      {"DELETE refused otherwise", with("84 E4 00 80", deleteData), "69 85", false, 0x6985},
  };
  std::vector<sim::ScriptStep> steps;
  for (const Case& c : cases) steps.emplace_back(chain.Wrap(c.plain), Hex(c.answer), c.what);
  auto card = Script(steps);
  // A channel as Authenticate leaves it (the connect has ended any before).
  std::memcpy(jcop->ucSessionCMAC, sMac.data(), 16);
  std::memcpy(brisco::g_ucMacChaining, start.data(), 8);

  BYTE aid[] = {0xF0, 0x11, 0x11, 0x11, 0x11};
  Bytes data = forLoad;
  Bytes b = block;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jcop->m_dwLastError = 0;
    bool ok = false;
    const BYTE ins = c.plain[1], p1 = c.plain[2], p2 = c.plain[3];
    if (ins == 0xE8) ok = jcop->Load(p1, p2, b.data(), static_cast<int>(b.size()));
    else if (ins == 0xE4) ok = jcop->DeleteApplet(aid, 5);
    else if (p1 == 0x02) ok = jcop->Install(p1, p2, data.data(), static_cast<int>(data.size()));
    else ok = jcop->InstallSelectable(p1, p2, param);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(jcop->m_dwLastError, c.lastError);
  }
  EXPECT_TRUE(simtest::Verified(*card));
  EXPECT_TRUE(Wrote(L"Error during INSTALL for Load ... \nPlease take a new card and restart!"));
  EXPECT_TRUE(Wrote(L"Error during INSTALL SELECTABLE ... \n"));

  // Refused before anything is sent: data without room for the MAC, an AID over 16 bytes,
  // an install entry longer than its field or than the command.
  std::vector<BYTE> big(248, 0x00);
  EXPECT_FALSE(jcop->Load(0x80, 0x03, big.data(), 248));
  EXPECT_FALSE(jcop->Install(0x02, 0x00, big.data(), 248));
  BYTE longAid[17] = {};
  EXPECT_FALSE(jcop->DeleteApplet(longAid, 17));
  EXPECT_FALSE(jcop->DeleteApplet(longAid, 0));
  InstallParam wide = param;
  wide.dwModuleAIDLen = 13;
  EXPECT_FALSE(jcop->InstallSelectable(0x0C, 0x00, wide));
  wide = param;
  wide.dwInstallParamsLen = 240;
  EXPECT_FALSE(jcop->InstallSelectable(0x0C, 0x00, wide)) << "fits its field, not the command";
  wide = param;
  wide.dwInstallTokenLen = 129;
  EXPECT_FALSE(jcop->InstallSelectable(0x0C, 0x00, wide));
  EXPECT_EQ(card->Commands().size(), std::size(cases));
}

// The card side of SCP02 computed with OpenSSL: INITIALIZE UPDATE answers from its own
// static keys, EXTERNAL AUTHENTICATE must carry the expected host cryptogram and C-MAC, and
// every later command of class 84 must carry the next C-MAC of the chain.
class OracleCard : public sim::Card {
 public:
  explicit OracleCard(Bytes keys16) : key_(std::move(keys16)) {}
  Bytes Atr() const override { return sim::JcopCard::DefaultAtr(); }
  void Reset() override { open_ = false; }
  Bytes Transmit(const Bytes& c) override {
    commands.push_back(c);
    if (c.size() >= 4 && c[0] == 0x00 && c[1] == 0xA4) return Hex("90 00");
    if (c.size() == 14 && c[0] == 0x80 && c[1] == 0x50) {
      host.assign(c.begin() + 5, c.begin() + 13);
      sEnc = oracle::SessionKey(key_, 0x01, 0x82, counter.data());
      sMac = oracle::SessionKey(key_, 0x01, 0x01, counter.data());
      sDek = oracle::SessionKey(key_, 0x01, 0x81, counter.data());
      chain = std::make_unique<oracle::MacChain>(sMac);
      Bytes a = Hex("00 01 02 03 04 05 06 07 08 09 FF 02");
      a.insert(a.end(), counter.begin(), counter.end());
      a.insert(a.end(), challenge.begin(), challenge.end());
      const Bytes cc = oracle::CardCryptogram(sEnc, host, counter, challenge);
      a.insert(a.end(), cc.begin(), cc.end());
      a.resize(a.size() - shortenAnswer);
      if (scp != 0x02) a[11] = scp;
      a.push_back(0x90);
      a.push_back(0x00);
      return a;
    }
    if (c.size() > 13 && c[0] == 0x84 && chain != nullptr) {
      Bytes plain(c.begin(), c.end() - 8);
      const Bytes mac = chain->Next(plain);
      if (!std::equal(mac.begin(), mac.end(), c.end() - 8)) {
        badMacs++;
        return Hex("69 82");
      }
      if (c[1] == 0x82) {
        const Bytes hc = oracle::HostCryptogram(sEnc, host, counter, challenge);
        if (!std::equal(hc.begin(), hc.end(), c.begin() + 5)) return Hex("63 00");
        open_ = true;
        return refuseAuthenticate ? Hex("63 00") : Hex("90 00");
      }
      return open_ ? Hex("90 00") : Hex("69 82");
    }
    return Hex("6D 00");
  }

  std::vector<Bytes> commands;
  Bytes host, sEnc, sMac, sDek;
  Bytes counter = Hex("00 2A");
  Bytes challenge = Hex("C1 C2 C3 C4 C5 C6");
  std::unique_ptr<oracle::MacChain> chain;
  int badMacs = 0;
  size_t shortenAnswer = 0;
  uint8_t scp = 0x02;
  bool refuseAuthenticate = false;

 private:
  Bytes key_;
  bool open_ = false;
};

class JcopChannelTest : public JcopTest {
 protected:
  std::shared_ptr<OracleCard> Insert(const Bytes& cardKey) {
    auto card = std::make_shared<OracleCard>(cardKey);
    EXPECT_TRUE(rm.InsertCard(kReader, card));
    EXPECT_TRUE(jcop->ConnectCard(kReader, 0));
    std::memcpy(jcop->ucStaticENC, kTestKey.data(), 16);
    std::memcpy(jcop->ucStaticMAC, kTestKey.data(), 16);
    std::memcpy(jcop->ucStaticDEK, kTestKey.data(), 16);
    return card;
  }
  static bool Zero(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  }
};

TEST_F(JcopChannelTest, AuthenticateDerivesTheSessionAndChainsEveryCommand) {
  auto card = Insert(kTestKey);
  ASSERT_TRUE(jcop->Authenticate());
  ASSERT_EQ(card->commands.size(), 3u) << "select, INITIALIZE UPDATE, EXTERNAL AUTHENTICATE";
  EXPECT_EQ(ToHex(card->commands[0]), "00 A4 04 00 08 A0 00 00 00 03 00 00 00");
  const Bytes& init = card->commands[1];
  EXPECT_EQ(ToHex(Bytes(init.begin(), init.begin() + 5)), "80 50 00 00 08");
  EXPECT_EQ(init[13], 0x00) << "Le";
  EXPECT_EQ(ToHex(Bytes(jcop->ucSessionENC, jcop->ucSessionENC + 16)), ToHex(card->sEnc));
  EXPECT_EQ(ToHex(Bytes(jcop->ucSessionCMAC, jcop->ucSessionCMAC + 16)), ToHex(card->sMac));
  EXPECT_EQ(ToHex(Bytes(jcop->ucSessionDEK, jcop->ucSessionDEK + 16)), ToHex(card->sDek));
  const Bytes& ea = card->commands[2];
  ASSERT_EQ(ea.size(), 21u);
  EXPECT_EQ(ToHex(Bytes(ea.begin(), ea.begin() + 5)), "84 82 01 00 10");
  EXPECT_EQ(ToHex(Bytes(jcop->ucLastMAC, jcop->ucLastMAC + 8)), ToHex(Bytes(ea.end() - 8, ea.end())));
  EXPECT_EQ(card->badMacs, 0);

  // The personalisation commands go on chaining: the card checks each C-MAC.
  BYTE forLoad[] = {0x05, 0xF0, 0x41, 0x48, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_TRUE(jcop->Install(0x02, 0x00, forLoad, sizeof(forLoad)));
  std::vector<BYTE> block(200, 0x5A);
  for (BYTE n = 0; n < 3; ++n) {
    ASSERT_TRUE(jcop->Load(n == 2 ? 0x80 : 0x00, n, block.data(), static_cast<int>(block.size())));
  }
  BYTE aid[] = {0xF0, 0x11, 0x11, 0x11, 0x11};
  ASSERT_TRUE(jcop->DeleteApplet(aid, 5));
  EXPECT_EQ(card->badMacs, 0);
  EXPECT_EQ(card->commands.size(), 8u);

  // A second session starts its chain anew.
  card->counter = Hex("00 2B");
  ASSERT_TRUE(jcop->Authenticate());
  ASSERT_TRUE(jcop->DeleteApplet(aid, 5));
  EXPECT_EQ(card->badMacs, 0);
  EXPECT_NE(ToHex(card->host), ToHex(Bytes(card->commands[1].begin() + 5, card->commands[1].begin() + 13)))
      << "a fresh host challenge";

  // The channel ends with the session: a reconnect or a disconnect wipes it.
  ASSERT_TRUE(jcop->ConnectCard(kReader, 0));
  EXPECT_TRUE(Zero(jcop->ucSessionENC, 16) && Zero(jcop->ucSessionCMAC, 16) && Zero(jcop->ucSessionDEK, 16));
  ASSERT_TRUE(jcop->Authenticate());
  EXPECT_FALSE(Zero(jcop->ucSessionCMAC, 16));
  EXPECT_EQ(jcop->DisConnectCard(), 1);
  EXPECT_TRUE(Zero(jcop->ucSessionENC, 16) && Zero(jcop->ucSessionCMAC, 16) && Zero(jcop->ucSessionDEK, 16));
  EXPECT_TRUE(Zero(brisco::g_ucMacChaining, 8));
  EXPECT_TRUE(Zero(jcop->ucLastMAC, 8));
}

TEST_F(JcopChannelTest, FailuresDisconnectAndWipeTheSession) {
  struct Case {
    const char* what;
    Bytes cardKey;
    size_t shorten;
    uint8_t scp;
    bool refuse;
    size_t commands;  // sent before the host gave up
    DWORD lastError;
  } cases[] = {
      {"wrong keys: the card cryptogram does not match", Hex("40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 40"), 0,
       2, false, 2, CJCOP::kErrorCardCryptogram},
      {"INITIALIZE UPDATE answer of 27 bytes", kTestKey, 1, 2, false, 2, 0},
      {"not SCP02", kTestKey, 0, 1, false, 2, 0},
      {"EXTERNAL AUTHENTICATE refused", kTestKey, 0, 2, true, 3, 0x6300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rm.RemoveCard(kReader);
    auto card = Insert(c.cardKey);
    card->shortenAnswer = c.shorten;
    card->scp = c.scp;
    card->refuseAuthenticate = c.refuse;
    jcop->m_dwLastError = 0;
    EXPECT_FALSE(jcop->Authenticate());
    EXPECT_EQ(card->commands.size(), c.commands);
    EXPECT_EQ(jcop->m_hCard, 0u) << "disconnected";
    if (c.lastError != 0) {
      EXPECT_EQ(jcop->m_dwLastError, c.lastError);
    }
    EXPECT_TRUE(Zero(jcop->ucSessionENC, 16) && Zero(jcop->ucSessionCMAC, 16) && Zero(jcop->ucSessionDEK, 16));
    EXPECT_TRUE(Zero(brisco::g_ucMacChaining, 8));
    EXPECT_FALSE(Zero(jcop->ucStaticENC, 16)) << "the static keys stay configured";
  }
}

}  // namespace
}  // namespace brisco_test
