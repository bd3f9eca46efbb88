// CSmartCard: detection through the card database, the masked APDU trace, decoding of the
// record, the family-independent sequences and the connection's end.
#include "card/smart_card.h"

#include <gtest/gtest.h>

#include <cstring>

#include "card/sicrypt_card.h"
#include "card/tests/card_test_support.h"
#include "os/card_database.h"

namespace cardtest {
namespace {

using vornik::CSicryptCard;
using vornik::CSmartCard;

class SmartCardTest : public CardFixture {};

TEST_F(SmartCardTest, DetectionByTheFirstCardNameOfTheAtr) {
  struct Case {
    const wchar_t* name;
    BYTE type;
    const char* logLine;
  } cases[] = {
      {L"Infineon SICRYPT CardModule", vornik::kCardTypeSicrypt, "Infineon SICRYPT"},
      {L"PROTOS Secure Access Module", vornik::kCardTypeProtos, "PROTOS"},
      {L"idCOS Module", vornik::kCardTypeIdcos, "idCOS"},
      {L"NXP MIFARE 1k", vornik::kCardTypeMifare, "NXP MIFARE detected"},
      {L"NXP MIFARE DESfire combi", vornik::kCardTypeMifare, "NXP MIFARE detected"},  // order decides
      {L"DESfire", vornik::kCardTypeDesfire, "NXP DESfire detected"},
      {L"Quorvane QVBA on NXP JCOP", vornik::kCardTypeQvba, "Quorvane Basic Applet detected"},
      {L"NXP JCOP 2.4.2 R2", vornik::kCardTypeQvba, "NXP JCOP detected"},
      {L"nxp mifare (lower case)", vornik::kCardTypeNone, "Detected card name: nxp mifare (lower case)"},
  };
  const Bytes atr = Hex("3B 02 14 50");
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    rm_.SetCardDatabase(os::CardDatabase({{c.name, atr, Bytes(atr.size(), 0xFF)}}));
    InsertScripted(atr, {});
    debug_.Clear();
    CSmartCard card(reader_->get());
    ASSERT_EQ(card.ConnectCard(kReader, false), 1);
    wchar_t name[vornik::kCardNameSize];
    EXPECT_EQ(card.DetermineCardType(name), c.type);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(card.iATRlen, 4);
    BYTE key[32];
    EXPECT_EQ(reader_->get()->GetLastATR(key), 4);  // the scrambling key follows the card
    EXPECT_EQ(Bytes(key, key + 4), atr);
    EXPECT_NE(DebugText().find(c.logLine), std::string::npos) << DebugText();
    if (c.type == vornik::kCardTypeNone) {
      // The ATR, one byte a line.
      EXPECT_NE(DebugText().find("ATR:\nCredential Provider"), std::string::npos);
      EXPECT_NE(DebugText().find(" : 3B\n"), std::string::npos);
      EXPECT_NE(DebugText().find(" : 50\n"), std::string::npos);
    }
    EXPECT_EQ(card.DisConnectCard(), 1);
    rm_.RemoveCard(kReader);
  }
}

TEST_F(SmartCardTest, DetectionFailures) {
  CSmartCard none(reader_->get());
  EXPECT_EQ(none.DetermineCardType(), vornik::kCardTypeNone);  // not connected
  InsertScripted(Hex("3B 02 14 50"), {});                      // in no database entry
  CSmartCard card(reader_->get());
  ASSERT_EQ(card.ConnectCard(kReader, false), 1);
  EXPECT_EQ(card.DetermineCardType(), vornik::kCardTypeNone);
  rm_.InjectFailure(sim::Call::GetAttrib, SCARD_E_COMM_DATA_LOST);
  EXPECT_EQ(card.DetermineCardType(), vornik::kCardTypeNone);
  EXPECT_NE(DebugText().find("SCardGetAttrib failed.. Error Code:8010002f"), std::string::npos);
  rm_.InjectFailure(sim::Call::ListCards, SCARD_E_NO_SERVICE);
  EXPECT_EQ(card.DetermineCardType(), vornik::kCardTypeNone);
  EXPECT_NE(DebugText().find("SCardListCards failed.. Error Code: 8010001D"), std::string::npos);
}

// A detection that fails on another card keeps no key: neither the card seen before nor a
// half-taken new ATR keys the record or the scrambled values afterwards.
TEST_F(SmartCardTest, AFailedDetectionLeavesNoAtrOfAnyCard) {
  const Bytes first = kAtrSicrypt, second = Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 FF");
  for (const sim::Call failing : {sim::Call::ListCards, sim::Call::GetAttrib}) {
    InsertScripted(first, {});
    CSmartCard card(reader_->get());
    ASSERT_EQ(card.ConnectCard(kReader, false), 1);
    ASSERT_EQ(card.DetermineCardType(), vornik::kCardTypeSicrypt);
    ASSERT_EQ(card.iATRlen, static_cast<int>(first.size()));
    rm_.RemoveCard(kReader);
    InsertScripted(second, {});
    ASSERT_EQ(card.ConnectCard(kReader, false), 1);
    rm_.InjectFailure(failing, SCARD_E_NO_SERVICE);
    EXPECT_EQ(card.DetermineCardType(), vornik::kCardTypeNone);
    EXPECT_EQ(card.iATRlen, 0);
    EXPECT_EQ(Bytes(card.ucATR, card.ucATR + sizeof card.ucATR), Bytes(sizeof card.ucATR, 0));
    BYTE key[32];
    EXPECT_EQ(reader_->get()->GetLastATR(key), 0);
    std::strcpy(card.sUserName, "u");
    std::strcpy(card.sPassword, "p");
    BYTE area[48];
    EXPECT_EQ(vornik::EncodeRecord(card.ucATR, static_cast<size_t>(card.iATRlen), card.ucCID, 8,
                                   card.sUserName, card.sDomain, card.sPassword, area, sizeof area),
              vornik::RecordResult::kNoKey);
    card.DisConnectCard();
    rm_.RemoveCard(kReader);
  }
}

TEST_F(SmartCardTest, TraceShowsHeaderAndStatusOnlyOfSecretExchanges) {
  SetPath(L"SICRYPT", Hex("50 00 50 01"));
  InsertScripted(kAtrSicrypt,
                 {{"00 A4 08 04 02 00 03 00", "90 00", "select"},
                  {"00 B0 00 02 08", "11 22 33 44 55 66 77 88 90 00", "read identifier"},
                  {"00 20 00 01 00", "63 C3", "retry query"},
                  {"00 20 00 01 08 39 38 37 36 FF FF FF FF", "90 00", "verify"},
                  {"00 A4 08 04 04 50 00 50 01", "90 00", "select"},
                  {"00 B0 00 00 F0", "80 01 AB 81 00 82 00 " + Repeat("00", 233) + " 90 00", "read"}});
  CSicryptCard card;
  Connect(card, vornik::kCardTypeSicrypt);
  const Bytes pin = {'9', '8', '7', '6'};
  card.SetPIN(pin.data(), 4);
  debug_.Clear();
  ASSERT_EQ(card.CheckPINandState(), 1);
  const std::string trace = DebugText();
  // Plain exchanges in full.
  EXPECT_NE(trace.find("output:\n00  B0  00  02  08  \n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("input: \n11  22  33  44  55  66  77  88  90  00  \n\n"), std::string::npos);
  // The verification: header and status word only.
  EXPECT_NE(trace.find("output:\n00  20  00  01  08  **  **  **  **  **  **  **  **  \n"),
            std::string::npos);
  // The credential read: every data byte masked; a piece shows at most 65 bytes.
  std::string masked65;
  for (int i = 0; i < 65; ++i) masked65 += "**  ";
  EXPECT_NE(trace.find("input: \n" + masked65 + "\n\n"), std::string::npos);
  EXPECT_EQ(trace.find("39  38  37  36"), std::string::npos);
  EXPECT_EQ(trace.find("AB  "), std::string::npos);
  EXPECT_NE(trace.find("SCardTransmit (Handle: 0x"), std::string::npos);
}

TEST_F(SmartCardTest, ReadCredentialsDecodesOrRaisesTheEmptyFlag) {
  SetPath(L"SICRYPT", Hex("50 00 50 01"));
  const Bytes cid = Hex("11 22 33 44 55 66 77 88");
  Bytes twice(240);
  ASSERT_EQ(vornik::EncodeRecord(kAtrSicrypt.data(), kAtrSicrypt.size(), cid.data(), 8, "ab", "", "pw",
                                 twice.data(), 240),
            vornik::RecordResult::kOk);
  // A second user-name field after the first record's fields: appended.
  twice[10] = 0x80;
  twice[11] = 2;
  twice[12] = twice[2];
  twice[13] = twice[3];
  struct Case {
    std::string name;
    std::string area;
    int result;
    bool empty;
    std::string user;
  } cases[] = {
      {"repeated tag appended", sim::ToHex(twice), 1, false, "abab"},
      {"all FF", Repeat("FF", 240), 0, true, ""},
      {"all zero", Repeat("00", 240), 0, true, ""},
      {"field running past the area", "80 01 AA 81 00 " + Repeat("00", 233) + " 82 05", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornik::g_bEmptyCard = false;
    auto script = InsertScripted(kAtrSicrypt, {{"00 A4 08 04 02 00 03 00", "90 00", "select"},
                                               {"00 B0 00 02 08", sim::ToHex(cid) + " 90 00", "id"},
                                               {"00 A4 08 04 04 50 00 50 01", "90 00", "select"},
                                               {"00 B0 00 00 F0", c.area + " 90 00", "read"}});
    CSicryptCard card;
    Connect(card, vornik::kCardTypeSicrypt);
    ASSERT_EQ(card.GetCID(), 1);
    std::strcpy(card.sUserName, "stale");
    EXPECT_EQ(card.ReadCredentials(), c.result);
    EXPECT_EQ(vornik::g_bEmptyCard.load(), c.empty);
    EXPECT_EQ(std::string(card.sUserName), c.user);
    EXPECT_TRUE(simtest::Verified(*script));
    rm_.RemoveCard(kReader);
  }
}

TEST_F(SmartCardTest, DisconnectsLeaveOrResetTheCardAndWipeTheSecrets) {
  CSmartCard idle(reader_->get());
  EXPECT_EQ(idle.DisConnectCard(), 1);  // nothing to disconnect
  EXPECT_NE(DebugText().find("DisConnectCard executed successfully!"), std::string::npos);

  auto script = InsertScripted(kAtrSicrypt, {});
  CSicryptCard card;
  Connect(card, vornik::kCardTypeSicrypt);
  const Bytes pin = {'1', '2'};
  card.SetPIN(pin.data(), 2);
  card.SetNewPIN(pin.data(), 2);
  std::strcpy(card.sPassword, "secret");
  const int resets = script->Resets();
  EXPECT_EQ(card.DisConnectCard(), 1);
  EXPECT_EQ(script->Resets(), resets);  // left as it was
  EXPECT_EQ(card.hnd_Card, 0u);
  EXPECT_EQ(card.iPINlen, 0);
  EXPECT_EQ(Bytes(card.ucPIN, card.ucPIN + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(card.ucNewPIN, card.ucNewPIN + 8), Bytes(8, 0));
  EXPECT_STREQ(card.sPassword, "");

  ASSERT_EQ(card.ConnectCard(kReader, false), 1);
  EXPECT_EQ(card.DisConnectCardReset(), 1);
  EXPECT_EQ(script->Resets(), resets + 1);  // nothing verified survives for the next one
}

TEST_F(SmartCardTest, ConnectionFailures) {
  CSmartCard orphan;  // no reader context
  EXPECT_EQ(orphan.ConnectCard(kReader, false), 0);
  CSmartCard card(reader_->get());
  EXPECT_EQ(card.ConnectCard(nullptr, false), 0);
  EXPECT_NE(DebugText().find("CSmartCard::ConnectCard: sReaderName == NULL; returning false"),
            std::string::npos);
  EXPECT_EQ(card.ConnectCard(L"No Such Reader", false), 0);
  EXPECT_NE(DebugText().find("CSmartCard::ConnectCard: SCardConnect failed.. Error Code:0x80100009"),
            std::string::npos);
  InsertScripted(kAtrSicrypt, {});
  rm_.InjectFailure(sim::Call::Cancel, SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(card.ConnectCard(kReader, true), 0);
  EXPECT_NE(DebugText().find("SCardCancel failed.. Error Code:0x80100003; returning false"),
            std::string::npos);
  EXPECT_EQ(card.ConnectCard(kReader, true), 1);
  BYTE response[512];
  DWORD length = sizeof response;
  const BYTE select[] = {0x00, 0xA4, 0x04, 0x00};
  EXPECT_EQ(card.Transmit(select, 4, response, &length), 1);  // whatever the status word
  card.DisConnectCard();
  EXPECT_EQ(card.Transmit(select, 4, response, &length), 0);  // not connected
}

TEST_F(SmartCardTest, UpdatePwdWithAWrongPinWritesNothing) {
  SetPath(L"SICRYPT", Hex("50 00 50 01"));
  auto script = InsertScripted(kAtrSicrypt, {{"00 A4 08 04 02 00 03 00", "90 00", "select"},
                                             {"00 B0 00 02 08", "11 22 33 44 55 66 77 88 90 00", "id"},
                                             {"00 20 00 01 00", "63 C3", "retry query"},
                                             {"00 20 00 01 08 30 30 FF FF FF FF FF FF", "63 C2", "verify"}});
  CSicryptCard card;
  Connect(card, vornik::kCardTypeSicrypt);
  const Bytes pin = {'0', '0'};
  card.SetPIN(pin.data(), 2);
  EXPECT_FALSE(card.UpdatePwd("NewPassword1"));
  EXPECT_TRUE(simtest::Verified(*script));
  EXPECT_NE(DebugText().find("Check CheckPINandState failed!"), std::string::npos);
}

}  // namespace
}  // namespace cardtest
