// The logon-card commands of vornik-admin, through the card layer's logon-card session
// (card/logon_session.h) and configuration store (platform/), so that what the tool writes is
// exactly what the logon reads: readers, identify, personalise, enroll, check, change-pin,
// reset, and the configuration values.
//
// Every operation ends in an Outcome: the exit status (Exit) and, on a failure, one line
// saying why. The card is held exclusively and reset at the end (nothing verified
// survives the tool). PINs, passwords and keys live only in wiped buffers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/admin/gp.h"
#include "apps/admin/outcome.h"
#include "card/logon_session.h"
#include "card/smart_card.h"
#include "os/protect.h"
#include "platform/reader.h"

namespace admin {

// A secret typed by the administrator (PIN, password), in wiped storage.
using Secret = os::SecretBytes;
inline std::string_view View(const Secret& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// One reader of the PC/SC service.
using vornik::kPinMax;

struct ReaderInfo {
  std::string name;  // UTF-8
  bool card = false;
  bool mute = false;
  std::string atr;   // hex, when a card is present
};
// The readers now; false with the outcome when the service cannot be reached.
bool ListReaders(std::vector<ReaderInfo>* readers, Outcome* outcome);

// The reader a command works on: ChooseReader (apps/admin/reader_choice.h).

// The family names of the card type numbers ("SICRYPT", "MIFARE", "DESfire", "QVBA"), and
// the path value names of the logon families ("JCOP" for QVBA; L"" for any other type), from
// the family table (card/families.h).
const char* FamilyName(BYTE cardType);
const wchar_t* PathValueName(BYTE cardType);

// The PIN bytes of a typed PIN (UTF-8): characters in the OEM code page as the logon tile
// converts them, or hex digit pairs. False with the outcome for a PIN that is empty, too
// long (more than max bytes) or not hex.
bool PinBytes(const Secret& typed, bool hex, int max, BYTE pin[kPinMax], int* length, Outcome* outcome);

// What identify reports.
struct CardIdentity {
  std::string reader;
  std::string cardName;
  BYTE cardType = vornik::kCardTypeNone;
  std::string atr;  // hex
  std::string cid;  // hex; empty when it could not be read (missing path value ...)
};

// The decoded record (check): user and domain; the password is never shown.
struct CardAccount {
  std::string user, domain;
  bool empty = false;  // no record: a card to enroll
};

class LogonCard {
 public:
  LogonCard();
  ~LogonCard();  // resets the card (SCARD_RESET_CARD) and wipes the secrets
  LogonCard(const LogonCard&) = delete;
  LogonCard& operator=(const LogonCard&) = delete;

  // reader: a name substring or an index into the reader list; empty: the first reader
  // with a card. Detects the family; any card connects (identify), but the operations
  // below need a logon family.
  Outcome Open(const std::string& reader);
  BYTE Type() const { return type_; }
  Outcome Identify(CardIdentity* identity);

  // The family's path value must be set for the operations on the record.
  Outcome NeedPath();
  // CheckPINandState with the PIN, then ReadCredentials.
  Outcome Check(const BYTE* pin, int pinLength, CardAccount* account);
  // The PIN checked, then EnrollCard with the account (ANSI; refused when a character has
  // no ANSI form). A card that holds an account already (or a record that cannot be read)
  // is refused unless force; replaced receives the account that was there ("DOMAIN\user").
  Outcome Enroll(const BYTE* pin, int pinLength, const std::string& user, const std::string& domain,
                 const Secret& password, bool force = false, std::string* replaced = nullptr);
  Outcome ChangePin(const BYTE* pin, int pinLength, const BYTE* newPin, int newPinLength);
  // The PIN checked, then ResetCard (the record erased: the card is offered for enrollment).
  Outcome Reset(const BYTE* pin, int pinLength);

  // Makes a card as delivered ready for logon (the family's path value written when it is
  // missing, with the family's usual value):
  //   SICRYPT: nothing is created on the card (its credential file is the card issuer's);
  //            the path value names it (path: the file's path, default 50 00 50 01).
  //   MIFARE:  the sector at the path value's block: key A from the factory key FF..FF to
  //            the PIN key, the data blocks FF (empty).
  //   DESfire: the application of the path value with two AES keys (0 set to keys.enc,
  //            1 the PIN key) and the 48-byte standard file 0 (read and write with key 1).
  //   QVBA:    the applet installed from the CAP file with the PIN as its install
  //            parameter, through the card manager (keys); the path value is its AID.
  struct Personalisation {
    Bytes path;               // the path value to use; empty: the configured one or the default
    const StaticKeys* keys = nullptr;  // DESfire: the application master key; QVBA: the card manager's
    const InstallPlan* applet = nullptr;  // QVBA
    LoadProgress progress;
  };
  Outcome Personalise(const BYTE* pin, int pinLength, const Personalisation& p);

  vornik::CSmartCard* Card() { return card_; }
  const std::wstring& Reader() const { return session_.ReaderName(); }

 private:
  Outcome CheckPin(const BYTE* pin, int pinLength);
  // ChangePIN of the card object from pin to newPin, the secrets wiped after.
  // unknown: what is not known when the card's answer was lost.
  Outcome PinChange(const BYTE* pin, int pinLength, const BYTE* newPin, int newPinLength, const char* failure,
                    const char* unknown);
  Outcome CardFailure(const char* what);
  // A writing operation that failed: CardFailure(failure), or, when the card's answer was
  // lost, that the outcome is unknown (and how to find out).
  Outcome WriteFailure(const char* failure, const std::string& unknown);
  Outcome EnsurePath(const Bytes& wanted, const Bytes& fallback, Bytes* path);
  Outcome PersonaliseMifare(const BYTE* pin, int pinLength, const Personalisation& p);
  Outcome PersonaliseDesfire(const BYTE* pin, int pinLength, const Personalisation& p);
  Outcome PersonaliseQvba(const BYTE* pin, int pinLength, const Personalisation& p);

  // The session ends with the card reset and the secrets wiped.
  vornik::LogonCardSession session_;
  vornik::CSmartCard* card_ = nullptr;  // session_'s card object
  BYTE type_ = vornik::kCardTypeNone;
};

// --- the configuration key (HKEY_LOCAL_MACHINE\SOFTWARE\Quorvane\Logon) ------------------

// The values the system reads, with the form `config set` takes for each.
struct ConfigValue {
  const wchar_t* name;
  enum Kind { kSwitch, kPath, kDword, kText, kPin } kind;
  const char* meaning;
};
const std::vector<ConfigValue>& ConfigValues();
const ConfigValue* FindConfigValue(const std::string& name);

// The value's text: a switch "0"/"1", a path in hex, a number, a text; "AutoPIN" only as
// "set (protected)". False with the outcome (kExitNoConfig) when the value is missing.
bool ConfigGet(const ConfigValue& v, std::string* text, Outcome* outcome);
// Sets the value from its text ("AutoPIN": the PIN, given as secret, stored protected for
// this account; hex: the PIN as hex digit pairs).
Outcome ConfigSet(const ConfigValue& v, const std::string& text, const Secret* pin, bool hex);

}  // namespace admin
