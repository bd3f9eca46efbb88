// Every family against its emulator in the in-process resource manager: enrollment and
// read-back, the size limits, PIN change, wrong PINs down to a blocked card, reset, fresh
// and erased cards, the password update; and no PIN, password or record byte in the
// debugger output or the log along the way.
#include <gtest/gtest.h>

#include <memory>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"
#include "card/tests/card_test_support.h"
#include "os/tests/secret_scan.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"

namespace cardtest {
namespace {

using vornik::CSmartCard;

struct Family {
  std::string name;
  BYTE type;
  const wchar_t* pathName;
  Bytes path;
  std::string pin;      // the emulator's PIN
  std::string newPin;   // a PIN within the family's limit
  size_t area;          // credential area
  bool retryCounter;    // the card counts wrong PINs and blocks
  std::function<std::shared_ptr<sim::Card>()> make;
  std::function<std::unique_ptr<CSmartCard>()> object;
};

std::ostream& operator<<(std::ostream& o, const Family& f) { return o << f.name; }

std::vector<Family> Families() {
  return {
      {"sicrypt", vornik::kCardTypeSicrypt, L"SICRYPT", sim::kSicryptCredentialPath, "12345678", "4711",
       240, true, [] { return std::make_shared<sim::SicryptCard>(); },
       [] { return std::make_unique<vornik::CSicryptCard>(); }},
      {"mifare", vornik::kCardTypeMifare, L"MIFARE", Hex("00 04"), "123456", "4711", 48, false,
       [] { return std::make_shared<sim::MifareClassicCard>(); },
       [] { return std::make_unique<vornik::CMifareCard>(); }},
      {"desfire", vornik::kCardTypeDesfire, L"DESfire", sim::DesfireCard::kDefaultAid, "12345678",
       "47110815", 48, false, [] { return std::make_shared<sim::DesfireCard>(); },
       [] { return std::make_unique<vornik::CDESfireCard>(); }},
      {"qvba", vornik::kCardTypeQvba, L"JCOP", {}, "12345678", "4711", 240, true,
       [] { return std::make_shared<sim::JcopCard>(); },
       [] { return std::make_unique<vornik::CQVBACard>(); }},
  };
}

class EmulatedCardTest : public CardFixture, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    CardFixture::SetUp();
    SetPath(GetParam().pathName, GetParam().path);
    emulator_ = GetParam().make();
    ASSERT_TRUE(rm_.InsertCard(kReader, emulator_));
  }

  // A new session as the provider opens one: connect, detect, identify; then the PIN.
  // withCard false: the card may leave the field on the way (nothing checked).
  std::unique_ptr<CSmartCard> Session(const std::string& pin, bool withCard = true) {
    auto card = GetParam().object();
    card->pReader = reader_->get();
    EXPECT_EQ(card->ConnectCard(kReader, false), 1);
    EXPECT_EQ(card->DetermineCardType(), GetParam().type);
    EXPECT_TRUE(card->GetCID() == 1 || !withCard);
    card->SetPIN(reinterpret_cast<const BYTE*>(pin.data()), static_cast<int>(pin.size()));
    vornik::g_bEmptyCard = false;
    return card;
  }

  static void Strings(CSmartCard& c, const std::string& u, const std::string& d, const std::string& p) {
    std::memset(c.sUserName, 0, sizeof c.sUserName);
    std::memset(c.sDomain, 0, sizeof c.sDomain);
    std::memset(c.sPassword, 0, sizeof c.sPassword);
    std::memcpy(c.sUserName, u.data(), u.size());
    std::memcpy(c.sDomain, d.data(), d.size());
    std::memcpy(c.sPassword, p.data(), p.size());
  }

  // Logon: the check, then the record.
  void ExpectReads(const std::string& u, const std::string& d, const std::string& p) {
    auto card = Session(GetParam().pin);
    ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
    ASSERT_EQ(card->ReadCredentials(), 1);
    EXPECT_EQ(std::string(card->sUserName), u);
    EXPECT_EQ(std::string(card->sDomain), d);
    EXPECT_EQ(std::string(card->sPassword), p);
    EXPECT_FALSE(vornik::g_bEmptyCard.load());
    card->DisConnectCardReset();
  }

