// The JCOP card, its card manager and the QVBA applet.
#include "sim/jcop.h"

#include <algorithm>
#include <stdexcept>

#include "sim/card_state.h"

namespace sim {
namespace {

Bytes Status(uint16_t s) { return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s & 0xFF)}; }

Bytes WithStatus(Bytes data, uint16_t s) {
  data.push_back(static_cast<uint8_t>(s >> 8));
  data.push_back(static_cast<uint8_t>(s & 0xFF));
  return data;
}

// An answer of a fixed size to a command with Le: Le 00 (or none) takes it all, a
// different Le gets 6C XX with the size.
Bytes Outgoing(const Apdu& a, Bytes data) {
  if (a.hasLe && !a.leMax && a.ne != data.size()) {
    return Status(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
  }
  return WithStatus(std::move(data), sw::kOk);
}

// FCI of a selected applet: 6F, 84 the AID, A5 the proprietary template.
Bytes Fci(const Bytes& aid, const Bytes& proprietary) {
  // Filled by index: GCC 12 at -O3 takes inserts behind an initializer list for overflows.
  const size_t inner = 2 + aid.size() + 2 + proprietary.size();
  Bytes fci(2 + inner);
  size_t at = 0;
  fci[at++] = 0x6F;
  fci[at++] = static_cast<uint8_t>(inner);
  fci[at++] = 0x84;
  fci[at++] = static_cast<uint8_t>(aid.size());
  for (uint8_t b : aid) fci[at++] = b;
  fci[at++] = 0xA5;
  fci[at++] = static_cast<uint8_t>(proprietary.size());
  for (uint8_t b : proprietary) fci[at++] = b;
  return fci;
}

// GlobalPlatform commands of the card manager, to be built with the secure channel.
namespace gp {
constexpr uint8_t kInitializeUpdate = 0x50;
constexpr uint8_t kExternalAuthenticate = 0x82;
constexpr uint8_t kInstall = 0xE6;
constexpr uint8_t kLoad = 0xE8;
constexpr uint8_t kDelete = 0xE4;
constexpr uint8_t kGetStatus = 0xF2;
constexpr uint8_t kGetData = 0xCA;
}  // namespace gp

constexpr const char* kStateTag = "jcop";
constexpr uint16_t kStateVersion = 1;

bool IsPinBlock(const uint8_t* b) {
  if (b[0] == 0xFF) return false;
  bool padding = false;
  for (size_t i = 0; i < 8; ++i) {
    if (b[i] == 0xFF) padding = true;
    else if (padding) return false;
  }
  return true;
}

}  // namespace

// --- card manager ----------------------------------------------------------------------

Bytes CardManager::Select(const Apdu& a) {
  // Proprietary data: 9F 65, the maximum length of a command data field (FF).
  return Outgoing(a, Fci(kAid, {0x9F, 0x65, 0x01, 0xFF}));
}

Bytes CardManager::Process(const Apdu& a) {
  const bool gpClass = (a.cla & 0xFC) == 0x80 || (a.cla & 0xFC) == 0x84;
  if (a.cla != 0x00 && !gpClass) return Status(sw::kClaNotSupported);
  switch (a.ins) {
    case gp::kGetData:
      if (!a.data.empty()) return Status(sw::kWrongLength);
      if (a.p1 == 0x9F && a.p2 == 0x7F) {
        Bytes out = {0x9F, 0x7F, static_cast<uint8_t>(cplc_.size())};
        out.insert(out.end(), cplc_.begin(), cplc_.end());
        return Outgoing(a, std::move(out));
      }
      return Status(sw::kReferenceNotFound);
    case gp::kInitializeUpdate:
    case gp::kExternalAuthenticate:
    case gp::kInstall:
    case gp::kLoad:
    case gp::kDelete:
    case gp::kGetStatus:
      // The secure channel (SCP02) and content management come here.
      return Status(sw::kInsNotSupported);
    default:
      return Status(sw::kInsNotSupported);
  }
}

void CardManager::Save(StateWriter& w) const { w.Short(cplc_); }

