// The generic ISO/IEC 7816-4 card emulator.
#include "sim/iso7816_card.h"

#include "crypto/crc32.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace sim {

// --- command APDU ----------------------------------------------------------------------

std::optional<Apdu> ParseApdu(const Bytes& c) {
  const size_t n = c.size();
  if (n < 4) return std::nullopt;
  Apdu a;
  a.cla = c[0];
  a.ins = c[1];
  a.p1 = c[2];
  a.p2 = c[3];
  if (n == 4) return a;  // case 1
  const size_t b = c[4];
  if (n == 5) {  // case 2, short Le
    a.hasLe = true;
    a.ne = b != 0 ? b : 256;
    a.leMax = b == 0;
    return a;
  }
  if (b != 0) {  // short Lc
    const size_t lc = b;
    if (n != 5 + lc && n != 6 + lc) return std::nullopt;
    a.data.assign(c.begin() + 5, c.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (n == 6 + lc) {  // case 4, short
      const size_t le = c[5 + lc];
      a.hasLe = true;
      a.ne = le != 0 ? le : 256;
      a.leMax = le == 0;
    }
    return a;
  }
  // A first length byte 00 followed by more bytes: extended lengths.
  if (n < 7) return std::nullopt;
  const size_t first = (static_cast<size_t>(c[5]) << 8) | c[6];
  if (n == 7) {  // case 2, extended Le
    a.hasLe = true;
    a.ne = first != 0 ? first : 65536;
    a.leMax = first == 0;
    return a;
  }
  const size_t lc = first;
  if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return std::nullopt;
  a.data.assign(c.begin() + 7, c.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
  if (n == 9 + lc) {  // case 4, extended
    const size_t le = (static_cast<size_t>(c[7 + lc]) << 8) | c[8 + lc];
    a.hasLe = true;
    a.ne = le != 0 ? le : 65536;
    a.leMax = le == 0;
  }
  return a;
}

// --- construction and personalisation --------------------------------------------------

Iso7816Card::Iso7816Card(Bytes atr) : atr_(std::move(atr)) {
  Node mf;
  mf.fid = kMf;
  mf.isDf = true;
  nodes_.push_back(std::move(mf));
}

Iso7816Card::~Iso7816Card() = default;

int Iso7816Card::Child(int df, uint16_t fid) const {
  for (size_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].parent == df && nodes_[i].fid == fid) return static_cast<int>(i);
  }
  return -1;
}

int Iso7816Card::Find(const Bytes& path, int start) const {
  if (path.size() % 2 != 0) return -1;
  int node = start;
  for (size_t i = 0; i < path.size(); i += 2) {
    if (!nodes_[static_cast<size_t>(node)].isDf) return -1;
    node = Child(node, static_cast<uint16_t>((path[i] << 8) | path[i + 1]));
    if (node < 0) return -1;
  }
  return node;
}

bool Iso7816Card::AddDf(const Bytes& parentPath, uint16_t fid, const Bytes& dfName) {
  const int parent = Find(parentPath, 0);
  if (parent < 0 || !nodes_[static_cast<size_t>(parent)].isDf || fid == kMf ||
      Child(parent, fid) >= 0 || dfName.size() > 16) {
    return false;
  }
  Node n;
  n.fid = fid;
  n.isDf = true;
  n.parent = parent;
  n.name = dfName;
  nodes_.push_back(std::move(n));
  return true;
}

bool Iso7816Card::AddEf(const Bytes& parentPath, uint16_t fid, Bytes content, Access read,
                        Access update, uint8_t sfi) {
  const int parent = Find(parentPath, 0);
  if (parent < 0 || !nodes_[static_cast<size_t>(parent)].isDf || fid == kMf ||
      Child(parent, fid) >= 0 || content.size() > kMaxFileSize || sfi > 30) {
    return false;
  }
  Node n;
  n.fid = fid;
  n.parent = parent;
  n.data = std::move(content);
  n.read = read;
  n.update = update;
  n.sfi = sfi;
  nodes_.push_back(std::move(n));
  return true;
}

