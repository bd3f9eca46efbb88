#include "apps/logonui/accounts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace logonui {
namespace {

SecretWString S(const wchar_t* s) { return SecretWString(s); }

std::string Hash(const char* pw) { return HashPassword(SecretString(pw)); }

TEST(AccountsFile, LogonAnswersAsWindowsDoes) {
  std::string text = "# demo\n"
                     "alice:CORP:" + Hash("right") + "\n"
                     "bob:CORP:" + Hash("right") + ":disabled\n"
                     "carol:CORP:" + Hash("right") + ":expired\n"
                     "dave::" + Hash("right") + ":must-change\n";
  std::string error;
  auto file = AccountsFile::Parse("a.txt", text, &error);
  ASSERT_TRUE(file) << error;
  struct Case {
    const wchar_t* domain;
    const wchar_t* user;
    const wchar_t* password;
    LogonResult want;
  } cases[] = {
      {L"CORP", L"alice", L"right", {kStatusSuccess, 0}},
      {L"corp", L"ALICE", L"right", {kStatusSuccess, 0}},  // names without case
      {L"CORP", L"alice", L"wrong", {kStatusLogonFailure, 0}},
      {L"CORP", L"alice", L"Right", {kStatusLogonFailure, 0}},  // passwords with case
      {L"OTHER", L"alice", L"right", {kStatusLogonFailure, 0}},
      {L"CORP", L"nobody", L"right", {kStatusLogonFailure, 0}},
      {L"CORP", L"bob", L"right", {kStatusAccountRestriction, kStatusAccountDisabled}},
      {L"CORP", L"bob", L"wrong", {kStatusLogonFailure, 0}},  // no hint without the password
      {L"CORP", L"carol", L"right", {kStatusPasswordExpired, 0}},
      {L"ANY", L"dave", L"right", {kStatusPasswordMustChange, 0}},  // empty domain: any
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file->Logon(c.domain, c.user, S(c.password)), c.want)
        << ToUtf8(std::wstring(c.domain)) << "\\" << ToUtf8(std::wstring(c.user));
  }
}

TEST(AccountsFile, RefusesBadFilesWithTheLine) {
  std::string good = Hash("x");
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"alice\n", "a.txt:1: expected user:domain:hash"},
      {"\n# c\nalice:D:" + good + ":sleepy\n", "a.txt:3: unknown flag \"sleepy\""},
      {"alice:D:abJnggxhB/yWI\n", "a.txt:1: the password hash is not"},  // DES crypt
      {"alice:D:$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0\n", "a.txt:1: the password hash is not"},
      {"alice:D:plain\n", "a.txt:1: the password hash is not"},
      {":D:" + good + "\n", "a.txt:1: empty user name"},
      {"a:D:" + good + "\nA:d:" + good + "\n", "a.txt:2: account d\\A listed twice"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(AccountsFile::Parse("a.txt", c.text, &error));
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
  std::string error;
  EXPECT_FALSE(AccountsFile::Load("/nonexistent/accounts", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(AccountsFile, ChangePasswordChecksTheOldOneAndSavesTheFile) {
  auto dir = std::filesystem::temp_directory_path() / ("accounts-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "accounts.txt").string();
  {
    std::ofstream out(path);
    out << "carol:CORP:" << Hash("old") << ":expired\n";
  }
  std::string error;
  auto file = AccountsFile::Load(path, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->ChangePassword(L"CORP", L"carol", S(L"bad"), S(L"new")),
            (LogonResult{kStatusLogonFailure, 0}));
  EXPECT_EQ(file->ChangePassword(L"CORP", L"carol", S(L"old"), S(L"")).status,
            kStatusPasswordRestriction);
  EXPECT_EQ(file->ChangePassword(L"CORP", L"carol", S(L"old"), S(L"n\u00e9w")),
            (LogonResult{kStatusSuccess, 0}));
  auto reloaded = AccountsFile::Load(path, &error);
  ASSERT_TRUE(reloaded) << error;
  EXPECT_EQ(reloaded->Logon(L"CORP", L"carol", S(L"n\u00e9w")), (LogonResult{kStatusSuccess, 0}));
  EXPECT_EQ(reloaded->Logon(L"CORP", L"carol", S(L"old")).status, kStatusLogonFailure);
  EXPECT_EQ(reloaded->Accounts()[0].hash.rfind("$y$", 0), 0u);
  std::filesystem::remove_all(dir);
}

TEST(AccountsFile, HashesAreSaltedAndChecked) {
  std::string a = Hash("secret");
  std::string b = Hash("secret");
  EXPECT_NE(a, b);
  EXPECT_TRUE(CheckPassword(SecretString("secret"), a));
  EXPECT_FALSE(CheckPassword(SecretString("secret"), "*"));
  // A SHA-512 crypt hash made elsewhere (crypt(3) test vector).
  EXPECT_TRUE(CheckPassword(SecretString("Hello world!"),
                            "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJu"
                            "esI68u4OTLiBFdcbYEdFCoEOfaS35inz1"));
}

}  // namespace
}  // namespace logonui
