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
// Card manager: GET DATA (CLA 00 or 80, CA 9F 7F) answers the CPLC data (tag 9F 7F, 42
// bytes); bytes 10-17 are the IC fabrication date, IC serial number and IC batch
// identifier. The GlobalPlatform commands (INITIALIZE UPDATE and EXTERNAL AUTHENTICATE of
// SCP02, INSTALL, LOAD, DELETE, GET STATUS) have their place in CardManager::Process and
// are answered 6D 00 until they are built; CardManager::Install is the installation they
// will end in.
//
// QVBA applet (default AID F0 41 48 43 04): one PIN of 8 bytes (a PIN block: the PIN,
// then FF), a retry counter and a 240-byte credential store.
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

namespace sim {

class StateReader;
class StateWriter;

// An applet of the runtime.
class JavaCardApplet {
 public:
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
};

class JcopCard;

// The GlobalPlatform issuer security domain.
class CardManager : public JavaCardApplet {
 public:
  inline static const Bytes kAid = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  inline static constexpr size_t kCplcSize = 42;

  explicit CardManager(Bytes cplc) : cplc_(std::move(cplc)) {}
  const Bytes& Aid() const override { return kAid; }
  Bytes Select(const Apdu& apdu) override;
  Bytes Process(const Apdu& apdu) override;
  std::string Kind() const override { return "isd"; }
  void Save(StateWriter& w) const override;
  bool Load(StateReader& r) override;
  const Bytes& Cplc() const { return cplc_; }

 private:
  Bytes cplc_;
};

class QvbaApplet : public JavaCardApplet {
 public:
  inline static const Bytes kDefaultAid = {0xF0, 0x41, 0x48, 0x43, 0x04};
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
  int TriesLeft() const { return triesLeft_; }
  void SetTriesLeft(uint8_t tries) { triesLeft_ = tries < maxTries_ ? tries : maxTries_; }
  bool Verified() const { return verified_; }

 private:
  Bytes Verify(const Apdu& apdu);
  Bytes ChangePin(const Apdu& apdu);
  Bytes ReadStore(const Apdu& apdu);
  Bytes UpdateStore(const Apdu& apdu);
  bool Matches(const uint8_t* block) const;

  Bytes aid_;
  os::SecretBytes pin_;
  uint8_t maxTries_ = 3;
  uint8_t triesLeft_ = 3;
  Bytes store_ = Bytes(kStoreSize, 0x00);
  bool verified_ = false;
};

class JcopCard : public Card {
 public:
  struct Personalisation {
    // CPLC bytes 10-17: IC fabrication date (2), serial number (4), batch (2).
    Bytes identifier = {0x12, 0x26, 0x4A, 0x43, 0x4F, 0x50, 0x00, 0x01};
    // Without the applet: the card as the chip maker delivers it (card manager only).
    bool applet = true;
    Bytes aid = QvbaApplet::kDefaultAid;  // 1 to 16 bytes
    std::string pin = "12345678";         // 1 to 8 bytes
    uint8_t maxTries = 3;
    bool blocked = false;                 // retry counter at 0
    std::optional<Bytes> record;          // the store's first bytes (at most 240)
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
  // Installs an applet (what the card manager's INSTALL will do); false when an applet
  // with that AID exists.
  bool Install(std::unique_ptr<JavaCardApplet> applet);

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
  size_t selected_ = 0;
};

}  // namespace sim
