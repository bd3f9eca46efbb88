// The logon host on the simulator, per card family: every flow a user goes through, with
// the host's thread check on (a fault fails the run).
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/logonui/session.h"
#include "sim/card.h"
#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Fill;
using e2e::Quote;

struct Flow {
  const char* name;
  const char* options;   // besides --sim --card FAMILY --accounts FILE
  bool enrolled;         // the card starts enrolled for VORNIK\demo
  const char* flags;     // accounts-file flags of the demo account
  const char* password;  // the accounts file's password (the card holds "Demo-Passw0rd")
  const char* script;
  const char* families = nullptr;  // only these families (comma-separated); null: all
};

const Flow kFlows[] = {
    {"Logon", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype {PIN}\nenter\nwait Successful Logon!\n"},
    {"Unlock", "--scenario unlock", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype {PIN}\nenter\nwait Successful Logon!\n"},
    // The prompt hands the credential to its caller and closes; no ReportResult follows.
    {"CredentialPrompt", "--scenario credui", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype {PIN}\nenter\n"
     "wait The credential prompt returned VORNIK\\demo\nexpect VORNIK\\demo: STATUS_SUCCESS\n"
     "expect-not Successful Logon!\n"},
    {"ChangePinThenLogon", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\nclick Change User PIN...\nwait Change your PIN:\n"
     "type {PIN}\ntab\ntype 4321\ntab\ntype 4321\nenter\nwait Please enter your PIN!\n"
     "type 4321\nenter\nwait Successful Logon!\n"},
    {"EnrollEmptyCardThenLogon", "", false, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype {PIN}\nenter\nwait Enroll credentials:\n"
     "type demo\ntab\ntype VORNIK\ntab\ntype Demo-Passw0rd\nenter\n"
     "wait Please enter your PIN!\ntype {PIN}\nenter\nwait Successful Logon!\n"},
    {"ResetLinkThenEnroll", "--offer-reset", true, "", "Demo-Passw0rd",
     "insert\nwait Reset Card Credentials...\ntype {PIN}\nclick Reset Card Credentials...\n"
     "wait Enroll credentials:\ntype demo\ntab\ntype VORNIK\ntab\ntype Demo-Passw0rd\nenter\n"
     "wait Please enter your PIN!\ntype {PIN}\nenter\nwait Successful Logon!\n"},
    {"WrongPinUntilBlocked", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype 1111\nenter\nwait Retries left: 2\n"
     "type 1111\nenter\nwait Retries left: 1\ntype 1111\nenter\nwait blocked\n"
     "type {PIN}\nenter\nwait blocked\nexpect-not Successful Logon!\n",
     "sicrypt"},
    {"WrongPinUntilCardBlocked", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype 1111\nenter\nwait Wrong PIN!\n"
     "type 1111\nenter\nsleep 200ms\ntype 1111\nenter\nsleep 200ms\n"
     "type {PIN}\nenter\nwait Card blocked!\nexpect-not Successful Logon!\n",
     "qvba"},
    // Key-based families have no retry counter: a wrong PIN fails each time, the right one
    // still opens the card.
    {"WrongPinIsRefused", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype 1111\nenter\nwait Could not verify the PIN!\n"
     "type 2222\nenter\nsleep 200ms\nwait Could not verify the PIN!\ntype {PIN}\nenter\n"
     "wait Successful Logon!\n",
     "mifare,desfire"},
    {"RejectedLogonWithOfferReset", "--offer-reset", true, "", "another-password",
     // The record is erased: the card, taken out and put back, asks to be enrolled after
     // the PIN. (The enrollment tile may also follow at once; whether it does depends on
     // the restarted reader thread's first scan.)
     "insert\nwait Please enter your PIN!\ntype {PIN}\nenter\n"
     "wait Incorrect password or username\nsleep 300ms\nremove\n"
     "wait Please present your logon token!\ninsert\nwait Please enter your PIN!\n"
     "type {PIN}\nenter\nwait Enroll credentials:\n"},
    {"ChangePasswordThenLogon", "", true, "expired", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype {PIN}\nenter\nwait Change your Password:\n"
     "type Demo-Passw0rd\ntab\ntype New-Passw0rd\ntab\ntype New-Passw0rd\nenter\n"
     "wait Your password has been changed.\nwait Please enter your PIN!\ntype {PIN}\nenter\n"
     "wait Successful Logon!\n"},
    {"CardRemovedMidTile", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\ntype 12\nremove\nwait Please present your logon token!\n"
     "expect-not PIN:\ninsert\nwait Please enter your PIN!\nexpect-not PIN: **\n"
     "type {PIN}\nenter\nwait Successful Logon!\n"},
    {"ReaderUnpluggedAndBack", "", true, "", "Demo-Passw0rd",
     "insert\nwait Please enter your PIN!\nunplug\nwait no tile\nplug\n"
     "wait Please enter your PIN!\ntype {PIN}\nenter\nwait Successful Logon!\n"},
};

// gtest names a failing case by its parameter: the flow's name, not its bytes.
void PrintTo(const Flow& f, std::ostream* os) { *os << f.name; }

class SimFlow : public ::testing::TestWithParam<std::tuple<std::string, Flow>> {};

TEST_P(SimFlow, RunsThroughTheHost) {
  const auto& [family, flow] = GetParam();
  auto families = sim::CardFamilies();
  if (std::find(families.begin(), families.end(), family) == families.end()) {
    GTEST_SKIP() << "no emulator of the " << family << " family";
  }
  if (flow.families != nullptr &&
      ("," + std::string(flow.families) + ",").find("," + family + ",") == std::string::npos) {
    GTEST_SKIP() << flow.name << " is not a flow of the " << family << " family";
  }
  e2e::TempDir dir;
  std::string accounts =
      dir.File("accounts", e2e::AccountLine("demo", "VORNIK", flow.password, flow.flags));
  std::string password = dir.File("password", "Demo-Passw0rd\n");
  std::string script = dir.File("script", Fill(flow.script, {{"PIN", logonui::DefaultPin(family)}}));
  std::string args = "--sim --card " + family + " --accounts " + Quote(accounts) + " --script " +
                     Quote(script) + " --system-root " + Quote(dir.Path() + "/root") + " " +
                     flow.options;
  if (flow.enrolled) {
    args += " --enroll 'VORNIK\\demo' --enroll-password-file " + Quote(password);
  }
  auto r = e2e::RunHost(args);
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_EQ(r.output.find("FAULT"), std::string::npos) << r.output;
  if (std::string(flow.name) == "ChangePasswordThenLogon") {
    std::ifstream in(accounts);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(":expired"), std::string::npos) << "the change is saved";
  }
}

std::string Name(const ::testing::TestParamInfo<SimFlow::ParamType>& info) {
  std::string f = std::get<0>(info.param);
  f[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(f[0])));
  return f + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Families, SimFlow,
                         ::testing::Combine(::testing::Values("sicrypt", "mifare", "desfire",
                                                              "qvba"),
                                            ::testing::ValuesIn(kFlows)),
                         Name);

