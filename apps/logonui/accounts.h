// The accounts file: a small account database for the logon host.
//
// One account a line, fields separated by colons:
//
//   user:domain:hash[:flags]
//
//   user, domain  compared without regard to case, as Windows compares account names;
//                 an empty domain matches any domain the card names
//   hash          a crypt(3) hash of the password in a current scheme: yescrypt ($y$),
//                 SHA-512 ($6$), SHA-256 ($5$), bcrypt ($2b$) or gost-yescrypt ($gy$)
//   flags         comma-separated: "disabled", "expired" (the password has expired),
//                 "must-change" (the password must be changed at the next logon)
//
// Blank lines and lines starting with '#' are ignored. A password change rewrites the file
// through a new file that replaces the old one (rename), so a crash leaves either version.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/logonui/authority.h"

namespace logonui {

struct Account {
  std::string user;
  std::string domain;
  std::string hash;
  bool disabled = false;
  bool expired = false;
  bool mustChange = false;
};

class AccountsFile : public Authority {
 public:
  // Null with *error set ("accounts.txt:3: ...") for a file that cannot be read or holds
  // a line that is not an account.
  static std::unique_ptr<AccountsFile> Load(const std::string& path, std::string* error);

  // Parses text (the file's contents); path is used in messages and for saving.
  static std::unique_ptr<AccountsFile> Parse(const std::string& path, const std::string& text,
                                             std::string* error);

  LogonResult Logon(const std::wstring& domain, const std::wstring& user,
                    const SecretWString& password) override;
  LogonResult ChangePassword(const std::wstring& domain, const std::wstring& user,
                             const SecretWString& oldPassword,
                             const SecretWString& newPassword) override;

  const std::vector<Account>& Accounts() const { return accounts_; }
  // The last error of a save (empty when none).
  const std::string& SaveError() const { return saveError_; }

  // The file's text for the accounts held.
  std::string Format() const;

 private:
  AccountsFile() = default;
  Account* Find(const std::wstring& domain, const std::wstring& user);
  bool Save();

  std::string path_;
  std::vector<Account> accounts_;
  std::string saveError_;
};

// A new hash of password with a fresh salt: yescrypt at libcrypt's default cost unless
// another crypt(3) prefix ("$6$") and cost are given. Empty when libcrypt fails.
std::string HashPassword(const SecretString& password, const char* prefix = "$y$",
                         unsigned long cost = 0);
// True when password matches hash (the comparison takes the same time for every byte).
bool CheckPassword(const SecretString& password, const std::string& hash);

}  // namespace logonui
