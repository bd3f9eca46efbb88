// brisco's card and module classes against a card that lies (each answer the emulator's
// own, another status word, cut short or any bytes), with the callers' texts and lengths
// of the fuzzer's choosing too. Answers go into buffers of exactly the size the classes
// document (256 bytes for answers of unstated size, the fixed sizes otherwise), allocated
// on their own so that a byte written or read past them is found.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/cards/desfire_card.h"
#include "cardlib/cards/easysam.h"
#include "cardlib/cards/idcos.h"
#include "cardlib/cards/jcop.h"
#include "cardlib/cards/mifare.h"
#include "cardlib/cards/protos.h"
#include "cardlib/cards/sicrypt_user_card.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/protos.h"
#include "sim/secure_module.h"
#include "tests/fuzz/card_env.h"

namespace {

constexpr int kAnswer = 256;

std::wstring Text(FuzzedDataProvider& in, size_t max) {
  const std::string s = in.ConsumeRandomLengthString(max);
  return std::wstring(s.begin(), s.end());
}

// A buffer of exactly n bytes, on the heap of its own, the first of them the fuzzer's.
std::vector<BYTE> Buffer(FuzzedDataProvider& in, size_t n) {
  std::vector<BYTE> b = in.ConsumeBytes<BYTE>(n);
  b.resize(n);
  return b;
}

// A buffer that carries the caller's bytes in and an answer of unstated size back: 256
// bytes, of which *length (up to 300: too long for a command, refused) are meant.
std::vector<BYTE> InOut(FuzzedDataProvider& in, int* length) {
  *length = in.ConsumeIntegralInRange<int>(0, 300);
  return Buffer(in, std::max(kAnswer, *length));
}

void Common(brisco::CSmartCard& card, FuzzedDataProvider& in) {
  std::wstring serial, pin = Text(in, 12), random;
  card.GetSerialNumber(serial);
  card.VerifyPIN(pin, in.ConsumeIntegral<BYTE>());
  card.GenerateRandom(random, in.ConsumeIntegral<BYTE>());
  std::vector<BYTE> command = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(1, 300));
  std::vector<BYTE> response(kAnswer + 2);
  int length = 0;
  card.Transmit(command.data(), static_cast<int>(command.size()), response.data(), &length);
  if (length < 0 || length > kAnswer + 2) __builtin_trap();
}

void Sicrypt(brisco::CSICRYPTUserCard& card, FuzzedDataProvider& in) {
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {
        std::wstring old = Text(in, 12), fresh = Text(in, 12);
        card.ChangePIN(old, in.ConsumeIntegral<BYTE>(), fresh);
        break;
      }
      case 1: {
        std::vector<BYTE> out(kAnswer);
        card.GenerateRandom(out.data(), in.ConsumeIntegral<BYTE>());
        break;
      }
      case 2: {
        int length = 0;
        std::vector<BYTE> id = InOut(in, &length);
        card.SelectFile(id.data(), &length);
        break;
      }
      case 3: {
        std::vector<BYTE> out(kAnswer);
        int length = in.ConsumeIntegralInRange<int>(0, kAnswer);
        card.ReadBinary(out.data(), &length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        break;
      }
      case 4: {
        int length = 0;
        std::vector<BYTE> data = InOut(in, &length);
        card.UpdateBinary(data.data(), &length);
        break;
      }
      case 5: {
        std::vector<BYTE> out(kAnswer);
        card.ReadRecord(out.data());
        std::vector<BYTE> value = Buffer(in, 4);
        card.Decrement(value.data());
        break;
      }
      case 6: {
        const BYTE n = in.ConsumeIntegral<BYTE>();
        std::vector<BYTE> data = Buffer(in, kAnswer);
        card.ExternalAuthenticate(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), data.data(), n);
        card.InternalAuthenticate(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), data.data(), n);
        break;
      }
      default: Common(card, in); break;
    }
  }
}

// EasySAM and idCOS: the same commands, their own classes.
template <class Sam>
void Module(Sam& sam, FuzzedDataProvider& in) {
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        int length = 0;
        std::vector<BYTE> path = InOut(in, &length);
        sam.SelectFile(path.data(), &length);
        break;
      }
      case 1: {
        std::vector<BYTE> block = Buffer(in, 16);  // cryptogram; challenge and answer
        sam.ExternalAuthenticate(block.data(), in.ConsumeIntegral<BYTE>());
        sam.InternalAuthenticate(block.data(), in.ConsumeIntegral<BYTE>());
        break;
      }
      case 2: {
        int length = 0;
        std::vector<BYTE> data = InOut(in, &length);
        std::vector<BYTE> key = Buffer(in, 16);
        if (in.ConsumeBool()) {
          sam.LoadKeyFile(data.data(), &length, in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>());
        } else {
          sam.LoadKeyFileEx(data.data(), &length, in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(),
                            key.data());
        }
        break;
      }
      case 3: {
        std::vector<BYTE> kvv(kAnswer);
        sam.GetKVV(kvv.data(), in.ConsumeIntegral<BYTE>());
        sam.ResetSAM();
        break;
      }
      default: Sicrypt(sam, in); return;
    }
  }
}

