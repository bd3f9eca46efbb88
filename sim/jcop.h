// An NXP JCOP card: a Java Card runtime with the GlobalPlatform card manager (issuer
// security domain) and the applets installed on it, among them the logon system's QVBA
// applet.
//
// Runtime: SELECT by DF name (00 A4 04 00/02, Lc, AID, [Le]) selects the first applet
// whose AID begins with the bytes given (partial selection, so A0 00 00 00 03 finds the
// card manager A0 00 00 00 03 00 00 00); an unknown AID gets 6A 82 and the selection
// stays as it was. The card manager is selected after every reset. Every other command
// goes to the selected applet. Logical channels other than 0 are not offered (68 81).
//
// Card manager (GlobalPlatform Card v2.1.1 / v2.2):
// - GET DATA (CLA 00 or 80, CA 9F 7F) answers the CPLC data (tag 9F 7F, 42 bytes); bytes
//   10-17 are the IC fabrication date, IC serial number and IC batch identifier.
// - Secure channel SCP02, i = 55 (C-MAC on the modified APDU, ICV enciphered, three keys):
//   INITIALIZE UPDATE (80 50 kv 00 08 host-challenge 00) answers key diversification data
//   (10), key information (key version, 02), sequence counter (2), card challenge (6) and
//   card cryptogram (8); EXTERNAL AUTHENTICATE (84 82 level 00 10 host-cryptogram C-MAC,
//   level 00 or 01) must follow it at once. Its C-MAC has ICV zero; every later command of
//   class 84 carries a C-MAC whose ICV is the previous C-MAC enciphered (single DES, first
//   half of the C-MAC session key), computed over the header as sent (Lc counting the MAC)
//   and the data. The class and the C-MAC are checked before the instruction: while the
//   channel runs at level C-MAC, any command without class 84 and a valid C-MAC (GET DATA
//   and unknown instructions too) is answered 69 82 and ends the channel; so does a class-84
//   command outside a channel. INITIALIZE UPDATE in another class than 80 gets 6E 00 and
//   ends the channel; any command but EXTERNAL AUTHENTICATE right after INITIALIZE UPDATE
//   abandons it. A SELECT and a reset end the channel too. The sequence
//   counter counts the channels opened. Failed EXTERNAL AUTHENTICATEs (63 00) are counted
//   across sessions; after kMaxFailedAuthentications the card manager is locked and
//   INITIALIZE UPDATE is answered 69 83.
// - Content management, inside the channel only (69 82 outside): INSTALL [for load] (P1
//   02), LOAD (P1 00, 80 for the last block; P2 the block number from 0), INSTALL [for
//   install] (04), [for make selectable] (08) or both (0C), DELETE (P2 00, or 80 with the
//   related objects), GET STATUS (P1 80 card manager, 40 applications, 20 load files, 10
//   load files and their modules; P2 00 legacy format, 02 tagged format, | 01 for the next
//   part after 63 10). A load file is a CAP file's components inside tag C4; its Header
//   component names the package AID (the one INSTALL [for load] named) and its Applet
//   component the modules. An application of the QVBA module (kQvbaModule) is a QVBA
//   applet, its PIN from the install parameters' C9 value (1 to 8 bytes; the default PIN
//   otherwise); an application of another module answers its selection and 6D 00.
//
// QVBA applet (default AID F0 41 48 43 04, module F0 41 48 43 01 of load file F0 41 48 43
// 00): one PIN of 8 bytes (a PIN block: the PIN, then FF), a retry counter and a 240-byte
// credential store.
//   00 20 00 0x (no data)   retry query: 90 00 when verified, else 63 CX (X tries left)
//   00 20 00 0x 08 block    VERIFY: 90 00, 63 CX, 69 83 when blocked
//   00 24 00 0x 12 08 old 08 new
//                           CHANGE REFERENCE DATA: the new block must be a PIN block
//   90 B0 hi lo Le          read the store from offset hi lo, after verification
//   90 D6 hi lo Lc data     update the store, after verification
// P2 00 and 01 both name the applet's PIN. The verification holds until the card is
// reset, across selections of other applets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/protect.h"
#include "sim/card.h"
#include "sim/iso7816_card.h"
#include "sim/retry_counter.h"

namespace sim {

class StateReader;
class StateWriter;

// An applet of the runtime.
class JavaCardApplet {
 public:
  // Where the card manager's registry has it (GlobalPlatform life cycle and privileges).
  struct Registration {
    Bytes loadFile;
    Bytes module;
    uint8_t privileges = 0x00;
    uint8_t lifeCycle = 0x07;  // SELECTABLE; 03 INSTALLED
  };

