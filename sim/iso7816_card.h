// A generic ISO/IEC 7816-4 card: a file system of dedicated files (DFs) and transparent
// elementary files (EFs) under the master file 3F00, PINs with retry counters, and the
// interindustry commands SELECT, READ BINARY, UPDATE BINARY, VERIFY and CHANGE REFERENCE
// DATA. Card families personalise it (files, PINs, access rules) and add their
// proprietary commands; the SICRYPT emulator (sim/sicrypt_card.h) is one.
//
// Behaviour follows ISO/IEC 7816-4 (2005/2013), section numbers below:
// - command APDUs of the short and extended forms (5.1); a byte count that fits no case
//   gets 67 00, and no command ever reads beyond what it was given;
// - CLA 00 only for interindustry commands; command chaining (68 84), secure messaging
//   (68 82) and logical channels other than 0 (68 81) are not supported; proprietary
//   classes (bit 8 set) go to TransmitProprietary, 6E 00 when the family has none;
// - the MF is selected after every reset; the security status (PINs verified) lives until
//   the next reset, a card removal or a failed verification of that PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/protect.h"
#include "sim/card.h"
#include "sim/retry_counter.h"

namespace sim {

// A command APDU split into its fields (ISO/IEC 7816-4, 5.1).
struct Apdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  os::SecretBytes data;  // the command data field (Nc bytes); may carry a PIN
  bool hasLe = false;    // an Le field is present
  size_t ne = 0;         // Ne: bytes expected (1..65536) when hasLe
  bool leMax = false;    // Le was all zeros: "as many as available, up to Ne"
};

// Parses a command APDU; nullopt when its length fields do not account for exactly the
// bytes given (or it is shorter than the four header bytes).
std::optional<Apdu> ParseApdu(const Bytes& command);

// Who may read or update a file.
struct Access {
  enum class Kind : uint8_t { kAlways = 0, kPin = 1, kNever = 2 };
  Kind kind = Kind::kAlways;
  uint8_t pin = 0;  // the PIN reference when kind is kPin

  static Access Always() { return {Kind::kAlways, 0}; }
  static Access Pin(uint8_t reference) { return {Kind::kPin, reference}; }
  static Access Never() { return {Kind::kNever, 0}; }
};

// Status words used by the emulators (ISO/IEC 7816-4, 5.1.3 table 5 and 6).
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kEndOfFile = 0x6282;         // fewer bytes than Ne before the end
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kChannelNotSupported = 0x6881;
inline constexpr uint16_t kSecureMessagingNotSupported = 0x6882;
inline constexpr uint16_t kChainingNotSupported = 0x6884;
inline constexpr uint16_t kIncompatibleFile = 0x6981;  // not a transparent EF
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kAuthenticationBlocked = 0x6983;
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr uint16_t kNoCurrentEf = 0x6986;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kNotEnoughMemory = 0x6A84;   // data beyond the end of the file
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kNcInconsistent = 0x6A87;    // Nc inconsistent with P1-P2
inline constexpr uint16_t kReferenceNotFound = 0x6A88;
inline constexpr uint16_t kOffsetOutside = 0x6B00;
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
// 63 CX: verification failed, X tries left; 6C XX: wrong Le, XX bytes available.
inline constexpr uint16_t Counter(unsigned tries) {
  return static_cast<uint16_t>(0x63C0 | (tries > 15 ? 15 : tries));
}
}  // namespace sw

class Iso7816Card : public Card {
 public:
  inline static constexpr uint16_t kMf = 0x3F00;
  inline static constexpr size_t kMaxFileSize = 0x7FFF;  // READ BINARY's 15-bit offset

  explicit Iso7816Card(Bytes atr);
  ~Iso7816Card() override;