  // Enrollment as the tiles run it: the logon check (empty card), then EnrollCard.
  bool Enroll(const std::string& u, const std::string& d, const std::string& p) {
    auto card = Session(GetParam().pin);
    EXPECT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
    Strings(*card, u, d, p);
    const bool ok = card->EnrollCard();
    card->DisConnectCardReset();
    return ok;
  }

  std::shared_ptr<sim::Card> emulator_;
};

TEST_P(EmulatedCardTest, EnrollAndReadBackUpToTheSizeLimits) {
  // A personalised card is empty: the logon check raises the flag, the read finds nothing.
  {
    auto card = Session(GetParam().pin);
    ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
    EXPECT_TRUE(vornik::g_bEmptyCard.load());
    vornik::g_bEmptyCard = false;
    EXPECT_EQ(card->ReadCredentials(), 0);
    EXPECT_TRUE(vornik::g_bEmptyCard.load());
  }
  // Windows-1252 letters and an empty domain.
  ASSERT_TRUE(Enroll("J\xFCrgen.M\xFCller", "", "Stra\xDF" "e\x80" "9"));
  ExpectReads("J\xFCrgen.M\xFCller", "", "Stra\xDF" "e\x80" "9");
  // The largest record the area holds; one byte more is refused and the card keeps the
  // record it has.
  const size_t each = (GetParam().area - 6) / 3;
  const std::string u(each, 'u'), d(each, 'd'), p(each, 'p');
  ASSERT_TRUE(Enroll(u, d, p));
  ExpectReads(u, d, p);
  EXPECT_FALSE(Enroll(u + "x", d, p));
  ExpectReads(u, d, p);
  EXPECT_FALSE(Enroll(std::string(256, 'x'), "", ""));
  ExpectReads(u, d, p);
}

TEST_P(EmulatedCardTest, PinChangeRefusesTheOldPinAndTakesTheNew) {
  ASSERT_TRUE(Enroll("alice", "CORP", "pw1"));
  {
    auto card = Session(GetParam().pin);
    const std::string fresh = GetParam().newPin;
    card->SetNewPIN(reinterpret_cast<const BYTE*>(fresh.data()), static_cast<int>(fresh.size()));
    ASSERT_TRUE(card->ChangePIN()) << Narrow(card->wsStatusText);
    EXPECT_EQ(card->iRetries, 3);
    card->DisConnectCardReset();
  }
  EXPECT_EQ(Session(GetParam().pin)->CheckPINandState(), 0);
  auto card = Session(GetParam().newPin);
  ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
  ASSERT_EQ(card->ReadCredentials(), 1);
  EXPECT_STREQ(card->sPassword, "pw1");
}

TEST_P(EmulatedCardTest, WrongPinsDownToABlockedCard) {
  const std::string wrong = "9999";
  for (int tries = 2; tries >= 0; --tries) {
    auto card = Session(wrong);
    EXPECT_EQ(card->CheckPINandState(), 0);
    const std::string status = Narrow(card->wsStatusText), detail = Narrow(card->wsDetailText);
    if (!GetParam().retryCounter) {
      EXPECT_EQ(status, "Could not verify the PIN!");
    } else if (GetParam().type == vornik::kCardTypeSicrypt) {
      EXPECT_EQ(status, tries ? "Could not verify the PIN! Retries left: " + std::to_string(tries) + "."
                              : "Your PIN is blocked! Please contact your administrator!");
    } else {
      EXPECT_EQ(status, "Wrong PIN!");
      EXPECT_EQ(detail, tries ? "Retries left: " + std::to_string(tries) + "."
                              : "Your PIN is blocked! Please contact your administrator!");
    }
    card->DisConnectCardReset();
  }
  auto card = Session(GetParam().pin);
  if (GetParam().retryCounter) {
    EXPECT_EQ(card->CheckPINandState(), 0);
    EXPECT_EQ(Narrow(card->wsStatusText), "Card blocked!");
    EXPECT_EQ(card->iRetries, 0);
  } else {
    EXPECT_EQ(card->CheckPINandState(), 1) << "no counter on this card: the right key still opens it";
  }
}

