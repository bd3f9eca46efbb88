// The JCOP card, its card manager and the QVBA applet.
#include "sim/jcop.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/des.h"
#include "os/random.h"
#include "sim/card_state.h"

namespace sim {
namespace {

// The status word goes out high byte first, so 0x6A82 becomes 6A 82.
Bytes Status(uint16_t s) { return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s & 0xFF)}; }

Bytes WithStatus(Bytes data, uint16_t s) {
  data.push_back(static_cast<uint8_t>(s >> 8));
  data.push_back(static_cast<uint8_t>(s & 0xFF));
  return data;
}

// An answer of a fixed size to a command with Le: Le 00 (or none) takes it all, a
// different Le gets 6C XX with the size.
Bytes Outgoing(const Apdu& a, Bytes data) {
  // For 45 bytes of data, Le 2D, Le 00 and no Le all get the data with 90 00, while Le 10 gets 6C
  // 2D and no data, so the host can repeat the command with the right length.
  if (a.hasLe && !a.leMax && a.ne != data.size()) {
    return Status(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
  }
  return WithStatus(std::move(data), sw::kOk);
}

// FCI of a selected applet: 6F, 84 the AID, A5 the proprietary template.
Bytes Fci(const Bytes& aid, const Bytes& proprietary) {
  // Filled by index: GCC 12 at -O3 takes inserts behind an initializer list for overflows.
  const size_t inner = 2 + aid.size() + 2 + proprietary.size();
  // Both lengths are single bytes. A 16-byte AID with an empty proprietary template gives inner =
  // 2 + 16 + 2 + 0 = 20, so the FCI is 22 bytes and starts 6F 14 84 10. The buffer size and the
  // writes below must change together, since nothing checks at against the end.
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

// GlobalPlatform commands of the card manager (GlobalPlatform Card v2.1.1,
// chapter 9; 2.2, chapter 11).
namespace gp {
constexpr uint8_t kInitializeUpdate = 0x50;
constexpr uint8_t kExternalAuthenticate = 0x82;
constexpr uint8_t kInstall = 0xE6;
constexpr uint8_t kLoad = 0xE8;
constexpr uint8_t kDelete = 0xE4;
constexpr uint8_t kGetStatus = 0xF2;
constexpr uint8_t kGetData = 0xCA;

constexpr uint16_t kAuthenticationFailed = 0x6300;  // host cryptogram wrong
constexpr uint16_t kMoreData = 0x6310;              // GET STATUS: more to come

// INSTALL P1.
constexpr uint8_t kForLoad = 0x02;
// These two are separate bits and may be combined: P1 0C installs an applet and makes it
// selectable in one command.
constexpr uint8_t kForInstall = 0x04;
constexpr uint8_t kForMakeSelectable = 0x08;

// Life cycles and privileges.
constexpr uint8_t kLoaded = 0x01;
constexpr uint8_t kInstalled = 0x03;
constexpr uint8_t kSelectable = 0x07;
constexpr uint8_t kIsdSecured = 0x0F;
constexpr uint8_t kIsdPrivileges = 0x9E;  // security domain, card lock and terminate, default selected, CVM

// Session-key derivation constants (SCP02).
constexpr uint8_t kDeriveCMac[2] = {0x01, 0x01};
constexpr uint8_t kDeriveEnc[2] = {0x01, 0x82};
constexpr uint8_t kDeriveDek[2] = {0x01, 0x81};
}  // namespace gp

// --- DES of the secure channel (the exported DES functions of crypto/) -----------------

struct Schedule {
  int s[kDesScheduleInts] = {};
  // The expanded key is wiped whenever a schedule goes out of scope, so the functions below need
  // no cleanup on their return paths.
  ~Schedule() { SecureWipe(s, sizeof(s)); }
};

// At least one byte is appended, so data that already fills its blocks grows by a whole one: 16
// bytes become 24, 13 become 16. The result is never empty, which FullMac needs to take its last 8
// bytes.
Bytes Pad(Bytes data) {
  data.push_back(0x80);
  while (data.size() % 8 != 0) data.push_back(0x00);
  return data;
}

// Encrypts with a zero initial value and adds no padding: the caller must pass a multiple of 8
// bytes, and the output has the same length. SessionKey passes a fixed 16-byte block, FullMac a
// padded message.
os::SecretBytes TdesCbc(const uint8_t* key16, const Bytes& in) {
  Schedule ks;
  KeyInit(key16, 16, 0, ks.s);
  uint8_t iv[8] = {};
  os::SecretBytes out(in.size());
  DES_CBC(in.data(), static_cast<int>(in.size()), iv, out.data(), ks.s);
  return out;
}

// Derives one SCP02 session key by encrypting a block made of the constant, the counter and twelve
// zeros. For the encryption key with counter 5 the block starts 01 82 00 05. Two cipher blocks
// come out, which are the 16 bytes of the new key. The same static key and counter give the same
// session key again.
os::SecretBytes SessionKey(const os::SecretBytes& key, const uint8_t* constant, uint16_t counter) {
  Bytes block(16, 0x00);
  block[0] = constant[0];
  block[1] = constant[1];
  block[2] = static_cast<uint8_t>(counter >> 8);
  block[3] = static_cast<uint8_t>(counter);
  return TdesCbc(key.data(), block);
}

// The cryptograms: the last block of triple-DES CBC over the padded data.
Bytes FullMac(const os::SecretBytes& key, const Bytes& data) {
  const os::SecretBytes c = TdesCbc(key.data(), Pad(data));
  return Bytes(c.end() - 8, c.end());
}

// ISO/IEC 9797-1 MAC algorithm 3 with DES, initial value icv, over the padded data.
Bytes RetailMac(const os::SecretBytes& key, const Bytes& icv, const Bytes& data) {
  // All blocks but the final step use single DES with the first key half; only the last chaining
  // value is also run through the second half and the first again. The key must have 16 bytes and
  // icv 8, as chain has no room for more.
  const Bytes padded = Pad(data);
  Schedule k1, k2;
  KeyInit(key.data(), 8, 0, k1.s);
  KeyInit(key.data() + 8, 8, 1, k2.s);
  uint8_t chain[8];
  std::copy(icv.begin(), icv.end(), chain);
  uint8_t block[8];
  // The cipher output in block is thrown away. The running value is chain, passed as the initial
  // value and read again by the next round, so this loop depends on DES_CBC updating it in place.
  for (size_t at = 0; at < padded.size(); at += 8) DES_CBC(padded.data() + at, 8, chain, block, k1.s);
  DES_ECB(chain, 8, block, k2.s);
  DES_ECB(block, 8, chain, k1.s);
  return Bytes(chain, chain + 8);
}

// Encrypts the previous MAC with the first 8 bytes of the MAC key, as single DES. Unwrap uses the
// result as the initial value of the next MAC, which ties each command to the one before it.
Bytes EncipherIcv(const os::SecretBytes& key, const Bytes& mac) {
  Schedule k1;
  KeyInit(key.data(), 8, 0, k1.s);
  Bytes out(8);
  DES_ECB(mac.data(), 8, out.data(), k1.s);
  return out;
}

// There is no early exit at the first difference, so the running time does not show how many
// leading bytes were right. Keep it that way: it compares cryptograms and MACs.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// The 5 to 16 bytes that ISO/IEC 7816 allows for an application identifier: a 5-byte registered
// provider part and up to 11 bytes chosen by the provider.
bool ValidAid(const Bytes& aid) { return aid.size() >= 5 && aid.size() <= 16; }

// Length-prefixed fields one after another (INSTALL's data); false when they overrun.
bool SplitFields(const Bytes& data, size_t count, std::vector<Bytes>* out) {
  // An absent field still needs its length byte 00. With count 2, the data 02 AA BB 00 gives AA BB
  // and an empty field, whereas 02 AA BB fails because the second length is missing. Callers index
  // the result directly, relying on exactly count entries after a true return.
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (at >= data.size()) return false;
    const size_t n = data[at++];
    if (n > data.size() - at) return false;
    out->emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  // Bytes left over after the last field are an error too.
  return at == data.size();
}

// A BER-TLV length at data[*at]; false when it is malformed or overruns.
bool BerLength(const Bytes& data, size_t* at, size_t* length) {
  // On success *at stands on the first value byte and the value is known to fit, so callers may
  // slice without another check. 05 means 5, 81 90 means 144 and 82 01 2C means 300. The
  // indefinite form 80 and lengths of three or more bytes are refused.
  if (*at >= data.size()) return false;
  const uint8_t first = data[(*at)++];
  if (first < 0x80) {
    *length = first;
  } else if (first == 0x81 || first == 0x82) {
    const size_t n = first == 0x81 ? 1 : 2;
    if (data.size() - *at < n) return false;
    *length = n == 1 ? data[*at] : static_cast<size_t>(data[*at]) << 8 | data[*at + 1];
    *at += n;
  } else {
    return false;
  }
  return *length <= data.size() - *at;
}

// The install parameters' application-specific value (tag C9); nullopt when the
// parameters are malformed.
std::optional<Bytes> ApplicationParameters(const Bytes& params) {
  // Other tags are skipped by their length. Without a C9 the result is an empty value rather than
  // nullopt, so Install can tell missing parameters from malformed ones. If C9 occurs more than
  // once, the last one counts.
  Bytes c9;
  size_t at = 0;
  while (at < params.size()) {
    const uint8_t tag = params[at++];
    size_t n = 0;
    if (!BerLength(params, &at, &n)) return std::nullopt;
    if (tag == 0xC9) c9.assign(params.begin() + static_cast<std::ptrdiff_t>(at),
                               params.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return c9;
}

// The package AID, version and applet AIDs of a CAP file's components (Java Card virtual
// machine, JCVM chapter 6): the Header component (tag 1) first, the Applet
// component (tag 3) when the package has applets.
bool ParseComponents(const Bytes& cap, LoadFile* file) {
  // Walks the components, each a tag byte, a two-byte size and that many bytes of content.
  // Components other than Header and Applet are checked for their size and skipped, so no bytecode
  // is looked at.
  size_t at = 0;
  bool header = false;
  while (at < cap.size()) {
    if (cap.size() - at < 3) return false;
    const uint8_t tag = cap[at];
    const size_t size = static_cast<size_t>(cap[at + 1]) << 8 | cap[at + 2];
    at += 3;
    if (size > cap.size() - at || tag == 0 || tag > 12) return false;
    const uint8_t* c = cap.data() + at;
    // Whatever comes first must be the Header; later components may come in any order.
    if (!header && tag != 1) return false;
    if (tag == 1) {
      // magic DECAFFED, minor, major, flags, package minor, major, AID length, AID
      if (size < 10 || c[0] != 0xDE || c[1] != 0xCA || c[2] != 0xFF || c[3] != 0xED) return false;
      // The AID length is read only after the size is known to reach 10 bytes, and the AID itself
      // only after the second check.
      const size_t n = c[9];
      if (size < 10 + n) return false;
      // The file holds the minor version first, the registry entry the major one: package version
      // 1.0 is stored as 01 00, the same order QvbaLoadFile uses.
      file->version = {c[8], c[7]};
      file->aid.assign(c + 10, c + 10 + n);
      header = true;
    } else if (tag == 3) {
      if (size < 1) return false;
      size_t p = 1;
      for (uint8_t i = 0; i < c[0]; ++i) {
        if (p >= size) return false;
        const size_t n = c[p++];
        // Needs room for the AID and the two offset bytes behind it. The tests are written as
        // subtractions from size, in an order that keeps them from wrapping below zero.
        if (n > size - p || size - p - n < 2) return false;
        file->modules.emplace_back(c + p, c + p + n);
        p += n + 2;  // the AID, then the install method's offset
      }
      // The applet entries must fill the component exactly.
      if (p != size) return false;
    }
    at += size;
  }
  // False for an empty file as well, since no Header was seen.
  return header;
}

constexpr const char* kStateTag = "jcop";
// Raise this whenever the layout written by SaveState or by an applet's Save changes, and teach
// LoadState to read the older layout.
constexpr uint16_t kStateVersion = 2;

// Accepts 1 to 8 PIN bytes followed by FF up to the end of the block. 31 32 33 34 FF FF FF FF
// passes; a block of FF alone fails as an empty PIN, and 31 FF 32 fails because a digit follows
// the padding.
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

CardManager::CardManager(Bytes cplc, Keys keys, JcopCard& card)
    : cplc_(std::move(cplc)), keys_(std::move(keys)), card_(card) {
  // The card manager never passes through INSTALL, so its registry entry is set here. GET STATUS
  // reports these two values.
  registration.privileges = gp::kIsdPrivileges;
  registration.lifeCycle = gp::kIsdSecured;
}

Bytes CardManager::Select(const Apdu& a) {
  // Selecting the card manager again ends a running channel, so the host has to authenticate anew.
  EndSession();
  // Proprietary data: 9F 65, the maximum length of a command data field (FF).
  return Outgoing(a, Fci(kAid, {0x9F, 0x65, 0x01, 0xFF}));
}

// Returns the card manager to the state without a channel: the session keys, the MAC chain, a
// half-received load file and unsent GET STATUS entries all go. The sequence counter and the count
// of failed authentications stay, because they must outlive a session. Calling it without a
// session does no harm.
void CardManager::EndSession() {
  session_ = State::kNone;
  level_ = 0;
  sEnc_.clear();
  sMac_.clear();
  sDek_.clear();
  lastMac_.clear();
  loading_ = false;
  loadData_.clear();
  statusRest_.clear();
}

// The order of the checks is a real card's: the class and the secure messaging first,
// then the instruction. While a channel runs at level C-MAC every command to the card
// manager carries a valid C-MAC (GlobalPlatform Card v2.2, 10.2.3 and E.4.2): one without
// it, with a wrong one, or one that breaks another rule of the channel ends the channel
// before anything else is looked at. Between INITIALIZE UPDATE and EXTERNAL AUTHENTICATE
// no other command may come; one that does abandons the channel's initiation.
Bytes CardManager::Process(const Apdu& a) {
  // Secure messaging is the 04 bit of the class, so 84 is the secured form of 80. The logical
  // channel bits are masked here, but JcopCard::Transmit has already refused classes that set
  // them.
  const bool secured = (a.cla & 0xFC) == 0x84;
  const bool gpClass = (a.cla & 0xFC) == 0x80 || secured;
  if (a.ins == gp::kInitializeUpdate) {
    if (a.cla != 0x80) {  // INITIALIZE UPDATE is sent in class 80 only
      EndSession();
      return Status(sw::kClaNotSupported);
    }
    return InitializeUpdate(a);
  }
  // The command that abandons the initiation is not refused for that reason; it goes on as if no
  // channel had been started. A GET DATA in class 80 is still answered here, while an INSTALL
  // fails further down.
  if (session_ == State::kInitialized && !(secured && a.ins == gp::kExternalAuthenticate)) EndSession();
  // A copy, because Unwrap cuts the MAC off it. From here on the handlers must use data and not
  // a.data, which still ends with the MAC.
  Bytes data(a.data.begin(), a.data.end());
  // A channel opened with P1 00 has level 0 and accepts plain commands. A command sent in class 84
  // has its MAC checked at either level.
  const bool macRequired = session_ == State::kOpen && level_ != 0;
  if (macRequired && !secured) {
    EndSession();
    return Status(sw::kSecurityNotSatisfied);
  }
  if (secured) {
    if (a.ins == gp::kExternalAuthenticate && session_ == State::kInitialized) return ExternalAuthenticate(a, data);
    // A C-MAC outside a channel cannot be checked: no key to check it with.
    if (session_ != State::kOpen || !Unwrap(a, &data)) {
      EndSession();
      return Status(sw::kSecurityNotSatisfied);
    }
  } else if (a.cla != 0x00 && !gpClass) {
    return Status(sw::kClaNotSupported);
  }
  if (a.ins == gp::kGetData) {
    // Checked on the unwrapped data, so a GET DATA in class 84 that carries nothing but its MAC
    // passes.
    if (!data.empty()) return Status(sw::kWrongLength);
    if (a.p1 == 0x9F && a.p2 == 0x7F) {
      // The CPLC is 42 bytes, so the answer starts 9F 7F 2A and has 45 bytes in all; a host that
      // asks with another Le is told 6C 2D.
      Bytes out = {0x9F, 0x7F, static_cast<uint8_t>(cplc_.size())};
      out.insert(out.end(), cplc_.begin(), cplc_.end());
      return Outgoing(a, std::move(out));
    }
    return Status(sw::kReferenceNotFound);
  }
  const bool managed = a.ins == gp::kExternalAuthenticate || a.ins == gp::kInstall ||
                       a.ins == gp::kLoad || a.ins == gp::kDelete || a.ins == gp::kGetStatus;
  // Unknown instructions get 6D 00 before the class is looked at; only a known management command
  // in class 00 gets 6E 00.
  if (!managed) return Status(sw::kInsNotSupported);
  if (a.cla == 0x00) return Status(sw::kClaNotSupported);
  // EXTERNAL AUTHENTICATE comes right after INITIALIZE UPDATE, in class 84 (above).
  // Content management runs inside the channel.
  if (a.ins == gp::kExternalAuthenticate || session_ != State::kOpen) {
    // An EXTERNAL AUTHENTICATE that gets this far did not directly follow INITIALIZE UPDATE in the
    // secured class, so it costs the host even an open channel.
    EndSession();
    return Status(sw::kSecurityNotSatisfied);
  }
  switch (a.ins) {
    case gp::kInstall:
      return Install(a, data);
    case gp::kLoad:
      return LoadBlock(a, data);
    case gp::kDelete:
      return Delete(a, data);
    // GET STATUS is all that is left: managed lists five instructions, and EXTERNAL AUTHENTICATE
    // has returned above.
    default:
      return GetStatus(a, data);
  }
}

// First half of the SCP02 handshake. It draws the card challenge, derives the three session keys
// and proves knowledge of the encryption key with the card cryptogram. ExternalAuthenticate then
// needs both challenges, the keys and an unchanged counter_.
Bytes CardManager::InitializeUpdate(const Apdu& a) {
  EndSession();
  if (a.data.size() != 8 || a.p2 != 0x00) return Status(sw::kWrongLength);
  // Key version 00 in P1 means whichever key set the card has; any other value must name its
  // version exactly.
  if (a.p1 != 0x00 && a.p1 != keys_.version) return Status(sw::kReferenceNotFound);
  // The failure count is kept by EndSession and written into saved states, so neither a new
  // attempt nor a reload gives further tries. Only a successful EXTERNAL AUTHENTICATE sets it back
  // to 0.
  if (failures_ >= kMaxFailedAuthentications) return Status(sw::kAuthenticationBlocked);
  hostChallenge_.assign(a.data.begin(), a.data.end());
  cardChallenge_.assign(6, 0x00);
  os::RandomBytes(cardChallenge_.data(), cardChallenge_.size());
  // The counter is used but not advanced here. Repeated INITIALIZE UPDATE commands therefore
  // derive the same session keys until one handshake succeeds; what changes between them is the
  // card challenge.
  sEnc_ = SessionKey(keys_.enc, gp::kDeriveEnc, counter_);
  sMac_ = SessionKey(keys_.mac, gp::kDeriveCMac, counter_);
  sDek_ = SessionKey(keys_.dek, gp::kDeriveDek, counter_);

  // Key diversification data: IC fabricator and type, then IC serial number and batch.
  Bytes out(cplc_.begin(), cplc_.begin() + 4);
  // CPLC bytes 12 to 17 are taken, which in a CPLC built by JcopCard::Cplc are the last six bytes
  // of the card identifier, so the diversification data differs from card to card.
  out.insert(out.end(), cplc_.begin() + 12, cplc_.begin() + 18);
  out.push_back(keys_.version);
  out.push_back(0x02);  // SCP02
  const Bytes counter = {static_cast<uint8_t>(counter_ >> 8), static_cast<uint8_t>(counter_)};
  out.insert(out.end(), counter.begin(), counter.end());
  out.insert(out.end(), cardChallenge_.begin(), cardChallenge_.end());
  // The card cryptogram covers host challenge, counter and card challenge, 8 + 2 + 6 = 16 bytes,
  // padded to 24. The host cryptogram has the same parts in another order, so the two must not be
  // built by shared code that ignores this.
  Bytes input = hostChallenge_;
  input.insert(input.end(), counter.begin(), counter.end());
  input.insert(input.end(), cardChallenge_.begin(), cardChallenge_.end());
  const Bytes cryptogram = FullMac(sEnc_, input);
  out.insert(out.end(), cryptogram.begin(), cryptogram.end());
  session_ = State::kInitialized;
  // The answer has 10 bytes of diversification data, 2 of key information, the 2-byte counter, the
  // 6-byte challenge and the 8-byte cryptogram: 28 bytes, Le 1C.
  return Outgoing(a, std::move(out));
}

// Second half of the handshake. The data are the host cryptogram in the first 8 bytes and the
// C-MAC over the command in the last 8; both must be right before the channel opens at the level
// given in P1.
Bytes CardManager::ExternalAuthenticate(const Apdu& a, const Bytes& data) {
  if (data.size() != 16 || a.p2 != 0x00 || (a.p1 != 0x00 && a.p1 != 0x01)) {
    EndSession();
    // An unsupported security level in P1 is reported ahead of a wrong length when both apply.
    return Status(a.p1 > 0x01 ? sw::kWrongP1P2 : sw::kWrongLength);
  }
  const Bytes counter = {static_cast<uint8_t>(counter_ >> 8), static_cast<uint8_t>(counter_)};
  Bytes input = counter;
  input.insert(input.end(), cardChallenge_.begin(), cardChallenge_.end());
  input.insert(input.end(), hostChallenge_.begin(), hostChallenge_.end());
  const Bytes expected = FullMac(sEnc_, input);
  // The length byte in the MAC input is 16, the full data field, although the MAC covers only the
  // first 8 bytes of it.
  Bytes macInput = {a.cla, a.ins, a.p1, a.p2, 0x10};
  macInput.insert(macInput.end(), data.begin(), data.begin() + 8);
  // This is the first MAC of the channel, so it starts from zeros; later ones start from the
  // enciphered previous MAC.
  const Bytes mac = RetailMac(sMac_, Bytes(8, 0x00), macInput);
  // A wrong cryptogram and a wrong MAC get the same answer and both count as a failure, so the
  // host does not learn which of them was wrong.
  if (!SameBytes(expected.data(), data.data(), 8) || !SameBytes(mac.data(), data.data() + 8, 8)) {
    EndSession();
    if (failures_ < kMaxFailedAuthentications) ++failures_;
    return Status(gp::kAuthenticationFailed);
  }
  failures_ = 0;
  // The next handshake derives new keys from the advanced counter. The current channel is not
  // affected, since its keys were derived in InitializeUpdate. The cast lets 65535 wrap to 0.
  counter_ = static_cast<uint16_t>(counter_ + 1);
  session_ = State::kOpen;
  level_ = a.p1;
  // The start of the MAC chain: Unwrap enciphers this value for the first command after the
  // handshake.
  lastMac_ = mac;
  return Status(sw::kOk);
}

// Checks the C-MAC in the last 8 bytes of *data and removes it. On failure *data is left alone and
// the channel has ended.
bool CardManager::Unwrap(const Apdu& a, Bytes* data) {
  if (data->size() < 8 || data->size() > 255) {
    EndSession();
    return false;
  }
  // The length byte counts the MAC too. Three bytes of command data with their MAC give 0B, and
  // the MAC input is 5 + 3 = 8 bytes before padding. The upper limit of 255 above exists because
  // this length is one byte.
  Bytes macInput = {a.cla, a.ins, a.p1, a.p2, static_cast<uint8_t>(data->size())};
  macInput.insert(macInput.end(), data->begin(), data->end() - 8);
  const Bytes mac = RetailMac(sMac_, EncipherIcv(sMac_, lastMac_), macInput);
  if (!SameBytes(mac.data(), data->data() + data->size() - 8, 8)) {
    EndSession();
    return false;
  }
  // The chain moves on only after a match. Host and card must agree on the last MAC, so a repeated
  // or left-out command no longer verifies.
  lastMac_ = mac;
  macInput.erase(macInput.begin(), macInput.begin() + 5);  // the data without its MAC
  *data = std::move(macInput);
  return true;
}

// P1 picks one of three jobs: start a load that LoadBlock continues, make an installed applet
// selectable, or create an applet from a module of a loaded file. Everything is checked before the
// registry is touched, so a refused INSTALL leaves the card as it was.
Bytes CardManager::Install(const Apdu& a, const Bytes& data) {
  std::vector<Bytes> f;
  if (a.p1 == gp::kForLoad) {
    // load file AID, security domain AID, load file hash, load parameters, load token
    if (a.p2 != 0x00) return Status(sw::kWrongP1P2);
    if (!SplitFields(data, 5, &f) || !ValidAid(f[0])) return Status(sw::kWrongData);
    // The only security domain is the card manager itself: an empty field or its own AID will do.
    if (!f[1].empty() && f[1] != kAid) return Status(sw::kReferenceNotFound);
    if (card_.AidInUse(f[0])) return Status(sw::kWrongData);
    // Only the expected AID is noted and the block count restarted. The registry sees nothing of
    // the file until FinishLoad has accepted it, and a new INSTALL for load discards an earlier
    // unfinished one.
    loading_ = true;
    loadAid_ = f[0];
    nextBlock_ = 0;
    loadData_.clear();
    return WithStatus({0x00}, sw::kOk);
  }
  // P1 8C is handled just like 0C.
  const uint8_t what = a.p1 & 0x7F;  // b8: more INSTALL commands follow
  if (what == gp::kForMakeSelectable) {
    // empty, empty, application AID, privileges, empty parameters, token
    if (!SplitFields(data, 6, &f)) return Status(sw::kWrongData);
    JavaCardApplet* applet = card_.FindApplet(f[2]);
    // The card manager cannot change its own registry entry this way.
    if (applet == nullptr || applet == this) return Status(sw::kReferenceNotFound);
    // An empty field keeps the privileges given at installation. Of a three-byte field only the
    // first byte is kept.
    if (!f[3].empty()) applet->registration.privileges = f[3][0];
    applet->registration.lifeCycle = gp::kSelectable;
    return WithStatus({0x00}, sw::kOk);
  }
  if (what != gp::kForInstall && what != (gp::kForInstall | gp::kForMakeSelectable)) {
    return Status(sw::kWrongP1P2);
  }
  // load file AID, module AID, application AID, privileges, parameters, token
  if (!SplitFields(data, 6, &f) || !ValidAid(f[2]) || (f[3].size() != 1 && f[3].size() != 3)) {
    return Status(sw::kWrongData);
  }
  const std::optional<Bytes> appParams = ApplicationParameters(f[4]);
  if (!appParams) return Status(sw::kWrongData);
  // This pointer goes into the card's list of load files, so it must not be used after a call that
  // adds or removes one. Installing an applet does not touch that list.
  const LoadFile* file = card_.FindLoadFile(f[0]);
  if (file == nullptr ||
      std::find(file->modules.begin(), file->modules.end(), f[1]) == file->modules.end()) {
    return Status(sw::kReferenceNotFound);
  }
  if (card_.AidInUse(f[2])) return Status(sw::kWrongData);
  std::unique_ptr<JavaCardApplet> applet;
  // The module decides the behaviour: the QVBA module gets the real applet, any other loaded
  // module a PlainApplet that can be selected but knows no commands.
  if (f[1] == QvbaApplet::kModule) {
    // The application parameters are the initial PIN as plain characters. C9 04 31 32 33 34 sets
    // the PIN 1234 and an empty value the default PIN. The length must be checked here, because
    // PinBlock silently drops what goes beyond 8 characters.
    if (appParams->size() > 8) return Status(sw::kWrongData);
    const std::string pin = appParams->empty() ? QvbaApplet::kDefaultPin
                                               : std::string(appParams->begin(), appParams->end());
    // The constructor rejects a PIN that IsPinBlock does not accept, such as one beginning with
    // FF. That has to become a status word rather than an exception leaving Transmit.
    try {
      applet = std::make_unique<QvbaApplet>(f[2], QvbaApplet::PinBlock(pin), 3);
    } catch (const std::invalid_argument&) {
      return Status(sw::kWrongData);
    }
  } else {
    applet = std::make_unique<PlainApplet>(f[2]);
  }
  applet->registration.loadFile = f[0];
  applet->registration.module = f[1];
  applet->registration.privileges = f[3][0];
  // An applet installed without the 08 bit exists and is listed, but JcopCard::Transmit passes
  // over it on SELECT until another INSTALL makes it selectable.
  applet->registration.lifeCycle = (what & gp::kForMakeSelectable) ? gp::kSelectable : gp::kInstalled;
  if (!card_.Install(std::move(applet))) return Status(sw::kWrongData);
  return WithStatus({0x00}, sw::kOk);
}

// Collects the blocks that follow INSTALL for load. P2 must count up from 00, and P1 80 marks the
// last block. A wrong number or too much data drops the whole load, so the host has to begin again
// with INSTALL.
Bytes CardManager::LoadBlock(const Apdu& a, const Bytes& data) {
  if (!loading_) return Status(sw::kConditionsNotSatisfied);
  if ((a.p1 != 0x00 && a.p1 != 0x80) || a.p2 != nextBlock_) {
    loading_ = false;
    loadData_.clear();
    return Status(sw::kWrongP1P2);
  }
  // The subtraction cannot wrap: this same check has kept loadData_ within the limit on every
  // earlier block.
  if (data.size() > kMaxLoadFileSize - loadData_.size()) {
    loading_ = false;
    loadData_.clear();
    return Status(sw::kNotEnoughMemory);
  }
  loadData_.insert(loadData_.end(), data.begin(), data.end());
  ++nextBlock_;
  if (a.p1 == 0x00) {
    // The block number is one byte and comes back to 0 after block FF. Without this test the next
    // block would pass as number 00 again.
    if (nextBlock_ == 0) {  // 256 blocks and no end
      loading_ = false;
      loadData_.clear();
      return Status(sw::kWrongP1P2);
    }
    return Status(sw::kOk);
  }
  return FinishLoad();
}

// Checks the collected file and enters it in the registry. The load is over whatever the outcome,
// and swapping the buffer out leaves loadData_ empty on every return.
Bytes CardManager::FinishLoad() {
  loading_ = false;
  Bytes file;
  file.swap(loadData_);
  size_t at = 0;
  size_t n = 0;
  // The load file: tag C4 with the CAP components (no DAP blocks: none is asked for).
  if (file.empty() || file[at++] != 0xC4 || !BerLength(file, &at, &n) || at + n != file.size()) {
    return Status(sw::kWrongData);
  }
  LoadFile parsed;
  if (!ParseComponents(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.end()), &parsed) ||
      parsed.aid != loadAid_) {
    return Status(sw::kWrongData);
  }
  // Modules are named by the host in INSTALL and listed by GET STATUS, so one malformed AID
  // refuses the whole file.
  for (const Bytes& m : parsed.modules) {
    if (!ValidAid(m)) return Status(sw::kWrongData);
  }
  if (!card_.AddLoadFile(std::move(parsed))) return Status(sw::kWrongData);
  return Status(sw::kOk);
}

// One AID may name an applet or a load file. Applets are tried first, and as the registry keeps
// all AIDs distinct the order cannot hide a load file.
Bytes CardManager::Delete(const Apdu& a, const Bytes& data) {
  if (a.p1 != 0x00 || (a.p2 != 0x00 && a.p2 != 0x80)) return Status(sw::kWrongP1P2);
  size_t at = 0;
  size_t n = 0;
  if (data.size() < 2 || data[at++] != 0x4F || !BerLength(data, &at, &n)) return Status(sw::kWrongData);
  const Bytes aid(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + n));
  // The card manager itself cannot be deleted; JcopCard relies on it staying at index 0.
  if (aid == kAid) return Status(sw::kConditionsNotSatisfied);
  if (card_.RemoveApplet(aid)) return WithStatus({0x00}, sw::kOk);
  if (card_.FindLoadFile(aid) != nullptr) {
    // P2 80 also deletes the applets created from the file. With P2 00 a file that still has
    // applets is refused with 69 85.
    if (!card_.RemoveLoadFile(aid, a.p2 == 0x80)) return Status(sw::kConditionsNotSatisfied);
    return WithStatus({0x00}, sw::kOk);
  }
  return Status(sw::kReferenceNotFound);
}

// Lists one part of the registry, chosen by P1: 80 the card manager, 40 the applets, 20 the load
// files, 10 the load files with their modules. A first call collects all matching entries in
// statusRest_, and each answer takes a page from its front. Later pages come from that snapshot,
// so an applet deleted in between is still listed.
Bytes CardManager::GetStatus(const Apdu& a, const Bytes& data) {
  // Bit 1 of P2 asks for the next page. The remaining bits choose the format: 00 plain, 02 with
  // tags, the latter only on a card with tagged_ set.
  const bool next = (a.p2 & 0x01) != 0;
  const uint8_t format = a.p2 & 0xFE;
  if (format != 0x00 && (format != 0x02 || !tagged_)) return Status(sw::kWrongP1P2);
  if (a.p1 != 0x80 && a.p1 != 0x40 && a.p1 != 0x20 && a.p1 != 0x10) return Status(sw::kWrongP1P2);
  if (!next) {
    // Search criteria: 4F and an AID prefix (4F 00: all).
    size_t at = 0;
    size_t n = 0;
    if (data.size() < 2 || data[at++] != 0x4F || !BerLength(data, &at, &n)) return Status(sw::kWrongData);
    const Bytes prefix(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + n));
    // An empty prefix matches every AID.
    auto matches = [&prefix](const Bytes& aid) {
      return aid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), aid.begin());
    };
    // Builds one entry in the requested format. A null pointer leaves its part out. For a 5-byte
    // AID the plain form is 1 + 5 + 1 + 1 = 8 bytes; the tagged form has 7 + 9 = 16 bytes inside
    // E3 10, so 18 in all.
    auto entry = [format](const Bytes& aid, uint8_t lifeCycle, uint8_t privileges, const Bytes* loadFile,
                          const std::vector<Bytes>* modules, const Bytes* version) {
      Bytes e;
      if (format == 0x00) {
        e.push_back(static_cast<uint8_t>(aid.size()));
        e.insert(e.end(), aid.begin(), aid.end());
        e.push_back(lifeCycle);
        e.push_back(privileges);
        if (modules != nullptr) {
          e.push_back(static_cast<uint8_t>(modules->size()));
          for (const Bytes& m : *modules) {
            e.push_back(static_cast<uint8_t>(m.size()));
            e.insert(e.end(), m.begin(), m.end());
          }
        }
        return e;
      }
      Bytes in = {0x4F, static_cast<uint8_t>(aid.size())};
      in.insert(in.end(), aid.begin(), aid.end());
      // Tag C5 holds three privilege bytes. The registry keeps one, so the other two are zero.
      in.insert(in.end(), {0x9F, 0x70, 0x01, lifeCycle, 0xC5, 0x03, privileges, 0x00, 0x00});
      if (loadFile != nullptr && !loadFile->empty()) {
        in.push_back(0xC4);
        in.push_back(static_cast<uint8_t>(loadFile->size()));
        in.insert(in.end(), loadFile->begin(), loadFile->end());
      }
      if (version != nullptr && version->size() == 2) in.insert(in.end(), {0xCE, 0x02, (*version)[0], (*version)[1]});
      if (modules != nullptr) {
        for (const Bytes& m : *modules) {
          in.push_back(0x84);
          in.push_back(static_cast<uint8_t>(m.size()));
          in.insert(in.end(), m.begin(), m.end());
        }
      }
      e = {0xE3, static_cast<uint8_t>(in.size())};
      e.insert(e.end(), in.begin(), in.end());
      return e;
    };
    statusRest_.clear();
    if (a.p1 == 0x80) {
      if (matches(kAid)) {
        statusRest_.push_back(entry(kAid, registration.lifeCycle, registration.privileges, nullptr, nullptr, nullptr));
      }
    } else if (a.p1 == 0x40) {
      for (JavaCardApplet* applet : card_.Applets()) {
        // The card manager is in the same list as the applets but is reported under P1 80 alone.
        if (applet == this || !matches(applet->Aid())) continue;
        const auto& r = applet->registration;
        statusRest_.push_back(entry(applet->Aid(), r.lifeCycle, r.privileges, &r.loadFile, nullptr, nullptr));
      }
    } else {
      for (const LoadFile& f : card_.LoadFiles()) {
        if (!matches(f.aid)) continue;
        statusRest_.push_back(entry(f.aid, gp::kLoaded, 0x00, nullptr, a.p1 == 0x10 ? &f.modules : nullptr,
                                    &f.version));
      }
    }
    if (statusRest_.empty()) return Status(sw::kReferenceNotFound);
    statusP1_ = a.p1;
    statusFormat_ = format;
  } else if (statusRest_.empty() || statusP1_ != a.p1 || statusFormat_ != format) {
    statusRest_.clear();
    return Status(sw::kReferenceNotFound);
  }
  Bytes out;
  size_t taken = 0;
  // Entries are never split. The first one is taken even if it is longer than a page, or the list
  // would never get shorter. With a page of 40 bytes and entries of 18, two go out (36 bytes) and
  // the third waits.
  while (taken < statusRest_.size() &&
         (taken == 0 || out.size() + statusRest_[taken].size() <= statusPage_)) {
    out.insert(out.end(), statusRest_[taken].begin(), statusRest_[taken].end());
    ++taken;
  }
  statusRest_.erase(statusRest_.begin(), statusRest_.begin() + static_cast<std::ptrdiff_t>(taken));
  return WithStatus(std::move(out), statusRest_.empty() ? sw::kOk : gp::kMoreData);
}

