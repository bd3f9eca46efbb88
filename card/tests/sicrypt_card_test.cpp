// CSicryptCard against a scripted card: the exact bytes of every command of the family's
// table, and the text, retry count and result that each answer gives.
#include "card/sicrypt_card.h"

#include <gtest/gtest.h>

#include "card/tests/card_test_support.h"

namespace cardtest {
namespace {

using vornik::CSicryptCard;

const std::string kCid = "11 22 33 44 55 66 77 88";
const ScriptStep kSelectId{"00 A4 08 04 02 00 03 00", "90 00", "select identification file"};
const ScriptStep kReadId{"00 B0 00 02 08", kCid + " 90 00", "read identifier"};
const ScriptStep kSelectCred{"00 A4 08 04 04 50 00 50 01", "90 00", "select credential file"};
const std::string kPin1234Block = "31 32 33 34 FF FF FF FF";

// A non-empty credential area: a record header and zeros.
const std::string kArea = "80 01 AA 81 00 82 00 " + Repeat("00", 233);

void Pin(CSicryptCard& c, const Bytes& pin) { c.SetPIN(pin.data(), static_cast<int>(pin.size())); }
const Bytes kPin = {'1', '2', '3', '4'};

bool Check(CSicryptCard& c) { return c.CheckPINandState() == 1; }
bool Cid(CSicryptCard& c) { return c.GetCID() == 1; }

class SicryptCardTest : public CardFixture {
 protected:
  void Run(const CardCase<CSicryptCard>& row) {
    SetPath(L"SICRYPT", Hex("50 00 50 01"));
    RunCase(row, kAtrSicrypt, vornik::kCardTypeSicrypt);
  }
};

TEST_F(SicryptCardTest, CommandsTextsAndRetriesOfEveryOperation) {
  const auto withPin = [](CSicryptCard& c) { Pin(c, kPin); };
  const std::vector<ScriptStep> cid = {kSelectId, kReadId};
  const ScriptStep retry3{"00 20 00 01 00", "63 C3", "retry query"};
  const ScriptStep verify{"00 20 00 01 08 " + kPin1234Block, "90 00", "verify PIN"};
  const ScriptStep read{"00 B0 00 00 F0", kArea + " 90 00", "read credential file"};
  const auto verifyAnswer = [&](const std::string& sw) {
    return ScriptStep{"00 20 00 01 08 " + kPin1234Block, sw, "verify PIN"};
  };

  const std::vector<CardCase<CSicryptCard>> rows = {
      {"identifier read", Cid, cid, true, "", ""},
      {"identification file missing", Cid,
       {{"00 A4 08 04 02 00 03 00", "6A 82", "select identification file"}}, false,
       "Could not find the credential file!", "", -1, nullptr,
       "CSicryptCard::GetCID() Error ucSelectFile != 9000"},
      {"identifier refused", Cid, {kSelectId, {"00 B0 00 02 08", "69 82", "read identifier"}},
       false, "Could not read CID!", "", -1, nullptr, "Error ucReadCID != 9000"},
      {"identifier shorter than 8 bytes", Cid,
       {kSelectId, {"00 B0 00 02 08", "11 22 33 44 90 00", "read identifier"}}, false,
       "Communication error!", ""},
      {"answer longer than the 512-byte buffer", Cid,
       {kSelectId, {"00 B0 00 02 08", Repeat("11", 600) + " 90 00", "read identifier"}}, false,
       "Communication error!", "", -1, nullptr, "Error ucReadCID"},
      {"answer without status word", Cid, {{"00 A4 08 04 02 00 03 00", "90", "select"}}, false,
       "Communication error!", "", -1, nullptr, "Error ucSelectFile"},

      {"logon check reads the record", Check, Steps({cid, {retry3, verify, kSelectCred, read}}),
       true, "", "", 3, withPin, "", 0},
      {"erased card: read, and the empty-card flag raised", Check,
       Steps({cid, {retry3, verify, kSelectCred,
                    {"00 B0 00 00 F0", Repeat("00", 240) + " 90 00", "read credential file"}}}),
       true, "", "", 3, withPin, "Empty card -Enrollment", 1},
      {"retry query answered without a status word", Check,
       Steps({cid, {{"00 20 00 01 00", "63", "retry query"}}}), false, "Communication error!", "", -1,
       withPin, "Error ucCheckPINRetries"},
      {"retry counter 0: blocked, no PIN sent", Check,
       Steps({cid, {{"00 20 00 01 00", "63 C0", "retry query"}}}), false, "Card blocked!",
       "Your PIN is blocked! Please contact your administrator!", 0, withPin, "Pin is blocked!"},
      {"wrong PIN, 2 tries left", Check, Steps({cid, {retry3, verifyAnswer("63 C2")}}), false,
       "Could not verify the PIN! Retries left: 2.", "", 3, withPin},
      {"wrong PIN, last try used", Check, Steps({cid, {retry3, verifyAnswer("63 C0")}}), false,
       "Your PIN is blocked! Please contact your administrator!", "", 3, withPin},
      {"PIN refused otherwise", Check, Steps({cid, {retry3, verifyAnswer("6A 80")}}), false,
       "Could not verify the PIN! Error code: 6A 80.", "", 3, withPin},
      {"verified earlier, no PIN typed: refused, nothing read", Check,
       Steps({cid, {{"00 20 00 01 00", "90 00", "retry query"}}}), false, "Wrong PIN!", "", 3,
       nullptr, "iPINlen = 0 and bPinChecked is true!"},
      {"verified earlier, PIN typed: the typed PIN is verified", Check,
       Steps({cid, {{"00 20 00 01 00", "90 00", "retry query"}, verify, kSelectCred, read}}), true,
       "", "", 3, withPin},
      {"8-byte PIN fills the block", Check,
       Steps({cid,
              {retry3, {"00 20 00 01 08 31 32 33 34 35 36 37 38", "90 00", "verify PIN"},
               kSelectCred, read}}),
       true, "", "", 3, [](CSicryptCard& c) { Pin(c, {'1', '2', '3', '4', '5', '6', '7', '8'}); }},
      {"credential file missing", Check,
       Steps({cid, {retry3, verify, {"00 A4 08 04 04 50 00 50 01", "6A 82", "select credential file"}}}),
       false, "Could not find the credential file!", "", 3, withPin},
      {"credential file refused", Check,
       Steps({cid, {retry3, verify, kSelectCred, {"00 B0 00 00 F0", "69 82", "read"}}}), false,
       "Could not read the credential file!", "", 3, withPin},
      {"credential file shorter than 240 bytes", Check,
       Steps({cid, {retry3, verify, kSelectCred, {"00 B0 00 00 F0", Repeat("01", 100) + " 90 00", "read"}}}),
       false, "Communication error!", "", 3, withPin},

      {"PIN change with a hex PIN holding a zero byte", [](CSicryptCard& c) { return c.ChangePIN(); },
       {{"00 A4 08 04 02 00 09 00", "90 00", "select PIN file"},
        {"90 24 00 01 10 " + kPin1234Block + " 12 00 34 FF FF FF FF FF", "90 00", "change PIN"}},
       true, "", "", 3,
       [](CSicryptCard& c) {
         Pin(c, kPin);
         const Bytes fresh = {0x12, 0x00, 0x34};
         c.SetNewPIN(fresh.data(), 3);
       }},
      {"PIN file missing", [](CSicryptCard& c) { return c.ChangePIN(); },
       {{"00 A4 08 04 02 00 09 00", "6A 82", "select PIN file"}}, false,
       "Could not select the PIN file!", "", -1,
       [](CSicryptCard& c) {
         Pin(c, kPin);
         c.SetNewPIN(kPin.data(), 4);
       },
       "CSicryptCard::ChangePIN() Error ucSelectFile != 9000"},
      {"PIN change refused, 1 try left", [](CSicryptCard& c) { return c.ChangePIN(); },
       {{"00 A4 08 04 02 00 09 00", "90 00", "select PIN file"},
        {"90 24 00 01 10 " + kPin1234Block + " " + kPin1234Block, "63 C1", "change PIN"}},
       false, "Could not change the PIN on the card!", "", 1,
       [](CSicryptCard& c) {
         Pin(c, kPin);
         c.SetNewPIN(kPin.data(), 4);
       }},
      {"empty new PIN refused before any command", [](CSicryptCard& c) { return c.ChangePIN(); }, {},
       false, "Could not change the PIN on the card!", "", -1, withPin},

      {"erase writes 240 zero bytes", [](CSicryptCard& c) { return c.EraseCredentialFile(); },
       {kSelectCred, {"00 D6 00 00 F0 " + Repeat("00", 240), "90 00", "update credential file"}},
       true, "", ""},
      {"update refused", [](CSicryptCard& c) { return c.EraseCredentialFile(); },
       {kSelectCred, {"00 D6 00 00 F0 " + Repeat("00", 240), "69 82", "update credential file"}},
       false, "Could not update the credential file!", ""},
      {"string above 255 bytes refused before any command",
       [](CSicryptCard& c) { return c.WriteCredentialFile(); }, {}, false, "", "", -1,
       [](CSicryptCard& c) { std::memset(c.sUserName, 'u', 256); }},
      {"record above 240 bytes refused before any command",
       [](CSicryptCard& c) { return c.WriteCredentialFile(); }, {}, false, "", "", -1,
       [](CSicryptCard& c) {
         std::memset(c.sUserName, 'u', 200);
         std::memset(c.sPassword, 'p', 35);
       },
       "Credential information too large!"},
  };
  for (const auto& row : rows) Run(row);
}

TEST_F(SicryptCardTest, EnrollSendsTheEncodedRecordInOneUpdateAndWipesThePassword) {
  const Bytes cid = Hex(kCid);
  Bytes update = Hex("00 D6 00 00 F0");
  update.resize(5 + 240);
  ASSERT_EQ(vornik::EncodeRecord(kAtrSicrypt.data(), kAtrSicrypt.size(), cid.data(), 8, "alice", "",
                                 "W\xF6rt", update.data() + 5, 240),
            vornik::RecordResult::kOk);
  SetPath(L"SICRYPT", Hex("50 00 50 01"));
  auto script = InsertScripted(kAtrSicrypt, {kSelectId, kReadId, kSelectCred,
                                             {update, Hex("90 00"), "update credential file"}});
  CSicryptCard card;
  Connect(card, vornik::kCardTypeSicrypt);
  std::strcpy(card.sUserName, "alice");
  std::strcpy(card.sPassword, "W\xF6rt");
  EXPECT_TRUE(card.EnrollCard());
  EXPECT_TRUE(simtest::Verified(*script));
  EXPECT_STREQ(card.sPassword, "") << "the password is wiped once written";
}

TEST_F(SicryptCardTest, PathSettingMissingOrOutsideItsFormat) {
  for (const Bytes& value : {Bytes{}, Hex("50 00 50 01 50 02 50 03 50")}) {
    SCOPED_TRACE(sim::ToHex(value));
    rm_.RemoveCard(kReader);
    if (!value.empty()) SetPath(L"SICRYPT", value);
    auto script = InsertScripted(kAtrSicrypt, {});
    CSicryptCard card;
    Connect(card, vornik::kCardTypeSicrypt);
    BYTE buffer[512];
    int length = 7;
    EXPECT_FALSE(card.ReadCredentialFile(buffer, &length));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(card.EraseCredentialFile());
    EXPECT_TRUE(simtest::Verified(*script)) << "no command without a usable path";
    EXPECT_EQ(Narrow(card.wsStatusText), "Configuration path missing!");
    EXPECT_EQ(Narrow(card.wsDetailText), "Please check your setup!");
  }
}

TEST_F(SicryptCardTest, TransmitFailureIsACommunicationError) {
  auto script = InsertScripted(kAtrSicrypt, {});
  CSicryptCard card;
  Connect(card, vornik::kCardTypeSicrypt);
  rm_.InjectFailure(sim::Call::Transmit, SCARD_E_COMM_DATA_LOST);
  EXPECT_EQ(card.GetCID(), 0);
  EXPECT_EQ(Narrow(card.wsStatusText), "Communication error!");
  EXPECT_NE(DebugText().find("SCardTransmit failed, error code = 0x8010002f"), std::string::npos);
}

TEST_F(SicryptCardTest, OperationsWithoutContextOrConnectionFailSilently) {
  CSicryptCard none;
  EXPECT_EQ(none.GetCID(), 0);
  EXPECT_EQ(none.CheckPINandState(), 0);
  EXPECT_FALSE(none.ChangePIN());
  EXPECT_FALSE(none.WriteCredentialFile());
  EXPECT_EQ(Narrow(none.wsStatusText), "");
  CSicryptCard unconnected(reader_->get());
  reader_->get()->hScContext = 1;
  EXPECT_EQ(unconnected.GetCID(), 0);
  reader_->get()->hScContext = 0;
  const std::string log = DebugText();
  EXPECT_NE(log.find("hScContext == NULL!"), std::string::npos);
  EXPECT_NE(log.find("hnd_Card == NULL!"), std::string::npos);
}

}  // namespace
}  // namespace cardtest
