/*
 * Carries out the logon-card work of vornik-admin: listing readers, checking, enrolling, resetting
 * and personalising a card, and reading or writing the registry settings that go with it.
 * LogonCard::Open must succeed first, since it fills the card_ and type_ that the other methods
 * use. CheckPin stands in front of the record operations, and the write paths end in WriteFailure,
 * which separates a refusal from a lost answer. Personalise branches by card family, and
 * EnsurePath settles the family's path value in the registry before the card is written. Results
 * travel as Outcome values, whose exit code tells missing configuration, wrong PIN, blocked PIN
 * and other failures apart.
 */
#include "apps/admin/logon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "apps/admin/reader_choice.h"
#include "card/card_objects.h"
#include "card/desfire_card.h"
#include "card/families.h"
#include "card/logon_session.h"
#include "card/pin_text.h"
#include "card/mifare_card.h"
#include "card/record.h"
#include "base/hex.h"
#include "os/codepage.h"
#include "os/pcsc.h"
#include "os/registry.h"

namespace admin {
namespace {

using vornik::CSmartCard;
using vornik::kCardTypeDesfire;
using vornik::kCardTypeMifare;
using vornik::kCardTypeNone;
using vornik::kCardTypeQvba;
using vornik::kCardTypeSicrypt;
using vornik::PinCheck;

constexpr const wchar_t* kConfigKey = vornik::kConfigKey;

// The usual path values of a new installation (the emulators' and the deployment's).
const Bytes kDefaultSicryptPath = {0x50, 0x00, 0x50, 0x01};
// The second byte is a block number: block 4 is the first block of the second sector, so the first
// sector with the manufacturer block stays untouched.
const Bytes kDefaultMifarePath = {0x00, 0x04};
// Three bytes, the length PersonaliseDesfire demands of an application identifier.
const Bytes kDefaultDesfireAid = {0x4C, 0x4F, 0x47};
// EnsurePath writes this AID to the registry as an empty value and turns an empty stored value
// back into it.
const Bytes kDefaultQvbaAid = {0xF0, 0x41, 0x48, 0x43, 0x04};

// The key A a new MIFARE Classic sector opens with: a setting, as the card issuer's
// transport key may differ; by default the one NXP delivers, FF FF FF FF FF FF.
constexpr const char* kTransportKeyVariable = "VORNIK_MIFARE_TRANSPORT_KEY";
constexpr size_t kMifareKeyBytes = 6;

// Fills key from the environment variable. Unset or empty means six FF bytes, but text that is not
// exactly six hex bytes returns false instead of falling back, so that a mistyped key is reported
// and not silently replaced by the default.
bool MifareTransportKey(BYTE key[kMifareKeyBytes]) {
  const char* text = std::getenv(kTransportKeyVariable);
  if (text == nullptr || *text == '\0') {
    std::memset(key, 0xFF, kMifareKeyBytes);
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!ParseHexBytes(text, &bytes) || bytes.size() != kMifareKeyBytes) return false;
  std::copy(bytes.begin(), bytes.end(), key);
  return true;
}

std::string Utf8Of(const wchar_t* text) { return os::WideToMultiByte(CP_UTF8, text); }

std::string Hex(const BYTE* data, size_t n) { return HexText(Bytes(data, data + n)); }

// The strings of the card record are in the ANSI code page, so they pass through wide text on
// their way to UTF-8.
std::string Utf8OfAnsi(const char* text) { return os::WideToMultiByte(CP_UTF8, os::MultiByteToWide(CP_ACP, text)); }

std::string AccountText(const std::string& user, const std::string& domain) {
  return domain.empty() ? user : domain + "\\" + user;
}

// What a personalisation that lost a card's answer leaves: the card may be half made;
// personalise finds where it stopped.
constexpr const char* kPersonaliseUnknown =
    "the personalisation may be incomplete (vornik-admin personalise again completes it; then vornik-admin check)";

// A command the card may have carried out without its answer coming back: what is
// therefore not known, and how to find out.
Outcome AnswerLostOutcome(const std::string& unknown) {
  return Failed(kExitFailed, "the card's answer was lost: " + unknown);
}

bool HasCard(DWORD state) { return (state & SCARD_STATE_PRESENT) != 0; }

// ANSI text (the card record's code page) of UTF-8 text; false when a character has no
// ANSI form (it would be stored as '?').
bool AnsiOf(std::string_view utf8, char* out, size_t size) {
  const std::wstring wide = os::MultiByteToWide(CP_UTF8, utf8);
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, out, static_cast<int>(size), nullptr, &lossy);
  // The lossy flag alone is not enough: Windows may map a character to a similar one (best fit)
  // without setting it. Converting back and comparing catches that, and also text with an embedded
  // NUL, which the conversion cuts short. n is 0 when the text and its terminator do not fit into
  // size.
  return n > 0 && lossy == FALSE && os::MultiByteToWide(CP_ACP, out) == wide;
}

}  // namespace

