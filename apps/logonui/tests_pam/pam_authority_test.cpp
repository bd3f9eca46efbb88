// The PAM authority against pam_wrapper's pam_matrix module: a PAM stack of the test's own
// (PAM_WRAPPER_SERVICE_DIR), so that no account of the machine is touched. The program runs
// with libpam_wrapper.so preloaded (see CMakeLists.txt).
#include "apps/logonui/pam_authority.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace logonui {
namespace {

class PamAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PAM_WRAPPER") == nullptr) GTEST_SKIP() << "not run under pam_wrapper";
    std::ofstream(LOGONUI_PAM_PASSDB) << "alice:secret:" LOGONUI_PAM_SERVICE "\n"
                                      << "bob:secret:another-service\n";
  }
  std::string Passdb() {
    std::ifstream in(LOGONUI_PAM_PASSDB);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  PamAuthority pam{LOGONUI_PAM_SERVICE};
};

TEST_F(PamAuthorityTest, LogonAnswersAsWindowsDoes) {
  struct Case {
    const wchar_t* user;
    const wchar_t* password;
    LogonResult want;
  } cases[] = {
      {L"alice", L"secret", {kStatusSuccess, 0}},
      {L"alice", L"Secret", {kStatusLogonFailure, 0}},
      {L"alice", L"", {kStatusLogonFailure, 0}},
      {L"nobody", L"secret", {kStatusLogonFailure, 0}},
      // Known and right, but not admitted to this service: the account is restricted.
      {L"bob", L"secret", {kStatusAccountRestriction, kStatusAccountDisabled}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pam.Logon(L"ANY", c.user, SecretWString(c.password)), c.want)
        << ToUtf8(std::wstring(c.user)) << ": " << pam.LastError();
  }
}

TEST_F(PamAuthorityTest, ChangePasswordNeedsTheOldOne) {
  EXPECT_EQ(pam.ChangePassword(L"", L"alice", SecretWString(L"wrong"), SecretWString(L"n3w")),
            (LogonResult{kStatusLogonFailure, 0}));
  EXPECT_EQ(pam.ChangePassword(L"", L"alice", SecretWString(L"secret"), SecretWString(L"n3w")),
            (LogonResult{kStatusSuccess, 0}))
      << pam.LastError();
  EXPECT_NE(Passdb().find("alice:n3w:"), std::string::npos) << Passdb();
  EXPECT_EQ(pam.Logon(L"", L"alice", SecretWString(L"n3w")).status, kStatusSuccess);
  EXPECT_EQ(pam.Logon(L"", L"alice", SecretWString(L"secret")).status, kStatusLogonFailure);
}

}  // namespace
}  // namespace logonui