bool Iso7816Card::AddPin(uint8_t reference, const os::SecretBytes& value, uint8_t maxTries) {
  if (FindPin(reference) != nullptr || value.empty() || value.size() > 64 ||
      !RetryCounter::Valid(maxTries, maxTries)) {
    return false;
  }
  Pin p;
  p.reference = reference;
  p.value = value;
  p.tries = RetryCounter(maxTries);
  pins_.push_back(std::move(p));
  return true;
}

std::optional<Bytes> Iso7816Card::FileContent(const Bytes& path) const {
  const int n = Find(path, 0);
  if (n < 0 || nodes_[static_cast<size_t>(n)].isDf) return std::nullopt;
  return nodes_[static_cast<size_t>(n)].data;
}

bool Iso7816Card::SetFileContent(const Bytes& path, const Bytes& content) {
  const int n = Find(path, 0);
  if (n < 0 || nodes_[static_cast<size_t>(n)].isDf || content.size() > kMaxFileSize) {
    return false;
  }
  nodes_[static_cast<size_t>(n)].data = content;
  return true;
}

Iso7816Card::Pin* Iso7816Card::FindPin(uint8_t reference) {
  for (auto& p : pins_) {
    if (p.reference == reference) return &p;
  }
  return nullptr;
}

const Iso7816Card::Pin* Iso7816Card::FindPin(uint8_t reference) const {
  for (const auto& p : pins_) {
    if (p.reference == reference) return &p;
  }
  return nullptr;
}

int Iso7816Card::PinTriesLeft(uint8_t reference) const {
  const Pin* p = FindPin(reference);
  return p != nullptr ? p->tries.Left() : -1;
}

bool Iso7816Card::PinVerified(uint8_t reference) const {
  return std::find(verified_.begin(), verified_.end(), reference) != verified_.end();
}

void Iso7816Card::Reset() {
  verified_.clear();
  currentDf_ = 0;
  currentEf_ = -1;
}

// --- command dispatch ------------------------------------------------------------------

Bytes Iso7816Card::Status(uint16_t sw) {
  return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw & 0xFF)};
}

Bytes Iso7816Card::WithStatus(Bytes data, uint16_t sw) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw & 0xFF));
  return data;
}

Bytes Iso7816Card::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  if (!parsed) return Status(sw::kWrongLength);
  const Apdu& a = *parsed;
  if (a.cla == 0xFF) return Status(sw::kClaNotSupported);  // invalid class (5.4.1)
  if ((a.cla & 0x80) != 0) {
    std::optional<Bytes> r = TransmitProprietary(a);
    return r ? std::move(*r) : Status(sw::kClaNotSupported);
  }
  // Interindustry classes (5.4.1): 000x xxxx first, 01xx xxxx further; 001x xxxx is RFU.
  if ((a.cla & 0xE0) == 0x20) return Status(sw::kClaNotSupported);
  const bool further = (a.cla & 0x40) != 0;
  if (a.cla & 0x10) return Status(sw::kChainingNotSupported);
  if (further ? (a.cla & 0x20) != 0 : (a.cla & 0x0C) != 0) {
    return Status(sw::kSecureMessagingNotSupported);
  }
  if (further || (a.cla & 0x03) != 0) return Status(sw::kChannelNotSupported);
  switch (a.ins) {
    case 0xA4: return Select(a);
    case 0xB0: return ReadBinary(a);
    case 0xD6: return UpdateBinary(a);
    case 0x20: return Verify(a);
    case 0x24: return ChangeReferenceData(a);
    default: {
      std::optional<Bytes> r = TransmitInterindustry(a);
      return r ? std::move(*r) : Status(sw::kInsNotSupported);
    }
  }
}

std::optional<Bytes> Iso7816Card::TransmitProprietary(const Apdu&) { return std::nullopt; }