// Load reads these fields back in the same order. The session is left out: a restored card has no
// open channel.
void CardManager::Save(StateWriter& w) const {
  w.Short(cplc_);
  w.Raw(keys_.enc);
  w.Raw(keys_.mac);
  w.Raw(keys_.dek);
  w.U8(keys_.version);
  w.U16(counter_);
  w.U8(failures_);
}

// Reads into locals first and takes them over only when everything is in range, so a bad state
// leaves the object unchanged.
bool CardManager::Load(StateReader& r) {
  Bytes cplc;
  Keys keys;
  uint16_t counter = 0;
  uint8_t failures = 0;
  if (!r.Short(&cplc) || !r.Raw(16, &keys.enc) || !r.Raw(16, &keys.mac) || !r.Raw(16, &keys.dek) ||
      !r.U8(&keys.version) || !r.U16(&counter) || !r.U8(&failures)) {
    return false;
  }
  if (cplc.size() != kCplcSize) return r.Fail("card state: CPLC must be 42 bytes");
  if (failures > kMaxFailedAuthentications) return r.Fail("card state: failed authentications out of range");
  cplc_ = std::move(cplc);
  keys_ = std::move(keys);
  counter_ = counter;
  failures_ = failures;
  // Session keys derived from the previous keys and counter must not survive the change.
  EndSession();
  return true;
}

