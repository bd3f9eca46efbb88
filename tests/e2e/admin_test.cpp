// A card made ready with vornik-admin logs on: through a private pcscd, vornik-vicc serves
// a card of each family as delivered; vornik-admin personalises it (the configuration
// values written to the hive the logon reads), enrolls an account, checks it, and
// vornik-logonui logs on with the card and the PIN the tool set.
#include <gtest/gtest.h>

#include "apps/admin/tests/cap_archive.h"
#include "sim/jcop.h"
#include "sim/tests/cap_builder.h"
#include "tests/e2e/e2e_support.h"
#include "tests/integration/pcscd_harness.h"

namespace {

#ifdef VORNIK_ADMIN_PATH

// vornik-admin with its secrets on standard input, one a line.
e2e::Result Admin(const std::string& args, const std::string& secrets, const std::string& env) {
  const std::string cmd = "printf '%s' " + e2e::Quote(secrets) + " | " + env + " " + e2e::Quote(VORNIK_ADMIN_PATH) +
                          " " + args + " 2>&1";
  return e2e::RunCommand(cmd);
}

class AdminLogon : public ::testing::TestWithParam<std::string> {};

TEST_P(AdminLogon, APersonalisedAndEnrolledCardLogsOn) {
  if (auto why = itest::PrivatePcscd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string family = GetParam();
  itest::PrivatePcscd daemon;
  std::string error;
  ASSERT_TRUE(daemon.Start(&error)) << error;
  itest::Vicc vicc;
  std::vector<std::string> card = {"--card", family};
  if (family != "sicrypt") card.push_back("--factory");  // SICRYPT cards come with their file
  ASSERT_TRUE(itest::InsertCard(daemon, vicc, 0, card, &error)) << error;
  e2e::TempDir dir;
  const std::string env = "VORNIK_SYSTEM_ROOT=" + e2e::Quote(dir.Path() + "/root") +
                          " VORNIK_GP_KEYS=404142434445464748494A4B4C4D4E4F";
  const std::string pin = family == "sicrypt" ? "12345678" : "4711";
  std::string personalise = "personalise";
  if (family == "qvba") {
    const std::string cap = dir.Path() + "/qvba.cap";
    captest::WriteCap(cap, captest::Components(sim::QvbaApplet::kLoadFile, {sim::QvbaApplet::kModule}, 900));
    personalise += " --applet " + e2e::Quote(cap);
  }
  auto r = Admin(personalise, pin + "\n", env);
  ASSERT_EQ(r.exit, 0) << r.output << "\nvicc:\n" << vicc.Log();
  r = Admin("enroll --user demo --domain VORNIK", pin + "\nDemo-Passw0rd\n", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  r = Admin("check --json", pin + "\n", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("\"user\": \"demo\", \"domain\": \"VORNIK\""), std::string::npos) << r.output;
  r = Admin("check", "0000\n", env);
  EXPECT_EQ(r.exit, 2) << r.output;

  std::string accounts = dir.File("accounts", e2e::AccountLine("demo", "VORNIK", "Demo-Passw0rd"));
  std::string script = dir.File("script", e2e::Fill("wait 15s Please enter your PIN!\ntype {PIN}\nenter\n"
                                                    "wait 15s Successful Logon!\n",
                                                    {{"PIN", pin}}));
  r = e2e::RunHost("--accounts " + e2e::Quote(accounts) + " --script " + e2e::Quote(script),
                   "VORNIK_SYSTEM_ROOT=" + e2e::Quote(dir.Path() + "/root"));
  EXPECT_EQ(r.exit, 0) << r.output << "\npcscd log:\n" << daemon.Log();
  EXPECT_EQ(r.output.find("FAULT"), std::string::npos) << r.output;

  // The other commands through pcscd on the same card.
  r = Admin("identify --json", "", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("\"reader\": "), std::string::npos) << r.output;
  r = Admin("readers", "", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  r = Admin("change-pin", pin + "\n135790\n", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  r = Admin("reset", "135790\n", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  r = Admin("check", "135790\n", env);
  ASSERT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("holds no account"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Families, AdminLogon, ::testing::Values("sicrypt", "mifare", "desfire", "qvba"));

// Without a PC/SC service the installed program says so, for gp as for the logon-card
// commands, with exit status 4.
TEST(AdminNoService, EveryCommandSaysThereIsNoPcscService) {
  e2e::TempDir dir;
  const std::string env = "PCSCLITE_CSOCK_NAME=" + e2e::Quote(dir.Path() + "/no-pcscd.comm") +
                          " VORNIK_SYSTEM_ROOT=" + e2e::Quote(dir.Path() + "/root") +
                          " VORNIK_GP_KEYS=404142434445464748494A4B4C4D4E4F";
  for (const char* command : {"gp info", "gp list", "identify", "readers"}) {
    SCOPED_TRACE(command);
    const e2e::Result r = Admin(command, "", env);
    EXPECT_EQ(r.exit, 4) << r.output;
    EXPECT_EQ(r.output, "vornik-admin: no PC/SC service: pcscd is not running (0x8010001D)\n");
  }
}

#endif

}  // namespace
