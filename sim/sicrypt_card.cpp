// The SICRYPT user card's personalisation and its proprietary commands.
#include "sim/sicrypt_card.h"

#include <stdexcept>

#include "crypto/des.h"
#include "os/random.h"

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
  if (p.counter.size() != 4 || p.authKey.size() != 16) {
    throw std::invalid_argument("SICRYPT counter 4 bytes, key 16 bytes");
  }
  const Bytes& path = p.credentialPath;
  if (path.size() < 2 || path.size() > 8 || path.size() % 2 != 0) {
    throw std::invalid_argument("SICRYPT credential path: 1 to 4 file identifiers");
  }
  Bytes id = {0x01, 0x08};
  id.insert(id.end(), p.identifier.begin(), p.identifier.end());
  bool ok = AddEf({}, kIdentificationFile, id, Access::Always(), Access::Never()) &&
            AddEf({}, kPinFile, Bytes(16, 0x00), Access::Never(), Access::Never()) &&
            AddEf({}, kCounterFile, p.counter, Access::Always(), Access::Never()) &&
            AddEf({}, kKeyFile, p.authKey, Access::Never(), Access::Never()) &&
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
  if (a.ins == 0x30) return Decrement(a);
  return Status(sw::kInsNotSupported);
}

namespace {

constexpr uint8_t kKeyReference = 0x01;
constexpr size_t kBlock = 8;

// 3DES-ECB of one 8-byte block under a 16-byte key.
Bytes Encipher(const Bytes& key, const uint8_t* block) {
  int schedule[kDesScheduleInts];
  KeyInit(key.data(), 16, 0, schedule);
  Bytes out(kBlock);
  DES_ECB(block, static_cast<int>(kBlock), out.data(), schedule);
  SecureWipe(schedule, sizeof(schedule));
  return out;
}

}  // namespace

void SicryptCard::Reset() {
  Iso7816Card::Reset();
  challenge_.clear();
}

std::optional<Bytes> SicryptCard::TransmitInterindustry(const Apdu& a) {
  switch (a.ins) {
    case 0x84: {  // GET CHALLENGE (ISO/IEC 7816-4, 7.5.3)
      if (a.p1 != 0 || a.p2 != 0) return Status(sw::kWrongP1P2);
      if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
      challenge_.assign(a.ne, 0);
      if (!os::RandomBytes(challenge_.data(), challenge_.size())) return Status(0x6F00);
      return WithStatus(Bytes(challenge_.begin(), challenge_.end()), sw::kOk);
    }
    case 0x82:    // EXTERNAL AUTHENTICATE (7.5.4)
    case 0x88: {  // INTERNAL AUTHENTICATE (7.5.2)
      if (a.p1 != 0) return Status(sw::kWrongP1P2);
      if (a.p2 != kKeyReference) return Status(sw::kReferenceNotFound);
      if (a.data.size() != kBlock) return Status(sw::kWrongLength);
      const Bytes key = *FileContent({0x00, 0x11});
      if (a.ins == 0x88) return WithStatus(Encipher(key, a.data.data()), sw::kOk);
      if (challenge_.size() < kBlock) return Status(sw::kConditionsNotSatisfied);
      const Bytes expected = Encipher(key, challenge_.data());
      challenge_.clear();  // one answer per challenge
      uint8_t diff = 0;
      for (size_t i = 0; i < kBlock; ++i) diff |= static_cast<uint8_t>(expected[i] ^ a.data[i]);
      return Status(diff == 0 ? sw::kOk : 0x6300);
    }
    case 0xB2: {  // READ RECORD (7.3.3): record 1 of the current EF
      if (a.p1 != 0x01 || a.p2 != 0x04) return Status(sw::kWrongP1P2);
      if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
      if (CurrentEfId() != kCounterFile) return Status(sw::kIncompatibleFile);
      return WithStatus(*FileContent({0x00, 0x10}), sw::kOk);
    }
    default:
      return std::nullopt;
  }
}

Bytes SicryptCard::Decrement(const Apdu& a) {
  if (a.p1 != 0x01 || a.p2 != 0x04) return Status(sw::kWrongP1P2);
  if (a.data.size() != 4 || a.hasLe) return Status(sw::kWrongLength);
  if (CurrentEfId() != kCounterFile) return Status(sw::kIncompatibleFile);
  const Bytes value = *FileContent({0x00, 0x10});
  const auto number = [](const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
  };
  const uint32_t current = number(value.data());
  const uint32_t by = number(a.data.data());
  if (by > current) return Status(sw::kConditionsNotSatisfied);
  const uint32_t next = current - by;
  const Bytes stored = {static_cast<uint8_t>(next >> 24), static_cast<uint8_t>(next >> 16),
                        static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
  SetFileContent({0x00, 0x10}, stored);
  return WithStatus(stored, sw::kOk);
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
