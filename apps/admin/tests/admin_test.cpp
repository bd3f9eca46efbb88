// vornik-admin's gp commands: CAP files read from ZIP archives into load files, the key
// text, and the commands against the JCOP emulator on the in-process resource manager
// (personalisation with a progress call per LOAD block, the registry in both GET STATUS
// formats across 63 10, delete and re-install, wrong keys, a broken C-MAC).
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/admin/cap_file.h"
#include "apps/admin/commands.h"
#include "apps/admin/gp.h"
#include "os/pcsc.h"
#include "sim/jcop.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"
#include "apps/admin/tests/cap_archive.h"
#include "sim/tests/cap_builder.h"

namespace admin {
namespace {

const Bytes kPackage = sim::Hex("D2 76 00 01 18 01");
const Bytes kApplet = sim::Hex("D2 76 00 01 18 01 01");
constexpr const char* kTestKeys = "404142434445464748494A4B4C4D4E4F\n";

std::string TempPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vornik-admin-" + std::to_string(::getpid()) + "-" + info->name());
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

using captest::WriteCap;

TEST(AdminCap, ReadsTheArchiveIntoALoadFile) {
  const auto components = captest::Components(kPackage, {kApplet, sim::Hex("D2 76 00 01 18 01 02")}, 600);
  const std::string path = TempPath("applet.cap");
  WriteCap(path, components);
  CapFile cap;
  std::string error;
  ASSERT_TRUE(ReadCapFile(path, &cap, &error)) << error;
  EXPECT_EQ(cap.packageAid, kPackage);
  EXPECT_EQ(HexText(cap.packageVersion), "0100");
  ASSERT_EQ(cap.appletAids.size(), 2u);
  EXPECT_EQ(cap.appletAids[0], kApplet);
  EXPECT_EQ(cap.loadFile, captest::LoadFile(components)) << "C4, the components in the card's order";
  EXPECT_EQ(HexText(Bytes(cap.loadFile.begin(), cap.loadFile.begin() + 4)).substr(0, 4), "C482");

  struct Case {
    const char* what;
    std::vector<captest::Component> components;
    const char* reason;
  } cases[] = {
      {"no Method component",
       [&] {
         auto c = components;
         c.erase(c.begin() + 5);
         return c;
       }(),
       "the CAP file has no Method component"},
      {"Header with a wrong magic",
       [&] {
         auto c = components;
         c[0].bytes[3] = 0x00;
         return c;
       }(),
       "the CAP file's Header component is malformed"},
      {"a size that is not the file's",
       [&] {
         auto c = components;
         c[2].bytes.push_back(0x00);
         return c;
       }(),
       "the CAP file's Import component is malformed"},
      {"Applet component overrunning",
       [&] {
         auto c = components;
         c[3].bytes[3] = 3;
         return c;
       }(),
       "the CAP file's Applet component is malformed"},
  };
  for (const Case& c : cases) {
    WriteCap(path, c.components);
    EXPECT_FALSE(ReadCapFile(path, &cap, &error)) << c.what;
    EXPECT_EQ(error, path + ": " + c.reason) << c.what;
  }
  std::ofstream(path) << "not a zip archive";
  EXPECT_FALSE(ReadCapFile(path, &cap, &error));
  EXPECT_NE(error.find("not a CAP file"), std::string::npos) << error;

  // Two packages in one archive.
  std::vector<CapEntry> entries;
  for (const auto& c : components) entries.push_back({"a/javacard/" + c.name, c.bytes});
  entries.push_back({"b/javacard/Header.cap", components[0].bytes});
  EXPECT_FALSE(BuildCapFile(entries, &cap, &error));
  EXPECT_EQ(error, "the CAP file holds more than one package");
}

TEST(AdminKeys, OneLineOrThree) {
  StaticKeys keys;
  std::string error;
  ASSERT_TRUE(ParseKeys("# test keys\n40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f\r\n", &keys, &error)) << error;
  EXPECT_EQ(HexText(Bytes(keys.mac.begin(), keys.mac.end())), "404142434445464748494A4B4C4D4E4F");
  EXPECT_EQ(keys.enc, keys.dek);
  ASSERT_TRUE(ParseKeys("000102030405060708090A0B0C0D0E0F\n101112131415161718191A1B1C1D1E1F\n\n"
                        "202122232425262728292A2B2C2D2E2F",
                        &keys, &error));
  EXPECT_EQ(HexText(Bytes(keys.enc.begin(), keys.enc.end())), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(HexText(Bytes(keys.dek.begin(), keys.dek.end())), "202122232425262728292A2B2C2D2E2F");
  for (const char* bad : {"", "404142434445464748494A4B4C4D4E4\n", "404142434445464748494A4B4C4D4E4F00",
                          "404142434445464748494A4B4C4D4E4G", "404142434445464748494A4B4C4D4E4F\n"
                                                              "404142434445464748494A4B4C4D4E4F"}) {
    EXPECT_FALSE(ParseKeys(bad, &keys, &error)) << bad;
  }
  ::unsetenv(kKeysVariable);
  EXPECT_FALSE(ReadKeys("", &keys, &error));
  EXPECT_EQ(error, "no card-manager keys: give --keys FILE or set VORNIK_GP_KEYS");
  ::setenv(kKeysVariable, kTestKeys, 1);
  EXPECT_TRUE(ReadKeys("", &keys, &error)) << error;
  ::unsetenv(kKeysVariable);
}

class AdminGp : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = os::SetPcsc(&rm);
    ASSERT_TRUE(rm.AddReader(L"Sim Reader 0"));
    ASSERT_TRUE(rm.AddReader(L"Sim Reader 1"));
    sim::JcopCard::Personalisation factory;
    factory.applet = false;
    card = std::make_shared<sim::JcopCard>(factory);
    ASSERT_TRUE(rm.InsertCard(L"Sim Reader 1", card));
    ASSERT_TRUE(ParseKeys(kTestKeys, &keys, nullptr));
  }
  void TearDown() override { os::SetPcsc(previous_); }

