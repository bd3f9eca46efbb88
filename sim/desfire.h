// A DESFire EV1 card on a PC/SC part 3 contactless reader: native commands wrapped in
// ISO 7816-4 APDUs (CLA 90, INS the command code, P1 P2 00, Lc and the parameters, Le 00),
// answered with data and 91 followed by the native status.
//
// What the card holds: the PICC master key and applications, each with AES-128 keys (key
// 0 the application master key), key settings and standard data files in plain
// communication mode. Commands:
//   5A SelectApplication (AID, 3 bytes; 00 00 00 the PICC)
//   AA AuthenticateAES (key number): the three-pass mutual authentication of EV1; the
//      card sends E(RndB), takes E(RndA || RndB rotated by one byte) with the chaining
//      value carried on, checks RndB', answers E(RndA rotated), and derives the session
//      key RndA[0-3] RndB[0-3] RndA[12-15] RndB[12-15]
//   0A Authenticate (key number), the native (legacy) authentication of DES and two-key
//      triple-DES keys (both halves equal: single DES): the card sends E(RndB) (8 bytes),
//      takes D1 || D2 with D1 = D(RndA), D2 = D(RndB' XOR D1) (the host's "send mode"
//      deciphers), checks RndB', answers E(RndA rotated)
//   AF additional frame (authentication, responses longer than one frame, WriteData
//      data that did not fit the first frame: 91 AF until the length is complete)
//   CA CreateApplication (AID, key settings, number of keys: low nibble 1-14, bits 7-6
//      00 DES / two-key 3DES keys, 10 AES keys; all keys zero), at PICC level
//   CD CreateStdDataFile (file, communication settings, access rights, 3-byte size), in
//      an application, after authenticating with its master key
//   C7 CommitTransaction (standard data files are written at once: nothing to commit)
//   BD ReadData, 3D WriteData (file, 3-byte offset, 3-byte length, LSB first)
//   C4 ChangeKey (key number, 32-byte cryptogram under the session key: the new key, its
//      version and the CRC-32 of command, key number, key and version; for another key
//      than the authenticated one, new XOR old and the CRC-32 of the new key as well);
//      changing the authenticated key ends the authentication
//   60 GetVersion, 6A GetApplicationIDs, 6F GetFileIDs, F5 GetFileSettings,
//   45 GetKeySettings, 64 GetKeyVersion
// Refusals are native: 7E length, 40 no such key, A0 application not found, F0 file not
// found, AE authentication status, 9D permission, BE boundary, 1E integrity (cryptogram),
// 1C unknown command, CA a chain broken off. A select or a new authentication ends the
// authentication. The chaining value of a key change starts from zero: the card counts
// on the change following its authentication (the MACs of commands in between, which a
// real card would chain, are not computed). The reader answers FF CA 00 00 00 with the
// 7-byte UID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/protect.h"
#include "sim/card.h"
#include "sim/iso7816_card.h"

namespace sim {

class DesfireCard : public Card {
 public:
  // The logon system's application by default (the "DESfire" path value 4C 4F 47).
  inline static const Bytes kDefaultAid = {0x4C, 0x4F, 0x47};
  inline static constexpr uint8_t kPinKeyNumber = 1;
  inline static constexpr size_t kCredentialFileSize = 48;

  struct Personalisation {
    Bytes uid = {0x04, 0x44, 0x46, 0x45, 0x56, 0x31, 0x80};  // exactly 7 bytes
    Bytes piccKey = Bytes(16, 0x00);                          // PICC master key (AES)
    // Without an application: a card as delivered (only the PICC).
    bool application = true;
    Bytes aid = kDefaultAid;
    Bytes masterKey = Bytes(16, 0x00);  // the application's key 0
    std::string pin = "12345678";       // 1 to 8 bytes: key 1 is PinKey(pin)
    // File 0 (48 bytes, read and write with key 1): zeros, or these bytes zero-filled.
    std::optional<Bytes> record;
  };