// Returns false only when the service or the reader names cannot be had. A failed status query
// still returns true, with the readers listed by name and their card fields left at their
// defaults.
bool ListReaders(std::vector<ReaderInfo>* readers, Outcome* outcome) {
  readers->clear();
  SCARDCONTEXT context = 0;
  LONG rc = os::Pcsc().SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (rc != SCARD_S_SUCCESS) {
    *outcome = ServiceFailure(rc);
    return false;
  }
  // owner takes the context over, so the returns below carry no release of their own.
  os::ScopedContext owner(context, os::Pcsc());
  std::vector<std::wstring> names;
  rc = vornik::ListReaderNames(context, &names);
  if (rc != SCARD_S_SUCCESS) {
    *outcome = ServiceFailure(rc);
    return false;
  }
  std::vector<SCARD_READERSTATEW> states(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The state entry points into names, so names must not change until the status call is done.
    states[i].szReader = names[i].c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  if (!names.empty()) {
    // With the state given as unaware and a timeout of 0, the call reports the present state at
    // once instead of waiting for a change. It is skipped for an empty list; rc then still holds
    // the success of the name query.
    rc = os::Pcsc().SCardGetStatusChangeW(context, 0, states.data(), static_cast<DWORD>(states.size()));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    ReaderInfo info;
    info.name = Utf8Of(names[i].c_str());
    if (rc == SCARD_S_SUCCESS) {
      info.card = HasCard(states[i].dwEventState);
      info.mute = (states[i].dwEventState & SCARD_STATE_MUTE) != 0;
      // cbAtr comes from the driver, so the length is capped at the size of the array before the
      // bytes are copied.
      if (info.card) info.atr = Hex(states[i].rgbAtr, std::min<DWORD>(states[i].cbAtr, sizeof states[i].rgbAtr));
    }
    readers->push_back(std::move(info));
  }
  return true;
}

const char* FamilyName(BYTE cardType) { return vornik::FamilyNameOfType(cardType); }

// Types outside the logon families give an empty string, never null. NeedPath relies on that when
// it tests the first character.
const wchar_t* PathValueName(BYTE cardType) {
  return vornik::IsLogonFamily(cardType) ? vornik::PathValueOfType(cardType) : L"";
}

// Converts a typed PIN to the bytes the card gets. pin must have room for kPinMax bytes even when
// max is smaller, since the whole buffer is cleared first and the length is compared with max only
// after the conversion. On success the caller holds the plain PIN and has to wipe it.
bool PinBytes(const Secret& typed, bool hex, int max, BYTE pin[kPinMax], int* length, Outcome* outcome) {
  std::memset(pin, 0, kPinMax);
  *length = 0;
  const std::string_view text = View(typed);
  if (text.empty()) {
    *outcome = Failed(kExitFailed, "no PIN given");
    return false;
  }
  int n = 0;
  const vornik::PinTextRefusal refusal = vornik::ConvertPinUtf8(text, hex, pin, &n);
  if (refusal == vornik::PinTextRefusal::kNotHex) {
    *outcome = Failed(kExitFailed, "the PIN is not hex digit pairs");
    return false;
  }
  if (refusal == vornik::PinTextRefusal::kNotUtf8) {
    *outcome = Failed(kExitFailed, "the PIN is not UTF-8 text (set the terminal to UTF-8)");
    return false;
  }
  if (n == 0 || n > max) {
    // The buffer already holds converted PIN bytes at this point, so a PIN that is too long is
    // wiped before the refusal is returned.
    SecureWipe(pin, kPinMax);
    *outcome = n == 0 ? Failed(kExitFailed, "the PIN has no OEM form")
                      : Failed(kExitFailed, "the PIN is longer than " + std::to_string(max) + " bytes");
    return false;
  }
  *length = n;
  return true;
}

// --- the card ---------------------------------------------------------------------------

LogonCard::LogonCard() = default;

LogonCard::~LogonCard() = default;

// Chooses the reader, hands its name to the session, checks that the PC/SC service answers and
// then opens the card. An unreachable service gives kExitNoCard, while a card that does not
// connect gives kExitFailed.
Outcome LogonCard::Open(const std::string& reader) {
  std::string chosen;
  if (Outcome chosenOutcome = ChooseReader(reader, &chosen); !chosenOutcome.ok()) return chosenOutcome;
  session_.SetReaderName(os::MultiByteToWide(CP_UTF8, chosen));
  if (!session_.Reader().ListReaders(false)) return Failed(kExitNoCard, "the PC/SC service cannot be reached");
  // Any card connects (identify); the operations on the record need a logon family.
  const vornik::CardOpen opened = session_.Open(true);
  // Card and type are taken from the session before the result is judged, so after a failed open
  // they reflect this attempt and not an earlier one.
  card_ = session_.Card();
  type_ = session_.Type();
  if (opened != vornik::CardOpen::kOpen) return Failed(kExitFailed, "cannot connect to the card in " + chosen);
  return {};
}

// Needs a successful Open, as card_ is used without a test. For a card outside the logon families
// it stops after the ATR and leaves cid alone; a card identifier that cannot be read is not an
// error either.
Outcome LogonCard::Identify(CardIdentity* identity) {
  identity->reader = Utf8Of(session_.ReaderName().c_str());
  identity->cardName = Utf8Of(session_.CardName().c_str());
  identity->cardType = type_;
  // iATRlen is a signed number, so it is brought into 0 to 32 before it becomes a size; a negative
  // value would otherwise turn into a huge length.
  identity->atr = Hex(card_->ucATR, static_cast<size_t>(std::clamp(card_->iATRlen, 0, 32)));
  if (!vornik::IsLogonFamily(type_)) return {};
  if (card_->GetCID() == 1) identity->cid = Hex(card_->ucCID, vornik::kCardIdSize);
  return {};
}

static Outcome MissingPath(BYTE type) {
  const std::string name = Utf8Of(PathValueName(type));
  return Failed(kExitNoConfig, "missing configuration: the \"" + name + "\" value is not set (vornik-admin config set " +
                                   name + " HEX)");
}

// Builds the outcome from the texts the session gathered. A missing path value takes precedence
// over them, because the user can cure it with config set, and it gets its own exit code,
// kExitNoConfig.
Outcome LogonCard::CardFailure(const char* what) {
  const std::string texts = session_.Message();
  if (session_.PathMissing()) return MissingPath(type_);
  return Failed(kExitFailed, std::string(what) + (texts.empty() ? "" : ": " + texts));
}

// Tells two obstacles apart: kExitUnknownCard for a card that is no logon card, kExitNoConfig for
// one whose path value is not set. Personalise depends on the difference, since it tolerates the
// second and refuses the first.
Outcome LogonCard::NeedPath() {
  if (!card_ || type_ == kCardTypeNone || *PathValueName(type_) == L'\0') {
    const std::string atr = card_ ? Hex(card_->ucATR, static_cast<size_t>(std::clamp(card_->iATRlen, 0, 32))) : "";
    std::string why = "not a logon card: " + (session_.CardName().empty() ? "no card name for its ATR" + (atr.empty() ? "" : " " + atr)
                                                                : Utf8Of(session_.CardName().c_str()));
    // A card the database does not name, or names without a family key: the logon
    // recognises it once its ATR has a name that holds one.
    if (type_ == kCardTypeNone) {
#ifdef _WIN32
      why += " (a logon card's ATR needs a name in the Windows smart-card database that holds its family key:";
#else
      why += " (vornik-admin database add NAME " + (atr.empty() ? std::string("ATR") : atr) +
             " names it; NAME holds the family key:";
#endif
      why += " Infineon SICRYPT, MIFARE, DESfire, QVBA or JCOP)";
    }
    return Failed(kExitUnknownCard, why);
  }
  BYTE path[16] = {};
  DWORD length = 0;
  // Only the presence of the value counts here; the bytes read into path are dropped.
  if (!session_.Reader().GetTypePath(type_, path, &length)) return MissingPath(type_);
  return {};
}

// Translates the session's verdict into exit codes, so that scripts can tell a wrong PIN from a
// blocked one. The path is tested first, which means a missing setting is reported before a PIN is
// presented to the card.
Outcome LogonCard::CheckPin(const BYTE* pin, int pinLength) {
  if (Outcome o = NeedPath(); !o.ok()) return o;
  switch (session_.CheckPin(pin, pinLength)) {
    case vornik::PinVerdict::kAccepted: return {};
    case vornik::PinVerdict::kBlocked: return Failed(kExitBlocked, "the PIN is blocked: " + session_.Message());
    case vornik::PinVerdict::kWrongPin: {
      std::string line = "wrong PIN";
      // The count is added only when it is above zero; otherwise the line just says "wrong PIN"
      // with the session's text.
      if (session_.TriesLeft() > 0) line += " (" + std::to_string(session_.TriesLeft()) + " tries left)";
      return Failed(kExitWrongPin, line + ": " + session_.Message());
    }
    case vornik::PinVerdict::kFailed: break;
  }
  return CardFailure("the PIN check failed");
}

// Verifies the PIN, then reads the account. On an empty card account->empty is set and the user
// and domain are left as they came in. The password is never copied into account.
Outcome LogonCard::Check(const BYTE* pin, int pinLength, CardAccount* account) {
  if (Outcome o = CheckPin(pin, pinLength); !o.ok()) return o;
  // A card can turn out empty in two places: the flag as it stands after the PIN check, or the
  // read itself, which may report kEmptyCard a few lines below.
  account->empty = vornik::g_bEmptyCard;
  if (!account->empty) {
    const vornik::RecordRead read = session_.Read();
    if (read == vornik::RecordRead::kFailed) return CardFailure("the record cannot be read");
    if (read == vornik::RecordRead::kEmptyCard) {
      account->empty = true;
    } else {
      account->user = Utf8OfAnsi(card_->sUserName);
      account->domain = Utf8OfAnsi(card_->sDomain);
    }
  }
  card_->WipeSecrets();
  return {};
}

// Writes an account to the card. User and domain are converted before the PIN is presented, so a
// name that does not fit costs no PIN attempt. The password is converted later, because its buffer
// in the card object is also filled when the old record is read.
Outcome LogonCard::Enroll(const BYTE* pin, int pinLength, const std::string& user, const std::string& domain,
                          const Secret& password, bool force, std::string* replaced) {
  if (user.empty()) return Failed(kExitFailed, "no user name given");
  char ansiUser[vornik::kRecordStringSize] = {}, ansiDomain[vornik::kRecordStringSize] = {};
  if (user.size() > vornik::kRecordFieldMax || !AnsiOf(user, ansiUser, sizeof ansiUser)) {
    return Failed(kExitFailed, "the user name does not fit the card (at most 255 ANSI characters)");
  }
  if (domain.size() > vornik::kRecordFieldMax || !AnsiOf(domain, ansiDomain, sizeof ansiDomain)) {
    return Failed(kExitFailed, "the domain does not fit the card (at most 255 ANSI characters)");
  }
  if (Outcome o = CheckPin(pin, pinLength); !o.ok()) return o;
  // An account on the card is replaced only when asked to (a card handed over enrolled
  // would otherwise lose its owner's account unseen).
  if (!vornik::g_bEmptyCard) {
    const bool read = card_->ReadCredentials() == 1;
    // Reading the old record also brings its password into memory. Only the account name is
    // needed, so the password goes at once.
    SecureWipe(card_->sPassword, sizeof card_->sPassword);
    const std::string holder =
        read ? AccountText(Utf8OfAnsi(card_->sUserName), Utf8OfAnsi(card_->sDomain)) : std::string();
    // Set before the force test, so the caller learns the present holder both when the account is
    // replaced and when the request is refused.
    if (read && replaced != nullptr) *replaced = holder;
    if (!force && read) {
      card_->WipeSecrets();
      return Failed(kExitFailed, "the card holds the account " + holder + " already: enroll --force replaces it");
    }
    // The empty flag is asked a second time because ReadCredentials ran in between: if the card
    // proved empty there, enrolling goes on without force. With force, even an unreadable record
    // is passed over and overwritten.
    if (!force && !vornik::g_bEmptyCard) {
      // The failure text is collected before the secrets are wiped, and the hint about --force is
      // added to it afterwards.
      Outcome o = CardFailure("the card's record cannot be read");
      card_->WipeSecrets();
      o.message += " (enroll --force replaces it)";
      return o;
    }
  }
  // The password through the card object's own buffer (wiped once written).
  char* ansiPassword = card_->sPassword;
  if (password.size() > vornik::kRecordFieldMax || !AnsiOf(View(password), ansiPassword, vornik::kRecordStringSize)) {
    card_->WipeSecrets();
    return Failed(kExitFailed, "the password does not fit the card (at most 255 ANSI characters)");
  }
  // User and domain go into the card object only now, as reading the old record used the same two
  // fields.
  std::memcpy(card_->sUserName, ansiUser, sizeof ansiUser);
  std::memcpy(card_->sDomain, ansiDomain, sizeof ansiDomain);
  // Size of the record: the three strings without terminators plus 6 bytes. A user of 4, a domain
  // of 3 and a password of 8 characters take 6 + 4 + 3 + 8 = 21 bytes. The check against the
  // family's area comes before the write, so a record that is too long leaves the card as it was.
  const size_t encoded = 6 + std::strlen(ansiUser) + std::strlen(ansiDomain) + std::strlen(ansiPassword);
  if (encoded > vornik::CredentialAreaSize(type_)) {
    card_->WipeSecrets();
    return Failed(kExitFailed, "user, domain and password take " + std::to_string(encoded) + " bytes; the card holds " +
                                   std::to_string(vornik::CredentialAreaSize(type_)));
  }
  if (!session_.WriteRecord()) {
    card_->WipeSecrets();
    return WriteFailure("the record was not written",
                        "whether the record was written is not known (vornik-admin check tells; enroll --force "
                        "writes it again)");
  }
  card_->WipeSecrets();
  return {};
}

Outcome LogonCard::ChangePin(const BYTE* pin, int pinLength, const BYTE* newPin, int newPinLength) {
  // The old PIN is checked first, so that a wrong one is reported as such in every family
  // (the change commands of MIFARE and DESFire cannot tell).
  if (Outcome o = CheckPin(pin, pinLength); !o.ok()) return o;
  return PinChange(pin, pinLength, newPin, newPinLength, "the PIN was not changed",
                   "whether the PIN was changed is not known (vornik-admin check with the new PIN tells: refused, "
                   "the old PIN is still in force)");
}

// The common last step of ChangePin and of the MIFARE and DESFire personalisation. It does not
// check the old PIN itself; callers have done that or authenticated already. An old PIN of null
// with length 0 stands for the empty PIN. The texts are cleared first, so that a failure reports
// this change and not an earlier step.
Outcome LogonCard::PinChange(const BYTE* pin, int pinLength, const BYTE* newPin, int newPinLength, const char* failure,
                             const char* unknown) {
  card_->SetPIN(pin, pinLength);
  card_->SetNewPIN(newPin, newPinLength);
  session_.ClearTexts();
  const bool changed = card_->ChangePIN();
  // Wiped before the result is looked at, so that both the success and the failure path leave
  // without the PINs.
  card_->WipeSecrets();
  if (!changed) return WriteFailure(failure, unknown);
  return {};
}

// Separates two kinds of failure after a write: when the answer was lost the card may have
// changed, so the user hears what is unknown and how to find out; otherwise the card or the
// session gave a reason, and that is reported.
Outcome LogonCard::WriteFailure(const char* failure, const std::string& unknown) {
  if (session_.AnswerLost()) return AnswerLostOutcome(unknown);
  return CardFailure(failure);
}

Outcome LogonCard::Reset(const BYTE* pin, int pinLength) {
  if (Outcome o = CheckPin(pin, pinLength); !o.ok()) return o;
  const bool reset = session_.EraseRecord();
  card_->WipeSecrets();
  if (!reset) {
    return WriteFailure("the record was not erased", "whether the record was erased is not known (vornik-admin check tells)");
  }
  return {};
}

// --- personalisation ----------------------------------------------------------------------

Outcome LogonCard::EnsurePath(const Bytes& wanted, const Bytes& fallback, Bytes* path) {
  BYTE stored[16] = {};
  DWORD length = 0;
  // The path comes from the first source that has one: the caller's wish, then the registry, then
  // the family's default. present also covers a value that exists but is empty, which for QVBA
  // means the built-in AID.
  const bool present = session_.Reader().GetTypePath(type_, stored, &length);
  if (!wanted.empty()) {
    *path = wanted;
  } else if (present) {
    path->assign(stored, stored + length);
    if (type_ == kCardTypeQvba && path->empty()) *path = kDefaultQvbaAid;
  } else {
    *path = fallback;
  }
  Bytes value = *path;
  if (type_ == kCardTypeQvba && value == kDefaultQvbaAid) value.clear();  // empty: the built-in AID
  // An unchanged value is not written again. Example: QVBA with the AID F0 41 48 43 04 wanted and
  // an empty value stored: value is cleared, equals the stored one, and nothing is written, while
  // *path still holds all five bytes for the caller.
  if (present && Bytes(stored, stored + length) == value) return {};
  if (!session_.Reader().WriteToRegEx(kConfigKey, REG_BINARY, value.data(), static_cast<DWORD>(value.size()),
                            PathValueName(type_), false)) {
    return Failed(kExitFailed, "the \"" + Utf8Of(PathValueName(type_)) + "\" value cannot be written");
  }
  return {};
}

Outcome LogonCard::Personalise(const BYTE* pin, int pinLength, const Personalisation& p) {
  // A missing path value is let through, because EnsurePath sets it in the family branches; any
  // other obstacle ends here.
  if (Outcome o = NeedPath(); !o.ok() && o.code != kExitNoConfig) return o;
  switch (type_) {
    case kCardTypeSicrypt: {
      Bytes path;
      if (!p.path.empty() && (p.path.size() < 2 || p.path.size() > 8 || p.path.size() % 2 != 0)) {
        return Failed(kExitFailed, "a SICRYPT path is 1 to 4 file identifiers of 2 bytes");
      }
      if (Outcome o = EnsurePath(p.path, kDefaultSicryptPath, &path); !o.ok()) return o;
      // The card's credential file must be there and open with the PIN.
      CardAccount account;
      // Nothing is written to a SICRYPT card. The account read is dropped; only whether the PIN
      // and the file work matters.
      return Check(pin, pinLength, &account);
    }
    case kCardTypeMifare: return PersonaliseMifare(pin, pinLength, p);
    case kCardTypeDesfire: return PersonaliseDesfire(pin, pinLength, p);
    case kCardTypeQvba: return PersonaliseQvba(pin, pinLength, p);
    default: return NeedPath();
  }
}

// Arguments, transport key and path value are settled in that order before the card is touched, so
// a bad setting leaves the card as it was.
Outcome LogonCard::PersonaliseMifare(const BYTE* pin, int pinLength, const Personalisation& p) {
  if (pinLength > vornik::kMifarePinMax) return Failed(kExitFailed, "a MIFARE PIN is at most 6 bytes");
  // The block must start a sector of four blocks and lie between 4 and 124: 00 04 passes, 00 06
  // fails because 6 % 4 is 2. Block 0 is the manufacturer block, and from block 128 on the sectors
  // of larger cards have sixteen blocks, so both are refused.
  if (!p.path.empty() && (p.path.size() != 2 || p.path[0] != 0 || p.path[1] == 0 || p.path[1] % 4 != 0 ||
                          p.path[1] >= 128)) {
    return Failed(kExitFailed, "a MIFARE path is the first block of a sector (2 bytes, e.g. 00 04)");
  }
  BYTE transportKey[kMifareKeyBytes];
  if (!MifareTransportKey(transportKey)) {
    return Failed(kExitNoConfig, std::string(kTransportKeyVariable) + " is not 12 hexadecimal digits");
  }
  Bytes path;
  if (Outcome o = EnsurePath(p.path, kDefaultMifarePath, &path); !o.ok()) return o;
  // The sector opens with the transport key A: the card is as delivered.
  card_->SetPIN(transportKey, sizeof transportKey);
  vornik::g_bEmptyCard = false;
  // The card object is asked directly, with the transport key in the place of the PIN. A refused
  // key means that the sector has another key A already; any other failure is reported as a read
  // error.
  if (card_->CheckPINandState() != 1) {
    card_->WipeSecrets();
    if (card_->ePinCheck == PinCheck::kWrongPin) {
      return Failed(kExitFailed, "the sector at block " + std::to_string(path[1]) +
                                     " does not open with the transport key: the card is personalised already");
    }
    return CardFailure("the sector cannot be read");
  }
  // The data blocks FF, as a new area reads; the sector authentication of the check holds.
  session_.ClearTexts();
  if (!static_cast<vornik::CMifareCard*>(card_)->EmptyDataBlocks(path[0], path[1])) {
    if (session_.AnswerLost()) return AnswerLostOutcome(kPersonaliseUnknown);
    return Failed(kExitFailed, "the sector's data blocks cannot be written");
  }
  // Key A from the transport key to the PIN key (access bits and key B as they are). Until
  // the trailer is written the sector opens with the transport key, so a personalisation
  // cut short before is simply done again.
  return PinChange(transportKey, sizeof transportKey, pin, pinLength, "key A was not changed", kPersonaliseUnknown);
}

// Personalises in steps that can be resumed: create the application, create the file, set key 0,
// set key 1. The order matters, because a later run works out from the keys that still are zero
// how far an earlier one came. Of the static keys only enc is used, as the application master key.
Outcome LogonCard::PersonaliseDesfire(const BYTE* pin, int pinLength, const Personalisation& p) {
  if (p.keys == nullptr || p.keys->enc.size() != 16) {
    return Failed(kExitNoConfig, "no application master key: give --keys FILE or set " + std::string(kKeysVariable));
  }
  if (!p.path.empty() && p.path.size() != 3) return Failed(kExitFailed, "a DESfire application identifier is 3 bytes");
  if (!p.path.empty() && p.path == Bytes{0, 0, 0}) return Failed(kExitFailed, "00 00 00 is the card itself");
  // The cast rests on Personalise, which calls this method only when type_ is kCardTypeDesfire.
  auto* card = static_cast<vornik::CDESfireCard*>(card_);
  if (card->GetCID() != 1) return CardFailure("the card's UID cannot be read");
  Bytes aid;
  if (Outcome o = EnsurePath(p.path, kDefaultDesfireAid, &aid); !o.ok()) return o;

  // The card class's native commands answer the native status (0x00 success), -1 for none.
  auto status = [](int sw) {
    // A status of 0xDE becomes "91 DE"; a negative one has no status byte and becomes "no answer".
    char text[16];
    std::snprintf(text, sizeof text, "91 %02X", sw & 0xFF);
    return sw < 0 ? std::string("no answer") : std::string(text);
  };
  // A command without an answer once the card may have changed: the state is unknown, and
  // running personalise again finds where it stopped.
  bool changing = false;
  // changing is captured by reference, so the lambda sees it switch to true later on. Before that
  // a missing answer is a plain failure, since nothing on the card can have changed.
  auto refused = [&](const std::string& what, int sw) {
    return sw < 0 && changing ? AnswerLostOutcome(kPersonaliseUnknown) : Failed(kExitFailed, what + ": " + status(sw));
  };
  auto cardFailed = [&](const char* what) {
    // The counterpart for calls that return only true or false: the session has to say whether the
    // answer was lost.
    return changing && session_.AnswerLost() ? AnswerLostOutcome(kPersonaliseUnknown) : CardFailure(what);
  };
  const std::string application = "application " + HexText(aid);

  // The card level, then the logon application (card/desfire_card.h).
  int sw = card->SelectCardLevel();
  if (sw != 0x00) return refused("the card level cannot be selected", sw);
  changing = true;
  sw = card->CreateApplication(aid.data(), vornik::kDesfireLogonKeySettings, vornik::kDesfireLogonKeys);
  // A duplicate is not treated as a refusal: it leads to the probing of the keys below, which
  // decides whether there is work left.
  const bool existing = sw == vornik::kDesfireDuplicate;
  if (sw != 0x00 && !existing) return refused("CreateApplication refused", sw);
  session_.ClearTexts();
  if (!card->SelectApplication()) return cardFailed(existing ? "the application cannot be selected"
                                                             : "the new application cannot be selected");
  BYTE zero[16] = {};
  bool masterKeySet = false;
  if (existing) {
    // Made by a personalisation that was cut short, or a finished one. The steps below
    // change key 0 and then key 1, each from the zero key the application was created
    // with: key 1 still zero means unfinished. Key 0 zero too: the file may be missing
    // and the master key is set next; key 0 opening with the master key: only key 1 is
    // left to do.
    session_.ClearTexts();
    // A zero key that no longer opens key 1 means a finished card, but only if the card really
    // answered; a lost answer proves nothing and must not be reported as "personalised".
    if (!card->Authenticate(vornik::kDesfirePinKeyNumber, zero)) {
      if (session_.AnswerLost()) return AnswerLostOutcome(kPersonaliseUnknown);
      return Failed(kExitFailed, "the card holds " + application + " already: personalised");
    }
    session_.ClearTexts();
    // Key 0 is tried after key 1 because a new authentication replaces the former one, and the
    // file and key steps below need key 0 to be the authenticated key. Example: a run cut off
    // after key 0 was set opens key 1 with zeros, refuses zeros for key 0 and accepts the given
    // master key, so only key 1 remains.
    if (!card->Authenticate(vornik::kDesfireMasterKeyNumber, zero)) {
      if (session_.AnswerLost()) return AnswerLostOutcome(kPersonaliseUnknown);
      session_.ClearTexts();
      if (!card->Authenticate(vornik::kDesfireMasterKeyNumber, p.keys->enc.data())) {
        if (session_.AnswerLost()) return AnswerLostOutcome(kPersonaliseUnknown);
        return Failed(kExitFailed, "the card holds " + application +
                                       ", not finished and under another application master key than the one given");
      }
      masterKeySet = true;
    }
  } else if (!card->Authenticate(vornik::kDesfireMasterKeyNumber, zero)) {
    return cardFailed("the new application's master key does not open it");
  }
  // Skipped when key 0 is the master key already: the file is created before key 0 is changed, so
  // a changed key 0 shows that the file is there.
  if (!masterKeySet) {
    // File 0 of the credential area's size; there already when an earlier run got that far.
    sw = card->CreateStdDataFile(vornik::kDesfireCredentialFile, vornik::kDesfireCredentialFileAccess,
                                 static_cast<DWORD>(vornik::kCredentialAreaDesfire));
    // A duplicate file is accepted only in an application that existed before this run; in one
    // just created it counts as a refusal.
    if (sw != 0x00 && !(existing && sw == vornik::kDesfireDuplicate)) return refused("CreateStdDataFile refused", sw);

    // Key 0 to the administrator's master key: the key the authentication above opened.
    sw = card->ChangeAuthenticatedKey(vornik::kDesfireMasterKeyNumber, p.keys->enc.data());
    if (sw != 0x00) return refused("the application master key was not set", sw);
  }
  // Key 1 from the delivered zeros (the key of an empty PIN) to the PIN key, through the
  // logon's own PIN change.
  return PinChange(nullptr, 0, pin, pinLength, "key 1 was not set to the PIN key", kPersonaliseUnknown);
}

Outcome LogonCard::PersonaliseQvba(const BYTE* pin, int pinLength, const Personalisation& p) {
  if (p.applet == nullptr) return Failed(kExitFailed, "a QVBA card is personalised from the applet: give --applet FILE.cap");
  if (p.keys == nullptr) return Failed(kExitNoConfig, "no card-manager keys: give --keys FILE or set VORNIK_GP_KEYS");
  Bytes aid;
  if (!p.path.empty() && (p.path.size() < 5 || p.path.size() > 10)) {
    return Failed(kExitFailed, "a QVBA applet AID is 5 to 10 bytes");
  }
  // The AID given as path wins over the one in the install plan. When both are empty, EnsurePath
  // falls back to the registry and then to the built-in AID.
  const Bytes wanted = !p.path.empty() ? p.path : !p.applet->instance.empty() ? p.applet->instance : Bytes{};
  if (Outcome o = EnsurePath(wanted, kDefaultQvbaAid, &aid); !o.ok()) return o;
  // A copy, because the instance AID and the PIN are put into it; the caller's plan stays without
  // the PIN.
  InstallPlan plan = *p.applet;
  plan.instance = aid;
  plan.parameters.assign(pin, pin + pinLength);  // the applet's initial PIN (tag C9)
  std::string error;
  bool done = false, lost = false;
  int failure = kExitFailed;
  card_->DisConnectCard();  // the card manager gets the card to itself
  {
    // The inner block ends the life of gp, and with it its connection to the card, before the
    // session reconnects below.
    GpCard gp;
    if (gp.Connect(Utf8Of(session_.ReaderName().c_str()), &error)) {
      // No PIN change is asked for (nullptr), since the applet is installed with the wanted PIN as
      // its initial one.
      done = gp.Personalise(*p.keys, plan, nullptr, p.progress, &error);
      // A PC/SC failure (no answer) rather than a status word: the card may have carried
      // the command out.
      lost = !done && (gp.Card().m_dwLastError & 0xFFFF0000u) == 0x80100000u;
    }
    // Fetched inside the block, as gp is gone afterwards. It tells a missing card or reader from
    // other failures.
    failure = gp.FailureCode();
  }
  // The parameters hold the plain PIN, so they are wiped before any of the returns that follow.
  SecureWipe(plan.parameters.data(), plan.parameters.size());
  // PC/SC errors have 0x8010 in their upper half, such as 0x80100069 for a removed card, while a
  // status word like 0x6A88 has zeros there. A failure to connect leaves lost false and is
  // reported with its own error.
  if (lost) return AnswerLostOutcome(kPersonaliseUnknown);
  if (!done) return Failed(failure, error);
  if (!session_.Reconnect()) {
    return Failed(kExitFailed, "the applet is installed, but the card cannot be connected again to check it "
                               "(vornik-admin check)");
  }
  // The installed applet opens with the PIN and holds an empty store.
  CardAccount account;
  Outcome checked = Check(pin, pinLength, &account);
  if (!checked.ok() && session_.AnswerLost()) {
    // Only the message is replaced; the exit code stays the one Check gave.
    checked.message = "the applet is installed, but the card's answer to its check was lost (vornik-admin check)";
  }
  return checked;
}

// --- configuration ----------------------------------------------------------------------

const std::vector<ConfigValue>& ConfigValues() {
  // The table lives as long as the program, so the pointers FindConfigValue returns stay valid.
  // The kind of an entry decides how ConfigGet shows its bytes and how ConfigSet checks and stores
  // them.
  static const std::vector<ConfigValue> kValues = {
      {L"Debug", ConfigValue::kSwitch, "the diagnostic log (1 on)"},
      {L"OfferReset", ConfigValue::kSwitch, "offer the card reset; erase the record after a refused logon"},
      {L"AutoPIN", ConfigValue::kPin, "a PIN typed automatically (stored protected)"},
      {L"StartWaitMs", ConfigValue::kDword, "wait for the watch thread's first scan (ms, at most 60000)"},
      {L"SICRYPT", ConfigValue::kPath, "SICRYPT: path of the credential file"},
      {L"MIFARE", ConfigValue::kPath, "MIFARE: first block of the credential sector"},
      {L"DESfire", ConfigValue::kPath, "DESfire: application identifier"},
      {L"JCOP", ConfigValue::kPath, "QVBA: applet identifier (empty: F0 41 48 43 04)"},
      {L"PROTOS", ConfigValue::kPath, "not used by any card class"},
      {L"idCOS", ConfigValue::kPath, "not used by any card class"},
      {L"User", ConfigValue::kText, "user of the last card logon"},
      {L"Domain", ConfigValue::kText, "domain of the last card logon"},
  };
  return kValues;
}

const ConfigValue* FindConfigValue(const std::string& name) {
  const std::wstring wide = os::MultiByteToWide(CP_UTF8, name);
  for (const ConfigValue& v : ConfigValues()) {
    const std::wstring_view known(v.name);
    const auto same = [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); };
    // Compares without regard to case and over the full length of both names: "mifare" finds
    // MIFARE, "MIF" finds nothing.
    if (std::equal(known.begin(), known.end(), wide.begin(), wide.end(), same)) return &v;
  }
  return nullptr;
}