  InstallPlan QvbaPlan() {
    InstallPlan plan;
    std::string error;
    EXPECT_TRUE(BuildCapFile(Entries(sim::QvbaApplet::kLoadFile, {sim::QvbaApplet::kModule}, 700), &plan.cap, &error))
        << error;
    plan.instance = sim::Hex("F0 11 11 11 11");
    plan.parameters = {'4', '7', '1', '1'};
    return plan;
  }
  static std::vector<CapEntry> Entries(const Bytes& package, const std::vector<Bytes>& applets, size_t filler) {
    std::vector<CapEntry> entries;
    for (const auto& c : captest::Components(package, applets, filler)) entries.push_back({"p/javacard/" + c.name, c.bytes});
    return entries;
  }
  // Runs vornik-admin; its output and error text.
  int Admin(std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(), "vornik-admin");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream o, e;
    const int code = admin::Run(static_cast<int>(argv.size()), argv.data(), o, e, false);
    *out = o.str();
    *err = e.str();
    return code;
  }

  sim::ResourceManager rm;
  std::shared_ptr<sim::JcopCard> card;
  StaticKeys keys;

 private:
  os::PcscApi* previous_ = nullptr;
};

TEST_F(AdminGp, PersonalisationWithAProgressCallPerBlock) {
  GpCard gp;
  std::string error;
  ASSERT_TRUE(gp.Connect("", &error)) << error;
  EXPECT_EQ(Utf8(gp.Reader()), "Sim Reader 1") << "the first reader with a card";
  const InstallPlan plan = QvbaPlan();
  std::vector<std::pair<size_t, size_t>> calls;
  PinChange pins{L"4711", L"13572468"};
  ASSERT_TRUE(gp.Personalise(keys, plan, &pins, [&calls](size_t done, size_t total) { calls.emplace_back(done, total); },
                             &error))
      << error;
  const size_t blocks = (plan.cap.loadFile.size() + GpCard::kLoadBlock - 1) / GpCard::kLoadBlock;
  ASSERT_GE(blocks, 3u);
  ASSERT_EQ(calls.size(), blocks);
  for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, blocks));
  EXPECT_EQ(pins.pin, L"4711") << "changed: the strings stay";
  // The applet took the new PIN.
  ASSERT_NE(card->Qvba(), nullptr);
  EXPECT_TRUE(gp.Card().SelectQVBA());
  std::wstring pin = L"13572468";
  EXPECT_TRUE(gp.Card().VerifyPIN(pin, 0x01));
}