  DesfireCard();
  // Throws std::invalid_argument for a personalisation outside the limits above.
  explicit DesfireCard(const Personalisation& p);

  static Bytes DefaultAtr();
  // The AES key of a PIN: its bytes, zeros up to 8 bytes, twice.
  static os::SecretBytes PinKey(const std::string& pin);
  // Access rights of a file: key numbers (0-D, E free, F never) for read, write,
  // read-and-write and change of the settings.
  static uint16_t AccessRights(uint8_t read, uint8_t write, uint8_t readWrite, uint8_t change) {
    return static_cast<uint16_t>((read << 12) | (write << 8) | (readWrite << 4) | change);
  }

  // Personalisation beyond the default, and inspection, for tests and tools.
  bool AddApplication(const Bytes& aid, uint8_t keySettings, std::vector<os::SecretBytes> keys);
  bool AddStandardFile(const Bytes& aid, uint8_t file, uint16_t accessRights, Bytes content);
  std::optional<Bytes> FileContent(const Bytes& aid, uint8_t file) const;
  std::optional<os::SecretBytes> KeyValue(const Bytes& aid, uint8_t key) const;
  const Bytes& Uid() const { return uid_; }
  // The key number of the authentication in force, -1 for none.
  int AuthenticatedKey() const { return authKey_; }

  // Card
  Bytes Atr() const override { return DefaultAtr(); }
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  Bytes SaveState() const override;
  bool LoadState(const Bytes& state) override { return LoadState(state, nullptr); }
  bool LoadState(const Bytes& state, std::string* error);

 private:
  struct Key {
    os::SecretBytes value;  // 16 bytes
    uint8_t version = 0;
  };
  struct File {
    uint8_t number = 0;
    uint16_t access = 0;
    Bytes content;
  };
  struct Application {
    Bytes aid;  // 3 bytes, as sent
    uint8_t keySettings = 0;
    bool legacyKeys = false;  // DES / two-key 3DES keys (native authentication), else AES
    std::vector<Key> keys;
    std::vector<File> files;
  };
  struct PendingAuth {
    uint8_t key = 0;
    bool legacy = false;
    os::SecretBytes rndB;
    os::SecretBytes keyValue;
    std::array<uint8_t, 16> chain{};
  };

  Bytes Native(uint8_t command, const Bytes& params);
  Bytes SelectApplication(const Bytes& p);
  Bytes AuthenticateStart(const Bytes& p, bool legacy);
  Bytes CreateApplication(const Bytes& p);
  Bytes CreateStdDataFile(const Bytes& p);
  Bytes ContinueWrite(const Bytes& p);
  bool LegacyKeys() const;
  Bytes AuthenticateFinish(const Bytes& p);
  Bytes ReadData(const Bytes& p);
  Bytes WriteData(const Bytes& p);
  Bytes ChangeKey(const Bytes& p);
  Bytes GetVersion();
  Bytes Respond(Bytes data);  // splits long answers into frames
  // Whether the access nibble allows the operation now: 0 yes, else the native status.
  uint8_t Allowed(uint8_t first, uint8_t second) const;
  Application* Current();
  const Application* Current() const;
  Application* Find(const Bytes& aid);
  const Application* Find(const Bytes& aid) const;
  std::vector<Key>& CurrentKeys();
  void Deauthenticate();

  Bytes uid_;
  std::vector<Key> piccKeys_;  // the PICC master key, alone
  std::vector<Application> apps_;
  int selected_ = -1;  // index into apps_, -1 the PICC
  int authKey_ = -1;
  os::SecretBytes sessionKey_;
  std::optional<PendingAuth> pending_;
  std::vector<Bytes> moreFrames_;  // frames still to send after 91 AF
  struct PendingWrite {
    uint8_t file = 0;
    size_t offset = 0;
    size_t length = 0;
    Bytes data;
  };
  std::optional<PendingWrite> pendingWrite_;  // WriteData waiting for further frames
};

}  // namespace sim