void Mifare(brisco::CMifare& card, FuzzedDataProvider& in) {
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        std::vector<BYTE> key = Buffer(in, 6);
        card.LoadKey(in.ConsumeIntegral<BYTE>(), key.data(), in.ConsumeIntegral<BYTE>());
        break;
      }
      case 1: card.Authenticate(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>()); break;
      case 2: {
        std::vector<BYTE> out(kAnswer);
        int length = in.ConsumeIntegralInRange<int>(0, kAnswer);
        card.ReadBinary(out.data(), &length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        break;
      }
      case 3: {
        std::vector<BYTE> data = Buffer(in, in.ConsumeIntegralInRange<size_t>(1, 64));
        int length = in.ConsumeIntegralInRange<int>(0, static_cast<int>(data.size()));
        card.UpdateBinary(data.data(), &length);
        break;
      }
      default: Common(card, in); break;
    }
  }
}

void Desfire(brisco::CDESfireCard& card, FuzzedDataProvider& in) {
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {
        std::wstring answer;
        card.SelectFile(Text(in, 10), answer);
        break;
      }
      case 1: {
        std::vector<BYTE> out(kAnswer);
        int length = 0;
        if (in.ConsumeBool()) card.Authenticate_Init(in.ConsumeIntegral<BYTE>(), out.data(), &length);
        else card.Authenticate_AES_Init(in.ConsumeIntegral<BYTE>(), out.data(), &length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        break;
      }
      case 2: {
        std::vector<BYTE> data = Buffer(in, kAnswer);
        int length = in.ConsumeIntegralInRange<int>(0, kAnswer);
        card.Authenticate_Fin(data.data(), &length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        break;
      }
      case 3: {
        std::vector<BYTE> aid = Buffer(in, 3);
        std::vector<BYTE> settings = Buffer(in, in.ConsumeIntegralInRange<size_t>(1, 300));
        card.CreateApplication(aid.data(), settings.data(),
                               in.ConsumeIntegralInRange<int>(0, static_cast<int>(settings.size())));
        break;
      }
      case 4: {
        std::vector<BYTE> out(kAnswer);
        int length = 0;
        card.ReadData(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<DWORD>(), in.ConsumeIntegral<DWORD>(),
                      out.data(), &length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        break;
      }
      case 5: {
        int length = 0;
        std::vector<BYTE> data = InOut(in, &length);
        card.WriteData(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<DWORD>(),
                       static_cast<DWORD>(length), data.data(), &length);
        card.Commit();
        break;
      }
      default: Common(card, in); break;
    }
  }
}

void Protos(brisco::CProtos& sam, FuzzedDataProvider& in) {
  while (in.remaining_bytes() > 0) {
    std::wstring answer;
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: sam.SelectFile(Text(in, 6), answer); break;
      case 1: sam.LoadKey(in.ConsumeIntegral<BYTE>(), Text(in, 40), Text(in, 70)); break;
      case 2: sam.GenerateKey(Text(in, 60)); break;
      case 3:
        sam.ExportKey(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), Text(in, 6), Text(in, 40),
                      Text(in, 40), Text(in, 6), Text(in, 40), answer);
        break;
      case 4: {
        std::wstring attributes = Text(in, 40);
        sam.GetKeyAttributes(Text(in, 6), answer);
        sam.ChangeKeyAttributes(Text(in, 6), attributes);
        break;
      }
      case 5: {
        std::vector<BYTE> data = Buffer(in, in.ConsumeIntegralInRange<size_t>(1, 300));
        int length = in.ConsumeIntegralInRange<int>(0, static_cast<int>(data.size()));
        unsigned short mac[4] = {};
        sam.CalculateDES_MAC(data.data(), &length, mac);
        std::vector<BYTE> iv = Buffer(in, 16);
        length = in.ConsumeIntegralInRange<int>(0, static_cast<int>(data.size()));
        sam.CalculateAES_MAC(data.data(), &length, in.ConsumeIntegral<unsigned short>(),
                             in.ConsumeBool() ? iv.data() : nullptr, answer, in.ConsumeIntegral<BYTE>());
        break;
      }
      case 6: {
        std::vector<BYTE> data = Buffer(in, in.ConsumeIntegralInRange<size_t>(1, 64));
        std::vector<BYTE> out(kAnswer);
        const unsigned length = in.ConsumeIntegralInRange<unsigned>(0, static_cast<unsigned>(data.size()));
        sam.DESfireAuthStep1(Text(in, 6), data.data(), length, out.data());
        sam.DESfireAuthStep2(Text(in, 6), data.data(), length);
        break;
      }
      case 7: {
        std::wstring old = Text(in, 12), fresh = Text(in, 12);
        if (in.ConsumeBool()) sam.ChangePIN(old, in.ConsumeIntegral<BYTE>(), fresh, in.ConsumeIntegral<BYTE>());
        else sam.UnblockPIN(old, in.ConsumeIntegral<BYTE>(), fresh);
        break;
      }
      case 8: {
        std::wstring challenge = Text(in, 40), cryptogram = Text(in, 40);
        sam.InternalAuthenticate(challenge, in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), Text(in, 40));
        sam.ExternalAuthenticate(cryptogram, in.ConsumeIntegral<BYTE>());
        break;
      }
      case 9: {
        std::vector<BYTE> out(kAnswer);
        int length = 0;
        sam.GetStatus(in.ConsumeIntegral<BYTE>(), out.data(), length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        std::vector<BYTE> random(kAnswer);
        sam.GenerateRandom(random.data(), in.ConsumeIntegral<BYTE>());
        sam.ResetSAM();
        break;
      }
      default: Common(sam, in); break;
    }
  }
}

