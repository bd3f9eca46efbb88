// vornik-admin's gp commands through pcscd against the emulated JCOP card of vornik-vicc
// (--card qvba): the production data, the registry, a CAP file made here installed in
// several LOAD blocks, listed, deleted; wrong keys end with one line and exit status 1.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "apps/admin/tests/cap_archive.h"
#include "sim/tests/cap_builder.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

#ifdef VORNIK_ADMIN_PATH

struct Admin {
  int code;
  std::string out;
  std::string err;
};

TEST(AdminGpPcscd, InfoListInstallDeleteThroughPcscd) {
  ITEST_REQUIRE_DAEMON(daemon);
  Vicc vicc;
  std::string error;
  ASSERT_TRUE(InsertCard(*daemon, vicc, 0, {"--card", "qvba"}, &error)) << error;
  const std::string dir = TestDirectory();
  ASSERT_FALSE(dir.empty());
  const std::string keys = dir + "/keys";
  std::ofstream(keys) << "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F\n"
                         "404142434445464748494A4B4C4D4E4F\n"
                         "404142434445464748494A4B4C4D4E4F\n";
  const std::string wrong = dir + "/wrong";
  std::ofstream(wrong) << "404142434445464748494A4B4C4D4E40\n";  // not a parity bit alone
  const std::string cap = dir + "/test.cap";
  captest::WriteCap(cap, captest::Components(sim::Hex("D2 76 00 01 18 09"), {sim::Hex("D2 76 00 01 18 09 01")}, 900));
  const std::string reader = Narrow(daemon->ReaderName(0));

  int run = 0;
  auto admin = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VORNIK_ADMIN_PATH);
    const std::string errPath = dir + "/admin-" + std::to_string(++run) + ".err";
    const RunResult r = RunProgram(args, errPath);
    std::ifstream in(errPath);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Admin{r.exitCode, r.output, err};
  };

  Admin a = admin({"gp", "--reader", reader, "info"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_NE(a.out.find("IC serial number: 4A434F50\n"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("Serial number: 29380012264a434f5000014792000000\n"), std::string::npos) << a.out;

  const std::string before =
      "ISD: A000000003000000 (SECURED) privileges 9E0000\n"
      "APP: F041484304 (SELECTABLE) privileges 000000 load file F041484300\n"
      "PKG: F041484300 (LOADED)\n"
      "     module F041484301\n";
  a = admin({"gp", "--keys", keys, "list"});  // the first reader with a card
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, before);

  a = admin({"gp", "--keys", keys, "--reader", "0", "install", cap, "--instance", "D2760001180901AA"});
  ASSERT_EQ(a.code, 0) << a.err << "\nvicc:\n" << vicc.Log();
  EXPECT_EQ(a.out, "Installed D27600011809, application D2760001180901AA\n");
  a = admin({"gp", "--keys", keys, "list"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out,
            "ISD: A000000003000000 (SECURED) privileges 9E0000\n"
            "APP: F041484304 (SELECTABLE) privileges 000000 load file F041484300\n"
            "APP: D2760001180901AA (SELECTABLE) privileges 000000 load file D27600011809\n"
            "PKG: F041484300 (LOADED)\n"
            "     module F041484301\n"
            "PKG: D27600011809 (LOADED)\n"
            "     module D2760001180901\n");
  a = admin({"gp", "--keys", keys, "delete", "D27600011809", "--related"});
  ASSERT_EQ(a.code, 0) << a.err;
  a = admin({"gp", "--keys", keys, "list"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, before);

  a = admin({"gp", "--keys", wrong, "list"});
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.err, "vornik-admin: authentication failed: the card cryptogram does not match (wrong keys)\n");
  a = admin({"gp", "--keys", keys, "delete", "D27600011809"});
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.err, "vornik-admin: DELETE refused: 6A 88 (referenced data not found)\n");
  ASSERT_TRUE(RemoveCard(*daemon, vicc, 0, &error)) << error;
}

#endif

}  // namespace
}  // namespace itest
