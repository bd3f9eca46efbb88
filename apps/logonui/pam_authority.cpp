/*
 * Runs a PAM transaction for a logon or a password change and turns its outcome into a status
 * pair. Both public methods convert their wide strings to UTF-8, point a Conversation at the
 * passwords and start PAM with Converse as the callback, through which PAM modules fetch the
 * passwords they prompt for. Later steps run only while the return code is still PAM_SUCCESS, so a
 * failure skips ahead to the error text, pam_end and MapStatus. Both methods overwrite lastError_,
 * and a success empties it.
 */
#include "apps/logonui/pam_authority.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace logonui {

namespace {

struct Conversation {
  const SecretString* password = nullptr;     // the current password
  const SecretString* newPassword = nullptr;  // for a change, else null
};

// PAM does not say which password a prompt wants, so the prompt's text is searched for these
// words, ignoring case. "Retype new password:" matches; "Current password:" does not and gets the
// old one.
bool AsksForNew(const char* prompt) {
  if (prompt == nullptr) return false;
  static const char* const kWords[] = {"new", "retype", "again", "confirm", "repeat"};
  for (const char* w : kWords) {
    for (const char* p = prompt; *p != '\0'; ++p) {
      if (strncasecmp(p, w, std::strlen(w)) == 0) return true;
    }
  }
  return false;
}

// The copy includes the terminating null and comes from malloc, because PAM releases answers with
// free().
char* DupSecret(const SecretString& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* context) {
  auto* conv = static_cast<Conversation*>(context);
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed entries give messages that are not prompts a null answer.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count),
                                                     sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    if (m->msg_style == PAM_PROMPT_ECHO_OFF || m->msg_style == PAM_PROMPT_ECHO_ON) {
      const SecretString* answer = conv->password;
      if (conv->newPassword != nullptr && AsksForNew(m->msg)) answer = conv->newPassword;
      out[i].resp = DupSecret(*answer);
      if (out[i].resp == nullptr) {
        // Entry i is null here, so the copies to wipe and free are those before it. *responses
        // stays unset.
        for (int k = 0; k < i; ++k) {
          if (out[k].resp != nullptr) {
            SecureWipe(out[k].resp, std::strlen(out[k].resp));
            std::free(out[k].resp);
          }
        }
        std::free(out);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

LogonResult MapStatus(int rc) {
  switch (rc) {
    case PAM_SUCCESS: return {kStatusSuccess, kStatusSuccess};
    case PAM_ACCT_EXPIRED:
    case PAM_PERM_DENIED: return {kStatusAccountRestriction, kStatusAccountDisabled};
    case PAM_NEW_AUTHTOK_REQD: return {kStatusPasswordMustChange, kStatusSuccess};
    case PAM_AUTHTOK_EXPIRED: return {kStatusPasswordExpired, kStatusSuccess};
    case PAM_AUTHTOK_ERR:
    case PAM_AUTHTOK_RECOVERY_ERR:
    case PAM_AUTHTOK_LOCK_BUSY:
    case PAM_AUTHTOK_DISABLE_AGING:
    case PAM_TRY_AGAIN: return {kStatusPasswordRestriction, kStatusSuccess};
    default: return {kStatusLogonFailure, kStatusSuccess};
  }
}

}  // namespace

LogonResult PamAuthority::Logon(const std::wstring& /*domain*/, const std::wstring& user,
                                const SecretWString& password) {
  SecretString pw = ToUtf8(password);
  // PAM holds a pointer to c, and c points to pw, so both must outlive pam_end. With no new
  // password set, every prompt gets the current one.
  Conversation c{&pw, nullptr};
  pam_conv conv{&Converse, &c};
  pam_handle_t* h = nullptr;
  std::string name = ToUtf8(user);
  int rc = pam_start(service_.c_str(), name.c_str(), &conv, &h);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // The error text is fetched while the handle still exists, before pam_end.
  lastError_ = rc == PAM_SUCCESS ? "" : pam_strerror(h, rc);
  if (h != nullptr) pam_end(h, rc);
  return MapStatus(rc);
}

LogonResult PamAuthority::ChangePassword(const std::wstring& /*domain*/,
                                         const std::wstring& user,
                                         const SecretWString& oldPassword,
                                         const SecretWString& newPassword) {
  SecretString oldPw = ToUtf8(oldPassword);
  SecretString newPw = ToUtf8(newPassword);
  Conversation c{&oldPw, &newPw};
  pam_conv conv{&Converse, &c};
  pam_handle_t* h = nullptr;
  std::string name = ToUtf8(user);
  int rc = pam_start(service_.c_str(), name.c_str(), &conv, &h);
  // The old password must be right: a change is no way around the logon check.
  if (rc == PAM_SUCCESS) rc = pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) {
    int acct = pam_acct_mgmt(h, PAM_SILENT);
    // An outdated password is what the change cures, so PAM_NEW_AUTHTOK_REQD passes. Another
    // failure, such as PAM_ACCT_EXPIRED, stops before pam_chauthtok.
    if (acct != PAM_SUCCESS && acct != PAM_NEW_AUTHTOK_REQD) rc = acct;
  }
  if (rc == PAM_SUCCESS) {
    rc = pam_chauthtok(h, PAM_SILENT);
    // The old password has already passed, so other failures here count as a refused new one:
    // PAM_PERM_DENIED gives kStatusPasswordRestriction, not the disabled-account pair.
    if (rc != PAM_SUCCESS && rc != PAM_AUTH_ERR && rc != PAM_USER_UNKNOWN) {
      rc = PAM_AUTHTOK_ERR;
    }
  }
  lastError_ = rc == PAM_SUCCESS ? "" : pam_strerror(h, rc);
  if (h != nullptr) pam_end(h, rc);
  return MapStatus(rc);
}

}  // namespace logonui