  // Personalisation. A path is a sequence of file identifiers from the MF, without 3F00
  // (as SELECT with P1 = 08 takes it); the empty path is the MF. Fails on an unknown
  // parent, a parent that is no DF, a file identifier already used in that DF, 3F00, or a
  // file larger than kMaxFileSize.
  bool AddDf(const Bytes& parentPath, uint16_t fid, const Bytes& dfName = {});
  bool AddEf(const Bytes& parentPath, uint16_t fid, Bytes content, Access read, Access update,
             uint8_t sfi = 0);
  // A PIN: its reference (P2 of VERIFY), its value as the card compares it, the number of
  // tries after which it blocks (1..15).
  bool AddPin(uint8_t reference, const os::SecretBytes& value, uint8_t maxTries);

  // Inspection and direct edits, for tests and tools (no access rules apply).
  std::optional<Bytes> FileContent(const Bytes& path) const;
  bool SetFileContent(const Bytes& path, const Bytes& content);
  int PinTriesLeft(uint8_t reference) const;  // -1 for an unknown reference
  bool PinVerified(uint8_t reference) const;

  // Card
  Bytes Atr() const override { return atr_; }
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  Bytes SaveState() const override;
  bool LoadState(const Bytes& state) override;
  // As LoadState; on failure *error says what is wrong with the state, and the card keeps
  // its previous state.
  bool LoadState(const Bytes& state, std::string* error);

 protected:
  // Commands of a proprietary class (CLA bit 8 set, CLA not FF). nullopt: not a command
  // of the family (the card answers 6E 00 or 6D 00).
  virtual std::optional<Bytes> TransmitProprietary(const Apdu& apdu);
  // Interindustry commands (CLA 00) that the generic card does not know. nullopt: not a
  // command of the family (the card answers 6D 00).
  virtual std::optional<Bytes> TransmitInterindustry(const Apdu& apdu);
  // The file identifier of the current EF, -1 for none.
  int CurrentEfId() const;
  // Whether value may become the new value of a PIN (CHANGE REFERENCE DATA).
  virtual bool AcceptsNewPin(uint8_t reference, const os::SecretBytes& value) const;
  // The family name written into saved states; a state of another family is refused.
  virtual std::string StateTag() const { return "iso7816"; }

  // The interindustry commands, for families that also accept them under their own class.
  Bytes Select(const Apdu& apdu);
  Bytes ReadBinary(const Apdu& apdu);
  Bytes UpdateBinary(const Apdu& apdu);
  Bytes Verify(const Apdu& apdu);
  Bytes ChangeReferenceData(const Apdu& apdu);

  static Bytes Status(uint16_t sw);
  static Bytes WithStatus(Bytes data, uint16_t sw);

 private:
  struct Node {
    uint16_t fid = 0;
    bool isDf = false;
    int parent = -1;
    Bytes name;  // DF name (application identifier), may be empty
    Bytes data;  // EF content
    Access read;
    Access update;
    uint8_t sfi = 0;  // short EF identifier 1..30, 0 for none
  };
  struct Pin {
    uint8_t reference = 0;
    os::SecretBytes value;
    RetryCounter tries;
  };

  int Find(const Bytes& path, int start) const;  // -1 when not found
  int Child(int df, uint16_t fid) const;
  Pin* FindPin(uint8_t reference);
  const Pin* FindPin(uint8_t reference) const;
  uint16_t CheckAccess(const Access& access) const;
  // The EF a READ/UPDATE BINARY addresses (current EF or short EF identifier in P1) and
  // the offset; a status word other than 9000 on failure.
  uint16_t ResolveBinary(const Apdu& apdu, int* file, size_t* offset);
  Bytes ControlParameters(int node) const;  // FCP content (ISO/IEC 7816-4, 5.3.3)
  // Checks a PIN attempt; counts a failure, resets the counter on success.
  uint16_t TryPin(Pin& pin, const uint8_t* value, size_t length);

  Bytes atr_;
  std::vector<Node> nodes_;  // nodes_[0] is the MF; parents precede their children
  std::vector<Pin> pins_;
  std::vector<uint8_t> verified_;  // PIN references verified since the last reset
  int currentDf_ = 0;
  int currentEf_ = -1;
};

}  // namespace sim
