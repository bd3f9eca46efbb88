// The logon through the system's PC/SC stack: a private pcscd with the vpcd driver and
// vornik-vicc serving an enrolled emulated card of each family, the host without --sim.
#include <gtest/gtest.h>

#include "apps/logonui/adapters.h"
#include "apps/logonui/session.h"
#include "os/pcsc.h"
#include "os/registry.h"
#include "sim/tests/sicrypt_probe.h"
#include "tests/e2e/e2e_support.h"
#include "tests/integration/pcscd_harness.h"

namespace {

// The provider's type paths for the emulators, in the hive of systemRoot.
bool Configure(const std::string& systemRoot) {
  os::HiveRegistryOptions o;
  o.systemRoot = systemRoot;
  auto registry = os::MakeHiveRegistry(o);
  HKEY key = nullptr;
  if (registry->RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = true;
  for (const auto& [name, bytes] : logonui::EmulatorTypePaths()) {
    ok = registry->RegSetValueExW(key, name, 0, REG_BINARY, bytes.data(),
                                  static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS && ok;
  }
  registry->RegCloseKey(key);
  return ok;
}

class PcscdLogon : public ::testing::TestWithParam<std::string> {};

// A SICRYPT card also goes through an unlock and a credential prompt, and after each flow
// another PC/SC client finds its PIN unverified: the provider ended the card's session
// with a reset (a credential prompt reports no result).
TEST_P(PcscdLogon, LogsOnWithTheVirtualCard) {
  if (auto why = itest::PrivatePcscd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string family = GetParam();
  itest::PrivatePcscd daemon;
  std::string error;
  ASSERT_TRUE(daemon.Start(&error)) << error;
  itest::Vicc vicc;
  ASSERT_TRUE(itest::InsertCard(daemon, vicc, 0,
                                {"--card", family, "--user", "demo", "--domain", "VORNIK",
                                 "--password", "Demo-Passw0rd"},
                                &error))
      << error;
  e2e::TempDir dir;
  ASSERT_TRUE(Configure(dir.Path() + "/root"));
  std::string accounts = dir.File("accounts", e2e::AccountLine("demo", "VORNIK", "Demo-Passw0rd"));
  // A credential prompt ends with the credential handed back (no ReportResult), a logon
  // or unlock with the account's answer.
  const auto script = [&](const std::string& name, const std::string& end) {
    return dir.File(name,
                    e2e::Fill("wait 15s Please enter your PIN!\ntype {PIN}\nenter\nwait 15s " + end + "\n",
                              {{"PIN", logonui::DefaultPin(family)}}));
  };
  const std::string logonScript = script("logon.script", "Successful Logon!");
  const std::string promptScript = script("prompt.script", "The credential prompt returned VORNIK\\demo");
  const bool probe = family == "sicrypt";
  const std::wstring reader = daemon.ReaderName(0);
  const std::vector<std::string> scenarios =
      probe ? std::vector<std::string>{"logon", "unlock", "credui"} : std::vector<std::string>{"logon"};
  for (const std::string& scenario : scenarios) {
    SCOPED_TRACE(scenario);
    auto r = e2e::RunHost("--scenario " + scenario + " --accounts " + e2e::Quote(accounts) +
                              " --script " + e2e::Quote(scenario == "credui" ? promptScript : logonScript),
                          "VORNIK_SYSTEM_ROOT=" + e2e::Quote(dir.Path() + "/root"));
    EXPECT_EQ(r.exit, 0) << r.output << "\npcscd log:\n" << daemon.Log();
    EXPECT_EQ(r.output.find("FAULT"), std::string::npos) << r.output;
    if (probe) {
      EXPECT_EQ(simtest::ReadSicryptRecordWithoutPin(os::PlatformPcsc(), reader.c_str()), 0x6982);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PcscdLogon,
                         ::testing::Values("sicrypt", "mifare", "desfire", "qvba"));

}  // namespace