std::optional<Bytes> Iso7816Card::TransmitInterindustry(const Apdu&) { return std::nullopt; }

int Iso7816Card::CurrentEfId() const {
  return currentEf_ < 0 ? -1 : nodes_[static_cast<size_t>(currentEf_)].fid;
}

bool Iso7816Card::AcceptsNewPin(uint8_t, const os::SecretBytes& value) const {
  return !value.empty();
}

// --- SELECT (7.1.1) --------------------------------------------------------------------

Bytes Iso7816Card::ControlParameters(int index) const {
  const Node& n = nodes_[static_cast<size_t>(index)];
  Bytes t;
  const auto put = [&t](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) t.push_back(b);
  };
  // 82: file descriptor byte: 38 DF; 01 working EF, transparent structure.
  put({0x82, 0x01, static_cast<uint8_t>(n.isDf ? 0x38 : 0x01)});
  put({0x83, 0x02, static_cast<uint8_t>(n.fid >> 8), static_cast<uint8_t>(n.fid & 0xFF)});
  if (!n.isDf) {  // 80: number of data bytes in the file
    put({0x80, 0x02, static_cast<uint8_t>(n.data.size() >> 8),
         static_cast<uint8_t>(n.data.size() & 0xFF)});
  }
  if (n.isDf && !n.name.empty()) {
    put({0x84, static_cast<uint8_t>(n.name.size())});
    for (uint8_t b : n.name) t.push_back(b);
  }
  put({0x8A, 0x01, 0x05});  // life cycle status: operational, activated
  return t;
}

Bytes Iso7816Card::Select(const Apdu& a) {
  // P2: b2-b1 file occurrence (only "first or only" is supported), b4-b3 the answer:
  // 00 FCI template, 01 FCP template, 10 FMD template (not held), 11 no data.
  if ((a.p2 & 0xF3) != 0) return Status(sw::kWrongP1P2);
  const unsigned answer = (a.p2 >> 2) & 3u;
  if (answer == 2) return Status(sw::kWrongP1P2);
  const Bytes data(a.data.begin(), a.data.end());
  const auto fidOf = [&data] { return static_cast<uint16_t>((data[0] << 8) | data[1]); };
  int target = -1;
  switch (a.p1) {
    case 0x00:  // MF, DF or EF by identifier; no data selects the MF
      if (data.empty()) {
        target = 0;
        break;
      }
      if (data.size() != 2) return Status(sw::kNcInconsistent);
      if (fidOf() == kMf) {
        target = 0;
        break;
      }
      {
        // The identifier is looked for among the children of the current DF, the current
        // DF itself, its parent and the parent's children (7.1.1).
        const uint16_t fid = fidOf();
        const int parent = nodes_[static_cast<size_t>(currentDf_)].parent;
        target = Child(currentDf_, fid);
        if (target < 0 && nodes_[static_cast<size_t>(currentDf_)].fid == fid) target = currentDf_;
        if (target < 0 && parent >= 0) {
          if (nodes_[static_cast<size_t>(parent)].fid == fid) target = parent;
          if (target < 0) target = Child(parent, fid);
        }
      }
      break;
    case 0x01:  // child DF
    case 0x02:  // EF under the current DF
      if (data.size() != 2) return Status(sw::kNcInconsistent);
      target = Child(currentDf_, fidOf());
      if (target >= 0 && nodes_[static_cast<size_t>(target)].isDf != (a.p1 == 0x01)) target = -1;
      break;
    case 0x03:  // parent DF of the current DF
      if (!data.empty()) return Status(sw::kNcInconsistent);
      target = nodes_[static_cast<size_t>(currentDf_)].parent;
      break;
    case 0x04:  // DF name
      if (data.empty() || data.size() > 16) return Status(sw::kNcInconsistent);
      for (size_t i = 0; i < nodes_.size() && target < 0; ++i) {
        if (nodes_[i].isDf && nodes_[i].name == data) target = static_cast<int>(i);
      }
      break;
    case 0x08:  // path from the MF, without its identifier
    case 0x09:  // path from the current DF
      if (data.empty() || data.size() % 2 != 0) return Status(sw::kNcInconsistent);
      target = Find(data, a.p1 == 0x08 ? 0 : currentDf_);
      break;
    default:
      return Status(sw::kWrongP1P2);
  }
  if (target < 0) return Status(sw::kFileNotFound);
  const Node& n = nodes_[static_cast<size_t>(target)];
  if (n.isDf) {
    currentDf_ = target;
    currentEf_ = -1;
  } else {
    currentDf_ = n.parent;
    currentEf_ = target;
  }
  // Without an Le field (case 3) there is no response data, whatever P2 asks for.
  if (answer == 3 || !a.hasLe) return Status(sw::kOk);
  const Bytes content = ControlParameters(target);
  Bytes t = {static_cast<uint8_t>(answer == 0 ? 0x6F : 0x62),
             static_cast<uint8_t>(content.size())};
  t.insert(t.end(), content.begin(), content.end());
  if (!a.leMax && a.ne < t.size()) {
    return Status(static_cast<uint16_t>(0x6C00 | t.size()));  // wrong Le; XX available
  }
  return WithStatus(std::move(t), sw::kOk);
}

