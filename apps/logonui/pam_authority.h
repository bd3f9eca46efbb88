// The PAM authority: checks the user and password of a credential with a PAM service
// (pam_authenticate, then pam_acct_mgmt), and changes passwords with pam_chauthtok. The
// domain is not passed to PAM. Results are mapped onto the NTSTATUS pairs Windows gives:
//   PAM_SUCCESS                          STATUS_SUCCESS
//   PAM_AUTH_ERR, PAM_USER_UNKNOWN, ...  STATUS_LOGON_FAILURE
//   PAM_ACCT_EXPIRED, PAM_PERM_DENIED    STATUS_ACCOUNT_RESTRICTION / STATUS_ACCOUNT_DISABLED
//   PAM_NEW_AUTHTOK_REQD                 STATUS_PASSWORD_MUST_CHANGE
//   PAM_AUTHTOK_EXPIRED                  STATUS_PASSWORD_EXPIRED
#pragma once

#include <string>

#include "apps/logonui/authority.h"

namespace logonui {

class PamAuthority : public Authority {
 public:
  explicit PamAuthority(std::string service) : service_(std::move(service)) {}

  LogonResult Logon(const std::wstring& domain, const std::wstring& user,
                    const SecretWString& password) override;
  LogonResult ChangePassword(const std::wstring& domain, const std::wstring& user,
                             const SecretWString& oldPassword,
                             const SecretWString& newPassword) override;

  // The last PAM error text (pam_strerror), for the host's status line.
  const std::string& LastError() const { return lastError_; }

 private:
  std::string service_;
  std::string lastError_;
};

}  // namespace logonui