// --- an application without behaviour of its own ---------------------------------------

Bytes PlainApplet::Select(const Apdu& a) { return Outgoing(a, Fci(aid_, {})); }
// Selectable, but without commands: whatever the class, the answer is 6D 00.
Bytes PlainApplet::Process(const Apdu&) { return Status(sw::kInsNotSupported); }
void PlainApplet::Save(StateWriter& w) const { w.Short(aid_); }
bool PlainApplet::Load(StateReader& r) {
  Bytes aid;
  if (!r.Short(&aid)) return false;
  // The stricter limit of 5 bytes applies here, the same one INSTALL puts on application AIDs.
  if (!ValidAid(aid)) return r.Fail("card state: application AID is malformed");
  aid_ = std::move(aid);
  return true;
}

// --- QVBA ------------------------------------------------------------------------------

QvbaApplet::QvbaApplet(Bytes aid, os::SecretBytes pinBlock, uint8_t maxTries)
    : aid_(std::move(aid)), pin_(std::move(pinBlock)), tries_(maxTries) {
  // These checks throw because a bad argument is a mistake of the caller in code.
  // CardManager::Install turns the exception into 6A 80, and JcopCard's constructor lets it
  // through.
  if (aid_.empty() || aid_.size() > 16) throw std::invalid_argument("applet AID: 1 to 16 bytes");
  if (pin_.size() != 8 || !IsPinBlock(pin_.data())) {
    throw std::invalid_argument("QVBA PIN: 1 to 8 bytes other than FF");
  }
  if (!tries_.Valid()) throw std::invalid_argument("QVBA tries: 1 to 15");
}

