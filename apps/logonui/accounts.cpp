/*
 * Keeps user accounts in memory, read from a colon-separated text file, and answers logons and
 * password changes against their crypt(3) hashes. Load hands the file's text to Parse, which gives
 * a complete AccountsFile or, at the first bad line, none. Logon and ChangePassword both go
 * through Find and CheckPassword; a change then replaces the hash and has Save write out what
 * Format renders. accounts_ is the state they share, and a failed save puts the old account back
 * into it.
 */
#include "apps/logonui/accounts.h"

#include <crypt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>

namespace logonui {

namespace {

// Keeps empty fields, since they carry meaning: "bob::h" gives bob, an empty domain and h. An
// empty text gives one empty part.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(sep, start);
    parts.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// Through this Parse refuses plain text, an empty field and schemes not listed. The prefix picks
// the scheme, and crypt_checksalt then judges the setting.
bool CurrentScheme(const std::string& hash) {
  static const char* const kPrefixes[] = {"$y$", "$gy$", "$7$", "$6$", "$5$", "$2b$", "$2y$"};
  for (const char* p : kPrefixes) {
    if (hash.rfind(p, 0) == 0) return crypt_checksalt(hash.c_str()) == CRYPT_SALT_OK;
  }
  return false;
}

}  // namespace

std::string HashPassword(const SecretString& password, const char* prefix, unsigned long cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), salt, data.get());
  // libcrypt reports failure by null or by a text starting with '*'. out points into data, so the
  // hash is copied before the wipe.
  std::string hash = (out != nullptr && out[0] != '*') ? out : "";
  SecureWipe(data.get(), sizeof(crypt_data));
  return hash;
}

bool CheckPassword(const SecretString& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash serves as the setting: crypt_r takes scheme, cost and salt from its start, so
  // the right password gives the same text again.
  const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
  bool match = false;
  if (out != nullptr && out[0] != '*') {
    size_t n = std::strlen(out);
    if (n == hash.size()) {
      unsigned char diff = 0;
      for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
      match = diff == 0;
    }
  }
  SecureWipe(data.get(), sizeof(crypt_data));
  return match;
}

std::unique_ptr<AccountsFile> AccountsFile::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read the accounts file (" + std::strerror(errno) + ")";
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(path, text.str(), error);
}

std::unique_ptr<AccountsFile> AccountsFile::Parse(const std::string& path,
                                                  const std::string& text,
                                                  std::string* error) {
  std::unique_ptr<AccountsFile> file(new AccountsFile);
  file->path_ = path;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto where = path + ":" + std::to_string(number) + ": ";
    auto parts = Split(t, ':');
    if (parts.size() < 3 || parts.size() > 4) {
      *error = where + "expected user:domain:hash[:flags]";
      return nullptr;
    }
    Account a;
    a.user = Trim(parts[0]);
    a.domain = Trim(parts[1]);
    a.hash = Trim(parts[2]);
    if (a.user.empty()) {
      *error = where + "empty user name";
      return nullptr;
    }
    if (!CurrentScheme(a.hash)) {
      *error = where + "the password hash is not a crypt(3) hash of a current scheme "
                       "(yescrypt, SHA-512, SHA-256, bcrypt)";
      return nullptr;
    }
    if (parts.size() == 4) {
      for (const auto& raw : Split(parts[3], ',')) {
        std::string f = Trim(raw);
        if (f.empty()) continue;
        if (f == "disabled") {
          a.disabled = true;
        } else if (f == "expired") {
          a.expired = true;
        } else if (f == "must-change") {
          a.mustChange = true;
        } else {
          *error = where + "unknown flag \"" + f + "\" (disabled, expired, must-change)";
          return nullptr;
        }
      }
    }
    // An empty domain counts as a domain of its own here: bob without one and CORP\bob may both be
    // listed, and Find chooses between them.
    for (const auto& other : file->accounts_) {
      if (SameName(FromUtf8(other.user), FromUtf8(a.user)) &&
          SameName(FromUtf8(other.domain), FromUtf8(a.domain))) {
        *error = where + "account " + a.domain + "\\" + a.user + " listed twice";
        return nullptr;
      }
    }
    file->accounts_.push_back(std::move(a));
  }
  return file;
}

