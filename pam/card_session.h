// The card side of pam_vornik: one logon attempt with the card in a reader, through the
// card layer's logon-card session (card/logon_session.h) and the provider's settings (the
// provider's key of the hive: the family path values, "Debug").
//
//   CardSession s;
//   s.Find(reader, timeout, waitForReader, onWait)
//                                    -> the first reader with a card (or the named one)
//   s.Open()                         -> the card's family detected, its card object connected
//   s.Check(pin)                     -> CheckPINandState: accepted, wrong PIN, blocked ...
//   s.Read(&account)                 -> ReadCredentials: user, domain, password
//
// The connection is exclusive, so no other program uses the card while its PIN is
// verified, and it ends with SCARD_RESET_CARD (destruction), so that nothing verified
// survives the attempt. PIN and password live only in wiped buffers.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/logon_session.h"
#include "os/protect.h"
#include "base/wintypes.h"

namespace vornik::pam {

// A zero-terminated text that is wiped when released or replaced (a PIN, a password). Held
// on the heap always: a std::string keeps short texts inside itself, where no allocator
// wipes them.
class SecretText {
 public:
  SecretText() { bytes_.push_back('\0'); }
  explicit SecretText(const char* text) : SecretText() { assign(text); }
  ~SecretText() { clear(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  void assign(const char* text, size_t length);
  void assign(const char* text) { assign(text, text == nullptr ? 0 : std::strlen(text)); }
  // Wipes the text; the result is empty.
  void clear();
  const char* c_str() const { return bytes_.data(); }
  size_t size() const { return bytes_.size() - 1; }
  bool empty() const { return size() == 0; }

 private:
  std::vector<char, os::WipingAllocator<char>> bytes_;
};

// Find, Open and Read answer as the logon-card session does.
using FindResult = CardFind;
using OpenResult = CardOpen;
using ReadResult = RecordRead;

enum class CheckResult {
  kAccepted,
  kTooLong,   // more than 8 bytes: never sent to the card
  kEmpty,     // no PIN: never sent (a card verified earlier would open without one)
  kBadHex,    // hex input with a character that is not a hex digit
  kBadText,   // typed input that is not UTF-8 text
  kWrongPin,  // the card refused the PIN; message() has the card's text with the tries left
  kBlocked,   // no try left
  kFailed,    // the card could not be read (communication, missing setting ...)
};

// The account on the card, in UTF-8.
struct CardAccount {
  std::string user;
  std::string domain;
  SecretText password;
};

class CardSession {
 public:
  CardSession();
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;

  // Looks for a card: in the reader whose name is or begins with readerPrefix (any
  // reader when empty), waiting up to timeoutSeconds. With no such reader at all no card
  // can come in that time: kNoReader at once, unless waitForReader (then a reader plugged
  // in meanwhile is watched too). onWait is called once, before the first wait, when no
  // card is there yet.
  FindResult Find(const std::string& readerPrefix, int timeoutSeconds, bool waitForReader,
                  const std::function<void()>& onWait);
  // The reader Find chose (UTF-8).
  std::string ReaderName() const;

  // Detects the family of the card (the card database name of its ATR) and connects that
  // family's card object exclusively.
  OpenResult Open();
  // The family's name ("SICRYPT", "MIFARE", "DESfire", "QVBA").
  const char* FamilyName() const;

  // The PIN as typed (UTF-8): characters in the OEM code page, or hex digit pairs.
  CheckResult Check(const SecretText& typed, bool hex);
  // After an accepted PIN: the account on the card.
  ReadResult Read(CardAccount* account);

  // The card layer's texts of the last failure (status, then detail), UTF-8.
  std::string Message() const;
  // When the last failure was the family's path value that could not be read ("Configuration
  // path missing!"): why, from the registry's status (a value not set, a hive locked by
  // another process ...), with the value's name. Empty otherwise.
  std::string ConfigurationCause() const;

 private:
  LogonCardSession session_;
};

// Whether text names the card's account: "user", "domain\user" or "user@domain", the
// domain compared without regard to case.
bool NamesAccount(const std::string& text, const std::string& user, const std::string& domain);
// Case-insensitive comparison of two UTF-8 names.
bool SameName(const std::string& a, const std::string& b);

}  // namespace vornik::pam