  virtual ~JavaCardApplet() = default;
  virtual const Bytes& Aid() const = 0;
  // The answer to its selection (the runtime has checked the AID).
  virtual Bytes Select(const Apdu& apdu) = 0;
  virtual Bytes Process(const Apdu& apdu) = 0;
  // Card reset: transient state goes.
  virtual void Reset() {}
  // Persistent state; the tag names the applet's kind in saved states.
  virtual std::string Kind() const = 0;
  virtual void Save(StateWriter& w) const = 0;
  virtual bool Load(StateReader& r) = 0;

  Registration registration;
};

class JcopCard;

// A load file of the card manager's registry.
struct LoadFile {
  Bytes aid;
  std::vector<Bytes> modules;
  Bytes version;  // the package's major and minor version (2 bytes)
};

// The GlobalPlatform issuer security domain.
class CardManager : public JavaCardApplet {
 public:
  inline static const Bytes kAid = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  inline static constexpr size_t kCplcSize = 42;
  inline static constexpr uint8_t kMaxFailedAuthentications = 10;
  inline static constexpr size_t kMaxLoadFileSize = 0x8000;

  struct Keys {
    os::SecretBytes enc, mac, dek;  // 16 bytes each
    uint8_t version = 0xFF;
  };

  CardManager(Bytes cplc, Keys keys, JcopCard& card);
  const Bytes& Aid() const override { return kAid; }
  Bytes Select(const Apdu& apdu) override;
  Bytes Process(const Apdu& apdu) override;
  void Reset() override { EndSession(); }
  std::string Kind() const override { return "isd"; }
  void Save(StateWriter& w) const override;
  bool Load(StateReader& r) override;
  const Bytes& Cplc() const { return cplc_; }

  void EndSession();
  bool SessionOpen() const { return session_ == State::kOpen; }
  uint16_t SequenceCounter() const { return counter_; }
  uint8_t FailedAuthentications() const { return failures_; }
  // Bytes of data in one GET STATUS answer before it is cut (63 10).
  void SetStatusPageSize(size_t bytes) { statusPage_ = bytes; }
  // A card manager of GlobalPlatform 2.1.1 knows only the legacy GET STATUS format.
  void SetTaggedStatus(bool on) { tagged_ = on; }

 private:
  enum class State { kNone, kInitialized, kOpen };
  Bytes InitializeUpdate(const Apdu& a);
  Bytes ExternalAuthenticate(const Apdu& a, const Bytes& data);
  // Checks and strips a command's C-MAC; false (the channel ended) when it is wrong.
  bool Unwrap(const Apdu& a, Bytes* data);
  Bytes Install(const Apdu& a, const Bytes& data);
  Bytes LoadBlock(const Apdu& a, const Bytes& data);
  Bytes Delete(const Apdu& a, const Bytes& data);
  Bytes GetStatus(const Apdu& a, const Bytes& data);
  Bytes FinishLoad();

  Bytes cplc_;
  Keys keys_;
  JcopCard& card_;
  uint16_t counter_ = 0;
  uint8_t failures_ = 0;
  // The channel.
  State session_ = State::kNone;
  uint8_t level_ = 0;
  os::SecretBytes sEnc_, sMac_, sDek_;
  Bytes hostChallenge_, cardChallenge_;
  Bytes lastMac_;
  // A load under way.
  bool loading_ = false;
  Bytes loadAid_;
  uint8_t nextBlock_ = 0;
  Bytes loadData_;
  // GET STATUS answers still to come.
  std::vector<Bytes> statusRest_;
  uint8_t statusP1_ = 0, statusFormat_ = 0;
  size_t statusPage_ = 0xF0;
  bool tagged_ = true;
};

// An application of a module the emulator has no behaviour for: it answers its selection.
class PlainApplet : public JavaCardApplet {
 public:
  explicit PlainApplet(Bytes aid) : aid_(std::move(aid)) {}
  const Bytes& Aid() const override { return aid_; }
  Bytes Select(const Apdu& apdu) override;
  Bytes Process(const Apdu& apdu) override;
  std::string Kind() const override { return "plain"; }
  void Save(StateWriter& w) const override;
  bool Load(StateReader& r) override;

