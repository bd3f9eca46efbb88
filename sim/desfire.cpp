// The DESFire EV1 card.
#include "sim/desfire.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/aes.h"
#include "crypto/crc32.h"
#include "crypto/des.h"
#include "os/random.h"
#include "sim/card_state.h"
#include "sim/contactless.h"

namespace sim {
namespace {

// Native status codes (SW2 after 91).
namespace st {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kIllegalCommand = 0x1C;
constexpr uint8_t kIntegrity = 0x1E;
constexpr uint8_t kNoSuchKey = 0x40;
constexpr uint8_t kLength = 0x7E;
constexpr uint8_t kPermission = 0x9D;
constexpr uint8_t kAppNotFound = 0xA0;
constexpr uint8_t kAuthentication = 0xAE;
constexpr uint8_t kMoreFrames = 0xAF;
constexpr uint8_t kBoundary = 0xBE;
constexpr uint8_t kAborted = 0xCA;
constexpr uint8_t kCount = 0xCE;
constexpr uint8_t kDuplicate = 0xDE;
constexpr uint8_t kParameter = 0x9E;
constexpr uint8_t kFileNotFound = 0xF0;
}  // namespace st

namespace cmd {
// Transmit passes the INS byte of a class 90 APDU on unchanged, and these values are matched
// against it. kAdditionalFrame has the same value as st::kMoreFrames: the card announces a further
// frame with AF and the host continues with AF.
constexpr uint8_t kSelectApplication = 0x5A;
constexpr uint8_t kAuthenticateAes = 0xAA;
constexpr uint8_t kAdditionalFrame = 0xAF;
constexpr uint8_t kReadData = 0xBD;
constexpr uint8_t kWriteData = 0x3D;
constexpr uint8_t kChangeKey = 0xC4;
constexpr uint8_t kGetVersion = 0x60;
constexpr uint8_t kGetApplicationIds = 0x6A;
constexpr uint8_t kGetFileIds = 0x6F;
constexpr uint8_t kGetFileSettings = 0xF5;
constexpr uint8_t kGetKeySettings = 0x45;
constexpr uint8_t kGetKeyVersion = 0x64;
constexpr uint8_t kAuthenticateLegacy = 0x0A;
constexpr uint8_t kCreateApplication = 0xCA;
constexpr uint8_t kCreateStdDataFile = 0xCD;
constexpr uint8_t kCommit = 0xC7;
}  // namespace cmd

constexpr uint8_t kClaNative = 0x90;
constexpr size_t kFrameData = 59;  // data bytes of one answer frame
// In file rights E grants access without authentication; in the change-key nibble of key settings
// ChangeKey reads it as "the key to be changed". F can match no key, since an application has at
// most 14 keys, numbered 0 to 13.
constexpr uint8_t kFree = 0xE;
constexpr uint8_t kNever = 0xF;
// Key settings of the logon application: keys changed after authenticating with the key
// itself (E); master key changeable, free directory listing, create and delete with the
// master key, configuration changeable (B).
constexpr uint8_t kLogonKeySettings = 0xEB;
// Bit 0 lets the PICC key be changed, bit 2 lets applications be created without authentication.
constexpr uint8_t kPiccKeySettings = 0x0F;

constexpr const char* kStateTag = "desfire-ev1";
// SaveState and LoadState share this tag and version, so their field order must change together.
constexpr uint16_t kStateVersion = 1;

// The status goes after the data, so an answer without data is just two bytes. Methods of the
// class must write sim::Native, because DesfireCard::Native hides this name there.
Bytes Native(uint8_t status, Bytes data = {}) {
  data.push_back(0x91);
  data.push_back(status);
  return data;
}

// Least significant byte first: 30 00 00 is 48. The caller must have checked that three bytes are
// there.
uint32_t Le24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}

void PutLe24(Bytes* out, size_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v >> 16));
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// AES-128-CBC over whole blocks in place, from the chaining value *chain, which is left
// at the last ciphertext block.
void Cbc(bool encrypt, const uint8_t* key, std::array<uint8_t, 16>* chain, uint8_t* data,
         size_t blocks) {
  AesContext ctx;
  AesInit(&ctx, kAesModeCbc, 16, key, chain->data());
  if (encrypt) {
    AesEncryptBlocks(&ctx, data, blocks);
  } else {
    AesDecryptBlocks(&ctx, data, blocks);
  }
  // Carrying the chaining value out lets a later call continue the same stream: the challenge, the
  // host's reply and the card's final answer of one AES authentication form a single CBC chain
  // across two commands.
  std::copy(ctx.ucChain, ctx.ucChain + 16, chain->begin());
  AesWipe(&ctx);
}

// Two-key triple DES (single DES when the halves are equal) on whole 8-byte blocks, ECB:
// the native authentication chains by hand.
void Des(bool encrypt, const uint8_t* key, uint8_t* data, size_t blocks) {
  int schedule[kDesScheduleInts];
  KeyInit(key, 16, encrypt ? 0 : 1, schedule);
  DES_ECB(data, static_cast<int>(blocks * 8), data, schedule);
  // The schedule is derived from the key, so it is wiped before the stack frame is left.
  SecureWipe(schedule, sizeof(schedule));
}

