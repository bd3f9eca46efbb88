// The EasySAM and idCOS secure access modules: ISO/IEC 7816-4 cards (sim/iso7816_card.h)
// with key slots, personalised with
//   EasySAM: MF 3F00 / EF 0003 (10 bytes: 01 08, then the 8-byte serial number), DF A700
//   idCOS:   MF 3F00 / EF 2FE2 (the 10-byte serial number)
// and 16 key slots (two-key triple DES, 16 bytes; slot numbers 0-15, empty when new). A
// loaded key lives in EF 4B0n under the MF (n the slot), never readable, so that it is
// part of the saved state.
//
// Commands besides those of sim/iso7816_card.h:
//   00 A4 08 00 Lc path     SELECT by path. The idCOS module answers 61 xx, the FCI
//                           waiting for GET RESPONSE 00 C0 00 00 xx (T=0 manner); the
//                           EasySAM 90 00 without data.
//   00 D8 P1 slot Lc file   LOAD KEY FILE: a key file is 3 header bytes (key number,
//                           version, algorithm) and the 16 key bytes. Sent plain (19
//                           bytes, refused with 69 82 when the module demands MACs) or
//                           with 8 MAC bytes (27 bytes): the last block of two-key 3DES
//                           CBC with IV zero under the module's load key over the header
//                           00 D8 P1 slot 1B and the key file; a wrong MAC gets 69 88.
//   00 84 00 00 Le          GET CHALLENGE
//   00 82 01 slot 10 c      EXTERNAL AUTHENTICATE: c = 3DES-ECB under the slot's key of
//                           the last challenge's first 8 bytes, then of their complement
//   00 88 01 slot 08 r 10   INTERNAL AUTHENTICATE: answers 3DES-ECB of r || ~r
//   00 69 00 slot 02        the key check value: the first 2 bytes of 3DES-ECB of 8 zero
//                           bytes under the slot's key
//   00 9E 00 00             reset: the security state and the challenge are lost
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/protect.h"
#include "sim/iso7816_card.h"

namespace sim {

class SecureModuleCard : public Iso7816Card {
 public:
  enum class Variant { kEasySam, kIdCos };
  struct Personalisation {
    Variant variant = Variant::kEasySam;
    Bytes serial = {0x45, 0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x01};  // 8 bytes (idCOS: 10)
    Bytes loadKey = Bytes(16, 0x00);                                  // 16 bytes, the MAC key
    bool plainKeyFiles = true;  // whether key files without a MAC are taken
  };
  inline static constexpr size_t kSlots = 16;

  explicit SecureModuleCard(const Personalisation& p);
  static Bytes AtrOf(Variant variant);

  // The key of a slot, for tests.
  std::optional<os::SecretBytes> Key(uint8_t slot) const;

  // Card
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;

 protected:
  std::optional<Bytes> TransmitInterindustry(const Apdu& apdu) override;
  std::string StateTag() const override { return variant_ == Variant::kIdCos ? "idcos" : "easysam"; }

 private:
  Bytes LoadKeyFile(const Apdu& a);
  static Bytes KeyPath(uint8_t slot) { return {0x4B, static_cast<uint8_t>(slot)}; }
  Bytes Authenticate(const Apdu& a);

  Variant variant_;
  os::SecretBytes loadKey_;
  bool plainKeyFiles_;
  os::SecretBytes challenge_;
  Bytes pendingResponse_;  // idCOS: the answer that waits for GET RESPONSE
};

}  // namespace sim