TEST_P(EmulatedCardTest, ResetLeavesAnErasedCardThatReadsAsEmpty) {
  ASSERT_TRUE(Enroll("bob", "", "pw"));
  {
    auto card = Session(GetParam().pin);
    ASSERT_EQ(card->CheckPINandState(), 1);
    ASSERT_TRUE(card->ResetCard()) << Narrow(card->wsStatusText);
    card->DisConnectCardReset();
  }
  auto card = Session(GetParam().pin);
  ASSERT_EQ(card->CheckPINandState(), 1);
  // Zeros: empty for the logon check of every family but MIFARE (whose new blocks are FF),
  // and empty for the read in all of them.
  EXPECT_EQ(vornik::g_bEmptyCard.load(), GetParam().type != vornik::kCardTypeMifare);
  vornik::g_bEmptyCard = false;
  EXPECT_EQ(card->ReadCredentials(), 0);
  EXPECT_TRUE(vornik::g_bEmptyCard.load());
}

TEST_P(EmulatedCardTest, PasswordUpdateKeepsUserAndDomain) {
  ASSERT_TRUE(Enroll("carol", "EXAMPLE", "old-pw"));
  {
    auto card = Session(GetParam().pin);
    ASSERT_TRUE(card->UpdatePwd("N\xE9w-pw"));
    EXPECT_STREQ(card->sPassword, "") << "wiped once written";
    card->DisConnectCardReset();
  }
  ExpectReads("carol", "EXAMPLE", "N\xE9w-pw");
}

TEST_P(EmulatedCardTest, NoSecretReachesTheDebuggerOutputOrTheLog) {
  const std::string password = "Geheim-Pa55";
  ASSERT_TRUE(Enroll("dave", "LAB", password));
  ExpectReads("dave", "LAB", password);
  {
    auto card = Session(GetParam().pin);
    const std::string fresh = GetParam().newPin;
    card->SetNewPIN(reinterpret_cast<const BYTE*>(fresh.data()), static_cast<int>(fresh.size()));
    ASSERT_TRUE(card->ChangePIN());
  }
  const std::string out = DebugText(), log = LogFileText();
  ASSERT_NE(out.find("SCardTransmit"), std::string::npos) << "the trace was captured";
  ASSERT_FALSE(log.empty());
  // The card's record as it stands: its bytes must not show either.
  BYTE area[512] = {};
  int length = 0;
  {
    auto card = Session(GetParam().newPin);
    ASSERT_EQ(card->CheckPINandState(), 1);
    ASSERT_TRUE(card->ReadCredentialFile(area, &length));
  }
  const std::vector<std::string> secrets = {GetParam().pin, GetParam().newPin, password,
                                            std::string(reinterpret_cast<char*>(area) + 2, 6)};
  for (const std::string& text : {DebugText(), LogFileText()}) {
    EXPECT_EQ(os_test::FirstSecretIn(text, secrets), "");
  }
}

// The card leaves the field: from command `limit` on (0 is the first) nothing answers, as
// after the card was pulled; the emulator keeps what the earlier commands wrote.
class PulledCard : public sim::Card {
 public:
  PulledCard(std::shared_ptr<sim::Card> inner, int limit) : inner_(std::move(inner)), limit_(limit) {}
  Bytes Atr() const override { return inner_->Atr(); }
  Bytes Transmit(const Bytes& apdu) override {
    if (sent_ >= limit_) {
      pulled = true;
      return {};
    }
    ++sent_;
    return inner_->Transmit(apdu);
  }
  void Reset() override { inner_->Reset(); }
  bool pulled = false;

 private:
  std::shared_ptr<sim::Card> inner_;
  int limit_;
  int sent_ = 0;
};