bool ConfigGet(const ConfigValue& v, std::string* text, Outcome* outcome) {
  vornik::CReader reader;
  BYTE data[vornik::kRecordStringSize] = {};
  DWORD length = sizeof data;
  DWORD type = REG_BINARY;
  const bool read = reader.ReadFromRegEx(kConfigKey, &type, data, &length, v.name, false);
  if (!read) {
    // A failed read with ERROR_SUCCESS carries no registry error and is treated as a value that is
    // not set, like the two not-found codes. Other errors are reported with their text and
    // kExitFailed.
    const LONG status = reader.lLastError;
    *outcome = status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND || status == ERROR_SUCCESS
                   ? Failed(kExitNoConfig, "missing configuration: \"" + Utf8Of(v.name) + "\" is not set")
                   : Failed(kExitFailed, "\"" + Utf8Of(v.name) + "\" cannot be read: " + os::RegistryErrorText(status));
    return false;
  }
  switch (v.kind) {
    // A switch counts only when it is exactly one byte long; any other length is shown in hex and
    // marked as off.
    case ConfigValue::kSwitch: *text = length == 1 ? (data[0] != 0 ? "1" : "0") : "(" + Hex(data, length) + ": not one byte, off)"; break;
    case ConfigValue::kPath: *text = Hex(data, length); break;
    case ConfigValue::kDword: {
      uint32_t n = 0;
      // Puts the number together from the lowest byte up: 10 27 00 00 gives 0x2710, which is
      // 10000. The bound of 4 keeps the shift within 32 bits when the stored value is longer.
      for (DWORD i = 0; i < length && i < 4; ++i) n |= static_cast<uint32_t>(data[i]) << (8 * i);
      *text = length == 4 ? std::to_string(n) : "(" + Hex(data, length) + ")";
      break;
    }
    // The text is bounded by the stored length, not by a terminator, since ConfigSet stores none.
    case ConfigValue::kText: *text = os::WideToMultiByte(CP_UTF8, os::MultiByteToWide(CP_ACP, std::string_view(reinterpret_cast<char*>(data), length))); break;
    // The stored PIN is not unprotected for display; only whether something is set is shown.
    case ConfigValue::kPin: *text = length == 0 ? "(empty)" : "set (protected)"; break;
  }
  SecureWipe(data, sizeof data);
  return true;
}

