// The MIFARE Classic 1K card and its PC/SC part 3 reader.
#include "sim/mifare_classic.h"

#include <algorithm>
#include <stdexcept>

#include "base/wipe.h"
#include "sim/card_state.h"
#include "sim/contactless.h"

namespace sim {
namespace {

namespace csw = contactless::sw;
using contactless::Status;
using contactless::WithStatus;

// Answers reader commands out of a 1024-byte memory, taking the access rules from the trailers
// held in that same memory. Transmit parses a command and passes it to one handler; the usual
// order is LoadKeys into a slot, Authenticate against a key in the sector's trailer, then
// ReadBinary or UpdateBinary. authSector_ and authKey_ carry the result of Authenticate to those
// last two, which find the block's rights through Conditions and the tables below. A refusal for
// lack of rights clears authSector_, so the host must authenticate again. SaveState and LoadState
// carry the UID and the memory, not the session.
constexpr size_t kBlocksPerSector = 4;
constexpr uint8_t kKeyTypeA = 0x60;
constexpr uint8_t kKeyTypeB = 0x61;
constexpr uint8_t kLoadKeysNonVolatile = 0x20;

// Rights per key as bits: 1 key A, 2 key B (MF1S50 data sheet, access conditions).
constexpr uint8_t kA = 1, kB = 2, kAB = 3, kNone = 0;

// Data blocks, indexed by C1 C2 C3 (C1 the high bit).
constexpr uint8_t kDataRead[8] = {kAB, kAB, kAB, kB, kAB, kB, kAB, kNone};
// Same index as kDataRead. Index 4 (C1 C2 C3 = 100) reads with either key but writes with key B
// only; index 7 allows neither.
constexpr uint8_t kDataWrite[8] = {kAB, kNone, kNone, kB, kB, kNone, kB, kNone};

// Sector trailer, indexed by C1 C2 C3.
struct TrailerRights {
  // Each field is a mask of the keys that hold the right. The access fields cover bytes 6 to 9, so
  // the general-purpose byte shares the rights of the access bits.
  uint8_t keyAWrite, accessRead, accessWrite, keyBRead, keyBWrite;
};
// Key A has no read column because ReadBinary gives zeros for it in every configuration. The entry
// order is the value Conditions returns and must not change.
constexpr TrailerRights kTrailer[8] = {
    {kA, kA, kNone, kA, kA},            // 000
    {kA, kA, kA, kA, kA},               // 001: transport configuration
    {kNone, kA, kNone, kA, kNone},      // 010
    {kB, kAB, kB, kNone, kB},           // 011
    {kB, kAB, kNone, kNone, kB},        // 100
    {kNone, kAB, kB, kNone, kNone},     // 101
    {kNone, kAB, kNone, kNone, kNone},  // 110
    {kNone, kAB, kNone, kNone, kNone},  // 111
};

constexpr const char* kStateTag = "mifare-classic-1k";
constexpr uint16_t kStateVersion = 1;

size_t SectorOf(size_t block) { return block / kBlocksPerSector; }
// The trailer is the fourth block of its sector: block 6 lies in sector 1, whose trailer is 1 * 4
// + 3 = 7.
size_t TrailerOf(size_t sector) { return sector * kBlocksPerSector + kBlocksPerSector - 1; }
bool IsTrailer(size_t block) { return block % kBlocksPerSector == kBlocksPerSector - 1; }

}  // namespace

MifareClassicCard::MifareClassicCard() : MifareClassicCard(Personalisation{}) {}

MifareClassicCard::MifareClassicCard(const Personalisation& p) : uid_(p.uid) {
  if (p.uid.size() != 4) throw std::invalid_argument("MIFARE Classic UID must be 4 bytes");
  if (p.pin.size() > 6) throw std::invalid_argument("MIFARE PIN: at most 6 bytes");
  // Block 4 passes; 5 fails because it does not start a sector, 0 because its sector holds the
  // manufacturer block, 64 because it lies past the memory.
  if (p.credentialBlock == 0 || p.credentialBlock % kBlocksPerSector != 0 ||
      p.credentialBlock >= kBlocks) {
    throw std::invalid_argument("MIFARE credential block: first block of sectors 1 to 15");
  }
  if (p.keyB.size() != 6) throw std::invalid_argument("MIFARE key B must be 6 bytes");
  if (p.record && p.record->size() > 3 * kBlockSize) {
    throw std::invalid_argument("MIFARE credential area holds 48 bytes");
  }
  // Manufacturer block: UID, BCC (XOR of the UID), SAK 08, ATQA 04 00, then NXP's
  // manufacturer data.
  auto& b0 = memory_[0];
  std::copy(uid_.begin(), uid_.end(), b0.begin());
  // For the default UID 4D 46 31 4B the check byte is 71. The length check above is what makes
  // uid_[3] a valid index.
  b0[4] = static_cast<uint8_t>(uid_[0] ^ uid_[1] ^ uid_[2] ^ uid_[3]);
  b0[5] = 0x08;
  b0[6] = 0x04;
  b0[7] = 0x00;
  for (size_t i = 8; i < kBlockSize; ++i) b0[i] = static_cast<uint8_t>(0x61 + i);
  // Every sector first gets the delivery trailer, FF keys around the transport access bytes; the
  // credential sector's keys are overwritten further down.
  for (size_t s = 0; s < kBlocks / kBlocksPerSector; ++s) {
    auto& t = memory_[TrailerOf(s)];
    std::fill(t.begin(), t.begin() + 6, 0xFF);
    std::copy(kTransportAccess.begin(), kTransportAccess.end(), t.begin() + 6);
    std::fill(t.begin() + 10, t.end(), 0xFF);
  }
  // A record without a PIN still goes on to the personalisation below; only when both are missing
  // does the card stay as delivered.
  if (p.pin.empty() && !p.record) return;  // as delivered
  const size_t first = p.credentialBlock;
  auto& t = memory_[first + 3];
  const os::SecretBytes key = PinKey(p.pin);
  // Only the two keys change. Bytes 6 to 9 keep the transport access bits set above, so the
  // credential sector follows the same rules as the others.
  std::copy(key.begin(), key.end(), t.begin());
  std::copy(p.keyB.begin(), p.keyB.end(), t.begin() + 10);
  // The fill shows through wherever the record ends early: a 20-byte record takes block 4 and four
  // bytes of block 5, and zeros follow to the end of block 6.
  Bytes area(3 * kBlockSize, p.record ? 0x00 : 0xFF);
  if (p.record) std::copy(p.record->begin(), p.record->end(), area.begin());
  for (size_t i = 0; i < 3; ++i) {
    std::copy(area.begin() + static_cast<std::ptrdiff_t>(i * kBlockSize),
              area.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlockSize),
              memory_[first + i].begin());
  }
}