// Left-aligns the PIN and fills up with FF, so 12 becomes 31 32 FF FF FF FF FF FF. An empty PIN
// gives a block of FF alone, which the constructor refuses.
os::SecretBytes QvbaApplet::PinBlock(const std::string& pin) {
  os::SecretBytes block(8, 0xFF);
  for (size_t i = 0; i < pin.size() && i < 8; ++i) block[i] = static_cast<uint8_t>(pin[i]);
  return block;
}

Bytes QvbaApplet::Select(const Apdu& a) { return Outgoing(a, Fci(aid_, {})); }

// The PIN commands are interindustry ones in class 00, while the store is read and written in the
// proprietary class 90. A known instruction in the wrong class gets 6E 00, an unknown one 6D 00.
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

// Reads exactly 8 bytes, so callers check the length first. As in SameBytes, the loop does not
// stop at the first difference.
bool QvbaApplet::Matches(const uint8_t* block) const {
  uint8_t diff = 0;
  for (size_t i = 0; i < 8; ++i) diff |= static_cast<uint8_t>(block[i] ^ pin_[i]);
  return diff == 0;
}

// P2 00 and 01 name the same single PIN.
Bytes QvbaApplet::Verify(const Apdu& a) {
  if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
  if (a.p2 > 0x01) return Status(sw::kReferenceNotFound);
  // An empty data field is a question, not an attempt: no PIN is compared and verified_ stays as
  // it is.
  if (a.data.empty()) return Status(verified_ ? sw::kOk : tries_.Remaining());
  if (a.data.size() != 8) return Status(sw::kWrongLength);
  // Must come before the comparison, so that a blocked card refuses the right PIN as well.
  if (tries_.Blocked()) return Status(sw::kAuthenticationBlocked);
  const uint16_t status = tries_.Present(Matches(a.data.data()));
  // A failed attempt also takes away a verification gained earlier.
  verified_ = status == sw::kOk;
  return Status(status);
}