// Every write sequence (the password written back, the reset, the enrollment of an empty
// card) interrupted after each of its commands: the card then holds the complete old or new
// record or an empty one, which the logon offers for enrollment; never a record that
// decodes to another password.
TEST_P(EmulatedCardTest, AWriteInterruptedAfterAnyCommandLeavesNoWrongRecord) {
  const std::string user = "carol", domain = "EXAMPLE.CORP", oldPw = "pw-old", newPw = "new-password-long";
  struct Sequence {
    std::string name;
    bool enrolled;                 // the card holds the old record before
    std::string result;            // the password of the complete new record ("" erased)
    std::function<bool(CSmartCard&)> run;
  };
  const std::vector<Sequence> sequences = {
      {"password write-back", true, newPw,
       [&](CSmartCard& c) { return c.UpdatePwd(newPw.c_str()); }},
      {"reset", true, "", [&](CSmartCard& c) { return c.CheckPINandState() == 1 && c.ResetCard(); }},
      {"enrollment", false, newPw,
       [&](CSmartCard& c) {
         if (c.CheckPINandState() != 1) return false;
         Strings(c, user, domain, newPw);
         return c.EnrollCard();
       }},
  };
  const Bytes fresh = emulator_->SaveState();
  ASSERT_TRUE(Enroll(user, domain, oldPw));
  const Bytes enrolled = emulator_->SaveState();
  for (const auto& seq : sequences) {
    bool pulled = true;
    for (int limit = 0; pulled && limit < 40; ++limit) {
      SCOPED_TRACE(seq.name + ", card pulled after command " + std::to_string(limit));
      ASSERT_TRUE(rm_.RemoveCard(kReader));
      ASSERT_TRUE(emulator_->LoadState(seq.enrolled ? enrolled : fresh));
      auto pulling = std::make_shared<PulledCard>(emulator_, limit);
      ASSERT_TRUE(rm_.InsertCard(kReader, pulling));
      {
        auto card = Session(GetParam().pin, false);
        const bool done = seq.run(*card);
        pulled = pulling->pulled;
        EXPECT_EQ(done, !pulled);
        card->DisConnectCardReset();
      }
      ASSERT_TRUE(rm_.RemoveCard(kReader));
      ASSERT_TRUE(rm_.InsertCard(kReader, emulator_));
      // The next logon.
      auto card = Session(GetParam().pin);
      ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
      if (card->ReadCredentials() == 1) {
        EXPECT_EQ(std::string(card->sUserName), user);
        EXPECT_EQ(std::string(card->sDomain), domain);
        const std::string pw = card->sPassword;
        EXPECT_TRUE(pw == newPw || (pw == oldPw && seq.enrolled)) << "decodes to " << pw;
        EXPECT_TRUE(pulled || pw == seq.result) << "the completed sequence left " << pw;
      } else {
        // Empty: offered for enrollment, which then works.
        EXPECT_TRUE(vornik::g_bEmptyCard.load());
        EXPECT_TRUE(pulled || seq.result.empty()) << "the completed sequence left an empty card";
        card->DisConnectCardReset();
        ASSERT_TRUE(Enroll(user, domain, newPw));
        ExpectReads(user, domain, newPw);
      }
    }
    EXPECT_FALSE(pulled) << seq.name << " never completed";
  }
}

// A MIFARE card as delivered: transport key A FF FF FF FF FF FF (a hex PIN opens it) and
// zero blocks, which the logon check does not count as empty but the read does.
TEST_F(CardFixture, MifareCardAsDeliveredReadsAsEmpty) {
  SetPath(L"MIFARE", Hex("00 04"));
  sim::MifareClassicCard::Personalisation factory;
  factory.pin = "";
  ASSERT_TRUE(rm_.InsertCard(kReader, std::make_shared<sim::MifareClassicCard>(factory)));
  vornik::CMifareCard card;
  Connect(card, vornik::kCardTypeMifare);
  ASSERT_EQ(card.GetCID(), 1);
  const Bytes transport(6, 0xFF);
  card.SetPIN(transport.data(), 6);
  vornik::g_bEmptyCard = false;
  ASSERT_EQ(card.CheckPINandState(), 1) << Narrow(card.wsStatusText);
  EXPECT_FALSE(vornik::g_bEmptyCard.load());
  EXPECT_EQ(card.ReadCredentials(), 0);
  EXPECT_TRUE(vornik::g_bEmptyCard.load());
}

INSTANTIATE_TEST_SUITE_P(Families, EmulatedCardTest, ::testing::ValuesIn(Families()),
                         [](const ::testing::TestParamInfo<Family>& i) { return i.param.name; });

}  // namespace
}  // namespace cardtest