MifareClassicCard::~MifareClassicCard() {
  // sizeof covers all 1024 bytes because the nested arrays hold their elements inline; a container
  // with heap storage would need another size here.
  SecureWipe(memory_.data(), sizeof(memory_));
  for (auto& s : slots_) SecureWipe(s.key.data(), s.key.size());
}

// The last byte is the XOR of all bytes from 8F on, so a change to any of them means working out
// 6A again.
Bytes MifareClassicCard::DefaultAtr() {
  // PC/SC part 3 ATR of a storage card: 3B 8F 80 01, historical bytes 80 4F 0C, RID
  // A0 00 00 03 06, standard 03 (ISO 14443 A part 3), card name 00 01 (MIFARE Classic
  // 1K), four RFU bytes, TCK 6A. data/carddb.txt names it "MIFARE 1k".
  return {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
          0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
}

// "12" gives 31 32 00 00 00 00. A longer PIN is cut after six bytes here, while the constructor
// rejects it.
os::SecretBytes MifareClassicCard::PinKey(const std::string& pin) {
  os::SecretBytes key(6, 0x00);
  for (size_t i = 0; i < pin.size() && i < key.size(); ++i) key[i] = static_cast<uint8_t>(pin[i]);
  return key;
}

// Stores each condition bit twice, once inverted, in the layout Conditions reads back. Conditions
// 0, 0, 0, 1 give FF 07 80, the first three bytes of kTransportAccess.
std::array<uint8_t, 3> MifareClassicCard::AccessBytes(const std::array<uint8_t, 4>& c) {
  uint8_t b6 = 0, b7 = 0, b8 = 0;
  for (unsigned n = 0; n < 4; ++n) {
    const unsigned c1 = (c[n] >> 2) & 1u, c2 = (c[n] >> 1) & 1u, c3 = c[n] & 1u;
    b6 = static_cast<uint8_t>(b6 | ((c2 ^ 1u) << (4 + n)) | ((c1 ^ 1u) << n));
    b7 = static_cast<uint8_t>(b7 | (c1 << (4 + n)) | ((c3 ^ 1u) << n));
    b8 = static_cast<uint8_t>(b8 | (c3 << (4 + n)) | (c2 << n));
  }
  return {b6, b7, b8};
}

// Picks the block's three bits and their complements out of trailer bytes 6 to 8. With FF 07 80
// and the trailer (n = 3), C1 is bit 7 of 07 = 0, C2 bit 3 of 80 = 0 and C3 bit 7 of 80 = 1, so
// the result is 1. The trailer is read afresh on each call, so a rewritten one counts at once.
std::optional<uint8_t> MifareClassicCard::Conditions(size_t block) const {
  const auto& t = memory_[TrailerOf(SectorOf(block))];
  const unsigned n = static_cast<unsigned>(block % kBlocksPerSector);
  const unsigned c1 = (t[7] >> (4 + n)) & 1u, nc1 = (t[6] >> n) & 1u;
  const unsigned c2 = (t[8] >> n) & 1u, nc2 = (t[6] >> (4 + n)) & 1u;
  const unsigned c3 = (t[8] >> (4 + n)) & 1u, nc3 = (t[7] >> n) & 1u;
  if ((c1 ^ nc1) != 1 || (c2 ^ nc2) != 1 || (c3 ^ nc3) != 1) return std::nullopt;
  return static_cast<uint8_t>((c1 << 2) | (c2 << 1) | c3);
}

// True for configurations 000, 001 and 010. Callers use it to deny a session opened with key B,
// which in the transport configuration therefore opens nothing.
bool MifareClassicCard::KeyBReadable(size_t sector) const {
  const std::optional<uint8_t> c = Conditions(TrailerOf(sector));
  return c && kTrailer[*c].keyBRead != kNone;
}

Bytes MifareClassicCard::Block(size_t block) const {
  // An index past the memory gives an empty result, which no real block can be.
  if (block >= kBlocks) return {};
  return Bytes(memory_[block].begin(), memory_[block].end());
}

bool MifareClassicCard::SetBlock(size_t block, const Bytes& content) {
  if (block >= kBlocks || content.size() != kBlockSize) return false;
  std::copy(content.begin(), content.end(), memory_[block].begin());
  return true;
}

// Ends the session and empties the reader's slots but leaves the card memory alone. LoadState
// calls it too.
void MifareClassicCard::Reset() {
  Deauthenticate();
  for (auto& s : slots_) {
    SecureWipe(s.key.data(), s.key.size());
    s.loaded = false;
  }
}

Bytes MifareClassicCard::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  if (!parsed) return Status(csw::kWrongLength);
  const Apdu& a = *parsed;
  if (a.cla != contactless::kClaReader) return Status(csw::kClaNotSupported);
  switch (a.ins) {
    case contactless::kInsGetData: return contactless::GetData(a, uid_, {});
    case contactless::kInsLoadKeys: return LoadKeys(a);
    case contactless::kInsGeneralAuthenticate: return Authenticate(a);
    case contactless::kInsReadBinary: return ReadBinary(a);
    case contactless::kInsUpdateBinary: return UpdateBinary(a);
    default: return Status(csw::kInsNotSupported);
  }
}