// The 18 bytes are two PIN blocks with a length byte 08 before each: the current PIN at d + 1, the
// new one at d + 10.
Bytes QvbaApplet::ChangePin(const Apdu& a) {
  if (a.p1 != 0x00) return Status(sw::kWrongP1P2);
  if (a.p2 > 0x01) return Status(sw::kReferenceNotFound);
  if (a.data.size() != 18) return Status(sw::kWrongLength);
  const uint8_t* d = a.data.data();
  // The new PIN is checked before the old one is tried, so a badly formed command costs no
  // attempt.
  if (d[0] != 0x08 || d[9] != 0x08 || !IsPinBlock(d + 10)) return Status(sw::kWrongData);
  if (tries_.Blocked()) return Status(sw::kAuthenticationBlocked);
  // A wrong current PIN counts against the same retry counter as VERIFY, so this command offers no
  // extra guesses.
  const uint16_t status = tries_.Present(Matches(d + 1));
  verified_ = false;  // the new PIN is verified by its own VERIFY
  if (status != sw::kOk) return Status(status);
  pin_.assign(d + 10, d + 18);
  return Status(sw::kOk);
}

Bytes QvbaApplet::ReadStore(const Apdu& a) {
  if (!a.data.empty() || !a.hasLe) return Status(sw::kWrongLength);
  if (!verified_) return Status(sw::kSecurityNotSatisfied);
  // P1 and P2 form a 16-bit offset: 00 E6 is 230.
  const size_t offset = (static_cast<size_t>(a.p1) << 8) | a.p2;
  if (offset >= store_.size()) return Status(sw::kOffsetOutside);
  const size_t available = store_.size() - offset;
  // With a store of 240 bytes, offset 230 and Le 14 (20 bytes) give the last 10 bytes with 62 82.
  // With Le 00 the same 10 bytes come with 90 00, since the host asked for whatever is there.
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
  // All or nothing: at offset 236 only 4 bytes are left, so 5 bytes of data get 6A 84 and nothing
  // is written. The offset check above keeps the subtraction from wrapping.
  if (a.data.size() > store_.size() - offset) return Status(sw::kNotEnoughMemory);
  std::copy(a.data.begin(), a.data.end(), store_.begin() + static_cast<std::ptrdiff_t>(offset));
  return Status(sw::kOk);
}

