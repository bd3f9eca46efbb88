// Whatever a card answers, no operation of any family crashes or reads past the answer
// (the address sanitizer watches the reads): answers of random length and content,
// random status words, and the status words that open the next step with too few bytes.
#include <gtest/gtest.h>

#include <random>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"
#include "card/tests/card_test_support.h"

namespace cardtest {
namespace {

// Answers each command with bytes drawn from a fixed-seed generator.
class ChaosCard : public sim::Card {
 public:
  ChaosCard(Bytes atr, uint32_t seed) : atr_(std::move(atr)), rng_(seed) {}
  Bytes Atr() const override { return atr_; }
  Bytes Transmit(const Bytes&) override {
    static const uint16_t kWords[] = {0x9000, 0x9100, 0x91AF, 0x63C2, 0x63C0, 0x6A82, 0x9001};
    const int shape = static_cast<int>(rng_() % 4);
    Bytes answer;
    const size_t n = shape == 0 ? rng_() % 3 : shape == 1 ? rng_() % 24 : rng_() % 300;
    for (size_t i = 0; i < n; ++i) answer.push_back(static_cast<uint8_t>(rng_()));
    if (shape >= 2) {
      const uint16_t sw = kWords[rng_() % (sizeof kWords / sizeof kWords[0])];
      answer.push_back(static_cast<uint8_t>(sw >> 8));
      answer.push_back(static_cast<uint8_t>(sw));
    }
    return answer;
  }
  void Reset() override {}

 private:
  Bytes atr_;
  std::mt19937 rng_;
};

class RobustnessTest : public CardFixture {};

TEST_F(RobustnessTest, RandomAnswersNeverCrashAnyOperation) {
  SetPath(L"SICRYPT", Hex("50 00 50 01"));
  SetPath(L"MIFARE", Hex("00 04"));
  SetPath(L"DESfire", Hex("4C 4F 47"));
  SetPath(L"JCOP", {});
  struct Family {
    Bytes atr;
    BYTE type;
    std::function<std::unique_ptr<vornik::CSmartCard>()> make;
  } families[] = {
      {kAtrSicrypt, vornik::kCardTypeSicrypt, [] { return std::make_unique<vornik::CSicryptCard>(); }},
      {kAtrMifare, vornik::kCardTypeMifare, [] { return std::make_unique<vornik::CMifareCard>(); }},
      {kAtrDesfire, vornik::kCardTypeDesfire, [] { return std::make_unique<vornik::CDESfireCard>(); }},
      {kAtrQvba, vornik::kCardTypeQvba, [] { return std::make_unique<vornik::CQVBACard>(); }},
  };
  const Bytes pin = {'1', '2', '3', '4'};
  for (const auto& f : families) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(seed);
      ASSERT_TRUE(rm_.InsertCard(kReader, std::make_shared<ChaosCard>(f.atr, seed)));
      auto card = f.make();
      Connect(*card, f.type);
      card->SetPIN(pin.data(), 4);
      card->SetNewPIN(pin.data(), 4);
      std::strcpy(card->sUserName, "user");
      std::strcpy(card->sPassword, "password");
      card->GetCID();
      card->CheckPINandState();
      card->ReadCredentials();
      card->ChangePIN();
      card->EnrollCard();
      card->ResetCard();
      card->UpdatePwd("new");
      BYTE buffer[vornik::kResponseSize];
      int length = -1;
      if (card->ReadCredentialFile(buffer, &length)) {
        EXPECT_EQ(static_cast<size_t>(length), vornik::CredentialAreaSize(f.type));
      } else {
        EXPECT_EQ(length, 0);
      }
      card->DisConnectCard();
      rm_.RemoveCard(kReader);
    }
  }
}

}  // namespace
}  // namespace cardtest