bool CardManager::Load(StateReader& r) {
  Bytes cplc;
  if (!r.Short(&cplc)) return false;
  if (cplc.size() != kCplcSize) return r.Fail("card state: CPLC must be 42 bytes");
  cplc_ = std::move(cplc);
  return true;
}

// --- QVBA ------------------------------------------------------------------------------

QvbaApplet::QvbaApplet(Bytes aid, os::SecretBytes pinBlock, uint8_t maxTries)
    : aid_(std::move(aid)), pin_(std::move(pinBlock)), maxTries_(maxTries), triesLeft_(maxTries) {
  if (aid_.empty() || aid_.size() > 16) throw std::invalid_argument("applet AID: 1 to 16 bytes");
  if (pin_.size() != 8 || !IsPinBlock(pin_.data())) {
    throw std::invalid_argument("QVBA PIN: 1 to 8 bytes other than FF");
  }
  if (maxTries_ == 0 || maxTries_ > 15) throw std::invalid_argument("QVBA tries: 1 to 15");
}

os::SecretBytes QvbaApplet::PinBlock(const std::string& pin) {
  os::SecretBytes block(8, 0xFF);
  for (size_t i = 0; i < pin.size() && i < 8; ++i) block[i] = static_cast<uint8_t>(pin[i]);
  return block;
}

Bytes QvbaApplet::Select(const Apdu& a) { return Outgoing(a, Fci(aid_, {})); }

Bytes QvbaApplet::Process(const Apdu& a) {
  switch (a.ins) {
    case 0x20:
      if (a.cla != 0x00) return Status(sw::kClaNotSupported);
      return Verify(a);
    case 0x24:
      if (a.cla != 0x00) return Status(sw::kClaNotSupported);
      return ChangePin(a);
    case 0xB0:
      if (a.cla != 0x90) return Status(sw::kClaNotSupported);
      return ReadStore(a);
    case 0xD6:
      if (a.cla != 0x90) return Status(sw::kClaNotSupported);
      return UpdateStore(a);
    default:
      return Status(sw::kInsNotSupported);
  }
}

bool QvbaApplet::Matches(const uint8_t* block) const {
  uint8_t diff = 0;
  for (size_t i = 0; i < 8; ++i) diff |= static_cast<uint8_t>(block[i] ^ pin_[i]);
  return diff == 0;
}

Bytes QvbaApplet::Verify(const Apdu& a) {
  if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
  if (a.p2 > 0x01) return Status(sw::kReferenceNotFound);
  if (a.data.empty()) return Status(verified_ ? sw::kOk : sw::Counter(triesLeft_));
  if (a.data.size() != 8) return Status(sw::kWrongLength);
  if (triesLeft_ == 0) return Status(sw::kAuthenticationBlocked);
  if (Matches(a.data.data())) {
    triesLeft_ = maxTries_;
    verified_ = true;
    return Status(sw::kOk);
  }
  --triesLeft_;
  verified_ = false;
  return Status(sw::Counter(triesLeft_));
}

Bytes QvbaApplet::ChangePin(const Apdu& a) {
  if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
  if (a.p2 > 0x01) return Status(sw::kReferenceNotFound);
  if (a.data.size() != 18) return Status(sw::kWrongLength);
  const uint8_t* d = a.data.data();
  if (d[0] != 0x08 || d[9] != 0x08 || !IsPinBlock(d + 10)) return Status(sw::kWrongData);
  if (triesLeft_ == 0) return Status(sw::kAuthenticationBlocked);
  if (!Matches(d + 1)) {
    --triesLeft_;
    verified_ = false;
    return Status(sw::Counter(triesLeft_));
  }
  pin_.assign(d + 10, d + 18);
  triesLeft_ = maxTries_;
  verified_ = false;  // the new PIN is verified by its own VERIFY
  return Status(sw::kOk);
}

Bytes QvbaApplet::ReadStore(const Apdu& a) {
  if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
  if (!verified_) return Status(sw::kSecurityNotSatisfied);
  const size_t offset = (static_cast<size_t>(a.p1) << 8) | a.p2;
  if (offset >= store_.size()) return Status(sw::kOffsetOutside);
  const size_t available = store_.size() - offset;
  const size_t count = std::min(available, a.ne);
  Bytes out(store_.begin() + static_cast<std::ptrdiff_t>(offset),
            store_.begin() + static_cast<std::ptrdiff_t>(offset + count));
  return WithStatus(std::move(out), count < a.ne && !a.leMax ? sw::kEndOfFile : sw::kOk);
}

