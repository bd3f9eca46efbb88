// The Protos secure access module.
#include "sim/protos.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/aes.h"
#include "crypto/des.h"
#include "os/random.h"
#include "sim/card_state.h"

namespace sim {
namespace {

// Simulates a security module that keeps keys by 16-bit reference and plays the reader's side of a
// mutual authentication with a card. Transmit splits by class: 00 goes to Iso for PIN, random
// numbers, status and SELECT, 90 to Module for keys and authentication. A verified PIN sets
// verified_, which is needed to load keys or change their attributes. AuthStep1 takes the card's
// enciphered random number and leaves its own in pending_; AuthStep2 needs that to check the
// card's reply. Reset clears both pieces of session state, while keys, PIN and try counter stay.
constexpr size_t kPinBlock = 8;
constexpr size_t kMaxSlots = 32;
constexpr const char* kStateTag = "protos";
constexpr uint16_t kStateVersion = 1;

// "123456" becomes 31 32 33 34 35 36 FF FF. PINs are stored and compared in this padded form, so
// the host must send the same eight bytes.
os::SecretBytes Block(const std::string& text) {
  os::SecretBytes block(kPinBlock, 0xFF);
  std::copy(text.begin(), text.end(), block.begin());
  return block;
}

// Visits all n bytes even after a difference, so the running time does not show where the first
// mismatch lies.
bool Same(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// DES / two-key 3DES on one 8-byte block in place (an 8-byte key is single DES).
void Des(bool encrypt, const os::SecretBytes& key, uint8_t* block) {
  os::SecretBytes k = key;
  // With both halves equal, the encipher-decipher-encipher of 3DES comes down to single DES. The
  // bytes are taken from key, not from k, because inserting a vector's own range into itself is
  // not allowed.
  if (k.size() == 8) k.insert(k.end(), key.begin(), key.end());
  int schedule[kDesScheduleInts];
  KeyInit(k.data(), 16, encrypt ? 0 : 1, schedule);
  DES_ECB(block, 8, block, schedule);
  SecureWipe(schedule, sizeof(schedule));
}

// CBC in place over whole 16-byte blocks. chain is the starting vector on entry and the last
// ciphertext block on return, so successive calls continue one chain.
void Aes(bool encrypt, const os::SecretBytes& key, std::array<uint8_t, 16>* chain, uint8_t* data,
         size_t blocks) {
  AesContext ctx;
  AesInit(&ctx, kAesModeCbc, 16, key.data(), chain->data());
  if (encrypt) {
    AesEncryptBlocks(&ctx, data, blocks);
  } else {
    AesDecryptBlocks(&ctx, data, blocks);
  }
  std::copy(ctx.ucChain, ctx.ucChain + 16, chain->begin());
  AesWipe(&ctx);
}

// 01 02 03 becomes 02 03 01. The input must not be empty; the authentication passes 8 or 16 bytes.
os::SecretBytes RotateLeft(const os::SecretBytes& in) {
  os::SecretBytes out(in.begin() + 1, in.end());
  out.push_back(in[0]);
  return out;
}

// High byte first: 9000 hex goes out as 90 00.
Bytes Status(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

Bytes WithStatus(Bytes data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

}  // namespace

ProtosModule::ProtosModule() : ProtosModule(Personalisation{}) {}

ProtosModule::ProtosModule(const Personalisation& p)
    : serial_(p.serial), pin_(Block(p.pin)), unblock_(Block(p.unblockCode)), tries_(p.maxTries) {
  if (p.serial.size() != 8) throw std::invalid_argument("Protos serial number: 8 bytes");
  // An empty PIN would pad to eight FF bytes, a value that PinCommand does not accept as a new PIN
  // either.
  if (p.pin.empty() || p.pin.size() > kPinBlock || p.unblockCode.empty() ||
      p.unblockCode.size() > kPinBlock || !tries_.Valid()) {
    throw std::invalid_argument("Protos PIN and unblocking code: 1 to 8 bytes, 1 to 15 tries");
  }
}

// The low digit of 9B announces the 11 historical bytes from 80 to 00. The closing C7 is the XOR
// of all bytes from 9B on and must follow any edit.
Bytes ProtosModule::DefaultAtr() {
  // T=1; historical bytes 80, compact-TLV 56 "PROTOS", status 82 90 00; TCK C7. The card
  // database names it "PROTOS Secure Access Module".
  return {0x3B, 0x9B, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x56, 0x50,
          0x52, 0x4F, 0x54, 0x4F, 0x53, 0x82, 0x90, 0x00, 0xC7};
}

// Ends the session only. The try counter is left alone, so a reset does not give back used tries.
void ProtosModule::Reset() {
  verified_ = false;
  pending_.reset();
}

// The result points into slots_, so it must not be kept past a LoadState, which replaces them.
ProtosModule::Slot* ProtosModule::Find(uint16_t reference) {
  for (Slot& s : slots_) {
    if (s.reference == reference) return &s;
  }
  return nullptr;
}

// Replaces the key under a known reference or adds a slot, so a reference occurs once and a full
// module can still renew its keys. Either way the attributes go back to zeros.
bool ProtosModule::SetKey(uint16_t reference, const Bytes& key) {
  if (key.size() != 8 && key.size() != 16) return false;
  Slot* slot = Find(reference);
  if (slot == nullptr) {
    if (slots_.size() >= kMaxSlots) return false;
    slots_.push_back(Slot{reference, {}, Bytes(16, 0x00)});
    slot = &slots_.back();
  }
  slot->key.assign(key.begin(), key.end());
  slot->attributes.assign(16, 0x00);
  return true;
}

// Returns a copy, so the caller cannot change the slot through it; an unknown reference gives
// nullopt.
std::optional<Bytes> ProtosModule::Attributes(uint16_t reference) const {
  for (const Slot& s : slots_) {
    if (s.reference == reference) return s.attributes;
  }
  return std::nullopt;
}

Bytes ProtosModule::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  if (!parsed) return Status(sw::kWrongLength);
  if (parsed->cla == 0x00) return Iso(*parsed);
  if (parsed->cla == 0x90) return Module(*parsed);
  return Status(sw::kClaNotSupported);
}

Bytes ProtosModule::Iso(const Apdu& a) {
  switch (a.ins) {
    case 0x20:
    case 0x22:
    case 0x24:
      return PinCommand(a);
    case 0x84: {  // GET CHALLENGE
      if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
      Bytes out(a.ne);
      // If the random source fails, the host gets 6F 00 and none of the buffer.
      if (!os::RandomBytes(out.data(), out.size())) return Status(0x6F00);
      return WithStatus(std::move(out), sw::kOk);
    }
    case 0x3C: {  // the module's status
      if (!a.data.empty()) return Status(sw::kWrongLength);
      // P1 02 gives the serial number, any other value four bytes: with three tries left and two
      // keys they are 01 00 03 02.
      if (a.p1 == 0x02) return WithStatus(serial_, sw::kOk);
      return WithStatus({0x01, 0x00, tries_.Left(), static_cast<uint8_t>(slots_.size())}, sw::kOk);
    }
    case 0xA4: {  // SELECT: the module has its MF only
      if (a.p1 != 0x08 && a.p1 != 0x00) return Status(sw::kWrongP1P2);
      // Only the file identifier 3F 00 succeeds.
      const bool mf = a.data.size() == 2 && a.data[0] == 0x3F && a.data[1] == 0x00;
      return Status(mf ? sw::kOk : sw::kFileNotFound);
    }
    default:
      return Status(sw::kInsNotSupported);
  }
}

// Handles three instructions: 20 verifies the PIN, 24 changes it against the old one, 22 sets a
// new one against the unblocking code.
Bytes ProtosModule::PinCommand(const Apdu& a) {
  if (a.p2 != kPinReference) return Status(sw::kReferenceNotFound);
  if (a.ins == 0x20) {
    // Without data the command is a query: it reports the verification state or the tries left and
    // compares nothing.
    if (a.data.empty()) return Status(verified_ ? sw::kOk : tries_.Remaining());
    if (a.data.size() != kPinBlock) return Status(sw::kWrongLength);
    // Tested before the comparison, so once the tries are used up even the right PIN is refused.
    if (tries_.Blocked()) return Status(sw::kAuthenticationBlocked);
    const uint16_t status = tries_.Present(Same(a.data.data(), pin_.data(), kPinBlock));
    // Assigned on failure as well, so one wrong PIN takes back an earlier verification.
    verified_ = status == sw::kOk;
    return Status(status);
  }
  // 08 first 08 second.
  const os::SecretBytes& d = a.data;
  // The data is 18 bytes, with a length byte 08 at offsets 0 and 9. The size is tested first, so
  // the two index reads stay in range.
  if (d.size() != 2 + 2 * kPinBlock || d[0] != kPinBlock || d[1 + kPinBlock] != kPinBlock) {
    return Status(sw::kWrongLength);
  }
  const uint8_t* first = d.data() + 1;
  const uint8_t* fresh = d.data() + 2 + kPinBlock;
  // A leading FF would mean an empty PIN in the padded form. Refusing it here, before any
  // comparison, costs no try.
  if (fresh[0] == 0xFF) return Status(sw::kWrongData);
  if (a.ins == 0x24) {
    if (tries_.Blocked()) return Status(sw::kAuthenticationBlocked);
    const uint16_t status = tries_.Present(Same(first, pin_.data(), kPinBlock));
    if (status != sw::kOk) {
      verified_ = false;
      return Status(status);
    }
  } else if (!Same(first, unblock_.data(), kPinBlock)) {
    return Status(0x6300);
  }
  // Both routes end here: the new PIN is stored and the counter restored. verified_ is not set, so
  // the host still has to verify the new PIN unless it had done so before.
  pin_.assign(fresh, fresh + kPinBlock);
  tries_.Restore();
  return Status(sw::kOk);
}

// Reads 90 02, the reference, 94, a length and that many bytes. For an 8-byte value the whole is
// 14 bytes, with 08 at offset 5. The minimum of six keeps both the index reads and the subtraction
// valid; on failure the outputs are not touched.
bool ProtosModule::KeyAndData(const os::SecretBytes& d, uint16_t* reference, os::SecretBytes* data) {
  if (d.size() < 6 || d[0] != 0x90 || d[1] != 0x02 || d[4] != 0x94 || d[5] != d.size() - 6) {
    return false;
  }
  *reference = static_cast<uint16_t>((d[2] << 8) | d[3]);
  data->assign(d.begin() + 6, d.end());
  return true;
}

Bytes ProtosModule::Module(const Apdu& a) {
  const os::SecretBytes& d = a.data;
  switch (a.ins) {
    case 0xC4: {  // LOAD KEY
      if (!verified_) return Status(sw::kSecurityNotSatisfied);
      if (d.size() != 2 + 8 && d.size() != 2 + 16) return Status(sw::kWrongLength);
      // P1 is only checked for range; the slot is found by the reference in the first two data
      // bytes.
      if (a.p1 >= kMaxSlots) return Status(sw::kWrongP1P2);
      // The length test above leaves keys of 8 or 16 bytes, so a failure of SetKey can only mean
      // that all slots are taken.
      return Status(SetKey(static_cast<uint16_t>((d[0] << 8) | d[1]), Bytes(d.begin() + 2, d.end()))
                        ? sw::kOk
                        : sw::kNotEnoughMemory);
    }
    case 0x70:    // GET KEY ATTRIBUTES
    case 0x76: {  // CHANGE KEY ATTRIBUTES
      // Reading needs the four bytes with the reference; changing adds 92 10 and 16 attribute
      // bytes, 22 in all.
      const size_t expected = a.ins == 0x70 ? 4 : 4 + 2 + 16;
      if (d.size() != expected || d[0] != 0x90 || d[1] != 0x02) return Status(sw::kWrongData);
      Slot* slot = Find(static_cast<uint16_t>((d[2] << 8) | d[3]));
      if (slot == nullptr) return Status(sw::kReferenceNotFound);
      if (a.ins == 0x70) return WithStatus(slot->attributes, sw::kOk);
      // Placed after the read branch, so attributes can be read without the PIN but not changed.
      if (!verified_) return Status(sw::kSecurityNotSatisfied);
      if (d[4] != 0x92 || d[5] != 0x10) return Status(sw::kWrongData);
      slot->attributes.assign(d.begin() + 6, d.end());
      return Status(sw::kOk);
    }
    case 0x0A: return AuthStep1(a);
    case 0x0C: return AuthStep2(a);
    case 0xAC:
      if (!d.empty()) return Status(sw::kWrongLength);
      // Lets the host end the PIN verification and any started authentication without resetting
      // the card.
      Reset();
      return Status(sw::kOk);
    default:
      return Status(sw::kInsNotSupported);
  }
}

Bytes ProtosModule::AuthStep1(const Apdu& a) {
  // Cleared before any check, so a failed first step leaves nothing that a second step could
  // complete.
  pending_.reset();
  uint16_t reference = 0;
  os::SecretBytes card;
  if (!KeyAndData(a.data, &reference, &card)) return Status(sw::kWrongData);
  const Slot* slot = Find(reference);
  if (slot == nullptr) return Status(sw::kReferenceNotFound);
  Pending p;
  p.reference = reference;
  // The length of the card's number picks the cipher: 8 bytes mean DES or 3DES by key length, 16
  // mean AES, which also needs a 16-byte key.
  p.legacy = card.size() == 8;
  if (!p.legacy && (card.size() != 16 || slot->key.size() != 16)) return Status(sw::kWrongData);
  const size_t n = card.size();
  p.rndA.assign(n, 0);
  if (!os::RandomBytes(p.rndA.data(), n)) return Status(0x6F00);
  os::SecretBytes rndB = card;
  Bytes out(2 * n);
  if (p.legacy) {
    Des(false, slot->key, rndB.data());  // RndB = D(E(RndB))
    const os::SecretBytes rotated = RotateLeft(rndB);
    // Send mode: each block XORed with the previous output, then deciphered.
    std::copy(p.rndA.begin(), p.rndA.end(), out.begin());
    // The card can undo this by enciphering alone: E of the first block gives RndA, and E of the
    // second, XORed with the first, gives the rotated RndB.
    Des(false, slot->key, out.data());
    for (size_t i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(rotated[i] ^ out[i]);
    Des(false, slot->key, out.data() + 8);
  } else {
    std::array<uint8_t, 16> chain{};
    Aes(false, slot->key, &chain, rndB.data(), 1);  // chain = the card's ciphertext
    const os::SecretBytes rotated = RotateLeft(rndB);
    std::copy(p.rndA.begin(), p.rndA.end(), out.begin());
    std::copy(rotated.begin(), rotated.end(), out.begin() + 16);
    // Goes on from the card's ciphertext instead of a zero vector. The last block produced is kept
    // in p.chain, because AuthStep2 deciphers the card's reply with it.
    Aes(true, slot->key, &chain, out.data(), 2);
    p.chain = chain;
  }
  pending_ = std::move(p);
  return WithStatus(std::move(out), sw::kOk);
}

Bytes ProtosModule::AuthStep2(const Apdu& a) {
  uint16_t reference = 0;
  os::SecretBytes card;
  if (!KeyAndData(a.data, &reference, &card)) return Status(sw::kWrongData);
  // A reply for another reference is turned away here, and the started authentication stays open.
  if (!pending_ || pending_->reference != reference) return Status(sw::kConditionsNotSatisfied);
  Pending p = std::move(*pending_);
  // Used up before the reply is checked, so each RndA gets one attempt. Moving out of an optional
  // does not empty it, hence the explicit reset.
  pending_.reset();
  const Slot* slot = Find(reference);
  if (slot == nullptr || card.size() != p.rndA.size()) return Status(0x6300);
  if (p.legacy) {
    Des(false, slot->key, card.data());
  } else {
    Aes(false, slot->key, &p.chain, card.data(), 1);
  }
  // The card proves it has the key by returning RndA rotated by one byte; the module compares with
  // its own copy.
  const os::SecretBytes expected = RotateLeft(p.rndA);
  return Status(Same(card.data(), expected.data(), expected.size()) ? sw::kOk : 0x6300);
}

// --- saved state -----------------------------------------------------------------------
// u8 n + serial, u8 n + PIN block, u8 n + unblocking block, max tries, tries left, u8
// slots; per slot: u16 reference, u8 n + key, 16 attribute bytes. The PIN's verification
// and a pending authentication are volatile.

Bytes ProtosModule::SaveState() const {
  StateWriter w(kStateTag, kStateVersion);
  w.Short(serial_);
  w.Short(pin_);
  w.Short(unblock_);
  tries_.Save(w);
  // The count comes before the slots because LoadState needs it to know how many to read. SetKey's
  // limit of 32 keeps it within one byte.
  w.U8(static_cast<uint8_t>(slots_.size()));
  for (const Slot& slot : slots_) {
    w.U16(slot.reference);
    w.Short(slot.key);
    w.Raw(slot.attributes);
  }
  return w.Finish();
}

bool ProtosModule::LoadState(const Bytes& state, std::string* error) {
  StateReader r(state, kStateTag, kStateVersion);
  // Everything is read into a separate module, and this one is changed only after all checks, so a
  // bad state leaves it as it was.
  ProtosModule loaded;
  loaded.slots_.clear();
  uint8_t count = 0;
  if (r.Ok() && r.Short(&loaded.serial_) && r.Short(&loaded.pin_) && r.Short(&loaded.unblock_) &&
      loaded.tries_.Load(r) && r.U8(&count)) {
    if (loaded.serial_.size() != 8 || loaded.pin_.size() != kPinBlock ||
        loaded.unblock_.size() != kPinBlock || !loaded.tries_.Valid() || count > kMaxSlots) {
      r.Fail("Protos state: malformed");
    }
    for (uint8_t i = 0; r.Ok() && i < count; ++i) {
      uint16_t reference = 0;
      Bytes key, attributes;
      if (!r.U16(&reference) || !r.Short(&key) || !r.Raw(16, &attributes)) break;
      // Applies the same length rule as LOAD KEY. It also zeroes the attributes, so the saved ones
      // have to be assigned after it.
      if (!loaded.SetKey(reference, key)) {
        r.Fail("Protos state: key slot " + std::to_string(i) + " is malformed");
        break;
      }
      loaded.slots_.back().attributes = attributes;
    }
    r.End();
  }
  if (!r.Ok()) {
    if (error != nullptr) *error = r.Error();
    return false;
  }
  serial_ = std::move(loaded.serial_);
  pin_ = std::move(loaded.pin_);
  unblock_ = std::move(loaded.unblock_);
  tries_ = loaded.tries_;
  slots_ = std::move(loaded.slots_);
  // A verification made with the old PIN, or an authentication begun with an old key, must not
  // outlive the load.
  Reset();
  return true;
}

}  // namespace sim
