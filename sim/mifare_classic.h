// A MIFARE Classic 1K card on a PC/SC part 3 contactless reader, as a host sees the pair:
// the reader's pseudo-APDUs of class FF reach the card's memory.
//
// Card (NXP MF1S50): 16 sectors of 4 blocks of 16 bytes. Block 0 is the manufacturer
// block (UID, BCC, SAK, ATQA), read-only. The last block of each sector is its trailer:
// key A (bytes 0-5), access bits (6-8), a general-purpose byte (9), key B (10-15). The
// access bits C1 C2 C3 of each block decide, per key, what may be read and written
// (all eight configurations of the data sheet are enforced). Key A never reads back (it
// reads as zeros); key B reads back only where the trailer's configuration makes it
// readable, and such a key B, used to authenticate, then allows nothing. A trailer with
// access bits whose complements do not match blocks its sector for good, as on the chip.
// Every access needs an authentication of the sector; a failed one, a refused access or
// a reset leaves no sector authenticated.
//
// Reader: two volatile key slots (00, 01) for LOAD KEYS with P1 00; the reader has no
// non-volatile key memory and refuses P1 20 (69 87), as many readers do. The slots lose
// their keys when the card is powered down or reset. Commands:
//   FF CA 00 00 Le        GET DATA: the 4-byte UID
//   FF 82 00 kk 06 key    LOAD KEYS into volatile slot kk
//   FF 86 00 00 05 01 00 bb tt kk
//                         GENERAL AUTHENTICATE block bb with key type tt (60 A, 61 B)
//                         from slot kk
//   FF B0 00 bb Le        READ BINARY: Le 00 or 10 one block; 20, 30 consecutive blocks
//                         of the authenticated sector
//   FF D6 00 bb 10 data   UPDATE BINARY of one block
// Status words as PC/SC part 3 gives them (sim/contactless.h). Any other class gets 6E 00:
// the card has no ISO 14443-4 layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "os/protect.h"
#include "sim/card.h"
#include "sim/iso7816_card.h"

namespace sim {

class MifareClassicCard : public Card {
 public:
  inline static constexpr size_t kBlocks = 64;
  inline static constexpr size_t kBlockSize = 16;
  inline static constexpr size_t kKeySlots = 2;
  // The transport configuration: blocks 0-2 readable and writable with either key, the
  // trailer's key A writes every part, key B readable (FF 07 80, general-purpose byte 69).
  inline static constexpr std::array<uint8_t, 4> kTransportAccess = {0xFF, 0x07, 0x80, 0x69};
  // Where the logon system's credential record starts by default (the "MIFARE" path
  // value 00 04): blocks 4-6, trailer 7.
  inline static constexpr uint8_t kDefaultCredentialBlock = 4;

  struct Personalisation {
    Bytes uid = {0x4D, 0x46, 0x31, 0x4B};  // exactly 4 bytes
    // Empty: a card as delivered (every key FF FF FF FF FF FF, transport access, data
    // blocks zero). Otherwise 1 to 6 bytes: the credential sector's key A becomes the
    // PIN followed by zero bytes, its three data blocks FF (a new, empty area).
    std::string pin = "123456";
    uint8_t credentialBlock = kDefaultCredentialBlock;  // first block of a sector, not 0
    Bytes keyB = Bytes(6, 0xFF);                          // the credential sector's key B
    // The credential area's bytes (at most 48, zero-filled): an enrolled card.
    std::optional<Bytes> record;
  };

  MifareClassicCard();
  // Throws std::invalid_argument for a personalisation outside the limits above.
  explicit MifareClassicCard(const Personalisation& p);
  // The memory holds the sectors' keys, the reader's slots the loaded ones: both are wiped.
  ~MifareClassicCard() override;

  static Bytes DefaultAtr();
  // The 6-byte key of a PIN: its bytes, then zeros.
  static os::SecretBytes PinKey(const std::string& pin);
  // Access bytes 6-8 of a trailer for the access conditions C1 C2 C3 (bit 2, 1, 0 of
  // each entry) of blocks 0, 1, 2 and the trailer.
  static std::array<uint8_t, 3> AccessBytes(const std::array<uint8_t, 4>& conditions);

  const Bytes& Uid() const { return uid_; }
  // Inspection and direct edits for tests (no access rules apply).
  Bytes Block(size_t block) const;
  bool SetBlock(size_t block, const Bytes& content);
  int AuthenticatedSector() const { return authSector_; }

  // Card
  Bytes Atr() const override { return DefaultAtr(); }
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  Bytes SaveState() const override;
  bool LoadState(const Bytes& state) override { return LoadState(state, nullptr); }
  bool LoadState(const Bytes& state, std::string* error);

 private:
  enum class Key : uint8_t { kA, kB };
  struct Slot {
    bool loaded = false;
    std::array<uint8_t, 6> key{};
  };
  Bytes LoadKeys(const Apdu& a);
  Bytes Authenticate(const Apdu& a);
  Bytes ReadBinary(const Apdu& a);
  Bytes UpdateBinary(const Apdu& a);
  // The access conditions (C1 C2 C3) of a block of its sector; nullopt when the sector's
  // access bits are inconsistent.
  std::optional<uint8_t> Conditions(size_t block) const;
  bool KeyBReadable(size_t sector) const;
  void Deauthenticate() { authSector_ = -1; }

  Bytes uid_;
  std::array<std::array<uint8_t, kBlockSize>, kBlocks> memory_{};
  std::array<Slot, kKeySlots> slots_;
  int authSector_ = -1;
  Key authKey_ = Key::kA;
};

}  // namespace sim