// With at most 14 keys the count never reaches bit 7, so both fit one byte: 0x82 is two keys of
// the legacy kind.
constexpr uint8_t kLegacyKeyFlag = 0x80;  // saved state: the key count's bit 7

// Rotates by one byte, so 01 02 03 becomes 02 03 01. The input must not be empty.
os::SecretBytes RotateLeft(const os::SecretBytes& in) {
  os::SecretBytes out(in.begin() + 1, in.end());
  out.push_back(in[0]);
  return out;
}

// 00 00 00 selects the PICC itself, so no application may own it.
bool ValidAid(const Bytes& aid) { return aid.size() == 3 && aid != Bytes(3, 0x00); }

}  // namespace

DesfireCard::DesfireCard() : DesfireCard(Personalisation{}) {}

// Keys and UID are checked before anything is built from them. Without p.application the card has
// only its PICC key, which is the empty base that LoadState fills.
DesfireCard::DesfireCard(const Personalisation& p) : uid_(p.uid) {
  if (p.uid.size() != 7) throw std::invalid_argument("DESFire UID must be 7 bytes");
  if (p.piccKey.size() != 16 || p.masterKey.size() != 16) {
    throw std::invalid_argument("DESFire keys are 16 bytes (AES-128)");
  }
  piccKeys_.assign(1, Key{os::SecretBytes(p.piccKey.begin(), p.piccKey.end()), 0});
  if (!p.application) return;
  if (p.pin.empty() || p.pin.size() > 8) throw std::invalid_argument("DESFire PIN: 1 to 8 bytes");
  if (p.record && p.record->size() > kCredentialFileSize) {
    throw std::invalid_argument("DESFire credential file holds 48 bytes");
  }
  // A shorter record is padded with zeros, so the file has the same size whatever the record's
  // length.
  Bytes content(kCredentialFileSize, 0x00);
  if (p.record) std::copy(p.record->begin(), p.record->end(), content.begin());
  // Keys are numbered by their place in this list: the master key is 0 and the PIN key 1.
  const bool ok =
      AddApplication(p.aid, kLogonKeySettings,
                     {os::SecretBytes(p.masterKey.begin(), p.masterKey.end()), PinKey(p.pin)}) &&
      AddStandardFile(p.aid, 0, AccessRights(kPinKeyNumber, kPinKeyNumber, kPinKeyNumber, 0),
                      content);
  // Key sizes and file content are already right at this point, which leaves the identifier as the
  // cause of a failure.
  if (!ok) throw std::invalid_argument("DESFire application identifier must be 3 bytes, not 0");
}

Bytes DesfireCard::DefaultAtr() {
  // PC/SC part 3 ATR of an ISO 14443-4 card: 3B 81 80 01, the ATS's historical byte 80,
  // TCK 80. data/carddb.txt names it "DESfire".
  return {0x3B, 0x81, 0x80, 0x01, 0x80, 0x80};
}

// The PIN bytes fill the start of both 8-byte halves, the rest staying zero: "12" gives 31 32 and
// six zeros, twice. Bytes after the eighth are ignored here; the constructor refuses such a PIN
// beforehand.
os::SecretBytes DesfireCard::PinKey(const std::string& pin) {
  os::SecretBytes key(16, 0x00);
  for (size_t i = 0; i < pin.size() && i < 8; ++i) {
    key[i] = static_cast<uint8_t>(pin[i]);
    key[i + 8] = static_cast<uint8_t>(pin[i]);
  }
  return key;
}

// Assembles the application aside and appends it last, so a key of the wrong size leaves the card
// unchanged. Key versions start at 0; callers that need other versions or legacy keys set them
// afterwards on apps_.back(). Appending may move the stored applications, so pointers from Find or
// Current must not be kept across this call.
bool DesfireCard::AddApplication(const Bytes& aid, uint8_t keySettings,
                                 std::vector<os::SecretBytes> keys) {
  if (!ValidAid(aid) || Find(aid) != nullptr || keys.empty() || keys.size() > 14 ||
      apps_.size() >= 28) {
    return false;
  }
  Application app;
  app.aid = aid;
  app.keySettings = keySettings;
  for (auto& k : keys) {
    if (k.size() != 16) return false;
    app.keys.push_back(Key{std::move(k), 0});
  }
  apps_.push_back(std::move(app));
  return true;
}

// Returns false for an unknown application and a duplicate number as well as for values out of
// range. The limit of 0xFFFF bytes lets SaveState write the size as 16 bits.
bool DesfireCard::AddStandardFile(const Bytes& aid, uint8_t file, uint16_t access, Bytes content) {
  Application* app = Find(aid);
  if (app == nullptr || file > 31 || content.empty() || content.size() > 0xFFFF) return false;
  for (const File& f : app->files) {
    if (f.number == file) return false;
  }
  app->files.push_back(File{file, access, std::move(content)});
  return true;
}

// Looks the file up without regard to selection, authentication or access rights, unlike ReadData,
// and returns a copy.
std::optional<Bytes> DesfireCard::FileContent(const Bytes& aid, uint8_t file) const {
  const Application* app = Find(aid);
  if (app == nullptr) return std::nullopt;
  for (const File& f : app->files) {
    if (f.number == file) return f.content;
  }
  return std::nullopt;
}