// --- READ BINARY, UPDATE BINARY (7.2.3, 7.2.5) -----------------------------------------

uint16_t Iso7816Card::CheckAccess(const Access& access) const {
  switch (access.kind) {
    case Access::Kind::kAlways: return sw::kOk;
    case Access::Kind::kPin:
      return PinVerified(access.pin) ? sw::kOk : sw::kSecurityNotSatisfied;
    case Access::Kind::kNever: break;
  }
  // No security status can allow it: the file's conditions of use forbid the operation.
  return sw::kConditionsNotSatisfied;
}

uint16_t Iso7816Card::ResolveBinary(const Apdu& a, int* file, size_t* offset) {
  if ((a.p1 & 0x80) != 0) {
    // P1 = 100x xxxx: short EF identifier in b5-b1, offset in P2; the EF becomes current.
    if ((a.p1 & 0x60) != 0) return sw::kWrongP1P2;
    const uint8_t sfi = a.p1 & 0x1F;
    if (sfi == 0 || sfi == 31) return sw::kWrongP1P2;
    int found = -1;
    for (size_t i = 1; i < nodes_.size() && found < 0; ++i) {
      if (nodes_[i].parent == currentDf_ && !nodes_[i].isDf && nodes_[i].sfi == sfi) {
        found = static_cast<int>(i);
      }
    }
    if (found < 0) return sw::kFileNotFound;
    currentEf_ = found;
    *file = found;
    *offset = a.p2;
    return sw::kOk;
  }
  if (currentEf_ < 0) return sw::kNoCurrentEf;
  *file = currentEf_;
  *offset = (static_cast<size_t>(a.p1) << 8) | a.p2;  // 15-bit offset
  return sw::kOk;
}

Bytes Iso7816Card::ReadBinary(const Apdu& a) {
  if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
  int file = -1;
  size_t offset = 0;
  if (const uint16_t s = ResolveBinary(a, &file, &offset); s != sw::kOk) return Status(s);
  const Node& n = nodes_[static_cast<size_t>(file)];
  if (const uint16_t s = CheckAccess(n.read); s != sw::kOk) return Status(s);
  if (offset >= n.data.size()) return Status(sw::kOffsetOutside);
  const size_t available = n.data.size() - offset;
  const size_t count = std::min(available, a.ne);
  Bytes out(n.data.begin() + static_cast<std::ptrdiff_t>(offset),
            n.data.begin() + static_cast<std::ptrdiff_t>(offset + count));
  // Le = 00 asks for everything up to the end (at most Ne); an explicit Le that runs past
  // the end is answered with the bytes there are and 62 82.
  return WithStatus(std::move(out), count < a.ne && !a.leMax ? sw::kEndOfFile : sw::kOk);
}

