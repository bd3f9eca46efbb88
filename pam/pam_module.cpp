// pam_vornik.so: card logon for Linux with the cards of the credential provider.
//
// The module finds a card, asks for its PIN through the PAM conversation, verifies it on
// the card and reads the account the card carries. It authenticates nobody by itself: on
// success it sets PAM_USER to the card's user (the name without its domain, as the local
// accounts and sssd know it) and PAM_AUTHTOK to the card's password, and the next module
// of the stack (pam_unix, pam_sss, pam_krb5 with use_first_pass) checks that password
// against the directory. So the module belongs in the stack as "required" (or with
// [success=ok ...]), never as "sufficient".
//
// A card in a local reader belongs to the person at the machine. For a remote logon
// (PAM_RHOST set: sshd, which answers every prompt with the remote user's password) the
// module does nothing and returns PAM_IGNORE, unless allow_remote: otherwise anyone who
// reaches sshd would spend the PIN tries of the card in the reader, or guess the PIN of a
// MIFARE or DESFire card, which counts no tries.
//
// Results: PAM_SUCCESS (PIN accepted, account handed on); PAM_IGNORE (a remote logon);
// PAM_AUTHINFO_UNAVAIL (no reader, no card within the timeout, no PC/SC service, a card of
// another kind, an empty or unreadable card: the stack may fall back to a password);
// PAM_AUTH_ERR (wrong PIN, with the tries left shown; an answer that cannot be a PIN; a
// card of another user); PAM_MAXTRIES (PIN blocked); PAM_USER_UNKNOWN (a card of another
// domain than domain=); PAM_AUTHTOK_RECOVERY_ERR (use_first_pass without a token).
//
// The PIN and the password are never logged or kept: the conversation's answer and every
// copy are wiped; the password reaches only pam_set_item(PAM_AUTHTOK).
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "os/protect.h"
#include "os/text_escape.h"
#include "pam/card_session.h"
#include "pam/options.h"

namespace vornik::pam {

namespace {

constexpr char kPinPrompt[] = "PIN: ";
// pam_set_data name: the PAM_AUTHTOK item as this module set it to the card's password
// (libpam's own copy, compared by address; no secret is kept).
constexpr char kHandedToken[] = "pam_vornik_handed_authtok";
constexpr char kInsertCard[] = "Please insert your smart card.";

// A name from the card or the caller as it goes into syslog: control characters and quotes
// as \xHH, so that a forged card cannot write a line or a field of its own.
std::string ForLog(const std::string& text) { return os::EscapeText(text, os::EscapeForm::kHex, "\""); }

// The registry's reason beside the card layer's "Configuration path missing!" (which a
// locked hive and a value never set share), for the syslog line.
std::string Cause(const CardSession& session) {
  const std::string cause = session.ConfigurationCause();
  return cause.empty() ? "" : ": " + cause;
}

class Module {
 public:
  Module(pam_handle_t* pamh, int flags, const ModuleOptions& options)
      : pamh_(pamh), quiet_((flags & PAM_SILENT) != 0), options_(options) {}

  int Authenticate();

 private:
  void Debug(const std::string& text) {
    if (options_.debug) pam_syslog(pamh_, LOG_DEBUG, "%s", text.c_str());
  }
  void Info(const std::string& text) {
    if (!quiet_) pam_info(pamh_, "%s", text.c_str());
  }
  void Error(const std::string& text) {
    if (!quiet_ && !text.empty()) pam_error(pamh_, "%s", text.c_str());
  }
  // The PIN of this attempt into pin: the first-pass token (attempt 0, when the options
  // ask for it and an earlier module set one) or the user's answer. PAM_SUCCESS or the
  // result to return.
  int GetPin(int attempt, SecretText* pin, bool* fromFirstPass);
  int HandOn(CardSession& session);

