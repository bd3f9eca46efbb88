// The PIN verdict of CheckPINandState (ePinCheck, iTriesLeft) for every family against its
// emulator: accepted, wrong with the tries the card reports, blocked, and not reached when
// the check fails before the PIN is judged (no path setting).
#include <gtest/gtest.h>

#include <memory>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"
#include "card/tests/card_test_support.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"

namespace cardtest {
namespace {

using vornik::CSmartCard;
using vornik::PinCheck;

struct Family {
  const char* name;
  BYTE type;
  const wchar_t* pathName;
  Bytes path;
  std::string pin;
  bool counter;  // the card counts wrong PINs (3 tries) and blocks
  std::function<std::shared_ptr<sim::Card>()> make;
  std::function<std::unique_ptr<CSmartCard>()> object;
};
std::ostream& operator<<(std::ostream& o, const Family& f) { return o << f.name; }

class PinVerdict : public CardFixture, public ::testing::WithParamInterface<Family> {
 protected:
  int Check(CSmartCard& card, BYTE type, const std::string& pin) {
    card.pReader = reader_->get();
    EXPECT_EQ(card.ConnectCard(kReader, false), 1);
    EXPECT_EQ(card.DetermineCardType(), type);
    card.SetPIN(reinterpret_cast<const BYTE*>(pin.data()), static_cast<int>(pin.size()));
    const int result = card.CheckPINandState();
    card.DisConnectCardReset();
    return result;
  }
};

TEST_P(PinVerdict, AcceptedWrongAndBlocked) {
  const Family& f = GetParam();
  {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(rm_.InsertCard(kReader, f.make()));
    auto card = f.object();
    // No path setting: the check ends before the PIN, except on SICRYPT, whose PIN is
    // verified before the credential file is selected.
    EXPECT_EQ(Check(*card, f.type, f.pin), 0);
    EXPECT_EQ(card->ePinCheck, f.type == vornik::kCardTypeSicrypt ? PinCheck::kAccepted : PinCheck::kNotReached);
    SetPath(f.pathName, f.path);
    EXPECT_EQ(Check(*card, f.type, f.pin), 1);
    EXPECT_EQ(card->ePinCheck, PinCheck::kAccepted);
    EXPECT_EQ(card->iTriesLeft, f.counter ? 3 : -1);
    for (int tries = 2; tries >= 0; --tries) {
      EXPECT_EQ(Check(*card, f.type, "000000"), 0);
      if (!f.counter) {
        EXPECT_EQ(card->ePinCheck, PinCheck::kWrongPin);
        EXPECT_EQ(card->iTriesLeft, -1);
        continue;
      }
      EXPECT_EQ(card->ePinCheck, tries == 0 ? PinCheck::kBlocked : PinCheck::kWrongPin) << tries;
      EXPECT_EQ(card->iTriesLeft, tries);
    }
    EXPECT_EQ(Check(*card, f.type, f.pin), f.counter ? 0 : 1) << "the right PIN after three wrong ones";
    EXPECT_EQ(card->ePinCheck, f.counter ? PinCheck::kBlocked : PinCheck::kAccepted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, PinVerdict,
    ::testing::Values(
        Family{"sicrypt", vornik::kCardTypeSicrypt, L"SICRYPT", sim::kSicryptCredentialPath, "12345678", true,
               [] { return std::make_shared<sim::SicryptCard>(); },
               [] { return std::make_unique<vornik::CSicryptCard>(); }},
        Family{"mifare", vornik::kCardTypeMifare, L"MIFARE", Hex("00 04"), "123456", false,
               [] { return std::make_shared<sim::MifareClassicCard>(); },
               [] { return std::make_unique<vornik::CMifareCard>(); }},
        Family{"desfire", vornik::kCardTypeDesfire, L"DESfire", sim::DesfireCard::kDefaultAid, "12345678", false,
               [] { return std::make_shared<sim::DesfireCard>(); },
               [] { return std::make_unique<vornik::CDESfireCard>(); }},
        Family{"qvba", vornik::kCardTypeQvba, L"JCOP", {}, "12345678", true,
               [] { return std::make_shared<sim::JcopCard>(); }, [] { return std::make_unique<vornik::CQVBACard>(); }}),
    [](const ::testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace cardtest