Bytes Iso7816Card::UpdateBinary(const Apdu& a) {
  if (a.data.empty() || a.hasLe) return Status(sw::kWrongLength);
  int file = -1;
  size_t offset = 0;
  if (const uint16_t s = ResolveBinary(a, &file, &offset); s != sw::kOk) return Status(s);
  Node& n = nodes_[static_cast<size_t>(file)];
  if (const uint16_t s = CheckAccess(n.update); s != sw::kOk) return Status(s);
  if (offset >= n.data.size()) return Status(sw::kOffsetOutside);
  if (a.data.size() > n.data.size() - offset) return Status(sw::kNotEnoughMemory);
  std::copy(a.data.begin(), a.data.end(), n.data.begin() + static_cast<std::ptrdiff_t>(offset));
  return Status(sw::kOk);
}

// --- VERIFY, CHANGE REFERENCE DATA (7.5.6, 7.5.7) --------------------------------------

uint16_t Iso7816Card::TryPin(Pin& pin, const uint8_t* value, size_t length) {
  // Compared without an early exit, so that the time taken does not tell the first wrong
  // byte.
  uint8_t diff = length == pin.value.size() ? 0 : 1;
  for (size_t i = 0; i < pin.value.size(); ++i) {
    diff |= static_cast<uint8_t>(pin.value[i] ^ (i < length ? value[i] : 0));
  }
  auto it = std::find(verified_.begin(), verified_.end(), pin.reference);
  const uint16_t status = pin.tries.Present(diff == 0);
  if (diff == 0) {
    if (it == verified_.end()) verified_.push_back(pin.reference);
  } else if (it != verified_.end()) {
    verified_.erase(it);
  }
  return status;
}

Bytes Iso7816Card::Verify(const Apdu& a) {
  if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
  Pin* pin = FindPin(a.p2);
  if (pin == nullptr) return Status(sw::kReferenceNotFound);
  if (a.data.empty()) {
    // No data: asks whether verification is needed; 63 CX gives the tries left (63 C0:
    // blocked).
    return Status(PinVerified(a.p2) ? sw::kOk : pin->tries.Remaining());
  }
  if (a.hasLe) return Status(sw::kWrongLength);
  if (pin->tries.Blocked()) return Status(sw::kAuthenticationBlocked);
  // A value of another length than the PIN's is a malformed command, not a wrong PIN.
  if (a.data.size() != pin->value.size()) return Status(sw::kWrongLength);
  return Status(TryPin(*pin, a.data.data(), a.data.size()));
}

Bytes Iso7816Card::ChangeReferenceData(const Apdu& a) {
  // P1 00: data = current value followed by the new one; P1 01: new value only, after a
  // verification.
  if (a.p1 != 0x00 && a.p1 != 0x01) return Status(sw::kWrongP1P2);
  if (a.hasLe) return Status(sw::kWrongLength);
  Pin* pin = FindPin(a.p2);
  if (pin == nullptr) return Status(sw::kReferenceNotFound);
  const size_t len = pin->value.size();
  if (a.data.size() != (a.p1 == 0x00 ? 2 * len : len)) return Status(sw::kWrongLength);
  if (pin->tries.Blocked()) return Status(sw::kAuthenticationBlocked);
  const uint8_t* fresh = a.data.data() + (a.p1 == 0x00 ? len : 0);
  const os::SecretBytes newValue(fresh, fresh + len);
  if (!AcceptsNewPin(a.p2, newValue)) return Status(sw::kWrongData);
  if (a.p1 == 0x00) {
    const uint16_t s = TryPin(*pin, a.data.data(), len);
    if (s != sw::kOk) return Status(s);
  } else if (!PinVerified(a.p2)) {
    return Status(sw::kSecurityNotSatisfied);
  }
  pin->value = newValue;
  pin->tries.Restore();
  return Status(sw::kOk);
}

