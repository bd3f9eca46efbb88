// The card emulators' command handlers and state files on any input, with the rules a
// real card keeps as assertions:
//   - a MIFARE sector trailer never reads back key A (the card answers zeros for it);
//   - the credential record never leaves the card before the card's own access check
//     passed (PIN verified, sector or application authenticated) since the last reset;
//   - a PIN retry counter never rises without the right PIN (or its change or unblock);
//   - a state file is refused or reloads to the same state.
//
// Input: one byte for the family (bit 7: a state file follows, 2-byte big-endian length,
// then its bytes), then commands, each a length byte and that many bytes; length 0 is a
// card reset.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"

namespace {

// Bytes that stand for the record on the card: found in an answer, they left the card.
const sim::Bytes kMarker = {0x5A, 0xC3, 0x96, 0x1E, 0x0F, 0xF0, 0x3C, 0xA5,
                            0x69, 0x87, 0x78, 0x2D, 0xD2, 0x4B, 0xB4, 0xE1};

enum Family { kSicrypt, kMifare, kDesfire, kQvba };

std::unique_ptr<sim::Card> Make(Family f) {
  switch (f) {
    case kSicrypt: return std::make_unique<sim::SicryptCard>();
    case kMifare: {
      sim::MifareClassicCard::Personalisation p;
      p.record = kMarker;
      return std::make_unique<sim::MifareClassicCard>(p);
    }
    case kDesfire: {
      sim::DesfireCard::Personalisation p;
      p.record = kMarker;
      return std::make_unique<sim::DesfireCard>(p);
    }
    default: {
      sim::JcopCard::Personalisation p;
      p.record = kMarker;
      return std::make_unique<sim::JcopCard>(p);
    }
  }
}

bool Holds(const sim::Bytes& haystack, const sim::Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool Ok(const sim::Bytes& r) {
  if (r.size() < 2) return false;
  const uint8_t sw1 = r[r.size() - 2], sw2 = r[r.size() - 1];
  return (sw1 == 0x90 && sw2 == 0x00) || (sw1 == 0x91 && sw2 == 0x00);
}

void Check(bool rule) {
  if (!rule) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Family family = static_cast<Family>(data[0] & 3);
  auto card = Make(family);
  size_t at = 1;
  bool checkLeak = family != kSicrypt;  // the SICRYPT emulator starts without a record
  if (data[0] & 0x80) {
    if (size < 3) return 0;
    const size_t n = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
    const sim::Bytes state(data + 3, data + 3 + n);
    at = 3 + n;
    if (card->LoadState(state)) {
      const sim::Bytes saved = card->SaveState();
      auto other = Make(family);
      Check(other->LoadState(saved));
      Check(other->SaveState() == saved);
      checkLeak = false;  // the state's own record may hold anything
    }
  }

  bool authorized = false;          // the card's access check passed since the last reset
  std::optional<int> tries;         // the last retry count the card told
  while (at < size) {
    const size_t n = data[at++];
    if (n == 0) {
      card->Reset();
      authorized = false;
      continue;
    }
    if (at + n > size) break;
    const sim::Bytes apdu(data + at, data + at + n);
    at += n;
    const sim::Bytes r = card->Transmit(apdu);
    Check(r.size() >= 2);
    const uint8_t ins = apdu.size() > 1 ? apdu[1] : 0;
    const uint8_t sw1 = r[r.size() - 2], sw2 = r[r.size() - 1];

    // A command that put the marker on the card itself makes later reads of it legal.
    if (Holds(apdu, kMarker)) checkLeak = false;
    if (checkLeak && !authorized) Check(!Holds(r, kMarker));

    switch (family) {
      case kMifare:
        if (apdu[0] == 0xFF && ins == 0x86 && Ok(r)) authorized = true;
        if (apdu[0] == 0xFF && ins == 0xB0 && apdu.size() >= 4 && Ok(r) && apdu[3] % 4 == 3 && r.size() >= 8) {
          Check(std::all_of(r.begin(), r.begin() + 6, [](uint8_t b) { return b == 0; }));
        }
        break;
      case kDesfire:
        if (apdu[0] == 0x90 && ins == 0xAF && Ok(r)) authorized = true;
        break;
      case kSicrypt:
      case kQvba: {
        const bool pinCommand = ins == 0x20 || ins == 0x24 || ins == 0x2C;
        if (!pinCommand) break;
        if (Ok(r)) {
          if (ins == 0x20 && apdu.size() > 5) authorized = true;
          tries.reset();  // the right PIN, a change or an unblock may restore the counter
        } else if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
          const int left = sw2 & 0x0F;
          Check(!tries || left <= *tries);
          tries = left;
        } else if (sw1 == 0x69 && sw2 == 0x83) {
          tries = 0;  // blocked
        }
        break;
      }
    }
  }
  return 0;
}