// Identifier 00 00 00 stands for the PICC, which has key 0 alone.
std::optional<os::SecretBytes> DesfireCard::KeyValue(const Bytes& aid, uint8_t key) const {
  if (aid == Bytes(3, 0x00)) {
    if (key != 0) return std::nullopt;
    return piccKeys_[0].value;
  }
  const Application* app = Find(aid);
  if (app == nullptr || key >= app->keys.size()) return std::nullopt;
  return app->keys[key].value;
}

// At most one entry can match, because AddApplication refuses a duplicate identifier.
DesfireCard::Application* DesfireCard::Find(const Bytes& aid) {
  for (auto& a : apps_) {
    if (a.aid == aid) return &a;
  }
  return nullptr;
}

const DesfireCard::Application* DesfireCard::Find(const Bytes& aid) const {
  for (const auto& a : apps_) {
    if (a.aid == aid) return &a;
  }
  return nullptr;
}

// A negative index means the PICC level, reported as null. An index is kept rather than a pointer
// because it stays right when apps_ grows; LoadState, which replaces the list, resets it.
DesfireCard::Application* DesfireCard::Current() {
  return selected_ < 0 ? nullptr : &apps_[static_cast<size_t>(selected_)];
}

const DesfireCard::Application* DesfireCard::Current() const {
  return selected_ < 0 ? nullptr : &apps_[static_cast<size_t>(selected_)];
}

// Ends both a finished and a half-done authentication, but keeps the selection and any queued
// frames.
void DesfireCard::Deauthenticate() {
  authKey_ = -1;
  sessionKey_.clear();
  pending_.reset();
}

// Clears what does not outlive a session; keys, applications and files stay.
void DesfireCard::Reset() {
  Deauthenticate();
  selected_ = -1;
  moreFrames_.clear();
  pendingWrite_.reset();
}

// --- dispatch --------------------------------------------------------------------------

Bytes DesfireCard::Transmit(const Bytes& command) {
  const std::optional<Apdu> parsed = ParseApdu(command);
  if (!parsed) return contactless::Status(contactless::sw::kWrongLength);
  const Apdu& a = *parsed;
  // Class FF is answered on the reader's behalf without reaching the native commands, so it
  // neither breaks off a chain nor ends an authentication.
  if (a.cla == contactless::kClaReader) {
    if (a.ins == contactless::kInsGetData) return contactless::GetData(a, uid_, {0x80});
    return contactless::Status(contactless::sw::kInsNotSupported);
  }
  if (a.cla != kClaNative) return contactless::Status(contactless::sw::kClaNotSupported);
  if (a.p1 != 0x00 || a.p2 != 0x00) return contactless::Status(contactless::sw::kWrongP1P2);
  return Native(a.ins, Bytes(a.data.begin(), a.data.end()));
}