Bytes MifareClassicCard::LoadKeys(const Apdu& a) {
  // P1, the key structure: b8 reader key (else card key), b7 secured transmission, b6
  // non-volatile memory, b4-b1 reserved.
  if (a.data.empty() || a.hasLe) return Status(csw::kWrongLength);
  if ((a.p1 & 0x80) != 0) return Status(csw::kReaderKeyNotSupported);
  if ((a.p1 & 0x40) != 0) return Status(csw::kSecuredNotSupported);
  if ((a.p1 & kLoadKeysNonVolatile) != 0) return Status(csw::kNonVolatileNotAvailable);
  // The mask 1F also takes in b5, so after the three tests above only P1 00 is left.
  if ((a.p1 & 0x1F) != 0) return Status(csw::kWrongP1P2);
  if (a.p2 >= kKeySlots) return Status(csw::kKeyNumberInvalid);
  // Absent data was already answered as a wrong length; data of another size than six gets the
  // status for key length.
  if (a.data.size() != 6) return Status(csw::kKeyLengthWrong);
  for (size_t i = 0; i < 6; ++i) slots_[a.p2].key[i] = a.data[i];
  slots_[a.p2].loaded = true;
  return Status(csw::kOk);
}

Bytes MifareClassicCard::Authenticate(const Apdu& a) {
  // Data: version 01, block address (2 bytes, high first), key type, key number.
  if (a.p1 != 0x00 || a.p2 != 0x00) return Status(csw::kWrongP1P2);
  if (a.data.size() != 5 || a.hasLe) return Status(csw::kWrongLength);
  if (a.data[0] != 0x01) return Status(csw::kFunctionNotSupported);
  // Any block of a sector will do: 00 05 and 00 07 both lead to sector 1 and the keys in block 7.
  const size_t block = (static_cast<size_t>(a.data[1]) << 8) | a.data[2];
  const uint8_t type = a.data[3];
  const uint8_t slot = a.data[4];
  if (block >= kBlocks) return Status(csw::kAddressNotFound);
  if (type != kKeyTypeA && type != kKeyTypeB) return Status(csw::kKeyTypeUnknown);
  if (slot >= kKeySlots) return Status(csw::kKeyNumberInvalid);
  // Up to here a refusal concerns the reader's parameters and leaves an existing session as it
  // was.
  if (!slots_[slot].loaded) return Status(csw::kKeyNotUsable);
  // A new authentication ends the previous one, whatever its outcome.
  Deauthenticate();
  const size_t sector = SectorOf(block);
  const auto& t = memory_[TrailerOf(sector)];
  const uint8_t* stored = t.data() + (type == kKeyTypeA ? 0 : 10);
  uint8_t diff = 0;
  // Differences from all six bytes are collected before the test, so the loop does not stop at the
  // first mismatch.
  for (size_t i = 0; i < 6; ++i) diff |= static_cast<uint8_t>(stored[i] ^ slots_[slot].key[i]);
  if (diff != 0) return Status(csw::kNoInformation);  // the card did not answer the reader
  authSector_ = static_cast<int>(sector);
  authKey_ = type == kKeyTypeA ? Key::kA : Key::kB;
  return Status(csw::kOk);
}