Bytes QvbaApplet::UpdateStore(const Apdu& a) {
  if (a.data.empty() || a.hasLe) return Status(sw::kWrongLength);
  if (!verified_) return Status(sw::kSecurityNotSatisfied);
  const size_t offset = (static_cast<size_t>(a.p1) << 8) | a.p2;
  if (offset >= store_.size()) return Status(sw::kOffsetOutside);
  if (a.data.size() > store_.size() - offset) return Status(sw::kNotEnoughMemory);
  std::copy(a.data.begin(), a.data.end(), store_.begin() + static_cast<std::ptrdiff_t>(offset));
  return Status(sw::kOk);
}

void QvbaApplet::Save(StateWriter& w) const {
  w.Short(aid_);
  w.Raw(pin_);
  w.U8(maxTries_);
  w.U8(triesLeft_);
  w.Raw(store_);
}

bool QvbaApplet::Load(StateReader& r) {
  Bytes aid, store;
  os::SecretBytes pin;
  uint8_t maxTries = 0, left = 0;
  if (!r.Short(&aid) || !r.Raw(8, &pin) || !r.U8(&maxTries) || !r.U8(&left) ||
      !r.Raw(kStoreSize, &store)) {
    return false;
  }
  if (aid.empty() || aid.size() > 16 || !IsPinBlock(pin.data()) || maxTries == 0 ||
      maxTries > 15 || left > maxTries) {
    return r.Fail("card state: QVBA applet is malformed");
  }
  aid_ = std::move(aid);
  pin_ = std::move(pin);
  maxTries_ = maxTries;
  triesLeft_ = left;
  store_ = std::move(store);
  verified_ = false;
  return true;
}

// --- the card --------------------------------------------------------------------------

Bytes JcopCard::DefaultAtr() {
  // T=1 card, TA1 13, historical bytes "QVBA-JCOP3"; data/carddb.txt names it "Quorvane
  // QVBA on NXP JCOP".
  return {0x3B, 0xFA, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x51,
          0x56, 0x42, 0x41, 0x2D, 0x4A, 0x43, 0x4F, 0x50, 0x33, 0xEE};
}

Bytes JcopCard::Cplc(const Bytes& identifier) {
  // IC fabricator NXP (47 90), IC type, operating system JCOP (47 91), its release date
  // and level, then bytes 10-17 from the identifier, the module fabricator, and zeros for
  // the dates and equipment of packaging, embedding and personalisation.
  static constexpr uint8_t kHead[10] = {0x47, 0x90, 0x50, 0x40, 0x47, 0x91, 0x81, 0x29, 0x38, 0x00};
  Bytes c(CardManager::kCplcSize, 0x00);
  for (size_t i = 0; i < 10; ++i) c[i] = kHead[i];
  for (size_t i = 0; i < 8 && i < identifier.size(); ++i) c[10 + i] = identifier[i];
  c[18] = 0x47;
  c[19] = 0x92;
  return c;
}

JcopCard::JcopCard() : JcopCard(Personalisation{}) {}

JcopCard::JcopCard(const Personalisation& p) {
  if (p.identifier.size() != 8) throw std::invalid_argument("JCOP identifier must be 8 bytes");
  if (p.pin.empty() || p.pin.size() > 8) throw std::invalid_argument("QVBA PIN: 1 to 8 bytes");
  if (p.record && p.record->size() > QvbaApplet::kStoreSize) {
    throw std::invalid_argument("QVBA store holds 240 bytes");
  }
  auto manager = std::make_unique<CardManager>(Cplc(p.identifier));
  manager_ = manager.get();
  applets_.push_back(std::move(manager));
  if (!p.applet) return;
  auto qvba = std::make_unique<QvbaApplet>(p.aid, QvbaApplet::PinBlock(p.pin), p.maxTries);
  if (p.blocked) qvba->SetTriesLeft(0);
  if (p.record) std::copy(p.record->begin(), p.record->end(), qvba->Store().begin());
  if (!Install(std::move(qvba))) throw std::invalid_argument("applet AID in use");
}