void Jcop(brisco::CJCOP& card, FuzzedDataProvider& in) {
  for (BYTE k = 0; k < 16; ++k) {
    card.ucStaticENC[k] = card.ucStaticMAC[k] = card.ucStaticDEK[k] = static_cast<BYTE>(0x40 + k);
  }
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0: card.Select_CardManager(); break;
      case 1: card.SelectQVBA(); break;
      case 2: {
        std::vector<BYTE> out(kAnswer);
        int length = 0;
        card.GetCPLCData(out.data(), &length);
        if (length < 0 || length > kAnswer) __builtin_trap();
        std::vector<BYTE> counter(kAnswer);
        card.GetUsageCounter(in.ConsumeIntegral<BYTE>(), counter.data());
        break;
      }
      case 3: {
        std::vector<BYTE> challenge = Buffer(in, 28);  // the host challenge, then the answer
        if (card.InitializeUpdate(in.ConsumeIntegral<BYTE>(), challenge.data())) card.Authenticate();
        break;
      }
      case 4: card.Authenticate(); break;
      case 5: {
        std::vector<BYTE> data = Buffer(in, in.ConsumeIntegralInRange<size_t>(1, 300));
        const int length = in.ConsumeIntegralInRange<int>(0, static_cast<int>(data.size()));
        if (in.ConsumeBool()) card.Install(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), data.data(), length);
        else card.Load(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), data.data(), length);
        break;
      }
      case 6: {
        std::vector<BYTE> aid = Buffer(in, in.ConsumeIntegralInRange<size_t>(1, 32));
        card.DeleteApplet(aid.data(), in.ConsumeIntegralInRange<int>(0, static_cast<int>(aid.size())));
        break;
      }
      case 7: {
        std::wstring key = Text(in, 40);
        card.ImportKey(in.ConsumeIntegral<BYTE>(), key);
        break;
      }
      default: Common(card, in); break;
    }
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
  const int which = in.ConsumeIntegralInRange<int>(0, 6);
  std::shared_ptr<sim::Card> emulator;
  switch (which) {
    case 0: emulator = std::make_shared<sim::SicryptCard>(); break;
    case 1: emulator = std::make_shared<sim::MifareClassicCard>(); break;
    case 2: emulator = std::make_shared<sim::DesfireCard>(); break;
    case 3: emulator = std::make_shared<sim::ProtosModule>(); break;
    case 4: emulator = std::make_shared<sim::SecureModuleCard>(sim::SecureModuleCard::Personalisation{}); break;
    case 5: {
      sim::SecureModuleCard::Personalisation p;
      p.variant = sim::SecureModuleCard::Variant::kIdCos;
      p.serial = {0x69, 0x64, 0x43, 0x4F, 0x53, 0x00, 0x00, 0x00, 0x00, 0x01};
      emulator = std::make_shared<sim::SecureModuleCard>(p);
      break;
    }
    default: emulator = std::make_shared<sim::JcopCard>(); break;
  }
  env.rm.InsertCard(fuzzcard::kReader, std::make_shared<fuzzcard::LyingCard>(emulator, in));
  const auto run = [&](auto& card, auto&& body) {
    if (card.ConnectCard(fuzzcard::kReader, 0)) body(card, in);
    card.DisConnectCard();
  };
  switch (which) {
    case 0: { brisco::CSICRYPTUserCard c; run(c, Sicrypt); break; }
    case 1: { brisco::CMifare c; run(c, Mifare); break; }
    case 2: { brisco::CDESfireCard c; run(c, Desfire); break; }
    case 3: { brisco::CProtos c; run(c, Protos); break; }
    case 4: { brisco::CEasySAM c; run(c, Module<brisco::CEasySAM>); break; }
    case 5: { brisco::CidCOS c; run(c, Module<brisco::CidCOS>); break; }
    default: { brisco::CJCOP c; run(c, Jcop); break; }
  }
  env.rm.RemoveCard(fuzzcard::kReader);
  return 0;
}
