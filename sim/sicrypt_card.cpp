// The SICRYPT user card's personalisation and its proprietary commands.
#include "sim/sicrypt_card.h"

#include <stdexcept>

namespace sim {

Bytes SicryptCard::DefaultAtr() {
  // T=1 card; historical bytes 80, compact-TLV 57 "SICRYPT", status 82 90 00; TCK 92.
  // The card database (data/carddb.txt) lists this ATR first as "Infineon SICRYPT
  // CardModule".
  return {0x3B, 0x9C, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x57, 0x53,
          0x49, 0x43, 0x52, 0x59, 0x50, 0x54, 0x82, 0x90, 0x00, 0x92};
}

os::SecretBytes SicryptCard::PinBlock(const std::string& pin) {
  os::SecretBytes block(8, 0xFF);
  for (size_t i = 0; i < pin.size() && i < block.size(); ++i) {
    block[i] = static_cast<uint8_t>(pin[i]);
  }
  return block;
}

SicryptCard::SicryptCard() : SicryptCard(Personalisation{}) {}

SicryptCard::SicryptCard(const Personalisation& p) : Iso7816Card(DefaultAtr()) {
  if (p.identifier.size() != 8) throw std::invalid_argument("SICRYPT identifier must be 8 bytes");
  if (p.pin.empty() || p.pin.size() > 8) throw std::invalid_argument("SICRYPT PIN: 1 to 8 bytes");
  const Bytes& path = p.credentialPath;
  if (path.size() < 2 || path.size() > 8 || path.size() % 2 != 0) {
    throw std::invalid_argument("SICRYPT credential path: 1 to 4 file identifiers");
  }
  Bytes id = {0x01, 0x08};
  id.insert(id.end(), p.identifier.begin(), p.identifier.end());
  bool ok = AddEf({}, kIdentificationFile, id, Access::Always(), Access::Never()) &&
            AddEf({}, kPinFile, Bytes(16, 0x00), Access::Never(), Access::Never()) &&
            AddPin(kPinReference, PinBlock(p.pin), p.maxTries);
  // Every identifier of the path but the last is a DF (created unless it exists), the last
  // the credential EF.
  Bytes parent;
  for (size_t i = 0; ok && i + 2 < path.size(); i += 2) {
    const auto fid = static_cast<uint16_t>((path[i] << 8) | path[i + 1]);
    AddDf(parent, fid);  // fails harmlessly when the DF exists already
    parent.insert(parent.end(), path.begin() + static_cast<std::ptrdiff_t>(i),
                  path.begin() + static_cast<std::ptrdiff_t>(i + 2));
  }
  const auto efId = static_cast<uint16_t>((path[path.size() - 2] << 8) | path.back());
  ok = ok && AddEf(parent, efId, Bytes(p.credentialSize, 0x00), Access::Pin(kPinReference),
                   Access::Pin(kPinReference));
  if (!ok) throw std::invalid_argument("SICRYPT personalisation is inconsistent");
}

Bytes SicryptCard::Identifier() const {
  const std::optional<Bytes> id = FileContent({0x00, 0x03});
  if (!id || id->size() < 10) return {};
  return Bytes(id->begin() + 2, id->begin() + 10);
}

std::optional<Bytes> SicryptCard::TransmitProprietary(const Apdu& a) {
  if (a.cla != 0x90) return std::nullopt;
  // Class 90 carries the card's PIN change (CHANGE REFERENCE DATA with the current and
  // the new PIN block); it knows no other command in that class.
  if (a.ins == 0x24) return ChangeReferenceData(a);
  return Status(sw::kInsNotSupported);
}

bool SicryptCard::AcceptsNewPin(uint8_t, const os::SecretBytes& value) const {
  // A PIN block: 1 to 8 PIN bytes, then only FF.
  if (value.size() != 8 || value[0] == 0xFF) return false;
  bool padding = false;
  for (uint8_t b : value) {
    if (b == 0xFF) padding = true;
    else if (padding) return false;
  }
  return true;
}

}  // namespace sim
