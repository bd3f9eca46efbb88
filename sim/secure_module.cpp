// The EasySAM and idCOS secure access modules.
#include "sim/secure_module.h"

#include <stdexcept>

#include "crypto/des.h"
#include "os/random.h"

namespace sim {
namespace {

constexpr size_t kKeyFile = 19;  // key number, version, algorithm, 16 key bytes
constexpr size_t kMac = 8;
constexpr size_t kKey = 16;
constexpr uint16_t kWrongMac = 0x6988;  // incorrect secure-messaging data objects

void Ecb(const os::SecretBytes& key, uint8_t* data, size_t length) {
  int schedule[kDesScheduleInts];
  KeyInit(key.data(), 16, 0, schedule);
  DES_ECB(data, static_cast<int>(length), data, schedule);
  SecureWipe(schedule, sizeof(schedule));
}

Bytes Mac(const os::SecretBytes& key, const Bytes& input) {
  int schedule[kDesScheduleInts];
  KeyInit(key.data(), 16, 0, schedule);
  uint8_t iv[8] = {};
  Bytes out(input.size());
  DES_CBC(input.data(), static_cast<int>(input.size()), iv, out.data(), schedule);
  SecureWipe(schedule, sizeof(schedule));
  return Bytes(out.end() - 8, out.end());
}

// 3DES-ECB of r || ~r (8 bytes of r).
Bytes Cryptogram(const os::SecretBytes& key, const uint8_t* r) {
  Bytes block(16);
  for (size_t i = 0; i < 8; ++i) {
    block[i] = r[i];
    block[8 + i] = static_cast<uint8_t>(~r[i]);
  }
  os::SecretBytes work(block.begin(), block.end());
  Ecb(key, work.data(), work.size());
  return Bytes(work.begin(), work.end());
}

}  // namespace

Bytes SecureModuleCard::AtrOf(Variant variant) {
  // T=1; historical bytes 80, compact-TLV with the family's name, status 82 90 00; TCK.
  // The card database names them "EasySAM Secure Access Module" and "idCOS Secure Access
  // Module".
  if (variant == Variant::kIdCos) {
    return {0x3B, 0x9A, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x55,
            0x69, 0x64, 0x43, 0x4F, 0x53, 0x82, 0x90, 0x00, 0x92};
  }
  return {0x3B, 0x9C, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x57, 0x45,
          0x61, 0x73, 0x79, 0x53, 0x41, 0x4D, 0x82, 0x90, 0x00, 0xB5};
}

SecureModuleCard::SecureModuleCard(const Personalisation& p)
    : Iso7816Card(AtrOf(p.variant)), variant_(p.variant),
      loadKey_(p.loadKey.begin(), p.loadKey.end()), plainKeyFiles_(p.plainKeyFiles) {
  if (p.loadKey.size() != kKey) throw std::invalid_argument("module load key: 16 bytes");
  bool ok = false;
  if (p.variant == Variant::kIdCos) {
    if (p.serial.size() != 10) throw std::invalid_argument("idCOS serial number: 10 bytes");
    ok = AddEf({}, 0x2FE2, p.serial, Access::Always(), Access::Never());
  } else {
    if (p.serial.size() != 8) throw std::invalid_argument("EasySAM serial number: 8 bytes");
    Bytes id = {0x01, 0x08};
    id.insert(id.end(), p.serial.begin(), p.serial.end());
    ok = AddEf({}, 0x0003, id, Access::Always(), Access::Never()) && AddDf({}, 0xA700);
  }
  if (!ok) throw std::invalid_argument("module personalisation is inconsistent");
}


std::optional<os::SecretBytes> SecureModuleCard::Key(uint8_t slot) const {
  if (slot >= kSlots) return std::nullopt;
  const std::optional<Bytes> key = FileContent(KeyPath(slot));
  if (!key) return std::nullopt;
  return os::SecretBytes(key->begin(), key->end());
}

void SecureModuleCard::Reset() {
  Iso7816Card::Reset();
  challenge_.clear();
  pendingResponse_.clear();
}

Bytes SecureModuleCard::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  const bool getResponse = parsed && parsed->cla == 0x00 && parsed->ins == 0xC0;
  if (!getResponse) pendingResponse_.clear();
  if (variant_ == Variant::kIdCos && parsed && parsed->cla == 0x00 && parsed->ins == 0xA4 &&
      !parsed->hasLe) {
    // The T=0 manner: the FCI waits for GET RESPONSE.
    Apdu select = *parsed;
    select.hasLe = true;
    select.leMax = true;
    select.ne = 256;
    Bytes r = Select(select);
    if (r.size() > 2 && r[r.size() - 2] == 0x90 && r.back() == 0x00) {
      pendingResponse_.assign(r.begin(), r.end() - 2);
      return Status(static_cast<uint16_t>(0x6100 | pendingResponse_.size()));
    }
    return r;
  }
  return Iso7816Card::Transmit(command);
}

