// LogonCardSession on the DESFire emulator: finding the card, opening its family, the PIN
// verdicts (a second check on a fresh, reset connection), the record, and the reset at the
// end, after which nothing verified stays on the card.
#include "card/logon_session.h"

#include <gtest/gtest.h>

#include "card/smart_card.h"
#include "card/tests/card_test_support.h"
#include "sim/desfire.h"

namespace cardtest {
namespace {

using vornik::CardFind;
using vornik::CardOpen;
using vornik::LogonCardSession;
using vornik::PinVerdict;
using vornik::RecordRead;

class ResetCountingCard : public RecordingCard {
 public:
  using RecordingCard::RecordingCard;
  void Reset() override {
    ++resets;
    RecordingCard::Reset();
  }
  int resets = 0;
};

class LogonSessionTest : public CardFixture {
 protected:
  std::shared_ptr<sim::DesfireCard> Enrolled() {
    sim::DesfireCard::Personalisation p;
    Bytes area(48);
    const Bytes cid = Hex("04 44 46 45 56 31 80 00");
    EXPECT_EQ(vornik::EncodeRecord(kAtrDesfire.data(), kAtrDesfire.size(), cid.data(), 8, "al", "D", "pw",
                                   area.data(), area.size()),
              vornik::RecordResult::kOk);
    p.record = area;
    return std::make_shared<sim::DesfireCard>(p);
  }
  const BYTE* Pin(const char* text) { return reinterpret_cast<const BYTE*>(text); }
};

TEST_F(LogonSessionTest, FindsOpensChecksReadsAndEndsWithAReset) {
  SetPath(L"DESfire", Hex("4C 4F 47"));
  auto emulator = Enrolled();
  auto card = std::make_shared<ResetCountingCard>(emulator);
  ASSERT_TRUE(rm_.InsertCard(kReader, card));
  {
    LogonCardSession session;
    EXPECT_EQ(session.Find(L"Other", 0, false, nullptr), CardFind::kNoReader);
  }
  LogonCardSession session;
  ASSERT_EQ(session.Find(L"Test", 0, false, nullptr), CardFind::kFound);
  EXPECT_EQ(session.ReaderName(), kReader);
  ASSERT_EQ(session.Open(), CardOpen::kOpen);
  EXPECT_EQ(session.Type(), vornik::kCardTypeDesfire);
  EXPECT_NE(session.CardName().find(L"DESfire"), std::wstring::npos);

  const int opened = card->resets;  // the power-up of the insertion
  EXPECT_EQ(session.CheckPin(Pin("87654321"), 8), PinVerdict::kWrongPin);
  EXPECT_EQ(session.Message(), "Could not verify the PIN!");
  EXPECT_EQ(card->resets, opened);
  EXPECT_EQ(session.CheckPin(Pin("12345678"), 8), PinVerdict::kAccepted);
  EXPECT_EQ(card->resets, opened + 1) << "the second check runs on a fresh connection";
  ASSERT_EQ(session.Read(), RecordRead::kRead);
  EXPECT_STREQ(session.Card()->sUserName, "al");
  EXPECT_STREQ(session.Card()->sPassword, "pw");
  EXPECT_EQ(emulator->AuthenticatedKey(), 1);

  session.End();
  EXPECT_EQ(session.Card(), nullptr);
  EXPECT_EQ(card->resets, opened + 2);
  EXPECT_EQ(emulator->AuthenticatedKey(), -1) << "nothing verified survives the session";
}

TEST_F(LogonSessionTest, ACardOfNoLogonFamilyOpensOnlyWhenAskedTo) {
  InsertScripted(Hex("3B 02 14 50"), {});
  LogonCardSession refused;
  refused.SetReaderName(kReader);
  ASSERT_TRUE(refused.Reader().ListReaders(false));
  EXPECT_EQ(refused.Open(), CardOpen::kUnknownCard);
  EXPECT_EQ(refused.Card(), nullptr);
  EXPECT_EQ(refused.CheckPin(Pin("1234"), 4), PinVerdict::kFailed);

  LogonCardSession any;
  any.SetReaderName(kReader);
  ASSERT_TRUE(any.Reader().ListReaders(false));
  EXPECT_EQ(any.Open(true), CardOpen::kOpen);
  ASSERT_NE(any.Card(), nullptr);
  EXPECT_EQ(any.Type(), vornik::kCardTypeNone);
}

}  // namespace
}  // namespace cardtest
