// The Protos secure access module, as far as the class library drives it by itself:
//
//   PIN 1 (8-byte PIN block: the PIN's bytes, then FF), 3 tries, and its unblocking code
//   (8-byte block as well):
//     00 20 00 01 08 block     VERIFY; 00 20 00 01 00 (or no data) asks for the tries left
//     00 24 00 01 12 08 old 08 new   CHANGE REFERENCE DATA
//     00 22 00 01 12 08 code 08 new  the module's unblock: a new PIN, tries restored
//   key slots named by a two-byte key reference, each with a 16-byte attribute record
//   (all zero when loaded), after the PIN:
//     90 C4 slot 00 Lc r1 r2 key     LOAD KEY: an 8- or 16-byte key (DES / two-key 3DES,
//                                   or AES-128 when used so) under the reference r1 r2
//     90 70 00 00 04 90 02 r1 r2     GET KEY ATTRIBUTES
//     90 76 00 00 16 90 02 r1 r2 92 10 attributes   CHANGE KEY ATTRIBUTES
//   the host half of DESFire authentication with the key of a slot:
//     90 0A 00 00 Lc 90 02 r1 r2 94 n card-data   step 1: n = 8 the native (legacy)
//        authentication of DES / two-key 3DES keys: answers D1 || D2, D1 = D(RndA),
//        D2 = D(RndB' XOR D1); n = 16 AES (EV1): answers E(RndA || RndB') in CBC from the
//        card's ciphertext
//     90 0C 00 00 Lc 90 02 r1 r2 94 n card-data   step 2: the card's E(RndA rotated);
//        90 00 when it is right, 63 00 when not
//   00 84 00 00 Le  GET CHALLENGE;  00 3C 02 00  the 8-byte serial number;  00 3C P1 00
//   with another P1 a 4-byte status (version 01 00, PIN tries left, slots in use);
//   00 A4 08 04 02 3F 00  SELECT of the MF;  90 AC 00 00  reset (PIN and authentication
//   state lost).
// Saved state: serial number, PIN and unblocking code with the tries, the key slots.
// Other commands get 6D 00 (69 82 for key commands before the PIN). The module's further
// proprietary commands are answered by scripted cards in tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/protect.h"
#include "sim/card.h"
#include "sim/iso7816_card.h"
#include "sim/retry_counter.h"

namespace sim {

class ProtosModule : public Card {
 public:
  struct Personalisation {
    Bytes serial = {0x50, 0x52, 0x4F, 0x00, 0x00, 0x00, 0x00, 0x01};  // exactly 8 bytes
    std::string pin = "12345678";                                      // 1 to 8 bytes
    std::string unblockCode = "87654321";                              // 1 to 8 bytes
    uint8_t maxTries = 3;
  };
  inline static constexpr uint8_t kPinReference = 0x01;

  ProtosModule();
  // Throws std::invalid_argument for a personalisation outside the limits above.
  explicit ProtosModule(const Personalisation& p);

  static Bytes DefaultAtr();

  // Inspection and personalisation for tests (no PIN needed).
  bool SetKey(uint16_t reference, const Bytes& key);
  std::optional<Bytes> Attributes(uint16_t reference) const;
  int PinTriesLeft() const { return tries_.Left(); }

  // Card
  Bytes Atr() const override { return DefaultAtr(); }
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  Bytes SaveState() const override;
  bool LoadState(const Bytes& state) override { return LoadState(state, nullptr); }
  bool LoadState(const Bytes& state, std::string* error);

 private:
  struct Slot {
    uint16_t reference = 0;
    os::SecretBytes key;
    Bytes attributes = Bytes(16, 0x00);
  };
  struct Pending {
    uint16_t reference = 0;
    bool legacy = false;
    os::SecretBytes rndA;
    std::array<uint8_t, 16> chain{};  // AES: the last host ciphertext block
  };

  Bytes Iso(const Apdu& a);
  Bytes Module(const Apdu& a);
  Bytes PinCommand(const Apdu& a);
  Bytes AuthStep1(const Apdu& a);
  Bytes AuthStep2(const Apdu& a);
  Slot* Find(uint16_t reference);
  // Parses 90 02 r1 r2 94 n data; false when the elements are malformed.
  static bool KeyAndData(const os::SecretBytes& d, uint16_t* reference, os::SecretBytes* data);

  Bytes serial_;
  os::SecretBytes pin_;
  os::SecretBytes unblock_;
  RetryCounter tries_;
  bool verified_ = false;
  std::vector<Slot> slots_;
  std::optional<Pending> pending_;
};

}  // namespace sim