// An exact domain wins wherever it stands in the list; the first account of that name without a
// domain is the fallback. With bob listed under CORP and under no domain, CORP\bob gets the former
// and LAB\bob the latter. The pointer goes into accounts_ and holds until that vector changes.
Account* AccountsFile::Find(const std::wstring& domain, const std::wstring& user) {
  Account* any = nullptr;
  for (auto& a : accounts_) {
    if (!SameName(FromUtf8(a.user), user)) continue;
    if (SameName(FromUtf8(a.domain), domain)) return &a;
    if (a.domain.empty() && any == nullptr) any = &a;
  }
  return any;
}

LogonResult AccountsFile::Logon(const std::wstring& domain, const std::wstring& user,
                                const SecretWString& password) {
  Account* a = Find(domain, user);
  // An unknown user gets the same answer as a wrong password, and costs the same time.
  if (a == nullptr) {
    static const std::string dummy = HashPassword(SecretString("no such account"));
    CheckPassword(ToUtf8(password), dummy);
    return {kStatusLogonFailure, kStatusSuccess};
  }
  if (!CheckPassword(ToUtf8(password), a->hash)) return {kStatusLogonFailure, kStatusSuccess};
  // The flags are looked at after the password, so the account's state is told just to a caller
  // who knows it. Disabled goes before expired, and expired before must-change.
  if (a->disabled) return {kStatusAccountRestriction, kStatusAccountDisabled};
  if (a->expired) return {kStatusPasswordExpired, kStatusSuccess};
  if (a->mustChange) return {kStatusPasswordMustChange, kStatusSuccess};
  return {kStatusSuccess, kStatusSuccess};
}

LogonResult AccountsFile::ChangePassword(const std::wstring& domain, const std::wstring& user,
                                         const SecretWString& oldPassword,
                                         const SecretWString& newPassword) {
  Account* a = Find(domain, user);
  if (a == nullptr || !CheckPassword(ToUtf8(oldPassword), a->hash)) {
    return {kStatusLogonFailure, kStatusSuccess};
  }
  if (a->disabled) return {kStatusAccountRestriction, kStatusAccountDisabled};
  if (newPassword.empty()) return {kStatusPasswordRestriction, kStatusSuccess};
  std::string hash = HashPassword(ToUtf8(newPassword));
  if (hash.empty()) return {kStatusPasswordRestriction, kStatusSuccess};
  // Kept so that a failed save can be undone; otherwise the new password would work until the next
  // load, and then the old one again.
  Account before = *a;
  a->hash = hash;
  a->expired = false;
  a->mustChange = false;
  if (!Save()) {
    *a = before;
    return {kStatusPasswordRestriction, kStatusSuccess};
  }
  return {kStatusSuccess, kStatusSuccess};
}

// Writes what Parse reads back. The heading starts with '#', so Parse skips it; other comments are
// not held in accounts_ and do not come back. An account both disabled and expired gets
// "disabled,expired" as its fourth field.
std::string AccountsFile::Format() const {
  std::string out = "# user:domain:hash[:flags]\n";
  for (const auto& a : accounts_) {
    out += a.user + ":" + a.domain + ":" + a.hash;
    std::string flags;
    if (a.disabled) flags += "disabled";
    if (a.expired) flags += std::string(flags.empty() ? "" : ",") + "expired";
    if (a.mustChange) flags += std::string(flags.empty() ? "" : ",") + "must-change";
    if (!flags.empty()) out += ":" + flags;
    out += "\n";
  }
  return out;
}

bool AccountsFile::Save() {
  saveError_.clear();
  // Without a path the accounts live in memory alone, and a change counts as saved.
  if (path_.empty()) return true;
  // Beside the target, hence in the same directory, so that rename can replace the old file in one
  // step.
  std::string tmp = path_ + ".new";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    saveError_ = tmp + ": " + std::strerror(errno);
    return false;
  }
  std::string text = Format();
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // ok stands on the right so that each call runs even after a failure, fclose above all. fsync
  // comes before the rename, so that the name does not move to contents still on their way to the
  // disk.
  ok = (std::fflush(f) == 0) && ok;
  ok = (fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    saveError_ = path_ + ": cannot save the accounts file (" + std::strerror(errno) + ")";
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace logonui