Bytes MifareClassicCard::ReadBinary(const Apdu& a) {
  if (!a.data.empty() || !a.hasLe) return Status(csw::kWrongLength);
  const size_t first = (static_cast<size_t>(a.p1) << 8) | a.p2;
  if (first >= kBlocks) return Status(csw::kAddressNotFound);
  // Le 20 asks for 32 / 16 = 2 blocks; the maximum Le counts as one block.
  const size_t count = a.leMax ? 1 : a.ne / kBlockSize;
  // A length that is no multiple of 16, such as 18 hex, or is zero gets 6C 10, which tells the
  // host the length to use.
  if (!a.leMax && (a.ne % kBlockSize != 0 || count == 0)) {
    return Status(static_cast<uint16_t>(0x6C00 | kBlockSize));
  }
  // The negative test comes first because -1 cast to size_t would become a huge sector number.
  if (authSector_ < 0 || SectorOf(first) != static_cast<size_t>(authSector_)) {
    return Status(csw::kSecurityNotSatisfied);
  }
  // From block 6, two blocks end at trailer 7 and pass; three would reach block 8 in sector 2 and
  // are refused. count is at least 1 here, so the subtraction cannot wrap.
  if (SectorOf(first + count - 1) != SectorOf(first) || first + count > kBlocks) {
    return Status(csw::kAddressNotFound);
  }
  const uint8_t key = authKey_ == Key::kA ? kA : kB;
  const bool keyBUseless = authKey_ == Key::kB && KeyBReadable(SectorOf(first));
  Bytes out;
  for (size_t b = first; b < first + count; ++b) {
    const std::optional<uint8_t> c = Conditions(b);
    const auto& m = memory_[b];
    if (!c || keyBUseless) {
      // A refusal at a later block also drops the data already gathered: the host gets the status
      // alone.
      Deauthenticate();  // the card answers NAK and falls back to idle
      return Status(csw::kNotAllowed);
    }
    if (!IsTrailer(b)) {
      if ((kDataRead[*c] & key) == 0) {
        Deauthenticate();
        return Status(csw::kNotAllowed);
      }
      out.insert(out.end(), m.begin(), m.end());
      continue;
    }
    // A trailer reads with key A as zeros and each other part as zeros where the key
    // may not read it.
    const TrailerRights& r = kTrailer[*c];
    out.insert(out.end(), 6, 0x00);
    // With key A in the transport configuration a trailer reads as six zeros, then FF 07 80 69,
    // then key B in clear.
    for (size_t i = 6; i < 10; ++i) out.push_back((r.accessRead & key) != 0 ? m[i] : 0x00);
    for (size_t i = 10; i < 16; ++i) out.push_back((r.keyBRead & key) != 0 ? m[i] : 0x00);
  }
  return WithStatus(std::move(out), csw::kOk);
}