TEST_F(AdminGp, ListInBothFormatsAcrossPages) {
  card->Manager().SetStatusPageSize(24);
  for (const bool tagged : {true, false}) {
    SCOPED_TRACE(tagged ? "tagged" : "legacy");
    card->Manager().SetTaggedStatus(tagged);
    GpCard gp;
    std::string error;
    ASSERT_TRUE(gp.Connect("1", &error)) << error;
    ASSERT_TRUE(gp.Authenticate(keys, &error)) << error;
    std::vector<RegistryEntry> entries;
    if (tagged) {
      ASSERT_TRUE(gp.List(&entries, &error)) << error;
      ASSERT_EQ(entries.size(), 1u) << "a card as delivered: the card manager";
      ASSERT_TRUE(gp.Install(QvbaPlan(), nullptr, &error)) << error;
      InstallPlan second = QvbaPlan();
      second.cap = {};
      ASSERT_TRUE(BuildCapFile(Entries(kPackage, {kApplet}, 100), &second.cap, &error));
      second.instance = {};
      ASSERT_TRUE(gp.Install(second, nullptr, &error)) << error;
    }
    entries.clear();
    ASSERT_TRUE(gp.Authenticate(keys, &error)) << error;
    ASSERT_TRUE(gp.List(&entries, &error)) << error;
    ASSERT_EQ(entries.size(), 1u + 2u + 2u);
    EXPECT_EQ(entries[0].kind, RegistryEntry::Kind::kCardManager);
    EXPECT_EQ(LifeCycleText(entries[0]), "SECURED");
    EXPECT_EQ(HexText(entries[1].aid), "F011111111");
    EXPECT_EQ(LifeCycleText(entries[1]), "SELECTABLE");
    EXPECT_EQ(HexText(entries[2].aid), "D2760001180101");
    EXPECT_EQ(HexText(entries[2].loadFile), tagged ? "D27600011801" : "");
    EXPECT_EQ(HexText(entries[3].aid), "F041484300");
    EXPECT_EQ(LifeCycleText(entries[3]), "LOADED");
    ASSERT_EQ(entries[4].modules.size(), 1u);
    EXPECT_EQ(HexText(entries[4].modules[0]), "D2760001180101");
  }
}