std::optional<Bytes> SecureModuleCard::TransmitInterindustry(const Apdu& a) {
  switch (a.ins) {
    case 0xC0: {  // GET RESPONSE
      if (pendingResponse_.empty()) return Status(sw::kConditionsNotSatisfied);
      if (!a.hasLe || !a.data.empty()) return Status(sw::kWrongLength);
      if (!a.leMax && a.ne != pendingResponse_.size()) {
        return Status(static_cast<uint16_t>(0x6C00 | pendingResponse_.size()));
      }
      Bytes out = std::move(pendingResponse_);
      pendingResponse_.clear();
      return WithStatus(std::move(out), sw::kOk);
    }
    case 0xD8: return LoadKeyFile(a);
    case 0x84: {  // GET CHALLENGE
      if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
      challenge_.assign(a.ne, 0);
      if (!os::RandomBytes(challenge_.data(), challenge_.size())) return Status(0x6F00);
      return WithStatus(Bytes(challenge_.begin(), challenge_.end()), sw::kOk);
    }
    case 0x82:
    case 0x88:
    case 0x69:
      return Authenticate(a);
    case 0x9E:
      if (!a.data.empty() || a.hasLe) return Status(sw::kWrongLength);
      Reset();
      return Status(sw::kOk);
    default:
      return std::nullopt;
  }
}

Bytes SecureModuleCard::LoadKeyFile(const Apdu& a) {
  if (a.p2 >= kSlots) return Status(sw::kWrongP1P2);
  if (a.hasLe) return Status(sw::kWrongLength);
  if (a.data.size() == kKeyFile) {
    if (!plainKeyFiles_) return Status(sw::kSecurityNotSatisfied);
  } else if (a.data.size() == kKeyFile + kMac) {
    Bytes covered = {0x00, a.ins, a.p1, a.p2, static_cast<uint8_t>(a.data.size())};
    covered.insert(covered.end(), a.data.begin(), a.data.begin() + kKeyFile);
    const Bytes mac = Mac(loadKey_, covered);
    uint8_t diff = 0;
    for (size_t i = 0; i < kMac; ++i) diff |= static_cast<uint8_t>(mac[i] ^ a.data[kKeyFile + i]);
    if (diff != 0) return Status(kWrongMac);
  } else {
    return Status(sw::kWrongLength);
  }
  const Bytes key(a.data.begin() + 3, a.data.begin() + kKeyFile);
  const bool stored = SetFileContent(KeyPath(a.p2), key) ||
                      AddEf({}, static_cast<uint16_t>(0x4B00 | a.p2), key, Access::Never(), Access::Never());
  return Status(stored ? sw::kOk : sw::kNotEnoughMemory);
}

Bytes SecureModuleCard::Authenticate(const Apdu& a) {
  const std::optional<os::SecretBytes> key = Key(a.p2);
  if (a.ins == 0x69) {  // key check value
    if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
    if (!key) return Status(sw::kReferenceNotFound);
    if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
    os::SecretBytes zeros(8, 0x00);
    Ecb(*key, zeros.data(), zeros.size());
    return WithStatus({zeros[0], zeros[1]}, sw::kOk);
  }
  if (a.p1 != 0x01) return Status(sw::kWrongP1P2);
  if (!key) return Status(sw::kReferenceNotFound);
  if (a.ins == 0x88) {
    if (a.data.size() != 8) return Status(sw::kWrongLength);
    return WithStatus(Cryptogram(*key, a.data.data()), sw::kOk);
  }
  if (a.data.size() != 16 || a.hasLe) return Status(sw::kWrongLength);
  if (challenge_.size() < 8) return Status(sw::kConditionsNotSatisfied);
  const Bytes expected = Cryptogram(*key, challenge_.data());
  challenge_.clear();
  uint8_t diff = 0;
  for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(expected[i] ^ a.data[i]);
  return Status(diff == 0 ? sw::kOk : 0x6300);
}

}  // namespace sim
