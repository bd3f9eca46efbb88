// CDESfireCard against the DESFire EV1 emulator behind a recording wrapper: the exact
// bytes of every wrapped command (the authentication's random parts as wildcards), and
// for every refusal the card can give (injected where the emulator would not give it)
// the result and the text.
#include "card/desfire_card.h"

#include <gtest/gtest.h>

#include <optional>

#include "card/tests/card_test_support.h"
#include "sim/desfire.h"

namespace cardtest {
namespace {

using vornik::CDESfireCard;

const std::string kUid = "FF CA 00 00 00";
const std::string kSelect = "90 5A 00 00 03 4C 4F 47 00";
const std::string kAuth1 = "90 AA 00 00 01 01 00";
const std::string kAuth2 = "90 AF 00 00 20 " + Repeat("??", 32) + " 00";
const std::string kRead = "90 BD 00 00 07 00 00 00 00 30 00 00 00";
const std::string kWrite1 = "90 3D 00 00 27 00 00 00 00 20 00 00 ";
const std::string kWrite2 = "90 3D 00 00 17 00 20 00 00 10 00 00 ";
const std::string kChangeKey = "90 C4 00 00 21 01 " + Repeat("??", 32) + " 00";

struct Override {
  std::string prefix, answer;
  int occurrence = 1;
};

struct DesfireCase {
  std::string name;
  std::function<bool(CDESfireCard&)> run;
  std::vector<Override> overrides;
  std::vector<std::string> commands;
  bool result;
  std::string status = "";
  std::string detail = "";
  std::string logLine = "";
  std::string pin = "12345678";
  std::function<void(CDESfireCard&)> prepare = nullptr;
};

void SetPin(CDESfireCard& c, const std::string& pin) {
  c.SetPIN(reinterpret_cast<const BYTE*>(pin.data()), static_cast<int>(pin.size()));
}

class DesfireCardTest : public CardFixture {
 protected:
  std::shared_ptr<RecordingCard> Insert(std::shared_ptr<sim::DesfireCard> emulator = nullptr) {
    if (!emulator) emulator = std::make_shared<sim::DesfireCard>();
    auto card = std::make_shared<RecordingCard>(emulator);
    EXPECT_TRUE(rm_.InsertCard(kReader, card));
    return card;
  }
  void Run(const DesfireCase& row) {
    SCOPED_TRACE(row.name);
    debug_.Clear();
    vornik::g_bEmptyCard = false;
    auto recording = Insert();
    for (const auto& o : row.overrides) recording->Override(o.prefix, o.answer, o.occurrence);
    {
      CDESfireCard card;
      Connect(card, vornik::kCardTypeDesfire);
      SetPin(card, row.pin);
      if (row.prepare) row.prepare(card);
      EXPECT_EQ(row.run(card), row.result);
      EXPECT_TRUE(CommandsAre(recording->commands, row.commands));
      EXPECT_EQ(Narrow(card.wsStatusText), row.status);
      EXPECT_EQ(Narrow(card.wsDetailText), row.detail);
      if (!row.logLine.empty()) {
        EXPECT_NE(DebugText().find(row.logLine), std::string::npos) << row.logLine;
      }
    }
    rm_.RemoveCard(kReader);
  }
};

bool Check(CDESfireCard& c) { return c.CheckPINandState() == 1; }
bool Read(CDESfireCard& c) {
  BYTE b[512];
  int n = 0;
  return c.ReadCredentialFile(b, &n) && n == 48;
}
bool Erase(CDESfireCard& c) { return c.EraseCredentialFile(); }
bool Change(CDESfireCard& c) { return c.ChangePIN(); }
void NewPin(CDESfireCard& c) {
  const std::string fresh = "4711";
  c.SetNewPIN(reinterpret_cast<const BYTE*>(fresh.data()), 4);
}

TEST_F(DesfireCardTest, CommandsTextsAndRefusalsOfEveryOperation) {
  SetPath(L"DESfire", Hex("4C 4F 47"));
  const std::vector<std::string> open = {kSelect, kAuth1, kAuth2};
  const auto seq = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::string zeros32 = Repeat("00", 32) + " 00", zeros16 = Repeat("00", 16) + " 00";
  const std::vector<DesfireCase> rows = {
      {"identifier: the 7-byte UID and a zero byte",
       [](CDESfireCard& c) {
         return c.GetCID() == 1 && Bytes(c.ucCID, c.ucCID + 8) == Hex("04 44 46 45 56 31 80 00");
       },
       {}, {kUid}, true},
      {"UID refused", [](CDESfireCard& c) { return c.GetCID() == 1; }, {{"FF CA", "6A 81"}}, {kUid},
       false, "Could not read CID!", "", "Error ucReadCID != 9000"},
      {"UID shorter than 7 bytes", [](CDESfireCard& c) { return c.GetCID() == 1; },
       {{"FF CA", "04 44 46 90 00"}}, {kUid}, false, "Communication error!"},

      {"logon check on a personalised, empty card", Check, {},
       seq({{kUid}, open, open, {kRead}}), true, "", "", "Empty card - Enrollment"},
      {"wrong PIN: the card refuses the second part", Check, {}, seq({{kUid}, open}), false,
       "Could not verify the PIN!", "", "Authenticate with AES 128 finally failed", "87654321"},
      {"an answer to the second part that is not RndA rotated", Check,
       {{"90 AF", Repeat("5A", 16) + " 91 00"}}, seq({{kUid}, open}), false,
       "Could not verify the PIN!", ""},
      {"first part answered 91 00: refused, not continued", Check,
       {{"90 AA", Repeat("00", 16) + " 91 00"}}, {kUid, kSelect, kAuth1}, false,
       "Could not start authentication!", "", "Authenticate with AES 128 start failed"},
      {"first part refused 91 40 (no such key)", Check, {{"90 AA", "91 40"}}, {kUid, kSelect, kAuth1},
       false, "Could not start authentication!"},
      {"first part shorter than a block", Check, {{"90 AA", "01 02 03 91 AF"}}, {kUid, kSelect, kAuth1},
       false, "Communication error!"},
      {"application missing (91 A0)", Check, {{"90 5A", "91 A0"}}, {kUid, kSelect}, false,
       "Could not select the application!"},
      {"read refused 91 AE", Read, {{"90 BD", "91 AE"}}, seq({open, {kRead}}), false,
       "Could not read the credential file!", "", "ucReadBinaryCredentialFile failed with 0x91 0xae"},
      {"read shorter than the file", Read, {{"90 BD", Repeat("00", 47) + " 91 00"}},
       seq({open, {kRead}}), false, "Communication error!"},
      {"read answered 91 AF (more frames): refused", Read, {{"90 BD", Repeat("00", 48) + " 91 AF"}},
       seq({open, {kRead}}), false, "Could not read the credential file!"},

      {"erase zeroes all 48 bytes", Erase, {}, seq({open, {kWrite1 + zeros32, kWrite2 + zeros16}}), true},
      {"erase: first part refused 91 9D is a failure", Erase, {{"90 3D", "91 9D"}},
       seq({open, {kWrite1 + zeros32}}), false, "Could not update the credential file!"},
      {"erase: second part refused 91 BE is a failure", Erase, {{"90 3D", "91 BE", 2}},
       seq({open, {kWrite1 + zeros32, kWrite2 + zeros16}}), false,
       "Could not update the credential file!"},
      {"erase with the wrong PIN", Erase, {}, open, false, "Wrong PIN!", "", "", "00000000"},
      {"record above 48 bytes: nothing sent", [](CDESfireCard& c) { return c.WriteCredentialFile(); },
       {}, {}, false, "", "", "Credential information too large!", "12345678",
       [](CDESfireCard& c) {
         std::memset(c.sUserName, 'u', 43);
       }},

      {"PIN change: new key 1 under the session key", Change, {}, seq({open, {kChangeKey}}), true, "",
       "", "", "12345678", NewPin},
      {"PIN change refused 91 1E is a failure", Change, {{"90 C4", "91 1E"}}, seq({open, {kChangeKey}}),
       false, "Could not change the PIN on the card!", "", "", "12345678", NewPin},
      {"PIN change with the wrong PIN", Change, {}, open, false, "Could not verify the PIN!", "",
       "Could not authenticate the Logon Application!", "1111", NewPin},
      {"new PIN of 9 bytes: nothing sent", Change, {}, {}, false, "", "",
       "DESfire PIN exceeds max value of 8!", "12345678",
       [](CDESfireCard& c) { c.iNewPINlen = 9; }},
  };
  for (const auto& row : rows) Run(row);
}

TEST_F(DesfireCardTest, WriteZeroesTheHeadWritesTheTailThenTheHead) {
  SetPath(L"DESfire", Hex("4C 4F 47"));
  auto recording = Insert();
  CDESfireCard card;
  Connect(card, vornik::kCardTypeDesfire);
  SetPin(card, "12345678");
  std::strcpy(card.sUserName, "al");
  std::strcpy(card.sDomain, "D");
  std::strcpy(card.sPassword, "pw");  // 30 bytes or fewer: the second part is zeros
  ASSERT_TRUE(card.EnrollCard());
  Bytes area(48);
  const Bytes cid = Hex("04 44 46 45 56 31 80 00");
  ASSERT_EQ(vornik::EncodeRecord(kAtrDesfire.data(), kAtrDesfire.size(), cid.data(), 8, "al", "D", "pw",
                                 area.data(), 48),
            vornik::RecordResult::kOk);
  EXPECT_TRUE(CommandsAre(recording->commands,
                          {kUid, kSelect, kAuth1, kAuth2, kWrite1 + Repeat("00", 32) + " 00",
                           kWrite2 + Repeat("00", 16) + " 00",
                           kWrite1 + sim::ToHex(Bytes(area.begin(), area.begin() + 32)) + " 00"}));
  auto& emulator = static_cast<sim::DesfireCard&>(recording->inner());
  EXPECT_EQ(emulator.FileContent(sim::DesfireCard::kDefaultAid, 0), area);
}

TEST_F(DesfireCardTest, PathSettingMissingOrOfAnotherLengthSelectsNothing) {
  Run({"no DESfire value", Check, {}, {kUid}, false, "Configuration path missing!",
       "Please check your setup!", "Can not get type path!"});
  for (const Bytes& value : {Hex("4C 4F"), Hex("4C 4F 47 00")}) {
    SetPath(L"DESfire", value);
    Run({"path " + sim::ToHex(value), Read, {}, {}, false, "Application missing!",
         "Please check your setup!", "DESfire: wrong type path format!"});
  }
}

// The personalisation's named commands on a card as delivered: their exact bytes, the
// native status they return, and a ChangeKey cryptogram the card accepts (key 0 opens with
// the new key after it).
TEST_F(DesfireCardTest, PersonalisationCommandsMakeTheLogonApplication) {
  SetPath(L"DESfire", Hex("4C 4F 47"));
  sim::DesfireCard::Personalisation delivered;
  delivered.application = false;
  auto emulator = std::make_shared<sim::DesfireCard>(delivered);
  auto recording = Insert(emulator);
  CDESfireCard card;
  Connect(card, vornik::kCardTypeDesfire);
  const BYTE aid[3] = {0x4C, 0x4F, 0x47};
  const BYTE zero[16] = {};
  BYTE master[16];
  for (int i = 0; i < 16; ++i) master[i] = static_cast<BYTE>(0xA0 + i);
  EXPECT_EQ(card.SelectCardLevel(), 0x00);
  EXPECT_EQ(card.CreateApplication(aid, vornik::kDesfireLogonKeySettings, vornik::kDesfireLogonKeys), 0x00);
  EXPECT_EQ(card.CreateApplication(aid, vornik::kDesfireLogonKeySettings, vornik::kDesfireLogonKeys),
            vornik::kDesfireDuplicate);
  ASSERT_TRUE(card.SelectApplication());
  ASSERT_TRUE(card.Authenticate(vornik::kDesfireMasterKeyNumber, zero));
  EXPECT_EQ(card.CreateStdDataFile(vornik::kDesfireCredentialFile, vornik::kDesfireCredentialFileAccess, 48), 0x00);
  EXPECT_EQ(card.ChangeAuthenticatedKey(vornik::kDesfireMasterKeyNumber, master), 0x00);
  EXPECT_TRUE(CommandsAre(recording->commands,
                          {"90 5A 00 00 03 00 00 00 00", "90 CA 00 00 05 4C 4F 47 EB 82 00",
                           "90 CA 00 00 05 4C 4F 47 EB 82 00", kSelect, "90 AA 00 00 01 00 00", kAuth2,
                           "90 CD 00 00 07 00 00 10 11 30 00 00 00",
                           "90 C4 00 00 21 00 " + Repeat("??", 32) + " 00"}));
  EXPECT_EQ(emulator->KeyValue(sim::DesfireCard::kDefaultAid, 0)->size(), 16u);
  EXPECT_TRUE(std::equal(master, master + 16, emulator->KeyValue(sim::DesfireCard::kDefaultAid, 0)->begin()));
  EXPECT_EQ(emulator->FileContent(sim::DesfireCard::kDefaultAid, 0), Bytes(48, 0x00));

  // Another status word than 91 xx, and no answer.
  recording->Override("90 5A", "6A 82");
  EXPECT_EQ(card.SelectCardLevel(), 0x100 | 0x82);
  recording->Override("90 5A", "91");
  EXPECT_EQ(card.SelectCardLevel(), -1);
  rm_.RemoveCard(kReader);
}

}  // namespace
}  // namespace cardtest
