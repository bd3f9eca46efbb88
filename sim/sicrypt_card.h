// The Infineon SICRYPT user card as the logon system finds it: an ISO/IEC 7816-4 card
// (sim/iso7816_card.h) personalised with
//   MF 3F00
//     EF 0003  identification file, 10 bytes, readable by everyone, never updated:
//              bytes 0-1 the layout (01 = this layout, 08 = identifier length),
//              bytes 2-9 the 8-byte card identifier
//     EF 0009  PIN file, 16 bytes, neither readable nor updatable (selected before a
//              PIN change)
//     DF 5000
//       EF 5001  credential file, 240 zero bytes on a fresh card; read and update after
//                verification of PIN 1
//     EF 0010  counter record (record 1, 4 bytes, big-endian), readable by everyone,
//              changed only by DECREMENT
//     EF 0011  authentication key (two-key triple DES, 16 bytes), never readable
//   PIN 1      8-byte PIN block (the PIN's bytes, then FF up to 8 bytes), 3 tries;
//              default PIN "12345678"
// The credential file's path from the MF, 50 00 50 01, is the value that the "SICRYPT"
// path setting must hold for this card (kSicryptCredentialPath).
//
// Besides the interindustry commands of sim/iso7816_card.h the card answers
//   00 84 00 00 Le          GET CHALLENGE: Le random bytes (1-256), kept for EXTERNAL
//                           AUTHENTICATE
//   00 82 00 01 08 c        EXTERNAL AUTHENTICATE: c = 3DES-ECB under the key of EF 0011
//                           of the first 8 bytes of the last challenge (used once)
//   00 88 00 01 08 d        INTERNAL AUTHENTICATE: answers 3DES-ECB of d under that key
//   00 B2 01 04 Le          READ RECORD 1 of the current EF (the counter file)
// and in its own class 90
//   90 24 00 01 10 + current PIN block + new PIN block   CHANGE REFERENCE DATA
//   90 30 01 04 04 v        DECREMENT the counter of the current EF by v (big-endian);
//                           answers the new value (69 85 when it would go below zero).
#pragma once

#include <string>

#include "sim/iso7816_card.h"

namespace sim {

inline const Bytes kSicryptCredentialPath = {0x50, 0x00, 0x50, 0x01};

class SicryptCard : public Iso7816Card {
 public:
  struct Personalisation {
    Bytes identifier = {0x53, 0x49, 0x43, 0x00, 0x00, 0x00, 0x00, 0x01};  // exactly 8 bytes
    std::string pin = "12345678";  // 1 to 8 bytes
    uint8_t maxTries = 3;
    Bytes credentialPath = kSicryptCredentialPath;  // DFs, then the EF; 2 to 8 bytes
    size_t credentialSize = 240;
    Bytes counter = {0x00, 0x00, 0x00, 0x64};  // exactly 4 bytes
    Bytes authKey = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                     0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};  // exactly 16 bytes
  };

  inline static constexpr uint8_t kPinReference = 0x01;
  inline static constexpr uint16_t kIdentificationFile = 0x0003;
  inline static constexpr uint16_t kPinFile = 0x0009;
  inline static constexpr uint16_t kCounterFile = 0x0010;
  inline static constexpr uint16_t kKeyFile = 0x0011;

  // The default personalisation. Throws std::invalid_argument for a personalisation
  // outside the limits above.
  SicryptCard();
  explicit SicryptCard(const Personalisation& p);

  // The ATR of the card family, as the card database names it "Infineon SICRYPT ...".
  static Bytes DefaultAtr();
  // The 8-byte PIN block of a PIN: its bytes, then FF.
  static os::SecretBytes PinBlock(const std::string& pin);

  Bytes Identifier() const;

  // Card
  void Reset() override;

 protected:
  std::optional<Bytes> TransmitInterindustry(const Apdu& apdu) override;
  std::optional<Bytes> TransmitProprietary(const Apdu& apdu) override;
  bool AcceptsNewPin(uint8_t reference, const os::SecretBytes& value) const override;
  std::string StateTag() const override { return "sicrypt"; }

 private:
  Bytes Decrement(const Apdu& apdu);
  os::SecretBytes challenge_;  // the last GET CHALLENGE, until an EXTERNAL AUTHENTICATE
};

}  // namespace sim