JcopCard::~JcopCard() = default;

QvbaApplet* JcopCard::Qvba() {
  for (auto& a : applets_) {
    if (auto* q = dynamic_cast<QvbaApplet*>(a.get())) return q;
  }
  return nullptr;
}

bool JcopCard::Install(std::unique_ptr<JavaCardApplet> applet) {
  for (const auto& a : applets_) {
    if (a->Aid() == applet->Aid()) return false;
  }
  applets_.push_back(std::move(applet));
  return true;
}

void JcopCard::Reset() {
  for (auto& a : applets_) a->Reset();
  selected_ = 0;
}

Bytes JcopCard::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  if (!parsed) return Status(sw::kWrongLength);
  const Apdu& a = *parsed;
  if (a.cla == 0xFF) return Status(sw::kClaNotSupported);
  // Logical channel bits of the first interindustry classes and of the GlobalPlatform
  // classes 8x.
  if ((a.cla & 0x40) != 0 || (a.cla & 0x03) != 0) return Status(sw::kChannelNotSupported);
  if (a.cla == 0x00 && a.ins == 0xA4 && a.p1 == 0x04) {
    // SELECT by DF name: P2 00 first or only occurrence, 02 next; answer FCI.
    if (a.p2 != 0x00 && a.p2 != 0x02) return Status(sw::kWrongP1P2);
    if (a.data.size() < 5 || a.data.size() > 16) return Status(sw::kFileNotFound);
    const size_t start = a.p2 == 0x02 ? selected_ + 1 : 0;
    for (size_t i = start; i < applets_.size(); ++i) {
      const Bytes& aid = applets_[i]->Aid();
      if (aid.size() >= a.data.size() && std::equal(a.data.begin(), a.data.end(), aid.begin())) {
        selected_ = i;
        return applets_[i]->Select(a);
      }
    }
    return Status(sw::kFileNotFound);
  }
  return applets_[selected_]->Process(a);
}

// State: u8 count of applets; per applet u8 n + kind, then its own bytes.
Bytes JcopCard::SaveState() const {
  StateWriter w(kStateTag, kStateVersion);
  w.U8(static_cast<uint8_t>(applets_.size()));
  for (const auto& a : applets_) {
    w.Short(a->Kind());
    a->Save(w);
  }
  return w.Finish();
}

bool JcopCard::LoadState(const Bytes& state, std::string* error) {
  StateReader r(state, kStateTag, kStateVersion);
  std::vector<std::unique_ptr<JavaCardApplet>> applets;
  uint8_t count = 0;
  if (r.Ok() && r.U8(&count)) {
    for (uint8_t i = 0; r.Ok() && i < count; ++i) {
      std::string kind;
      if (!r.Short(&kind)) break;
      std::unique_ptr<JavaCardApplet> applet;
      if (i == 0 && kind == "isd") {
        applet = std::make_unique<CardManager>(Bytes(CardManager::kCplcSize, 0));
      } else if (i > 0 && kind == "qvba") {
        applet = std::make_unique<QvbaApplet>(QvbaApplet::kDefaultAid, QvbaApplet::PinBlock("0"), 3);
      } else {
        r.Fail("card state: applet " + std::to_string(i) + " of unknown kind \"" + kind + "\"");
        break;
      }
      if (!applet->Load(r)) break;
      for (const auto& other : applets) {
        if (other->Aid() == applet->Aid()) r.Fail("card state: applet AID repeated");
      }
      applets.push_back(std::move(applet));
    }
    if (r.Ok() && applets.empty()) r.Fail("card state: no card manager");
    r.End();
  }
  if (!r.Ok()) {
    if (error != nullptr) *error = r.Error();
    return false;
  }
  applets_ = std::move(applets);
  manager_ = static_cast<CardManager*>(applets_[0].get());
  Reset();
  return true;
}

}  // namespace sim
