// The GlobalPlatform card-manager commands of vornik-admin on brisco's CJCOP: the card's
// production data, its registry (GET STATUS), installing a CAP file and deleting by AID,
// and the personalisation sequence of a QVBA card.
//
// The three static keys of the card manager are configuration: a key file (ENC, MAC and
// DEK in hex, one a line, or one line for all three) or the environment variable
// VORNIK_GP_KEYS holding the same text; never a command-line argument, never a built-in
// value.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/admin/cap_file.h"
#include "apps/admin/outcome.h"
#include "base/hex.h"
#include "cardlib/cards/jcop.h"
#include "os/protect.h"

namespace admin {

inline constexpr const char* kKeysVariable = "VORNIK_GP_KEYS";

struct StaticKeys {
  os::SecretBytes enc, mac, dek;  // 16 bytes each
};

// Key text: one line (all three keys) or three lines (ENC, MAC, DEK), each 32 hex digits,
// spaces between the digits allowed; blank lines and lines starting with # are skipped.
bool ParseKeys(std::string_view text, StaticKeys* keys, std::string* error);
// From file, or from VORNIK_GP_KEYS when file is empty.
bool ReadKeys(const std::string& file, StaticKeys* keys, std::string* error);

// "6A 88 (referenced data not found)".
std::string StatusText(DWORD sw);

// Hex text of AIDs and parameters: pairs of hex digits, spaces and colons allowed anywhere
// between the digits; written in upper case without separators.
inline constexpr HexForm kAdminHex{.separators = " :", .splitPairs = true};
inline bool ParseHex(std::string_view text, Bytes* out) { return ParseHexBytes(text, kAdminHex, out); }
inline std::string HexText(const Bytes& bytes) { return ::HexText(bytes, ""); }

// One entry of the card manager's registry.
struct RegistryEntry {
  enum class Kind { kCardManager, kApplication, kLoadFile };
  Kind kind = Kind::kApplication;
  Bytes aid;
  uint8_t lifeCycle = 0;
  Bytes privileges;
  Bytes loadFile;            // of an application (tagged format only)
  std::vector<Bytes> modules;  // of a load file
  Bytes version;             // of a load file: major, minor (tagged format, GlobalPlatform 2.2)
};
std::string LifeCycleText(const RegistryEntry& e);
// A package version "1.0" (major, minor); other lengths in hex.
std::string VersionText(const Bytes& version);

// What gp install puts on the card.
struct InstallPlan {
  CapFile cap;
  Bytes module;      // the applet class; empty: the CAP file's first applet
  Bytes instance;    // the application AID; empty: the module's AID
  Bytes privileges = {0x00};
  Bytes parameters;  // the application's install parameters (sent as C9 ...)
};

// After the installation: the QVBA applet selected, its initial PIN verified and changed.
struct PinChange {
  std::wstring pin;
  std::wstring newPin;
};

// Called after each LOAD block: blocks sent, blocks in all.
using LoadProgress = std::function<void(size_t done, size_t total)>;

class GpCard {
 public:
  // Data bytes of one LOAD block: a command with its C-MAC within 255 bytes.
  static constexpr int kLoadBlock = brisco::CJCOP::kMaxCommandData - brisco::CJCOP::kMacSize;

  GpCard() = default;
  ~GpCard();  // ends the channel and disconnects (the card unpowered)
  GpCard(const GpCard&) = delete;
  GpCard& operator=(const GpCard&) = delete;

  // reader: as --reader gives it (apps/admin/reader_choice.h).
  bool Connect(const std::string& reader, std::string* error);
  // The exit status of the last failure: kExitNoCard when the service, the reader or the
  // card was not there or went away, kExitFailed for anything else.
  int FailureCode() const { return failure_; }
  bool Authenticate(const StaticKeys& keys, std::string* error);
  // The CPLC fields (GlobalPlatform Card v2.2, H.6) and the serial number.
  struct InfoField {
    const char* name;  // "IC fabricator"
    const char* key;   // its JSON name, "ic_fabricator"
    std::string value; // hex
  };
  bool Info(std::vector<InfoField>* fields, std::string* serial, std::string* error);
  // GET STATUS for P1 80, 40 and 10 (20 where the card knows no 10), tagged format, the
  // legacy one where the card refuses it, following 63 10. Needs the channel.
  bool List(std::vector<RegistryEntry>* entries, std::string* error);
  // INSTALL [for load], LOAD in blocks, INSTALL [for install and make selectable] (not for
  // a library package). Needs the channel.
  // A load file of the CAP file's package that the card holds already (a run cut off after
  // its last LOAD: the card pulled, the reader gone) is installed from, without loading it
  // again, when its version and modules are the CAP file's (as far as GET STATUS tells
  // them); another one of the same AID is refused. When the card refuses INSTALL [for
  // install] after this run's LOAD, the load file this run loaded is deleted again (never
  // one that was there before).
  bool Install(const InstallPlan& plan, const LoadProgress& progress, std::string* error);
  // After Install: the load file was on the card already (no LOAD sent).
  bool LoadFileWasThere() const { return loadFileWasThere_; }
  // DELETE of an AID (with its related objects when related is set). Needs the channel.
  bool Delete(const Bytes& aid, bool related, std::string* error);
  // The personalisation sequence: authenticate, install, then select the QVBA applet,
  // verify its initial PIN and change it (when pins is given).
  bool Personalise(const StaticKeys& keys, const InstallPlan& plan, PinChange* pins,
                   const LoadProgress& progress, std::string* error);

  brisco::CJCOP& Card() { return card_; }
  const std::wstring& Reader() const { return reader_; }

 private:
  // GET STATUS of one kind, all of them or those whose AID begins with prefix.
  bool GetStatus(uint8_t p1, std::vector<RegistryEntry>* entries, DWORD* refusal, std::string* error,
                 const Bytes& prefix = {});
  // The card's load file of that AID: *found false when there is none; *modulesListed
  // false when the card does not list a load file's modules (no GET STATUS P1 10).
  bool FindLoadFile(const Bytes& aid, RegistryEntry* entry, bool* found, bool* modulesListed, std::string* error);
  bool Secured(const char* what, BYTE ins, BYTE p1, BYTE p2, const Bytes& data, bool le, std::string* error);
  DWORD Sw() const;
  // The card's refusal (its status word in m_dwLastError), or the failure of the command.
  bool Refused(const std::string& what, std::string* error);
  // A command that got no answer: what became of the card, in words, and its PC/SC status.
  bool Failure(const std::string& what, std::string* error);

  brisco::CJCOP card_;
  std::wstring reader_;
  bool loadFileWasThere_ = false;
  int failure_ = kExitFailed;
};

// Text of a wide string for the terminal (UTF-8).
std::string Utf8(const std::wstring& text);

}  // namespace admin
