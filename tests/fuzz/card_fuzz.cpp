// vornik's card classes against a card that lies: each answer is the family emulator's
// own, or that answer with another status word, cut short, or replaced by bytes of the
// fuzzer's choosing. The classes must never read past an answer, never crash or hang, and
// leave no PIN or password in the card object once its session ended.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <string>

#include "card/desfire_card.h"
#include "tests/fuzz/card_env.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/record.h"
#include "card/sicrypt_card.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"

namespace {

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

void SetStrings(vornik::CSmartCard& card, FuzzedDataProvider& in) {
  for (char* s : {card.sUserName, card.sDomain, card.sPassword}) {
    const std::string text = in.ConsumeRandomLengthString(40);
    std::memset(s, 0, vornik::kRecordStringSize);
    std::memcpy(s, text.data(), std::min(text.size(), vornik::kRecordStringSize - 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcard::TheEnv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcard::Env& env = fuzzcard::TheEnv();
  FuzzedDataProvider in(data, size);
  std::shared_ptr<sim::Card> emulator;
  std::unique_ptr<vornik::CSmartCard> card;
  std::string pin;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: emulator = std::make_shared<sim::SicryptCard>(); card = std::make_unique<vornik::CSicryptCard>(); pin = "12345678"; break;
    case 1: emulator = std::make_shared<sim::MifareClassicCard>(); card = std::make_unique<vornik::CMifareCard>(); pin = "123456"; break;
    case 2: emulator = std::make_shared<sim::DesfireCard>(); card = std::make_unique<vornik::CDESfireCard>(); pin = "12345678"; break;
    default: emulator = std::make_shared<sim::JcopCard>(); card = std::make_unique<vornik::CQVBACard>(); pin = "12345678"; break;
  }
  const uint8_t plan = in.ConsumeIntegral<uint8_t>();
  if (plan & 0x80) pin = in.ConsumeRandomLengthString(17);
  env.rm.InsertCard(fuzzcard::kReader, std::make_shared<fuzzcard::LyingCard>(emulator, in));
  vornik::g_bEmptyCard = false;

  card->pReader = &env.reader;
  if (card->ConnectCard(fuzzcard::kReader, false) == 1) {
    card->DetermineCardType();
    card->GetCID();
    card->SetPIN(reinterpret_cast<const BYTE*>(pin.data()), static_cast<int>(pin.size()));
    if (plan & 0x01) {  // enroll first, so that the reads find a record
      SetStrings(*card, in);
      card->EnrollCard();
    }
    card->CheckPINandState();
    if (plan & 0x02) card->ReadCredentials();
    if (plan & 0x04) {
      const std::string newPin = in.ConsumeRandomLengthString(17);
      card->SetNewPIN(reinterpret_cast<const BYTE*>(newPin.data()), static_cast<int>(newPin.size()));
      card->ChangePIN();
    }
    if (plan & 0x08) card->UpdatePwd(in.ConsumeRandomLengthString(300).c_str());
    if (plan & 0x10) card->ResetCard();
    if (plan & 0x20) {
      BYTE area[vornik::kCredentialAreaMax + 16];
      int length = static_cast<int>(sizeof(area));
      card->ReadCredentialFile(area, &length);
      if (length < 0 || static_cast<size_t>(length) > sizeof(area)) __builtin_trap();
    }
    for (const char* s : {card->sUserName, card->sDomain, card->sPassword}) {
      if (std::memchr(s, 0, vornik::kRecordStringSize) == nullptr) __builtin_trap();
    }
    card->DisConnectCardReset();
    // Nothing secret survives the session.
    if (!AllZero(card->ucPIN, sizeof card->ucPIN) || !AllZero(card->ucNewPIN, sizeof card->ucNewPIN) ||
        !AllZero(card->sPassword, sizeof card->sPassword)) {
      __builtin_trap();
    }
  }
  env.rm.RemoveCard(fuzzcard::kReader);
  return 0;
}