// Turns the input into the stored bytes according to the kind, then writes once at the end, so a
// refused input leaves the old value in place. text serves all kinds but kPin, which takes its
// input from pin and hex.
Outcome ConfigSet(const ConfigValue& v, const std::string& text, const Secret* pin, bool hex) {
  vornik::CReader reader;
  Bytes data;
  DWORD type = REG_BINARY;
  const std::string name = Utf8Of(v.name);
  switch (v.kind) {
    case ConfigValue::kSwitch:
      if (text != "0" && text != "1") return Failed(kExitFailed, name + " is 0 or 1");
      data = {static_cast<uint8_t>(text == "1")};
      break;
    case ConfigValue::kPath:
      if (!ParseHex(text, &data) || data.size() > 10) return Failed(kExitFailed, name + " is at most 10 bytes in hex");
      break;
    case ConfigValue::kDword: {
      // Nine digits at most, so the largest number is 999999999; it fits into 32 bits, and stoul
      // cannot throw on what passes this test.
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return Failed(kExitFailed, name + " is a number");
      }
      const uint32_t n = static_cast<uint32_t>(std::stoul(text));
      // Stored lowest byte first, as REG_DWORD expects and ConfigGet reads it: 60000 is 0xEA60 and
      // becomes 60 EA 00 00.
      data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
      type = REG_DWORD;
      break;
    }
    case ConfigValue::kText: {
      char ansi[vornik::kRecordStringSize] = {};
      if (text.size() > vornik::kRecordFieldMax || !AnsiOf(text, ansi, sizeof ansi)) {
        return Failed(kExitFailed, name + " does not fit (at most 255 ANSI characters)");
      }
      // Stored without the terminating zero.
      data.assign(ansi, ansi + std::strlen(ansi));
      break;
    }
    case ConfigValue::kPin: {
      BYTE bytes[kPinMax] = {};
      int length = 0;
      Outcome o;
      // o is still in its ok state when pin is null, because PinBytes was not called; that case
      // gets its own message, while a refusal by PinBytes is passed on as it is.
      if (pin == nullptr || !PinBytes(*pin, hex, kPinMax, bytes, &length, &o)) return o.ok() ? Failed(kExitFailed, "no PIN given") : o;
      std::vector<BYTE> blob;
      const os::ProtectStatus ps = os::Protection().Protect(std::span<const BYTE>(bytes, static_cast<size_t>(length)), blob);
      // The plain PIN is wiped before the result of the protection is tested, so the failure path
      // does not leave it behind either.
      SecureWipe(bytes, sizeof bytes);
      if (!ps.ok()) return Failed(kExitFailed, "the PIN cannot be protected for this account");
      data.assign(blob.begin(), blob.end());
      break;
    }
  }
  if (!reader.WriteToRegEx(kConfigKey, type, data.data(), static_cast<DWORD>(data.size()), v.name, false)) {
    return Failed(kExitFailed, "\"" + name + "\" cannot be written: " + os::RegistryErrorText(reader.lLastError.load()));
  }
  return {};
}

}  // namespace admin