// Mistakes a user can make get one clear line and a non-zero exit.
TEST(HostErrors, OneClearMessage) {
  e2e::TempDir dir;
  std::string accounts = dir.File("accounts", e2e::AccountLine("demo", "VORNIK", "x"));
  std::string bad = dir.File("bad", "demo:VORNIK:plain\n");
  std::string script = dir.File("script", "insert\nfly away\n");
  struct Case {
    std::string args;
    const char* message;
  } cases[] = {
      {"--sim --accounts " + Quote(bad), "bad:1: the password hash is not"},
      {"--sim --pam x --accounts " + Quote(accounts), "excludes"},
      {"--sim --accounts " + Quote(accounts) + " --script " + Quote(script),
       "script:2: unknown command \"fly\""},
      {"--frobnicate", "The following argument was not expected: --frobnicate"},
      {"--sim", "an account authority is needed"},
      {"--sim --card nfc --accounts " + Quote(accounts), "--card: nfc not in"},
  };
  for (const auto& c : cases) {
    auto r = e2e::RunHost(c.args);
    EXPECT_NE(r.exit, 0) << c.args;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
  // A library that does not load, and one without the exports.
  struct Library {
    const char* path;
    const char* message;
  } libraries[] = {
      {"/nonexistent/libvornik.so", "cannot load the provider library /nonexistent/libvornik.so"},
      {"/lib/x86_64-linux-gnu/libz.so.1", "does not export DllGetClassObject"},
  };
  for (const auto& l : libraries) {
    std::string cmd = Quote(LOGONUI_PATH) + " --sim --accounts " + Quote(accounts) +
                      " --system-root " + Quote(dir.Path() + "/root") + " --library " +
                      Quote(l.path) + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_NE(pclose(p), 0) << l.path;
    EXPECT_NE(out.find(l.message), std::string::npos) << out;
  }
}

#ifdef LOGONUI_PAM_ENV
// --pam: the user and password from the card checked by a PAM stack of the test's own
// (pam_wrapper's pam_matrix), so that no account of the machine is touched.
TEST(PamLogon, ChecksTheCardsAccountWithPam) {
  e2e::TempDir dir;
  std::ofstream(LOGONUI_PAM_PASSDB) << "demo:Demo-Passw0rd:vornik-logonui-e2e\n";
  std::string password = dir.File("password", "Demo-Passw0rd\n");
  std::string script = dir.File("script", "insert\nwait Please enter your PIN!\ntype 12345678\n"
                                          "enter\nwait Successful Logon!\n");
  std::string args = "--sim --pam vornik-logonui-e2e --script " + Quote(script) +
                     " --system-root " + Quote(dir.Path() + "/root") +
                     " --enroll 'VORNIK\\demo' --enroll-password-file " + Quote(password);
  auto r = e2e::RunHost(args, LOGONUI_PAM_ENV);
  EXPECT_EQ(r.exit, 0) << r.output;
  // A password the PAM stack does not know is refused as Windows refuses it.
  std::ofstream(LOGONUI_PAM_PASSDB) << "demo:another:vornik-logonui-e2e\n";
  std::string refused = dir.File("refused", "insert\nwait Please enter your PIN!\ntype 12345678\n"
                                            "enter\nwait Incorrect password or username\n");
  r = e2e::RunHost("--sim --pam vornik-logonui-e2e --script " + Quote(refused) +
                       " --system-root " + Quote(dir.Path() + "/root2") +
                       " --enroll 'VORNIK\\demo' --enroll-password-file " + Quote(password),
                   LOGONUI_PAM_ENV);
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("STATUS_LOGON_FAILURE"), std::string::npos) << r.output;
}
#endif

TEST(HostErrors, AFailedExpectationPrintsTheScreen) {
  e2e::TempDir dir;
  std::string accounts = dir.File("accounts", e2e::AccountLine("demo", "VORNIK", "x"));
  std::string script = dir.File("script", "wait 300ms Welcome aboard\n");
  auto r = e2e::RunHost("--sim --accounts " + Quote(accounts) + " --script " + Quote(script) +
                        " --system-root " + Quote(dir.Path() + "/root"));
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.output.find("script line 1: waited 300 ms for \"Welcome aboard\"; the screen:"),
            std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Please present your logon token!"), std::string::npos) << r.output;
}

}  // namespace