// The verified flag is not part of the state, and Load clears it. The retry counter is, so a
// blocked PIN stays blocked across saving and loading.
void QvbaApplet::Save(StateWriter& w) const {
  w.Short(aid_);
  w.Raw(pin_);
  tries_.Save(w);
  w.Raw(store_);
}

// Like CardManager::Load, this changes the object only after all fields have been read and
// checked. It repeats the constructor's checks, since assigning the members goes past the
// constructor.
bool QvbaApplet::Load(StateReader& r) {
  Bytes aid, store;
  os::SecretBytes pin;
  RetryCounter tries;
  if (!r.Short(&aid) || !r.Raw(8, &pin) || !tries.Load(r) || !r.Raw(kStoreSize, &store)) {
    return false;
  }
  if (aid.empty() || aid.size() > 16 || !IsPinBlock(pin.data()) || !tries.Valid()) {
    return r.Fail("card state: QVBA applet is malformed");
  }
  aid_ = std::move(aid);
  pin_ = std::move(pin);
  tries_ = tries;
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
  // An identifier longer than 8 bytes is cut and a shorter one leaves zeros. Byte 0 of the
  // identifier lands at CPLC byte 10, byte 7 at byte 17.
  for (size_t i = 0; i < 8 && i < identifier.size(); ++i) c[10 + i] = identifier[i];
  c[18] = 0x47;
  c[19] = 0x92;
  return c;
}

