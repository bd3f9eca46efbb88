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
//   PIN 1      8-byte PIN block (the PIN's bytes, then FF up to 8 bytes), 3 tries;
//              default PIN "12345678"
// The credential file's path from the MF, 50 00 50 01, is the value that the "SICRYPT"
// path setting must hold for this card (kSicryptCredentialPath).
//
// Besides the interindustry commands the card takes CHANGE REFERENCE DATA in its own
// class 90 (90 24 00 01 10 + current PIN block + new PIN block).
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
  };

  inline static constexpr uint8_t kPinReference = 0x01;
  inline static constexpr uint16_t kIdentificationFile = 0x0003;
  inline static constexpr uint16_t kPinFile = 0x0009;

  // The default personalisation. Throws std::invalid_argument for a personalisation
  // outside the limits above.
  SicryptCard();
  explicit SicryptCard(const Personalisation& p);

  // The ATR of the card family, as the card database names it "Infineon SICRYPT ...".
  static Bytes DefaultAtr();
  // The 8-byte PIN block of a PIN: its bytes, then FF.
  static os::SecretBytes PinBlock(const std::string& pin);

  Bytes Identifier() const;

 protected:
  std::optional<Bytes> TransmitProprietary(const Apdu& apdu) override;
  bool AcceptsNewPin(uint8_t reference, const os::SecretBytes& value) const override;
  std::string StateTag() const override { return "sicrypt"; }
};

}  // namespace sim