// Runs one native command. AF continues whichever chain is open: an authentication, a write or a
// long answer. At most one can be open, because any other command clears all three before it may
// start its own.
Bytes DesfireCard::Native(uint8_t command, const Bytes& p) {
  if (command == cmd::kAdditionalFrame) {
    if (pending_) return AuthenticateFinish(p);
    if (pendingWrite_) return ContinueWrite(p);
    if (!moreFrames_.empty()) {
      // A request for the next answer frame carries no data; if it does, the frames still queued
      // are lost.
      if (!p.empty()) {
        moreFrames_.clear();
        return sim::Native(st::kLength);
      }
      // Queued frames already end in their own status, so they go out as they are.
      Bytes frame = std::move(moreFrames_.front());
      moreFrames_.erase(moreFrames_.begin());
      return frame;
    }
    return sim::Native(st::kIllegalCommand);
  }
  // Any other command breaks off a chain in progress.
  const bool broken = pending_.has_value();
  moreFrames_.clear();
  pendingWrite_.reset();
  // Only a half-done authentication is undone here. Breaking off a long read or write leaves the
  // authenticated key in force.
  if (broken) Deauthenticate();
  switch (command) {
    case cmd::kSelectApplication: return SelectApplication(p);
    case cmd::kAuthenticateAes: return AuthenticateStart(p, false);
    case cmd::kAuthenticateLegacy: return AuthenticateStart(p, true);
    case cmd::kCreateApplication: return CreateApplication(p);
    case cmd::kCreateStdDataFile: return CreateStdDataFile(p);
    // WriteData stores into standard files directly, so nothing waits to be committed and only the
    // selection is checked.
    case cmd::kCommit:
      if (!p.empty()) return sim::Native(st::kLength);
      return sim::Native(Current() != nullptr ? st::kOk : st::kPermission);
    case cmd::kReadData: return ReadData(p);
    case cmd::kWriteData: return WriteData(p);
    case cmd::kChangeKey: return ChangeKey(p);
    case cmd::kGetVersion:
      if (!p.empty()) return sim::Native(st::kLength);
      return GetVersion();
    case cmd::kGetApplicationIds: {
      if (!p.empty()) return sim::Native(st::kLength);
      if (Current() != nullptr) return sim::Native(st::kPermission);
      Bytes ids;
      for (const auto& app : apps_) ids.insert(ids.end(), app.aid.begin(), app.aid.end());
      // Three bytes per application: 20 of them make 60 bytes, so the last identifier is split,
      // with 59 bytes in the first frame and one in the second.
      return Respond(std::move(ids));
    }
    case cmd::kGetFileIds: {
      if (!p.empty()) return sim::Native(st::kLength);
      const Application* app = Current();
      if (app == nullptr) return sim::Native(st::kPermission);
      Bytes ids;
      for (const auto& f : app->files) ids.push_back(f.number);
      // File numbers are unique and at most 31, so the list has at most 32 bytes and fits one
      // frame without Respond.
      return sim::Native(st::kOk, std::move(ids));
    }
    case cmd::kGetFileSettings: {
      if (p.size() != 1) return sim::Native(st::kLength);
      const Application* app = Current();
      if (app == nullptr) return sim::Native(st::kPermission);
      for (const auto& f : app->files) {
        if (f.number != p[0]) continue;
        // Standard data file, plain communication, access rights LSB first, size.
        Bytes out = {0x00, 0x00, static_cast<uint8_t>(f.access & 0xFF),
                     static_cast<uint8_t>(f.access >> 8)};
        PutLe24(&out, f.content.size());
        return sim::Native(st::kOk, std::move(out));
      }
      return sim::Native(st::kFileNotFound);
    }
    case cmd::kGetKeySettings: {
      if (!p.empty()) return sim::Native(st::kLength);
      const Application* app = Current();
      // The PICC has one AES key: 0x80 for the kind and 1 for the count.
      if (app == nullptr) return sim::Native(st::kOk, {kPiccKeySettings, 0x81});
      // The number of keys, with bit 7 set: AES keys.
      return sim::Native(st::kOk, {app->keySettings,
                                   static_cast<uint8_t>(0x80 | app->keys.size())});
    }
    case cmd::kGetKeyVersion: {
      if (p.size() != 1) return sim::Native(st::kLength);
      const std::vector<Key>& keys = CurrentKeys();
      // At PICC level the two upper bits of the key number are dropped, so C0 means key 0. Within
      // an application they count, and C0 is no such key. AuthenticateStart and ChangeKey do the
      // same.
      const uint8_t k = Current() == nullptr ? static_cast<uint8_t>(p[0] & 0x3F) : p[0];
      if (k >= keys.size()) return sim::Native(st::kNoSuchKey);
      return sim::Native(st::kOk, {keys[k].version});
    }
    default:
      return sim::Native(st::kIllegalCommand);
  }
}

// The returned reference points into the card, so ChangeKey stores the new key through it.
std::vector<DesfireCard::Key>& DesfireCard::CurrentKeys() {
  Application* app = Current();
  return app != nullptr ? app->keys : piccKeys_;
}