JcopCard::JcopCard() : JcopCard(Personalisation{}) {}

namespace {

// The key derivation reads 16 bytes from each key without checking, so the length is enforced
// here, before a CardManager exists.
CardManager::Keys ManagerKeys(const Bytes& enc, const Bytes& mac, const Bytes& dek, uint8_t version) {
  if (enc.size() != 16 || mac.size() != 16 || dek.size() != 16) {
    throw std::invalid_argument("card manager keys: 16 bytes each");
  }
  CardManager::Keys k;
  k.enc.assign(enc.begin(), enc.end());
  k.mac.assign(mac.begin(), mac.end());
  k.dek.assign(dek.begin(), dek.end());
  k.version = version;
  return k;
}

// The registry entry of the package that the preinstalled applet belongs to. It stands for a file
// that never came through LOAD, and lets the host install further instances or delete it.
LoadFile QvbaLoadFile() { return LoadFile{QvbaApplet::kLoadFile, {QvbaApplet::kModule}, {0x01, 0x00}}; }

// Gives a QVBA applet the registry data that INSTALL would have set. LoadState uses it too, for
// states that hold no registry.
void RegisterQvba(JavaCardApplet& applet) {
  applet.registration.loadFile = QvbaApplet::kLoadFile;
  applet.registration.module = QvbaApplet::kModule;
  applet.registration.privileges = 0x00;
  applet.registration.lifeCycle = gp::kSelectable;
}

}  // namespace

JcopCard::JcopCard(const Personalisation& p) {
  if (p.identifier.size() != 8) throw std::invalid_argument("JCOP identifier must be 8 bytes");
  if (p.pin.empty() || p.pin.size() > 8) throw std::invalid_argument("QVBA PIN: 1 to 8 bytes");
  if (p.record && p.record->size() > QvbaApplet::kStoreSize) {
    throw std::invalid_argument("QVBA store holds 240 bytes");
  }
  // The card manager must be the first applet: index 0 is selected after a reset, cannot be
  // removed and is what manager_ points to. The list owns it; manager_ is just a shortcut.
  auto manager = std::make_unique<CardManager>(Cplc(p.identifier),
                                               ManagerKeys(p.enc, p.mac, p.dek, p.keyVersion), *this);
  manager_ = manager.get();
  applets_.push_back(std::move(manager));
  // Without the applet the card holds the card manager alone and no load file.
  if (!p.applet) return;
  auto qvba = std::make_unique<QvbaApplet>(p.aid, QvbaApplet::PinBlock(p.pin), p.maxTries);
  if (p.blocked) qvba->SetTriesLeft(0);
  // A record shorter than the store fills its beginning; the check above keeps a longer one from
  // running past the end.
  if (p.record) std::copy(p.record->begin(), p.record->end(), qvba->Store().begin());
  RegisterQvba(*qvba);
  // Added before the applet, so that Install also refuses an applet AID equal to that of the load
  // file.
  loadFiles_.push_back(QvbaLoadFile());
  if (!Install(std::move(qvba))) throw std::invalid_argument("applet AID in use");
}

JcopCard::~JcopCard() = default;

// Gives the first QVBA applet when the host has installed several, and null when there is none.
QvbaApplet* JcopCard::Qvba() {
  for (auto& a : applets_) {
    if (auto* q = dynamic_cast<QvbaApplet*>(a.get())) return q;
  }
  return nullptr;
}

// Applets and load files share one set of AIDs. DELETE depends on that, as it gets an AID without
// being told which kind it names.
bool JcopCard::AidInUse(const Bytes& aid) const {
  for (const auto& a : applets_) {
    if (a->Aid() == aid) return true;
  }
  return FindLoadFile(aid) != nullptr;
}

// Takes ownership in any case: an applet whose AID is in use is destroyed on return.
bool JcopCard::Install(std::unique_ptr<JavaCardApplet> applet) {
  if (AidInUse(applet->Aid())) return false;
  applets_.push_back(std::move(applet));
  return true;
}

// The pointer is valid until the list of load files changes.
const LoadFile* JcopCard::FindLoadFile(const Bytes& aid) const {
  for (const LoadFile& f : loadFiles_) {
    if (f.aid == aid) return &f;
  }
  return nullptr;
}

JavaCardApplet* JcopCard::FindApplet(const Bytes& aid) {
  for (auto& a : applets_) {
    if (a->Aid() == aid) return a.get();
  }
  return nullptr;
}

bool JcopCard::AddLoadFile(LoadFile file) {
  if (AidInUse(file.aid)) return false;
  loadFiles_.push_back(std::move(file));
  return true;
}

// Starts at 1, so the card manager is out of reach.
bool JcopCard::RemoveApplet(const Bytes& aid) {
  for (size_t i = 1; i < applets_.size(); ++i) {
    if (applets_[i]->Aid() != aid) continue;
    applets_.erase(applets_.begin() + static_cast<std::ptrdiff_t>(i));
    // Keeps selected_ on the same applet after the erase. With applet 3 selected, removing applet
    // 2 makes it index 2; removing applet 3 itself falls back to the card manager.
    if (selected_ == i) selected_ = 0;
    else if (selected_ > i) --selected_;
    return true;
  }
  return false;
}

bool JcopCard::RemoveLoadFile(const Bytes& aid, bool related) {
  // The AIDs are collected first because RemoveApplet shifts the indices of the list being walked.
  std::vector<Bytes> dependants;
  for (size_t i = 1; i < applets_.size(); ++i) {
    if (applets_[i]->registration.loadFile == aid) dependants.push_back(applets_[i]->Aid());
  }
  // Refused before anything is removed, so an applet never loses its load file. The caller has
  // already made sure that the file exists.
  if (!dependants.empty() && !related) return false;
  for (const Bytes& d : dependants) RemoveApplet(d);
  loadFiles_.erase(std::remove_if(loadFiles_.begin(), loadFiles_.end(),
                                  [&aid](const LoadFile& f) { return f.aid == aid; }),
                   loadFiles_.end());
  return true;
}

std::vector<JavaCardApplet*> JcopCard::Applets() {
  std::vector<JavaCardApplet*> out;
  for (auto& a : applets_) out.push_back(a.get());
  return out;
}

void JcopCard::Reset() {
  for (auto& a : applets_) a->Reset();
  selected_ = 0;
}