 private:
  Bytes aid_;
};

class QvbaApplet : public JavaCardApplet {
 public:
  inline static const Bytes kDefaultAid = {0xF0, 0x41, 0x48, 0x43, 0x04};
  inline static const Bytes kLoadFile = {0xF0, 0x41, 0x48, 0x43, 0x00};
  inline static const Bytes kModule = {0xF0, 0x41, 0x48, 0x43, 0x01};
  inline static const std::string kDefaultPin = "12345678";
  inline static constexpr size_t kStoreSize = 240;

  // pinBlock: 8 bytes; maxTries 1..15.
  QvbaApplet(Bytes aid, os::SecretBytes pinBlock, uint8_t maxTries);
  static os::SecretBytes PinBlock(const std::string& pin);

  const Bytes& Aid() const override { return aid_; }
  Bytes Select(const Apdu& apdu) override;
  Bytes Process(const Apdu& apdu) override;
  void Reset() override { verified_ = false; }
  std::string Kind() const override { return "qvba"; }
  void Save(StateWriter& w) const override;
  bool Load(StateReader& r) override;

  Bytes& Store() { return store_; }
  const Bytes& Store() const { return store_; }
  int TriesLeft() const { return tries_.Left(); }
  void SetTriesLeft(uint8_t tries) { tries_.SetLeft(tries); }
  bool Verified() const { return verified_; }

 private:
  Bytes Verify(const Apdu& apdu);
  Bytes ChangePin(const Apdu& apdu);
  Bytes ReadStore(const Apdu& apdu);
  Bytes UpdateStore(const Apdu& apdu);
  bool Matches(const uint8_t* block) const;

  Bytes aid_;
  os::SecretBytes pin_;
  RetryCounter tries_;
  Bytes store_ = Bytes(kStoreSize, 0x00);
  bool verified_ = false;
};

// The GlobalPlatform test key set of development cards (40 41 .. 4F): the emulator's
// static keys unless its personalisation names others.
inline const Bytes kGpTestKey = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

class JcopCard : public Card {
 public:
  struct Personalisation {
    // CPLC bytes 10-17: IC fabrication date (2), serial number (4), batch (2).
    Bytes identifier = {0x12, 0x26, 0x4A, 0x43, 0x4F, 0x50, 0x00, 0x01};
    // Without the applet: the card as the chip maker delivers it (card manager only).
    bool applet = true;
    Bytes aid = QvbaApplet::kDefaultAid;  // 1 to 16 bytes
    std::string pin = QvbaApplet::kDefaultPin;  // 1 to 8 bytes
    uint8_t maxTries = 3;
    bool blocked = false;                 // retry counter at 0
    std::optional<Bytes> record;          // the store's first bytes (at most 240)
    // The card manager's static keys (ENC, MAC, DEK; 16 bytes each): the test key set
    // 40..4F unless set.
    Bytes enc = kGpTestKey, mac = kGpTestKey, dek = kGpTestKey;
    uint8_t keyVersion = 0xFF;
  };

  JcopCard();
  // Throws std::invalid_argument for a personalisation outside the limits above.
  explicit JcopCard(const Personalisation& p);
  ~JcopCard() override;

  static Bytes DefaultAtr();
  static Bytes Cplc(const Bytes& identifier);

  // The QVBA applet, null when it is not installed.
  QvbaApplet* Qvba();
  CardManager& Manager() { return *manager_; }
  // Installs an applet (what the card manager's INSTALL does); false when an applet or
  // load file with that AID exists.
  bool Install(std::unique_ptr<JavaCardApplet> applet);

  // The card manager's registry.
  const std::vector<LoadFile>& LoadFiles() const { return loadFiles_; }
  const LoadFile* FindLoadFile(const Bytes& aid) const;
  JavaCardApplet* FindApplet(const Bytes& aid);
  bool AidInUse(const Bytes& aid) const;
  bool AddLoadFile(LoadFile file);
  // Removes an application (not the card manager); false when there is none.
  bool RemoveApplet(const Bytes& aid);
  // Removes a load file, with its applications when related is set; false when it has
  // applications and related is not set.
  bool RemoveLoadFile(const Bytes& aid, bool related);
  // The applications, the card manager first.
  std::vector<JavaCardApplet*> Applets();

  // Card
  Bytes Atr() const override { return DefaultAtr(); }
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  Bytes SaveState() const override;
  bool LoadState(const Bytes& state) override { return LoadState(state, nullptr); }
  bool LoadState(const Bytes& state, std::string* error);

 private:
  CardManager* manager_ = nullptr;
  std::vector<std::unique_ptr<JavaCardApplet>> applets_;  // the card manager first
  std::vector<LoadFile> loadFiles_;
  size_t selected_ = 0;
};

}  // namespace sim