  pam_handle_t* pamh_;
  bool quiet_;
  const ModuleOptions& options_;
};

int Module::GetPin(int attempt, SecretText* pin, bool* fromFirstPass) {
  *fromFirstPass = false;
  if (attempt == 0 && (options_.tryFirstPass || options_.useFirstPass)) {
    const void* item = nullptr;
    if (pam_get_item(pamh_, PAM_AUTHTOK, &item) == PAM_SUCCESS && item != nullptr) {
      pin->assign(static_cast<const char*>(item));
      *fromFirstPass = true;
      return PAM_SUCCESS;
    }
  }
  if (options_.useFirstPass) {
    Debug("use_first_pass: no PIN from an earlier module");
    return PAM_AUTHTOK_RECOVERY_ERR;
  }
  char* answer = nullptr;
  const int rc = pam_prompt(pamh_, PAM_PROMPT_ECHO_OFF, &answer, "%s", kPinPrompt);
  if (rc != PAM_SUCCESS || answer == nullptr) {
    if (answer != nullptr) {
      SecureWipe(answer, std::strlen(answer));
      std::free(answer);
    }
    return rc == PAM_SUCCESS ? PAM_CONV_ERR : rc;
  }
  pin->assign(answer);
  SecureWipe(answer, std::strlen(answer));
  std::free(answer);
  return PAM_SUCCESS;
}

int Module::Authenticate() {
  const void* rhost = nullptr;
  if (!options_.allowRemote && pam_get_item(pamh_, PAM_RHOST, &rhost) == PAM_SUCCESS &&
      rhost != nullptr && *static_cast<const char*>(rhost) != '\0') {
    Debug("remote logon from \"" + ForLog(static_cast<const char*>(rhost)) +
          "\": the card in the reader is left alone (allow_remote lets the module act)");
    return PAM_IGNORE;
  }
  CardSession session;
  switch (session.Find(options_.reader, options_.timeoutSeconds, options_.waitReader,
                       [this] { Info(kInsertCard); })) {
    case FindResult::kFound: break;
    case FindResult::kNoReader:
      Debug(options_.reader.empty() ? "no reader" : "no reader \"" + ForLog(options_.reader) + "\"");
      return PAM_AUTHINFO_UNAVAIL;
    case FindResult::kNoService:
      pam_syslog(pamh_, LOG_ERR, "the PC/SC service is not available");
      return PAM_AUTHINFO_UNAVAIL;
    case FindResult::kNoCard:
      Debug("no card within " + std::to_string(options_.timeoutSeconds) + " s");
      return PAM_AUTHINFO_UNAVAIL;
  }
  const std::string reader = session.ReaderName();
  switch (session.Open()) {
    case OpenResult::kOpen: break;
    case OpenResult::kUnknownCard:
      Error("The card in the reader is not a logon card.");
      Debug("the card in \"" + reader + "\" is not a logon card");
      return PAM_AUTHINFO_UNAVAIL;
    case OpenResult::kFailed:
      pam_syslog(pamh_, LOG_ERR, "cannot connect to the card in \"%s\"", reader.c_str());
      return PAM_AUTHINFO_UNAVAIL;
  }
  Debug(std::string(session.FamilyName()) + " card in \"" + reader + "\"");

  SecretText pin;
  for (int attempt = 0;; ++attempt) {
    bool fromFirstPass = false;
    if (const int rc = GetPin(attempt, &pin, &fromFirstPass); rc != PAM_SUCCESS) return rc;
    const CheckResult result = session.Check(pin, options_.hexPin);
    pin.clear();
    // try_first_pass: a token the card refused, or one that cannot be a PIN, is followed
    // by the question.
    const bool askAgain = fromFirstPass && options_.tryFirstPass && !options_.useFirstPass;
    switch (result) {
      case CheckResult::kAccepted:
        Debug("PIN accepted");
        return HandOn(session);
      case CheckResult::kEmpty:
      case CheckResult::kTooLong:
      case CheckResult::kBadHex:
      case CheckResult::kBadText:
        if (askAgain) continue;
        Error(result == CheckResult::kEmpty     ? "No PIN entered."
              : result == CheckResult::kTooLong ? "The PIN value is too long. Maximum: 8 byte!"
              : result == CheckResult::kBadHex  ? "The PIN must be pairs of hex digits."
                                                : "The PIN contains an invalid character.");
        return PAM_AUTH_ERR;
      case CheckResult::kWrongPin:
        Error(session.Message());
        pam_syslog(pamh_, LOG_NOTICE, "wrong PIN for the %s card in \"%s\"", session.FamilyName(),
                   reader.c_str());
        if (askAgain) continue;
        return PAM_AUTH_ERR;
      case CheckResult::kBlocked:
        Error(session.Message());
        pam_syslog(pamh_, LOG_WARNING, "the PIN of the %s card in \"%s\" is blocked",
                   session.FamilyName(), reader.c_str());
        return PAM_MAXTRIES;
      case CheckResult::kFailed:
        Error(session.Message());
        pam_syslog(pamh_, LOG_ERR, "cannot check the PIN of the %s card in \"%s\"%s",
                   session.FamilyName(), reader.c_str(), Cause(session).c_str());
        return PAM_AUTHINFO_UNAVAIL;
    }
  }
}

int Module::HandOn(CardSession& session) {
  CardAccount account;
  switch (session.Read(&account)) {
    case ReadResult::kRead: break;
    case ReadResult::kEmptyCard:
      Error("This card holds no logon account.");
      Debug("the card holds no account");
      return PAM_AUTHINFO_UNAVAIL;
    case ReadResult::kFailed:
      Error(session.Message());
      pam_syslog(pamh_, LOG_ERR, "cannot read the account on the %s card%s", session.FamilyName(),
                 Cause(session).c_str());
      return PAM_AUTHINFO_UNAVAIL;
  }
  if (!options_.domain.empty() && !SameName(account.domain, options_.domain)) {
    pam_syslog(pamh_, LOG_NOTICE, "card of domain \"%s\" refused (domain=%s)",
               ForLog(account.domain).c_str(), ForLog(options_.domain).c_str());
    Error("This card is not for this domain.");
    return PAM_USER_UNKNOWN;
  }
  const void* given = nullptr;
  if (pam_get_item(pamh_, PAM_USER, &given) == PAM_SUCCESS && given != nullptr &&
      *static_cast<const char*>(given) != '\0') {
    const char* user = static_cast<const char*>(given);
    if (!NamesAccount(user, account.user, account.domain)) {
      pam_syslog(pamh_, LOG_NOTICE, "card of user \"%s\" refused for user \"%s\"",
                 ForLog(account.user).c_str(), ForLog(user).c_str());
      Error("This card belongs to another user.");
      return PAM_AUTH_ERR;
    }
  }
  // "DOMAIN\user" and "user@domain" as typed name no account of pam_unix (nor of sssd
  // without fully qualified names): the next module is asked about the card's user name.
  if (given == nullptr || account.user != static_cast<const char*>(given)) {
    if (pam_set_item(pamh_, PAM_USER, account.user.c_str()) != PAM_SUCCESS) return PAM_BUF_ERR;
  }
  if (pam_set_item(pamh_, PAM_AUTHTOK, account.password.c_str()) != PAM_SUCCESS) {
    return PAM_BUF_ERR;
  }
  const void* token = nullptr;
  if (pam_get_item(pamh_, PAM_AUTHTOK, &token) == PAM_SUCCESS && token != nullptr) {
    pam_set_data(pamh_, kHandedToken, const_cast<void*>(token), nullptr);
  }
  Debug("account \"" + ForLog(account.user) + "\" of domain \"" + ForLog(account.domain) +
        "\" handed to the next module");
  return PAM_SUCCESS;
}

// forget_password: the card's password, refused by the modules after this one (a card whose
// password is stale), leaves PAM_AUTHTOK, so that the next password module asks.
int ForgetHandedPassword(pam_handle_t* pamh, const ModuleOptions& options) {
  const void* handed = nullptr;
  const void* token = nullptr;
  if (pam_get_data(pamh, kHandedToken, &handed) == PAM_SUCCESS && handed != nullptr &&
      pam_get_item(pamh, PAM_AUTHTOK, &token) == PAM_SUCCESS && token == handed) {
    pam_set_data(pamh, kHandedToken, nullptr, nullptr);
    pam_set_item(pamh, PAM_AUTHTOK, nullptr);
    if (options.debug) pam_syslog(pamh, LOG_DEBUG, "the card's password was refused: forgotten");
  }
  return PAM_IGNORE;
}

}  // namespace

}  // namespace vornik::pam

// The library is built with hidden visibility; the version script lists these two.
#define VORNIK_PAM_ENTRY extern "C" __attribute__((visibility("default")))

VORNIK_PAM_ENTRY int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  try {
    std::vector<std::string> problems;
    const vornik::pam::ModuleOptions options = vornik::pam::ParseOptions(argc, argv, &problems);
    for (const auto& p : problems) pam_syslog(pamh, LOG_ERR, "%s", p.c_str());
    if (options.forgetPassword) return vornik::pam::ForgetHandedPassword(pamh, options);
    vornik::pam::Module module(pamh, flags, options);
    return module.Authenticate();
  } catch (const std::bad_alloc&) {
    return PAM_BUF_ERR;
  } catch (...) {
    return PAM_SERVICE_ERR;
  }
}

// Nothing to establish: the credentials are the next module's.
VORNIK_PAM_ENTRY int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