// Entry point for each command: it parses, refuses classes the card never serves, handles SELECT
// by name itself and passes everything else to the selected applet.
Bytes JcopCard::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  if (!parsed) return Status(sw::kWrongLength);
  const Apdu& a = *parsed;
  if (a.cla == 0xFF) return Status(sw::kClaNotSupported);
  // Logical channel bits of the first interindustry classes and of the GlobalPlatform
  // classes 8x.
  if ((a.cla & 0x40) != 0 || (a.cla & 0x03) != 0) return Status(sw::kChannelNotSupported);
  if (a.cla == 0x00 && a.ins == 0xA4 && a.p1 == 0x04) {
    // SELECT by DF name: P2 00 first or only occurrence, 02 next; answer FCI. A selection
    // ends the card manager's secure channel.
    manager_->EndSession();
    // The channel is already closed at this point, so a refused SELECT ends it as well. The
    // selected applet, however, changes only on a match.
    if (a.p2 != 0x00 && a.p2 != 0x02) return Status(sw::kWrongP1P2);
    if (a.data.size() < 5 || a.data.size() > 16) return Status(sw::kFileNotFound);
    // With P2 02 the search goes on behind the current applet: if index 1 is selected it starts at
    // 2, and it does not wrap round to the beginning.
    const size_t start = a.p2 == 0x02 ? selected_ + 1 : 0;
    for (size_t i = start; i < applets_.size(); ++i) {
      const Bytes& aid = applets_[i]->Aid();
      // Applets not yet made selectable are skipped. The card manager is exempt, because its life
      // cycle value is of another kind and would never equal kSelectable.
      if (applets_[i]->registration.lifeCycle != gp::kSelectable && i != 0) continue;
      // A partial AID matches from the left, and the first hit in list order wins. Since the card
      // manager is first, a prefix it shares with an applet selects the card manager when P2 is
      // 00.
      if (aid.size() >= a.data.size() && std::equal(a.data.begin(), a.data.end(), aid.begin())) {
        selected_ = i;
        return applets_[i]->Select(a);
      }
    }
    return Status(sw::kFileNotFound);
  }
  return applets_[selected_]->Process(a);
}

// State (version 2): u8 count of load files, each Short AID, Short version, u8 count of
// modules and Short each; u8 count of applets (the card manager first), each Short kind,
// its own bytes, then its registration: Short load file, Short module, u8 privileges, u8
// life cycle. Version 1 (before the card manager's registry) held the applets alone.
Bytes JcopCard::SaveState() const {
  StateWriter w(kStateTag, kStateVersion);
  w.U8(static_cast<uint8_t>(loadFiles_.size()));
  for (const LoadFile& f : loadFiles_) {
    w.Short(f.aid);
    w.Short(f.version);
    w.U8(static_cast<uint8_t>(f.modules.size()));
    for (const Bytes& m : f.modules) w.Short(m);
  }
  w.U8(static_cast<uint8_t>(applets_.size()));
  for (const auto& a : applets_) {
    // The kind comes before the applet's own bytes because LoadState must create the right type
    // before it can read them.
    w.Short(a->Kind());
    a->Save(w);
    w.Short(a->registration.loadFile);
    w.Short(a->registration.module);
    w.U8(a->registration.privileges);
    w.U8(a->registration.lifeCycle);
  }
  return w.Finish();
}

// Builds complete new lists beside the old ones and swaps them in at the very end, so a state that
// fails anywhere leaves the card as it was.
bool JcopCard::LoadState(const Bytes& state, std::string* error) {
  uint16_t version = kStateVersion;
  {
    StateReader probe(state, kStateTag, kStateVersion);
    // Version 1 is chosen only if the state cannot be opened as version 2 but can as version 1. A
    // state that is neither stays at 2, and the reader below then supplies the error.
    if (!probe.Ok() && StateReader(state, kStateTag, 1).Ok()) version = 1;
  }
  StateReader r(state, kStateTag, version);
  std::vector<std::unique_ptr<JavaCardApplet>> applets;
  std::vector<LoadFile> files;
  // Looks through the entries read so far, applets and load files alike, to keep the rule of
  // AidInUse for the new lists, which AidInUse itself cannot see yet.
  auto repeated = [&](const Bytes& aid) {
    for (const auto& other : applets) {
      if (other->Aid() == aid) return true;
    }
    for (const LoadFile& f : files) {
      if (f.aid == aid) return true;
    }
    return false;
  };
  uint8_t count = 0;
  if (r.Ok() && version == 2 && r.U8(&count)) {
    for (uint8_t i = 0; r.Ok() && i < count; ++i) {
      LoadFile f;
      uint8_t modules = 0;
      if (!r.Short(&f.aid) || !r.Short(&f.version) || !r.U8(&modules)) break;
      for (uint8_t m = 0; r.Ok() && m < modules; ++m) {
        Bytes module;
        if (r.Short(&module)) f.modules.push_back(std::move(module));
      }
      if (!r.Ok()) break;
      if (!ValidAid(f.aid) || repeated(f.aid)) {
        r.Fail("card state: load file " + std::to_string(i) + " is malformed");
        break;
      }
      files.push_back(std::move(f));
    }
  }
  if (r.Ok() && r.U8(&count)) {
    for (uint8_t i = 0; r.Ok() && i < count; ++i) {
      std::string kind;
      if (!r.Short(&kind)) break;
      std::unique_ptr<JavaCardApplet> applet;
      // The card manager has to come first and may occur only there; the cast to CardManager at
      // the end relies on it. The constructor arguments here and below are just starting values,
      // which Load replaces.
      if (i == 0 && kind == "isd") {
        applet = std::make_unique<CardManager>(Bytes(CardManager::kCplcSize, 0),
                                               ManagerKeys(kGpTestKey, kGpTestKey, kGpTestKey, 0xFF), *this);
      } else if (i > 0 && kind == "qvba") {
        applet = std::make_unique<QvbaApplet>(QvbaApplet::kDefaultAid, QvbaApplet::PinBlock("0"), 3);
      } else if (i > 0 && kind == "plain" && version == 2) {
        applet = std::make_unique<PlainApplet>(Bytes(5, 0));
      } else {
        r.Fail("card state: applet " + std::to_string(i) + " of unknown kind \"" + kind + "\"");
        break;
      }
      // A version 1 state has no keys, so the card manager is created again with the CPLC read
      // from it and the test keys, key version FF.
      if (version == 1 && i == 0) {
        Bytes cplc;  // version 1: the CPLC alone
        if (!r.Short(&cplc)) break;
        if (cplc.size() != CardManager::kCplcSize) {
          r.Fail("card state: CPLC must be 42 bytes");
          break;
        }
        applet = std::make_unique<CardManager>(cplc, ManagerKeys(kGpTestKey, kGpTestKey, kGpTestKey, 0xFF),
                                               *this);
      } else if (!applet->Load(r)) {
        break;
      }
      if (version == 2) {
        auto& reg = applet->registration;
        if (!r.Short(&reg.loadFile) || !r.Short(&reg.module) || !r.U8(&reg.privileges) ||
            !r.U8(&reg.lifeCycle)) {
          break;
        }
      } else if (i > 0) {
        // Version 1 knew no other applet kind than QVBA, so its registration can be filled in
        // here.
        RegisterQvba(*applet);
      }
      if (repeated(applet->Aid())) r.Fail("card state: applet AID repeated");
      // Also reached after a repeated AID; the failed reader then ends the loop and the new list
      // is discarded.
      applets.push_back(std::move(applet));
    }
    if (r.Ok() && applets.empty()) r.Fail("card state: no card manager");
    r.End();
  }
  if (!r.Ok()) {
    if (error != nullptr) *error = r.Error();
    return false;
  }
  // The applets of a version 1 state were just registered to this load file, so it must be in the
  // registry too, or INSTALL and DELETE would not find it.
  if (version == 1 && applets.size() > 1) files.push_back(QvbaLoadFile());
  applets_ = std::move(applets);
  loadFiles_ = std::move(files);
  // The old card manager is gone with the old list, so the shortcut has to be set anew before
  // anything uses it.
  manager_ = static_cast<CardManager*>(applets_[0].get());
  // The old selected_ may point beyond the new list; the reset puts it back on the card manager.
  Reset();
  return true;
}

}  // namespace sim
