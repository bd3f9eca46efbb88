// brisco's hex helpers and the Protos commands that build tag-length-value elements, on
// any input. convhex: every form gives the documented value ('1'-'9', 'A'-'F', 'a'-'f'
// count, anything else is 0); ConBcdToAscii: two upper-case digits a byte, read back by
// convhex. The element builders: every command a CProtos sends has an Lc equal to its
// data, and the data of the element-only commands (EXPORT KEY, the AES MAC, the DESFire
// authentication steps) is a chain of elements that ends exactly at Lc.
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/cards/protos.h"
#include "sim/protos.h"
#include "tests/fuzz/card_env.h"

namespace {

using brisco::CSmartCard;

int Digit(int c) {
  if (c >= '1' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The module, with every command it is sent kept for the checks.
class RecordingModule : public sim::Card {
 public:
  sim::Bytes Atr() const override { return inner_.Atr(); }
  void Reset() override { inner_.Reset(); }
  sim::Bytes Transmit(const sim::Bytes& apdu) override {
    sent.push_back(apdu);
    return inner_.Transmit(apdu);
  }
  std::vector<sim::Bytes> sent;

 private:
  sim::ProtosModule inner_;
};

void CheckCommand(const sim::Bytes& apdu) {
  if (apdu.size() < 4) __builtin_trap();
  if (apdu.size() <= 5) return;  // header, or header and Le
  const size_t lc = apdu[4];
  if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) __builtin_trap();
  const bool elementsOnly = apdu[0] == 0x90 && (apdu[1] == 0xA0 || apdu[1] == 0xD2 ||
                                                apdu[1] == 0x0A || apdu[1] == 0x0C);
  if (!elementsOnly) return;
  size_t at = 5;
  while (at < 5 + lc) {
    if (at + 2 > 5 + lc) __builtin_trap();  // a tag without its length
    at += 2 + apdu[at + 1];
  }
  if (at != 5 + lc) __builtin_trap();  // an element running past Lc
}

std::wstring Text(FuzzedDataProvider& in, size_t max) {
  const std::string s = in.ConsumeRandomLengthString(max);
  return std::wstring(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcard::TheEnv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  // convhex in all its forms.
  const std::string pair = in.ConsumeBytesAsString(2);
  if (pair.size() == 2) {
    const BYTE want = static_cast<BYTE>(Digit(static_cast<unsigned char>(pair[0])) * 16 +
                                        Digit(static_cast<unsigned char>(pair[1])));
    if (CSmartCard::convhex(pair[0], pair[1]) != want) __builtin_trap();
    if (pair[0] != 0 && pair[1] != 0 && CSmartCard::convhex(pair.c_str()) != want) __builtin_trap();
    const std::wstring wide(pair.begin(), pair.end());
    if (CSmartCard::convhex(wide[0], wide[1]) != want) __builtin_trap();
    if (pair[0] != 0 && pair[1] != 0 && CSmartCard::convhex(wide.c_str()) != want) __builtin_trap();
  }
  const std::string shortText = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 1));
  CSmartCard::convhex(shortText.c_str());  // the text ends before its second digit

  // ConBcdToAscii and back.
  const std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 600));
  const int length = in.ConsumeBool() ? static_cast<int>(bytes.size())
                                      : in.ConsumeIntegralInRange<int>(-2, static_cast<int>(bytes.size()));
  const std::wstring text = CSmartCard::ConBcdToAscii(bytes.empty() ? nullptr : bytes.data(), length);
  if (length >= 1 && !bytes.empty()) {
    if (text.size() != static_cast<size_t>(length) * 2) __builtin_trap();
    for (int i = 0; i < length; ++i) {
      if (CSmartCard::convhex(text[2 * i], text[2 * i + 1]) != bytes[static_cast<size_t>(i)]) __builtin_trap();
    }
  } else if (text != L"ConBcdToAscii: Limits Error !") {
    __builtin_trap();
  }

  // The element builders.
  fuzzcard::Env& env = fuzzcard::TheEnv();
  auto module = std::make_shared<RecordingModule>();
  env.rm.InsertCard(fuzzcard::kReader, module);
  {
    brisco::CProtos sam;
    if (sam.ConnectCard(fuzzcard::kReader, 0)) {
      while (in.remaining_bytes() > 0) {
        std::wstring answer;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
          case 0:
            sam.ExportKey(in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(), Text(in, 8), Text(in, 300),
                          Text(in, 40), Text(in, 8), Text(in, 40), answer);
            break;
          case 1: {
            std::vector<BYTE> mac = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 300));
            mac.resize(std::max<size_t>(mac.size(), 16));
            int n = in.ConsumeIntegralInRange<int>(-1, static_cast<int>(mac.size()));
            std::vector<BYTE> iv(16);
            sam.CalculateAES_MAC(mac.data(), &n, in.ConsumeIntegral<unsigned short>(),
                                 in.ConsumeBool() ? iv.data() : nullptr, answer, in.ConsumeIntegral<BYTE>());
            break;
          }
          case 2: {
            std::vector<BYTE> card = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 300));
            card.resize(std::max<size_t>(card.size(), 1));
            std::vector<BYTE> out(256);
            const unsigned n = in.ConsumeIntegralInRange<unsigned>(0, static_cast<unsigned>(card.size()));
            if (in.ConsumeBool()) sam.DESfireAuthStep1(Text(in, 8), card.data(), n, out.data());
            else sam.DESfireAuthStep2(Text(in, 8), card.data(), n);
            break;
          }
          case 3: {
            std::wstring challenge = Text(in, 300);
            sam.InternalAuthenticate(challenge, in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>(),
                                     Text(in, 300));
            break;
          }
          case 4: {
            std::wstring attributes = Text(in, 300);
            sam.ChangeKeyAttributes(Text(in, 8), attributes);
            break;
          }
          default: sam.LoadKey(in.ConsumeIntegral<BYTE>(), Text(in, 8), Text(in, 300)); break;
        }
      }
    }
    sam.DisConnectCard();
  }
  env.rm.RemoveCard(fuzzcard::kReader);
  for (const sim::Bytes& apdu : module->sent) CheckCommand(apdu);
  return 0;
}