// --- saved state -----------------------------------------------------------------------
//
// Layout (all integers big-endian):
//   "V7816ST" 00                magic, 8 bytes
//   u16 version                 1
//   u8 n, n bytes               family tag (StateTag)
//   u16 count                   files, the MF first, every parent before its children
//     per file: u16 fid, u8 flags (bit 0: DF), u16 parent index (FFFF for the MF),
//               u8 n + n bytes DF name, u8 read kind, u8 read PIN, u8 update kind,
//               u8 update PIN, u8 short EF identifier, u16 n + n bytes content
//   u8 count                    PINs
//     per PIN: u8 reference, u8 max tries, u8 tries left, u8 n + n bytes value
//   u32 CRC-32 (ISO-HDLC) of everything before it
// The security status and the current files are not saved: they do not survive a reset.

namespace {

constexpr std::array<uint8_t, 8> kMagic = {'V', '7', '8', '1', '6', 'S', 'T', 0};
constexpr uint16_t kVersion = 1;
constexpr size_t kMaxFiles = 1024;

class Writer {
 public:
  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  template <typename C>
  void Raw(const C& c) {
    for (auto b : c) out.push_back(static_cast<uint8_t>(b));
  }
  Bytes out;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) {
    if (pos_ + 1 > n_) return false;
    *v = p_[pos_++];
    return true;
  }
  bool U16(uint16_t* v) {
    uint8_t a = 0, b = 0;
    if (!U8(&a) || !U8(&b)) return false;
    *v = static_cast<uint16_t>((a << 8) | b);
    return true;
  }
  template <typename C>
  bool Raw(size_t count, C* out) {
    if (count > n_ - pos_) return false;
    out->assign(p_ + pos_, p_ + pos_ + count);
    pos_ += count;
    return true;
  }
  bool AtEnd() const { return pos_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

bool DecodeAccess(uint8_t kind, uint8_t pin, Access* out) {
  if (kind > static_cast<uint8_t>(Access::Kind::kNever)) return false;
  out->kind = static_cast<Access::Kind>(kind);
  out->pin = pin;
  return true;
}

}  // namespace

Bytes Iso7816Card::SaveState() const {
  Writer w;
  w.Raw(kMagic);
  w.U16(kVersion);
  const std::string tag = StateTag();
  w.U8(static_cast<uint8_t>(tag.size()));
  w.Raw(tag);
  w.U16(static_cast<uint16_t>(nodes_.size()));
  for (const Node& n : nodes_) {
    w.U16(n.fid);
    w.U8(n.isDf ? 1 : 0);
    w.U16(n.parent < 0 ? 0xFFFF : static_cast<uint16_t>(n.parent));
    w.U8(static_cast<uint8_t>(n.name.size()));
    w.Raw(n.name);
    w.U8(static_cast<uint8_t>(n.read.kind));
    w.U8(n.read.pin);
    w.U8(static_cast<uint8_t>(n.update.kind));
    w.U8(n.update.pin);
    w.U8(n.sfi);
    w.U16(static_cast<uint16_t>(n.data.size()));
    w.Raw(n.data);
  }
  w.U8(static_cast<uint8_t>(pins_.size()));
  for (const Pin& p : pins_) {
    w.U8(p.reference);
    p.tries.Save(w);
    w.U8(static_cast<uint8_t>(p.value.size()));
    w.Raw(p.value);
  }
  w.U32(Crc32IsoHdlc(w.out.data(), w.out.size()));
  return std::move(w.out);
}

bool Iso7816Card::LoadState(const Bytes& state) { return LoadState(state, nullptr); }

bool Iso7816Card::LoadState(const Bytes& state, std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (state.size() < kMagic.size() + 2 + 4) return fail("card state too short");
  if (!std::equal(kMagic.begin(), kMagic.end(), state.begin())) {
    return fail("not a card state (bad magic)");
  }
  const size_t body = state.size() - 4;
  const uint32_t stored = (static_cast<uint32_t>(state[body]) << 24) |
                          (static_cast<uint32_t>(state[body + 1]) << 16) |
                          (static_cast<uint32_t>(state[body + 2]) << 8) | state[body + 3];
  if (Crc32IsoHdlc(state.data(), body) != stored) return fail("card state damaged (checksum)");
  Reader r(state.data() + kMagic.size(), body - kMagic.size());
  uint16_t version = 0;
  uint8_t tagLength = 0;
  std::string tag;
  if (!r.U16(&version)) return fail("card state truncated");
  if (version != kVersion) {
    return fail("card state version " + std::to_string(version) + " not supported");
  }
  if (!r.U8(&tagLength) || !r.Raw(tagLength, &tag)) return fail("card state truncated");
  if (tag != StateTag()) {
    return fail("card state of family \"" + tag + "\", not \"" + StateTag() + "\"");
  }
  uint16_t count = 0;
  if (!r.U16(&count)) return fail("card state truncated");
  if (count == 0 || count > kMaxFiles) return fail("card state: bad number of files");
  std::vector<Node> nodes;
  for (uint16_t i = 0; i < count; ++i) {
    Node n;
    uint8_t flags = 0, nameLength = 0, rk = 0, rp = 0, uk = 0, up = 0;
    uint16_t parent = 0, size = 0;
    if (!r.U16(&n.fid) || !r.U8(&flags) || !r.U16(&parent) || !r.U8(&nameLength) ||
        !r.Raw(nameLength, &n.name) || !r.U8(&rk) || !r.U8(&rp) || !r.U8(&uk) || !r.U8(&up) ||
        !r.U8(&n.sfi) || !r.U16(&size) || !r.Raw(size, &n.data)) {
      return fail("card state truncated in file " + std::to_string(i));
    }
    const std::string where = "card state: file " + std::to_string(i);
    if (flags > 1) return fail(where + " has unknown flags");
    n.isDf = flags == 1;
    if (!DecodeAccess(rk, rp, &n.read) || !DecodeAccess(uk, up, &n.update)) {
      return fail(where + " has a bad access rule");
    }
    if (i == 0) {
      if (n.fid != kMf || !n.isDf || parent != 0xFFFF) return fail(where + " is not the MF");
      n.parent = -1;
    } else {
      if (parent >= i || !nodes[parent].isDf) return fail(where + " has a bad parent");
      n.parent = parent;
      if (n.fid == kMf) return fail(where + " reuses 3F00");
      for (const Node& o : nodes) {
        if (o.parent == n.parent && o.fid == n.fid) return fail(where + " is a duplicate");
      }
    }
    if (n.name.size() > 16 || (!n.isDf && !n.name.empty()) || (n.isDf && size != 0) ||
        n.data.size() > kMaxFileSize || n.sfi > 30) {
      return fail(where + " is malformed");
    }
    nodes.push_back(std::move(n));
  }
  uint8_t pinCount = 0;
  if (!r.U8(&pinCount)) return fail("card state truncated");
  std::vector<Pin> pins;
  for (uint8_t i = 0; i < pinCount; ++i) {
    Pin p;
    uint8_t length = 0;
    if (!r.U8(&p.reference) || !p.tries.Load(r) || !r.U8(&length) ||
        !r.Raw(length, &p.value)) {
      return fail("card state truncated in PIN " + std::to_string(i));
    }
    if (!p.tries.Valid() || p.value.empty() ||
        p.value.size() > 64) {
      return fail("card state: PIN " + std::to_string(i) + " is malformed");
    }
    for (const Pin& o : pins) {
      if (o.reference == p.reference) return fail("card state: PIN reference repeated");
    }
    pins.push_back(std::move(p));
  }
  if (!r.AtEnd()) return fail("card state has trailing bytes");
  nodes_ = std::move(nodes);
  pins_ = std::move(pins);
  Reset();
  return true;
}

}  // namespace sim