Bytes MifareClassicCard::UpdateBinary(const Apdu& a) {
  if (a.hasLe || a.data.size() != kBlockSize) return Status(csw::kWrongLength);
  const size_t block = (static_cast<size_t>(a.p1) << 8) | a.p2;
  if (block >= kBlocks) return Status(csw::kAddressNotFound);
  if (authSector_ < 0 || SectorOf(block) != static_cast<size_t>(authSector_)) {
    return Status(csw::kSecurityNotSatisfied);
  }
  const uint8_t key = authKey_ == Key::kA ? kA : kB;
  const std::optional<uint8_t> c = Conditions(block);
  const bool keyBUseless = authKey_ == Key::kB && KeyBReadable(SectorOf(block));
  auto& m = memory_[block];
  // Each refusal on rights must also end the session, so the two steps are kept in one place.
  const auto refuse = [this] {
    Deauthenticate();
    return Status(csw::kNotAllowed);
  };
  // Block 0 is refused whatever its access bits say; they would otherwise allow a write in the
  // transport configuration.
  if (block == 0 || !c || keyBUseless) return refuse();
  if (!IsTrailer(block)) {
    if ((kDataWrite[*c] & key) == 0) return refuse();
    std::copy(a.data.begin(), a.data.end(), m.begin());
    return Status(csw::kOk);
  }
  // The trailer: each part is written where the key may write it and kept otherwise.
  const TrailerRights& r = kTrailer[*c];
  const bool keyA = (r.keyAWrite & key) != 0;
  const bool access = (r.accessWrite & key) != 0;
  const bool keyBw = (r.keyBWrite & key) != 0;
  // One writable part is enough for success, and the host is not told which parts were kept. In
  // configuration 100 key B replaces both keys while bytes 6 to 9 stay.
  if (!keyA && !access && !keyBw) return refuse();
  // The rights were fixed before the first copy, so new access bits do not affect this command but
  // rule the next one.
  if (keyA) std::copy(a.data.begin(), a.data.begin() + 6, m.begin());
  if (access) std::copy(a.data.begin() + 6, a.data.begin() + 10, m.begin() + 6);
  if (keyBw) std::copy(a.data.begin() + 10, a.data.end(), m.begin() + 10);
  return Status(csw::kOk);
}

// State: u8 n + UID, 64 x 16 bytes of memory. The reader's key slots and the
// authentication are volatile and not saved.
Bytes MifareClassicCard::SaveState() const {
  StateWriter w(kStateTag, kStateVersion);
  w.Short(uid_);
  for (const auto& b : memory_) w.Raw(b);
  return w.Finish();
}

bool MifareClassicCard::LoadState(const Bytes& state, std::string* error) {
  StateReader r(state, kStateTag, kStateVersion);
  Bytes uid;
  Bytes memory;
  // Everything is read into locals first, so a state that fails leaves the card untouched.
  if (r.Ok() && r.Short(&uid) && r.Raw(kBlocks * kBlockSize, &memory) && r.End()) {
    // Recording the bad length in the reader lets the one test below handle it like any other read
    // error.
    if (uid.size() != 4) r.Fail("card state: UID must be 4 bytes");
  }
  if (!r.Ok()) {
    if (error != nullptr) *error = r.Error();
    return false;
  }
  uid_ = uid;
  for (size_t i = 0; i < kBlocks; ++i) {
    std::copy(memory.begin() + static_cast<std::ptrdiff_t>(i * kBlockSize),
              memory.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlockSize),
              memory_[i].begin());
  }
  std::fill(memory.begin(), memory.end(), 0);
  // The open session and the loaded keys belong to the time before the load and must not carry
  // over to the new memory.
  Reset();
  return true;
}

}  // namespace sim