TEST_F(AdminGp, CommandLine) {
  const std::string keyFile = TempPath("keys");
  std::ofstream(keyFile) << kTestKeys;
  const std::string wrongKeys = TempPath("wrong");
  std::ofstream(wrongKeys) << "404142434445464748494A4B4C4D4E40\n";
  const std::string cap = TempPath("applet.cap");
  WriteCap(cap, captest::Components(kPackage, {kApplet}, 500));

  std::string out, err;
  ASSERT_EQ(Admin({"gp", "info"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("IC fabricator: 4790\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IC serial number: 4A434F50\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Serial number: 29380012264a434f5000014792000000\n"), std::string::npos) << out;

  ASSERT_EQ(Admin({"gp", "--keys", keyFile, "--reader", "Reader 1", "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ISD: A000000003000000 (SECURED) privileges 9E0000\n");
  ASSERT_EQ(Admin({"gp", "--keys", keyFile, "install", cap, "--instance", "D2 76 00 01 18 01 01 01",
                   "--params", "0102"},
                  &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "Installed D27600011801, application D276000118010101\n");
  ASSERT_EQ(Admin({"gp", "--keys", keyFile, "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out,
            "ISD: A000000003000000 (SECURED) privileges 9E0000\n"
            "APP: D276000118010101 (SELECTABLE) privileges 000000 load file D27600011801\n"
            "PKG: D27600011801 (LOADED)\n"
            "     module D2760001180101\n");
  EXPECT_EQ(Admin({"gp", "--keys", keyFile, "delete", "D27600011801"}, &out, &err), 1);
  EXPECT_EQ(err, "vornik-admin: DELETE refused: 69 85 (conditions of use not satisfied)\n");
  ASSERT_EQ(Admin({"gp", "--keys", keyFile, "delete", "D27600011801", "--related"}, &out, &err), 0) << err;
  EXPECT_EQ(Admin({"gp", "--keys", keyFile, "delete", "D27600011801"}, &out, &err), 1);
  EXPECT_EQ(err, "vornik-admin: DELETE refused: 6A 88 (referenced data not found)\n");
  ASSERT_EQ(Admin({"gp", "--keys", keyFile, "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ISD: A000000003000000 (SECURED) privileges 9E0000\n");

  struct Failure {
    std::vector<std::string> args;
    int code;
    std::string line;
  } failures[] = {
      {{"gp", "--keys", wrongKeys, "list"}, 1,
       "vornik-admin: authentication failed: the card cryptogram does not match (wrong keys)\n"},
      {{"gp", "--keys", TempPath("missing"), "list"}, 6, "vornik-admin: " + TempPath("missing") + ": cannot be read\n"},
      {{"gp", "list", "--keys", std::filesystem::path(keyFile).parent_path().string()}, 6,
       "vornik-admin: " + std::filesystem::path(keyFile).parent_path().string() + ": is a directory, not a key file\n"},
      {{"gp", "list"}, 6, "vornik-admin: no card-manager keys: give --keys FILE or set VORNIK_GP_KEYS\n"},
      {{"gp", "--keys", keyFile, "--reader", "Reader 7", "list"}, 4, "vornik-admin: no reader matches \"Reader 7\"\n"},
      {{"gp", "info", "--reader", "Reader\n7\x1b[2J"}, 4, "vornik-admin: no reader matches \"Reader\\n7\\x1B[2J\"\n"},
      {{"gp", "--reader", "Sim Reader", "info"}, 0, ""},  // two match, one holds a card
      {{"gp", "--reader", "0", "info"}, 4, "vornik-admin: no card in Sim Reader 0\n"},
      {{"gp", "--keys", keyFile, "delete", "D276"}, 1, "vornik-admin: delete: the AID is 5 to 16 bytes in hex\n"},
      {{"gp", "--keys", keyFile, "install", TempPath("missing.cap")}, 1,
       "vornik-admin: " + TempPath("missing.cap") + ": cannot be opened\n"},
  };
  ::unsetenv(kKeysVariable);
  for (const Failure& f : failures) {
    EXPECT_EQ(Admin(f.args, &out, &err), f.code) << f.line;
    EXPECT_EQ(err, f.line);
  }
  // A command line CLI11 refuses is one line too.
  EXPECT_EQ(Admin({"gp", "list", "--bogus", "a\nb"}, &out, &err), 109);
  EXPECT_EQ(err.find('\n'), err.find("\nRun with --help")) << err;
  EXPECT_NE(err.find("a\\nb"), std::string::npos) << err;
  EXPECT_EQ(card->Manager().FailedAuthentications(), 0) << "the host stopped at the card cryptogram";
}

// The card checks every C-MAC: a broken chain is refused, the channel ends, and the host
// reports the status word.
TEST_F(AdminGp, ABrokenMacChainIsRefused) {
  GpCard gp;
  std::string error;
  ASSERT_TRUE(gp.Connect("", &error));
  ASSERT_TRUE(gp.Authenticate(keys, &error)) << error;
  brisco::g_ucMacChaining[0] ^= 0x01;
  EXPECT_FALSE(gp.Install(QvbaPlan(), nullptr, &error));
  EXPECT_EQ(error, "GET STATUS refused: 69 82 (security status not satisfied)");
  EXPECT_FALSE(card->Manager().SessionOpen());
  // A new channel works again.
  ASSERT_TRUE(gp.Authenticate(keys, &error)) << error;
  EXPECT_TRUE(gp.Install(QvbaPlan(), nullptr, &error)) << error;
}

// A refused INSTALL [for install] takes back the load file this run loaded (and only that);
// an installation cut off after its last LOAD (the card pulled) is finished by the next run
// from the load file on the card, without loading it again; a load file of the same AID
// but another version is refused, and stays.
TEST_F(AdminGp, ARefusedOrTornInstallationCanBeRunAgain) {
  std::string error;
  InstallPlan plan = QvbaPlan();
  {
    GpCard gp;
    ASSERT_TRUE(gp.Connect("", &error)) << error;
    ASSERT_TRUE(gp.Authenticate(keys, &error)) << error;
    ASSERT_TRUE(gp.Install(plan, nullptr, &error)) << error;
    // A second package whose instance AID is the QVBA application's: refused at INSTALL.
    InstallPlan second;
    ASSERT_TRUE(BuildCapFile(Entries(kPackage, {kApplet}, 600), &second.cap, &error));
    second.instance = plan.instance;
    size_t blocks = 0;
    EXPECT_FALSE(gp.Install(second, [&blocks](size_t, size_t) { ++blocks; }, &error));
    EXPECT_GE(blocks, 2u) << "loaded in full";
    EXPECT_EQ(error, "INSTALL [for install and make selectable] refused: 6A 80 (incorrect values in the command data); "
                     "the load file D27600011801 loaded by this run was deleted again");
    EXPECT_EQ(card->FindLoadFile(kPackage), nullptr);
    ASSERT_NE(card->FindLoadFile(sim::QvbaApplet::kLoadFile), nullptr) << "what was there stays";
    // The QVBA package again, to an instance in use: the load file was there before, so it stays.
    EXPECT_FALSE(gp.Install(plan, nullptr, &error));
    EXPECT_EQ(error, "INSTALL [for install and make selectable] refused: 6A 80 (incorrect values in the command data)");
    EXPECT_TRUE(gp.LoadFileWasThere());
    EXPECT_NE(card->FindLoadFile(sim::QvbaApplet::kLoadFile), nullptr);
    ASSERT_TRUE(gp.Delete(sim::QvbaApplet::kLoadFile, true, &error)) << error;
  }

  // The card pulled just before INSTALL [for install], after the last LOAD.
  const size_t blocks = (plan.cap.loadFile.size() + GpCard::kLoadBlock - 1) / GpCard::kLoadBlock;
  const int installAt = 3 + 1 + 1 + static_cast<int>(blocks) + 1;  // authentication, GET STATUS, INSTALL, LOADs
  int transmits = 0;
  rm.SetCallHook(sim::Call::Transmit, [&] {
    if (++transmits == installAt) rm.RemoveCard(L"Sim Reader 1");
  });
  {
    GpCard gp;
    ASSERT_TRUE(gp.Connect("", &error)) << error;
    EXPECT_FALSE(gp.Personalise(keys, plan, nullptr, nullptr, &error));
  }
  rm.SetCallHook(sim::Call::Transmit, nullptr);
  ASSERT_NE(card->FindLoadFile(sim::QvbaApplet::kLoadFile), nullptr) << "the load file arrived";
  ASSERT_EQ(card->FindApplet(plan.instance), nullptr);
  ASSERT_TRUE(rm.InsertCard(L"Sim Reader 1", card));
  {
    GpCard gp;
    ASSERT_TRUE(gp.Connect("", &error)) << error;
    size_t loads = 0;
    PinChange pins{L"4711", L"24681357"};
    ASSERT_TRUE(gp.Personalise(keys, plan, &pins, [&loads](size_t, size_t) { ++loads; }, &error)) << error;
    EXPECT_EQ(loads, 0u) << "installed from the load file on the card";
    EXPECT_TRUE(gp.LoadFileWasThere());
    ASSERT_NE(card->FindApplet(plan.instance), nullptr);
  }

  // Another version of the package on the card: refused, nothing deleted.
  InstallPlan newer = plan;
  newer.cap.packageVersion = {0x01, 0x01};
  GpCard gp;
  ASSERT_TRUE(gp.Connect("", &error)) << error;
  ASSERT_TRUE(gp.Authenticate(keys, &error)) << error;
  EXPECT_FALSE(gp.Install(newer, nullptr, &error));
  EXPECT_EQ(error, "the card holds load file F041484300 already, of version 1.0 (the CAP file's is 1.1): delete it first "
                   "(gp delete F041484300 --related)");
  EXPECT_NE(card->FindApplet(plan.instance), nullptr);
}

// One value of a JSON text, read by Python's json module: expression is Python over the
// parsed value d.
std::string JsonValue(const std::string& text, const std::string& expression) {
  const std::string path = TempPath("value.json"), script = TempPath("value.py");
  std::ofstream(path) << text;
  std::ofstream(script) << "import json, sys\nd = json.load(open(sys.argv[1]))\nv = (" << expression
                        << ")\nprint(*(v if isinstance(v, tuple) else (v,)), end='')\n";
  const std::string cmd = "python3 " + script + " " + path + " 2>&1";
  std::string result;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) result.append(buffer, n);
    ::pclose(p);
  }
  return result;
}

// gp's options stand after the verb too; --json answers of info, list, install and a
// failure, read by a JSON parser; --trace shows the APDUs.
TEST_F(AdminGp, OptionsAfterTheVerbJsonAndTrace) {
  const std::string keyFile = TempPath("keys");
  std::ofstream(keyFile) << kTestKeys;
  const std::string cap = TempPath("applet.cap");
  WriteCap(cap, captest::Components(kPackage, {kApplet}, 500));
  std::string out, err;
  ASSERT_EQ(Admin({"gp", "info", "--json", "--reader", "1"}, &out, &err), 0) << err;
  EXPECT_EQ(JsonValue(out, "d['reader']"), "Sim Reader 1");
  EXPECT_EQ(JsonValue(out, "d['cplc']['ic_fabricator'], d['cplc']['ic_serial_number'], len(d['cplc'])"), "4790 4A434F50 18");
  EXPECT_EQ(JsonValue(out, "d['serial_number']"), "29380012264a434f5000014792000000");
  ASSERT_EQ(Admin({"gp", "install", cap, "--keys", keyFile, "--json"}, &out, &err), 0) << err;
  EXPECT_EQ(JsonValue(out, "d['result'], d['message']"), "ok Installed D27600011801, application D2760001180101");
  ASSERT_EQ(Admin({"gp", "list", "--json", "--keys", keyFile}, &out, &err), 0) << err;
  EXPECT_EQ(JsonValue(out, "d['card_manager']['aid'], d['card_manager']['life_cycle'], d['card_manager']['privileges']"),
            "A000000003000000 SECURED 9E0000");
  EXPECT_EQ(JsonValue(out, "[(a['aid'], a['life_cycle_code'], a['load_file']) for a in d['applications']]"),
            "[('D2760001180101', 7, 'D27600011801')]");
  EXPECT_EQ(JsonValue(out, "[(f['aid'], f['life_cycle'], f['version'], f['modules']) for f in d['load_files']]"),
            "[('D27600011801', 'LOADED', '1.0', ['D2760001180101'])]");
  EXPECT_EQ(Admin({"gp", "delete", "D27600011801", "--json", "--keys", keyFile}, &out, &err), 1);
  EXPECT_EQ(JsonValue(out, "d['exit'], d['error']"), "1 DELETE refused: 69 85 (conditions of use not satisfied)");
  EXPECT_EQ(err, "vornik-admin: DELETE refused: 69 85 (conditions of use not satisfied)\n");

  ASSERT_EQ(Admin({"gp", "info", "--trace"}, &out, &err), 0) << err;
  EXPECT_NE(err.find("00A4040008A000000003000000"), std::string::npos) << err;
}

// What became of the PC/SC service, the reader or the card, in words with the PC/SC status
// beside it, and exit status 4. The card pulled, reset or its reader unplugged during LOAD
// block 3: PC/SC answers SCARD_F_COMM_ERROR, as pcscd does, and the service is asked what
// happened.
TEST_F(AdminGp, LostServiceReaderOrCardInWords) {
  const std::string keyFile = TempPath("keys");
  std::ofstream(keyFile) << kTestKeys;
  const std::string cap = TempPath("applet.cap");
  WriteCap(cap, captest::Components(kPackage, {kApplet}, 1000));
  std::string out, err;
  rm.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE, -1);
  EXPECT_EQ(Admin({"gp", "info"}, &out, &err), 4);
  EXPECT_EQ(err, "vornik-admin: no PC/SC service: pcscd is not running (0x8010001D)\n");
  EXPECT_EQ(Admin({"identify"}, &out, &err), 4) << "the logon commands say the same";
  EXPECT_EQ(err, "vornik-admin: no PC/SC service: pcscd is not running (0x8010001D)\n");
  rm.ClearFailures();

  struct Case {
    const char* what;
    std::function<void()> loss;
    std::string words;
  } cases[] = {
      {"pulled", [&] { rm.RemoveCard(L"Sim Reader 1"); }, "the card was removed"},
      {"reset", [&] { rm.ResetCard(L"Sim Reader 1"); }, "the card was reset by another program"},
      {"reader unplugged", [&] { rm.RemoveReader(L"Sim Reader 1"); }, "the reader is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int transmits = 0;
    rm.SetCallHook(sim::Call::Transmit, [&] {
      if (++transmits != 3 + 1 + 1 + 3) return;  // authentication, GET STATUS, INSTALL, LOAD 1, 2, 3
      c.loss();
      rm.InjectFailure(sim::Call::Transmit, SCARD_F_COMM_ERROR);
    });
    EXPECT_EQ(Admin({"gp", "install", cap, "--keys", keyFile}, &out, &err), 4);
    EXPECT_EQ(err, "vornik-admin: LOAD block 3 of 5 failed: " + c.words + " (0x80100013)\n");
    rm.SetCallHook(sim::Call::Transmit, nullptr);
    rm.AddReader(L"Sim Reader 1");
    rm.InsertCard(L"Sim Reader 1", card);
  }
  EXPECT_EQ(card->FindLoadFile(kPackage), nullptr) << "no load file from a cut LOAD";

  ASSERT_TRUE(rm.RemoveReader(L"Sim Reader 0"));
  ASSERT_TRUE(rm.RemoveReader(L"Sim Reader 1"));
  EXPECT_EQ(Admin({"gp", "info"}, &out, &err), 4);
  EXPECT_EQ(err, "vornik-admin: no smart-card reader\n");
}

}  // namespace
}  // namespace admin