// Splits a long answer into frames of 59 data bytes. For 130 bytes the first 59 are returned with
// AF, and 59 with AF and 12 with 00 are queued for the AF commands that follow. Exactly 59 bytes
// still go out as one frame with 00. The queue must be empty on entry, which Native sees to.
Bytes DesfireCard::Respond(Bytes data) {
  if (data.size() <= kFrameData) return sim::Native(st::kOk, std::move(data));
  for (size_t at = kFrameData; at < data.size(); at += kFrameData) {
    const size_t end = std::min(data.size(), at + kFrameData);
    const bool last = end == data.size();
    moreFrames_.push_back(sim::Native(last ? st::kOk : st::kMoreFrames,
                                      Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                            data.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  // The first frame is cut only after the rest has been copied to the queue.
  data.resize(kFrameData);
  return sim::Native(st::kMoreFrames, std::move(data));
}

// --- commands --------------------------------------------------------------------------

Bytes DesfireCard::SelectApplication(const Bytes& p) {
  if (p.size() != 3) return sim::Native(st::kLength);
  // Key numbers and session belong to the old selection, so they go before the search, and a
  // failed selection ends the authentication too.
  Deauthenticate();
  if (p == Bytes(3, 0x00)) {
    selected_ = -1;
    return sim::Native(st::kOk);
  }
  for (size_t i = 0; i < apps_.size(); ++i) {
    if (apps_[i].aid == p) {
      selected_ = static_cast<int>(i);
      return sim::Native(st::kOk);
    }
  }
  // The PICC stays selected after a failed selection.
  selected_ = -1;
  return sim::Native(st::kAppNotFound);
}

// False at PICC level, so the PICC key takes part in AES authentication only.
bool DesfireCard::LegacyKeys() const {
  const Application* app = Current();
  return app != nullptr && app->legacyKeys;
}

Bytes DesfireCard::AuthenticateStart(const Bytes& p, bool legacy) {
  if (p.size() != 1) return sim::Native(st::kLength);
  // The former session ends before the remaining checks, so an attempt that fails below also
  // leaves the host unauthenticated.
  Deauthenticate();
  // Each key answers only the authentication of its kind.
  if (legacy != LegacyKeys()) return sim::Native(st::kAuthentication);
  const uint8_t key = Current() == nullptr ? static_cast<uint8_t>(p[0] & 0x3F) : p[0];
  const std::vector<Key>& keys = CurrentKeys();
  if (key >= keys.size()) return sim::Native(st::kNoSuchKey);
  // The pending state has its own copy of the key, and AuthenticateFinish works from that without
  // another lookup.
  PendingAuth a;
  a.key = key;
  a.legacy = legacy;
  a.keyValue = keys[key].value;
  a.rndB.assign(legacy ? 8 : 16, 0);
  if (!os::RandomBytes(a.rndB.data(), a.rndB.size())) return sim::Native(st::kAborted);
  // A copy is enciphered, because the plain RndB is needed later to check the reply and to form
  // the session key.
  Bytes out(a.rndB.begin(), a.rndB.end());
  a.chain.fill(0);
  if (legacy) {
    Des(true, a.keyValue.data(), out.data(), 1);
  } else {
    Cbc(true, a.keyValue.data(), &a.chain, out.data(), 1);
  }
  // Set last, so a failure above leaves no authentication for AF to finish.
  pending_ = std::move(a);
  return sim::Native(st::kMoreFrames, std::move(out));
}

Bytes DesfireCard::AuthenticateFinish(const Bytes& p) {
  // Taken out before any check, so each challenge allows one reply. After a wrong one the host
  // must start again.
  PendingAuth a = std::move(*pending_);
  pending_.reset();
  const size_t n = a.rndB.size();  // 8 native, 16 AES
  if (p.size() != 2 * n) return sim::Native(st::kLength);
  os::SecretBytes rndA, rndBRotated;
  if (a.legacy) {
    // D1 = D(RndA), D2 = D(RndB' XOR D1): the card enciphers to undo the host's send mode.
    rndA.assign(p.begin(), p.begin() + 8);
    rndBRotated.assign(p.begin() + 8, p.end());
    // Enciphering the second block yields RndB' XOR D1. The received p still holds D1 in its first
    // 8 bytes, and the loop below removes it.
    Des(true, a.keyValue.data(), rndA.data(), 1);
    Des(true, a.keyValue.data(), rndBRotated.data(), 1);
    for (size_t i = 0; i < 8; ++i) rndBRotated[i] ^= p[i];
  } else {
    os::SecretBytes plain(p.begin(), p.end());
    // The chain starts from the enciphered RndB sent in the first step, not from zero.
    Cbc(false, a.keyValue.data(), &a.chain, plain.data(), 2);
    rndA.assign(plain.begin(), plain.begin() + 16);
    rndBRotated.assign(plain.begin() + 16, plain.end());
  }
  const os::SecretBytes expected = RotateLeft(a.rndB);
  uint8_t diff = 0;
  // The host proves the key by returning RndB rotated by one byte. Differences are gathered over
  // the full length and judged once at the end.
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(expected[i] ^ rndBRotated[i]);
  if (diff != 0) return sim::Native(st::kAuthentication);
  // The rotated RndA is the card's own proof. With AES its chain goes on from the last block of
  // the host's reply.
  os::SecretBytes answer = RotateLeft(rndA);
  if (a.legacy) {
    Des(true, a.keyValue.data(), answer.data(), 1);
  } else {
    Cbc(true, a.keyValue.data(), &a.chain, answer.data(), 1);
  }
  // Session key: RndA[0-3] RndB[0-3] and the last four bytes of each (native two-key
  // 3DES: RndA[4-7] RndB[4-7]; AES: RndA[12-15] RndB[12-15]).
  sessionKey_.assign(16, 0);
  for (size_t i = 0; i < 4; ++i) {
    sessionKey_[i] = rndA[i];
    sessionKey_[4 + i] = a.rndB[i];
    sessionKey_[8 + i] = rndA[n - 4 + i];
    sessionKey_[12 + i] = a.rndB[n - 4 + i];
  }
  // Reached only once RndB has matched. From here until Deauthenticate, authKey_ and sessionKey_
  // are valid together.
  authKey_ = a.key;
  return sim::Native(st::kOk, Bytes(answer.begin(), answer.end()));
}

// Decides on two access nibbles, either of which may grant. A free one wins even beside F. With F
// and F no key could help, so the answer is a permission error; otherwise the host is told to
// authenticate. With F and 1, only key 1 gets through.
uint8_t DesfireCard::Allowed(uint8_t first, uint8_t second) const {
  if (first == kFree || second == kFree) return st::kOk;
  if (first == kNever && second == kNever) return st::kPermission;
  if (authKey_ >= 0 && (authKey_ == first || authKey_ == second)) return st::kOk;
  return st::kAuthentication;
}

Bytes DesfireCard::ReadData(const Bytes& p) {
  // File number, 3-byte offset and 3-byte length.
  if (p.size() != 7) return sim::Native(st::kLength);
  Application* app = Current();
  if (app == nullptr) return sim::Native(st::kPermission);
  File* file = nullptr;
  for (auto& f : app->files) {
    if (f.number == p[0]) file = &f;
  }
  if (file == nullptr) return sim::Native(st::kFileNotFound);
  // Read is the top nibble, write the next and read-write the third. With rights 0x1230, key 1 or
  // 3 reads and key 2 or 3 writes.
  const uint8_t read = (file->access >> 12) & 0xF, readWrite = (file->access >> 4) & 0xF;
  if (const uint8_t s = Allowed(read, readWrite); s != st::kOk) return sim::Native(s);
  const size_t offset = Le24(&p[1]);
  size_t length = Le24(&p[4]);
  const size_t size = file->content.size();
  // The offset is tested first, so size - offset cannot wrap around. In a 48-byte file, offset 40
  // with length 8 is accepted and with length 9 refused.
  if (offset >= size || (length != 0 && length > size - offset)) {
    return sim::Native(st::kBoundary);
  }
  if (length == 0) length = size - offset;  // to the end of the file
  const auto begin = file->content.begin() + static_cast<std::ptrdiff_t>(offset);
  return Respond(Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
}

// The same seven parameter bytes as ReadData, then as much of the data as fits this frame. The
// file changes only when all announced bytes are there, so a chain broken off midway leaves the
// old content whole.
Bytes DesfireCard::WriteData(const Bytes& p) {
  if (p.size() < 7) return sim::Native(st::kLength);
  const size_t offset = Le24(&p[1]);
  const size_t length = Le24(&p[4]);
  // Length 0 does not mean "to the end" here as it does for reading. Sending more than announced
  // is refused as well.
  if (length == 0 || p.size() - 7 > length) return sim::Native(st::kLength);
  Application* app = Current();
  if (app == nullptr) return sim::Native(st::kPermission);
  File* file = nullptr;
  for (auto& f : app->files) {
    if (f.number == p[0]) file = &f;
  }
  if (file == nullptr) return sim::Native(st::kFileNotFound);
  const uint8_t write = (file->access >> 8) & 0xF, readWrite = (file->access >> 4) & 0xF;
  if (const uint8_t s = Allowed(write, readWrite); s != st::kOk) return sim::Native(s);
  const size_t size = file->content.size();
  if (offset >= size || length > size - offset) return sim::Native(st::kBoundary);
  if (p.size() - 7 < length) {
    // The rest comes in further frames (90 AF).
    pendingWrite_ = PendingWrite{p[0], offset, length, Bytes(p.begin() + 7, p.end())};
    return sim::Native(st::kMoreFrames);
  }
  std::copy(p.begin() + 7, p.end(), file->content.begin() + static_cast<std::ptrdiff_t>(offset));
  return sim::Native(st::kOk);
}

// Gathers further data and stores it all at once when complete. For a length of 60, a first frame
// with 52 bytes and a second with 8 end the write.
Bytes DesfireCard::ContinueWrite(const Bytes& p) {
  PendingWrite w = std::move(*pendingWrite_);
  // Dropped first and put back only if more is due, so a frame of the wrong length abandons the
  // whole write.
  pendingWrite_.reset();
  // The subtraction stays above zero, since a write is kept pending only while bytes are still
  // due.
  if (p.empty() || p.size() > w.length - w.data.size()) return sim::Native(st::kLength);
  w.data.insert(w.data.end(), p.begin(), p.end());
  if (w.data.size() < w.length) {
    pendingWrite_ = std::move(w);
    return sim::Native(st::kMoreFrames);
  }
  Application* app = Current();
  if (app == nullptr) return sim::Native(st::kPermission);
  // Rights and bounds were checked in WriteData, and a selection in between would have ended the
  // chain. The file is found again by number because no pointer to it was stored.
  for (auto& f : app->files) {
    if (f.number != w.file) continue;
    std::copy(w.data.begin(), w.data.end(), f.content.begin() + static_cast<std::ptrdiff_t>(w.offset));
    return sim::Native(st::kOk);
  }
  return sim::Native(st::kFileNotFound);
}

// Parameters are the identifier (3), the key settings, and a byte with the key count in the low
// nibble and the key kind in the two top bits: 82 is two AES keys, 02 two legacy ones.
Bytes DesfireCard::CreateApplication(const Bytes& p) {
  if (p.size() != 5) return sim::Native(st::kLength);
  if (Current() != nullptr) return sim::Native(st::kPermission);
  // The PICC's key settings allow creation without the master key (bit 2).
  if ((kPiccKeySettings & 0x04) == 0 && authKey_ != 0) return sim::Native(st::kAuthentication);
  const Bytes aid(p.begin(), p.begin() + 3);
  const uint8_t count = p[4] & 0x0F;
  const uint8_t crypto = p[4] & 0xC0;
  if (!ValidAid(aid) || count == 0 || count > 14 || (crypto != 0x00 && crypto != 0x80) ||
      (p[4] & 0x30) != 0) {
    return sim::Native(st::kParameter);
  }
  // These checks come before AddApplication, which would fail for the same reasons, so that each
  // gets its own status.
  if (Find(aid) != nullptr) return sim::Native(st::kDuplicate);
  if (apps_.size() >= 28) return sim::Native(st::kCount);
  std::vector<os::SecretBytes> keys(count, os::SecretBytes(16, 0x00));
  AddApplication(aid, p[3], std::move(keys));
  // This relies on AddApplication having appended the entry, which the checks above ensure. The
  // new application is not selected.
  apps_.back().legacyKeys = crypto == 0x00;
  return sim::Native(st::kOk);
}

Bytes DesfireCard::CreateStdDataFile(const Bytes& p) {
  if (p.size() != 7) return sim::Native(st::kLength);
  Application* app = Current();
  if (app == nullptr) return sim::Native(st::kPermission);
  // Requires the master key: this covers any other key and, with -1, no authentication at all.
  if (authKey_ != 0) return sim::Native(st::kAuthentication);
  const size_t size = Le24(&p[4]);
  // Plain communication only (settings 00).
  if (p[0] > 31 || p[1] != 0x00 || size == 0 || size > 0xFFFF) return sim::Native(st::kParameter);
  // The rights arrive low byte first: 30 12 is 0x1230.
  const auto access = static_cast<uint16_t>(p[2] | (p[3] << 8));
  // Every other reason for a refusal has been ruled out above, so a failure means the number is
  // taken.
  if (!AddStandardFile(app->aid, p[0], access, Bytes(size, 0x00))) return sim::Native(st::kDuplicate);
  return sim::Native(st::kOk);
}

// Replaces one key from a cryptogram of 32 bytes under the session key. Its plain form is key
// (16), version (1) and CRC (4), then zeros. For a key other than the authenticated one the first
// part is the new key XOR the old, and a CRC of the new key follows in bytes 21 to 24. Nothing is
// stored until every check has passed.
Bytes DesfireCard::ChangeKey(const Bytes& p) {
  if (p.size() != 33) return sim::Native(st::kLength);
  Application* app = Current();
  if (app != nullptr && app->legacyKeys) return sim::Native(st::kIllegalCommand);  // AES only
  const uint8_t target = app == nullptr ? static_cast<uint8_t>(p[0] & 0x3F) : p[0];
  std::vector<Key>& keys = CurrentKeys();
  if (target >= keys.size()) return sim::Native(st::kNoSuchKey);
  if (authKey_ < 0) return sim::Native(st::kAuthentication);
  // Who may change which key: the master key only itself, and only when the settings
  // allow it; the other keys as the change-key nibble of the settings says.
  const uint8_t settings = app == nullptr ? kPiccKeySettings : app->keySettings;
  // With the logon settings EB this is E, so key 1 can be changed only after authenticating with
  // key 1. Bit 0 is set as well, so key 0 may change itself.
  const uint8_t changeKey = settings >> 4;
  if (target == 0) {
    if ((settings & 0x01) == 0) return sim::Native(st::kPermission);
    if (authKey_ != 0) return sim::Native(st::kAuthentication);
  } else if (changeKey == kNever) {
    return sim::Native(st::kPermission);
  } else if (changeKey == kFree) {  // E: the key to be changed
    if (authKey_ != target) return sim::Native(st::kAuthentication);
  } else if (authKey_ != changeKey) {
    return sim::Native(st::kAuthentication);
  }
  os::SecretBytes plain(p.begin() + 1, p.end());
  // This cryptogram starts its own chain from zero and does not continue the one of the
  // authentication.
  std::array<uint8_t, 16> chain{};
  Cbc(false, sessionKey_.data(), &chain, plain.data(), 2);
  const bool same = target == authKey_;
  os::SecretBytes newKey(plain.begin(), plain.begin() + 16);
  if (!same) {
    // XOR with the stored key undoes the host's XOR: if old is 0F and new is 5A, the host sends
    // 55, and 55 XOR 0F is 5A.
    for (size_t i = 0; i < 16; ++i) newKey[i] ^= keys[target].value[i];
  }
  const uint8_t version = plain[16];
  // CRC-32 of the command, the key number and the cryptogram's key and version.
  os::SecretBytes crcInput = {cmd::kChangeKey, p[0]};
  crcInput.insert(crcInput.end(), plain.begin(), plain.begin() + 17);
  uint8_t crc[4];
  PutLe32(crc, Crc32Desfire(crcInput.data(), crcInput.size()));
  size_t end = 21;
  uint8_t diff = 0;
  for (size_t i = 0; i < 4; ++i) diff |= static_cast<uint8_t>(crc[i] ^ plain[17 + i]);
  if (!same) {
    uint8_t crcNew[4];
    PutLe32(crcNew, Crc32Desfire(newKey.data(), newKey.size()));
    for (size_t i = 0; i < 4; ++i) diff |= static_cast<uint8_t>(crcNew[i] ^ plain[21 + i]);
    end = 25;
  }
  // Padding starts at byte 21 when the key changes itself and at byte 25 when the second CRC is
  // present. Any nonzero byte there counts as an integrity error.
  for (size_t i = end; i < plain.size(); ++i) diff |= plain[i];  // zero padding
  if (diff != 0) return sim::Native(st::kIntegrity);
  keys[target].value = newKey;
  keys[target].version = version;
  if (same) Deauthenticate();  // the session key came from the old key
  return sim::Native(st::kOk);
}

// Answers in three frames: the hardware part is returned at once, while the software part and the
// 14 bytes starting with the UID wait in moreFrames_ for two AF commands.
Bytes DesfireCard::GetVersion() {
  // Hardware and software: vendor NXP (04), type 01, subtype 01, version 1.0 (hardware)
  // and 1.4 (software), 8 KB (1A), ISO 14443-2 and -3 (05); then UID, batch, week, year.
  moreFrames_.push_back(sim::Native(st::kMoreFrames, {0x04, 0x01, 0x01, 0x01, 0x04, 0x1A, 0x05}));
  Bytes last = uid_;
  for (uint8_t b : {0xBA, 0x7C, 0x00, 0x00, 0x00, 0x12, 0x26}) last.push_back(b);
  moreFrames_.push_back(sim::Native(st::kOk, std::move(last)));
  return sim::Native(st::kMoreFrames, {0x04, 0x01, 0x01, 0x01, 0x00, 0x1A, 0x05});
}

// --- saved state -----------------------------------------------------------------------
// u8 n + UID, PICC key (16) and version, u8 applications; per application: AID (3), key
// settings, u8 keys + (16 bytes, version) each, u8 files + (number, u16 access rights,
// u16 n + content) each. Selection and authentication are volatile.

Bytes DesfireCard::SaveState() const {
  StateWriter w(kStateTag, kStateVersion);
  w.Short(uid_);
  w.Raw(piccKeys_[0].value);
  w.U8(piccKeys_[0].version);
  // AddApplication allows at most 28 applications, so the count fits one byte.
  w.U8(static_cast<uint8_t>(apps_.size()));
  for (const auto& app : apps_) {
    w.Raw(app.aid);
    w.U8(app.keySettings);
    w.U8(static_cast<uint8_t>(app.keys.size() | (app.legacyKeys ? kLegacyKeyFlag : 0)));
    for (const auto& k : app.keys) {
      w.Raw(k.value);
      w.U8(k.version);
    }
    w.U8(static_cast<uint8_t>(app.files.size()));
    for (const auto& f : app.files) {
      w.U8(f.number);
      w.U16(f.access);
      // AddStandardFile limits the content to 0xFFFF bytes, so the cast loses nothing.
      w.U16(static_cast<uint16_t>(f.content.size()));
      w.Raw(f.content);
    }
  }
  return w.Finish();
}

// Fills a separate card and moves its parts over only when the whole state has been read, so a
// malformed state leaves this card as it was.
bool DesfireCard::LoadState(const Bytes& state, std::string* error) {
  StateReader r(state, kStateTag, kStateVersion);
  Personalisation bare;
  bare.application = false;
  DesfireCard loaded(bare);
  uint8_t count = 0;
  if (r.Ok() && r.Short(&loaded.uid_) && r.Raw(16, &loaded.piccKeys_[0].value) &&
      r.U8(&loaded.piccKeys_[0].version) && r.U8(&count)) {
    // The UID is stored with its own length, so the length has to be checked again as in the
    // constructor.
    if (loaded.uid_.size() != 7) r.Fail("card state: UID must be 7 bytes");
    for (uint8_t i = 0; r.Ok() && i < count; ++i) {
      Bytes aid;
      uint8_t settings = 0, keyCount = 0, fileCount = 0;
      std::vector<os::SecretBytes> keys;
      std::vector<uint8_t> versions;
      if (!r.Raw(3, &aid) || !r.U8(&settings) || !r.U8(&keyCount)) break;
      const bool legacy = (keyCount & kLegacyKeyFlag) != 0;
      // The flag must be taken off before the byte serves as a loop count: 0x82 would otherwise be
      // 130 keys instead of two.
      keyCount = static_cast<uint8_t>(keyCount & ~kLegacyKeyFlag);
      for (uint8_t k = 0; k < keyCount; ++k) {
        os::SecretBytes v;
        uint8_t version = 0;
        // This leaves only the key loop, so the test after it looks at r.Ok() again before using
        // the keys.
        if (!r.Raw(16, &v) || !r.U8(&version)) break;
        keys.push_back(std::move(v));
        versions.push_back(version);
      }
      // Goes through the same limits as any new application, so a duplicate identifier, no keys or
      // more than 14 make the state malformed.
      if (!r.Ok() || !loaded.AddApplication(aid, settings, std::move(keys))) {
        r.Fail("card state: application " + std::to_string(i) + " is malformed");
        break;
      }
      // AddApplication sets every version to 0, so the saved ones are put in afterwards. The
      // legacy flag follows for the same reason.
      for (size_t k = 0; k < versions.size(); ++k) loaded.apps_.back().keys[k].version = versions[k];
      loaded.apps_.back().legacyKeys = legacy;
      if (!r.U8(&fileCount)) break;
      for (uint8_t f = 0; r.Ok() && f < fileCount; ++f) {
        uint8_t number = 0;
        uint16_t access = 0, size = 0;
        Bytes content;
        if (!r.U8(&number) || !r.U16(&access) || !r.U16(&size) || !r.Raw(size, &content)) break;
        // A file number above 31, a duplicate or an empty content is refused here, and the failure
        // ends both loops through r.Ok().
        if (!loaded.AddStandardFile(aid, number, access, std::move(content))) {
          r.Fail("card state: file " + std::to_string(number) + " is malformed");
        }
      }
    }
    r.End();
  }
  if (!r.Ok()) {
    if (error != nullptr) *error = r.Error();
    return false;
  }
  uid_ = std::move(loaded.uid_);
  piccKeys_ = std::move(loaded.piccKeys_);
  apps_ = std::move(loaded.apps_);
  // Selection and session refer to the replaced applications and keys, so they must not survive
  // the load.
  Reset();
  return true;
}

}  // namespace sim
