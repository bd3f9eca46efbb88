// vornik-admin's logon-card commands on the in-process resource manager and the four
// family emulators: a card as delivered personalised, enrolled, checked, its PIN changed,
// reset; the failures as a table (one line and the documented exit status each); the
// trace without secrets; the configuration values.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/admin/cap_file.h"
#include "apps/admin/commands.h"
#include "apps/admin/logon.h"
#include "apps/admin/tests/cap_archive.h"
#include "card/smart_card.h"
#include "os/pcsc.h"
#include "os/registry.h"
#include "os/tests/test_support.h"
#include "platform/reader.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"
#include "sim/sicrypt_card.h"
#include "sim/tests/cap_builder.h"

namespace admin {
namespace {

constexpr const char* kMasterKeys = "404142434445464748494A4B4C4D4E4F\n";
const wchar_t kReader[] = L"Sim Reader 0";

struct Result {
  int code = -1;
  std::string out, err;
};

class AdminLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<os_test::TempDir>("admin");
    systemRoot_ = std::make_unique<os_test::ScopedEnv>("VORNIK_SYSTEM_ROOT", root_->path().c_str());
    os::HiveRegistryOptions options;
    options.systemRoot = root_->path().string();
    registry_ = os::MakeHiveRegistry(options);
    previousRegistry_ = os::SetRegistry(registry_.get());
    previousPcsc_ = os::SetPcsc(&rm);
    ASSERT_TRUE(rm.AddReader(kReader));
    ::setenv(kKeysVariable, kMasterKeys, 1);
  }
  void TearDown() override {
    ::unsetenv(kKeysVariable);
    os::SetPcsc(previousPcsc_);
    os::SetRegistry(previousRegistry_);
    registry_.reset();
    systemRoot_.reset();
    root_.reset();
  }

  // vornik-admin with the secrets it asks for, in order.
  Result Admin(std::vector<std::string> args, std::deque<std::string> secrets = {}) {
    args.insert(args.begin(), "vornik-admin");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream o, e;
    Result r;
    r.code = admin::Run(static_cast<int>(argv.size()), argv.data(), o, e, false,
                 [&secrets](const char*, os::SecretBytes* s) {
                   if (secrets.empty()) return false;
                   s->assign(secrets.front().begin(), secrets.front().end());
                   secrets.pop_front();
                   return true;
                 });
    r.out = o.str();
    r.err = e.str();
    return r;
  }

  std::string QvbaCap() {
    const std::string path = (root_->path() / "qvba.cap").string();
    captest::WriteCap(path, captest::Components(sim::QvbaApplet::kLoadFile, {sim::QvbaApplet::kModule}, 700));
    return path;
  }

  sim::ResourceManager rm;

 private:
  std::unique_ptr<os_test::TempDir> root_;
  std::unique_ptr<os_test::ScopedEnv> systemRoot_;
  std::unique_ptr<os::RegistryApi> registry_;
  os::RegistryApi* previousRegistry_ = nullptr;
  os::PcscApi* previousPcsc_ = nullptr;
};

// A card of each family as delivered, through the whole life of a logon card.
TEST_F(AdminLogon, EachFamilyFromDeliveredToResetCard) {
  struct Family {
    const char* name;
    std::function<std::shared_ptr<sim::Card>()> delivered;
    std::string pin, newPin;
    std::vector<std::string> personaliseArgs;
  };
  const std::string cap = QvbaCap();
  const Family families[] = {
      {"SICRYPT", [] { return std::make_shared<sim::SicryptCard>(); }, "12345678", "87654321", {}},
      {"MIFARE",
       [] {
         sim::MifareClassicCard::Personalisation p;
         p.pin.clear();  // as delivered: every key FF..FF
         return std::make_shared<sim::MifareClassicCard>(p);
       },
       "4711", "0815", {}},
      {"DESfire",
       [] {
         sim::DesfireCard::Personalisation p;
         p.application = false;
         return std::make_shared<sim::DesfireCard>(p);
       },
       "24681357", "1357", {}},
      {"QVBA",
       [] {
         sim::JcopCard::Personalisation p;
         p.applet = false;
         return std::make_shared<sim::JcopCard>(p);
       },
       "4711", "13572468", {"--applet", cap}},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    auto card = f.delivered();
    ASSERT_TRUE(rm.InsertCard(kReader, card));
    std::vector<std::string> args = {"personalise"};
    args.insert(args.end(), f.personaliseArgs.begin(), f.personaliseArgs.end());
    Result r = Admin(args, {f.pin});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Admin({"identify", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\"family\": \"") + f.name + "\""), std::string::npos) << r.out;
    r = Admin({"check"}, {f.pin});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("holds no account"), std::string::npos) << r.out;
    r = Admin({"enroll", "--user", "alice", "--domain", "VORNIK"}, {f.pin, "S3cret!pw"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Admin({"check", "--json"}, {f.pin});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"user\": \"alice\", \"domain\": \"VORNIK\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("S3cret"), std::string::npos) << "never the password";
    r = Admin({"change-pin"}, {f.pin, f.newPin});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Admin({"check"}, {f.pin});
    EXPECT_EQ(r.code, kExitWrongPin) << r.err;
    r = Admin({"check"}, {f.newPin});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("User: alice"), std::string::npos) << r.out;
    r = Admin({"reset"}, {f.newPin});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Admin({"check"}, {f.newPin});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("holds no account"), std::string::npos) << r.out;
    // A second personalisation finds the card done.
    if (std::string(f.name) != "SICRYPT") {
      r = Admin(args, {f.pin});
      EXPECT_NE(r.code, 0) << f.name;
    }
    rm.RemoveCard(kReader);
  }
}

// The text written to a stream, shared with a thread that waits for a line to appear.
class WatchedText : public std::streambuf {
 public:
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return text_.find(text) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<size_t>(n));
    }
    changed_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// personalise --count: a line per card; after each the tool asks for the next card and
// waits for it (put in here once the tool asked).
TEST_F(AdminLogon, PersonalisesCardsInTurn) {
  sim::MifareClassicCard::Personalisation p;
  p.pin.clear();
  auto first = std::make_shared<sim::MifareClassicCard>(p);
  p.uid = {0x4D, 0x46, 0x31, 0x4C};
  auto second = std::make_shared<sim::MifareClassicCard>(p);
  ASSERT_TRUE(rm.InsertCard(kReader, first));
  WatchedText errText;
  std::ostream err(&errText);
  std::ostringstream out;
  std::thread swap([&] {
    if (!errText.WaitFor("put in card 2 of 2\n")) return;
    rm.RemoveCard(kReader);
    rm.InsertCard(kReader, second);
  });
  const char* argv[] = {"vornik-admin", "personalise", "--count", "2", "--wait", "30"};
  const int code = admin::Run(6, argv, out, err, false, [](const char*, os::SecretBytes* s) {
    s->assign({'4', '7', '1', '1'});
    return true;
  });
  swap.join();
  ASSERT_EQ(code, 0) << errText.Text();
  EXPECT_EQ(out.str(),
            "[1/2] MIFARE card 4D46314B4D46314B in Sim Reader 0\n"
            "[1/2] Personalised the MIFARE card 4D46314B4D46314B for logon\n"
            "[2/2] MIFARE card 4D46314C4D46314C in Sim Reader 0\n"
            "[2/2] Personalised the MIFARE card 4D46314C4D46314C for logon\n");
  EXPECT_EQ(errText.Text(), "Take the card out and put in card 2 of 2\n");
  for (const auto& card : {first, second}) {
    const sim::Bytes trailer = card->Block(7);
    EXPECT_EQ(sim::Bytes(trailer.begin(), trailer.begin() + 6), sim::Bytes({'4', '7', '1', '1', 0, 0}));
    EXPECT_EQ(card->Block(4), sim::Bytes(16, 0xFF));
  }
}

TEST_F(AdminLogon, FailuresAreOneLineWithTheirExitStatus) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::deque<std::string> secrets;
    int code;
    std::string line;
  };
  auto sicrypt = [this](bool blocked) {
    return [this, blocked] {
      sim::SicryptCard::Personalisation p;
      auto card = std::make_shared<sim::SicryptCard>(p);
      ASSERT_TRUE(rm.InsertCard(kReader, card));
      EXPECT_EQ(Admin({"config", "set", "SICRYPT", "50005001"}).code, 0);
      if (blocked) {
        for (int i = 0; i < 3; ++i) Admin({"check"}, {"00000000"});
      }
    };
  };
  const Case cases[] = {
      {"wrong PIN", sicrypt(false), {"check"}, {"11111111"}, kExitWrongPin,
       "vornik-admin: wrong PIN (2 tries left): Could not verify the PIN! Retries left: 2.\n"},
      {"blocked card", sicrypt(true), {"check"}, {"12345678"}, kExitBlocked,
       "vornik-admin: the PIN is blocked: Card blocked! Your PIN is blocked! Please contact your administrator!\n"},
      {"unknown card",
       [this] { ASSERT_TRUE(rm.InsertCard(kReader, std::make_shared<sim::ScriptedCard>(sim::Hex("3B 02 14 50"), std::vector<sim::ScriptStep>{}))); },
       {"check"}, {"12345678"}, kExitUnknownCard,
       "vornik-admin: not a logon card: no card name for its ATR 3B021450 (vornik-admin database add NAME 3B021450 "
       "names it; NAME holds the family key: Infineon SICRYPT, MIFARE, DESfire, QVBA or JCOP)\n"},
      {"no card", [] {}, {"check"}, {"12345678"}, kExitNoCard, "vornik-admin: no reader holds a card\n"},
      {"no reader", [this] { rm.RemoveReader(kReader); }, {"identify"}, {}, kExitNoCard, "vornik-admin: no smart-card reader\n"},
      {"no such reader", [] {}, {"identify", "--reader", "Other"}, {}, kExitNoCard, "vornik-admin: no reader matches \"Other\"\n"},
      {"missing configuration",
       [this] { ASSERT_TRUE(rm.InsertCard(kReader, std::make_shared<sim::SicryptCard>())); },
       {"check"}, {"12345678"}, kExitNoConfig,
       "vornik-admin: missing configuration: the \"SICRYPT\" value is not set (vornik-admin config set SICRYPT HEX)\n"},
      {"missing value", [] {}, {"config", "get", "DESfire"}, {}, kExitNoConfig,
       "vornik-admin: missing configuration: \"DESfire\" is not set\n"},
      {"no PIN", sicrypt(false), {"check"}, {}, kExitFailed, "vornik-admin: no PIN given\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rm.RemoveReader(kReader);
    TearDown();
    SetUp();
    c.prepare();
    const Result r = Admin(c.args, c.secrets);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.line);
  }
}

// A sector issued with another transport key than NXP's opens with the setting's key.
TEST_F(AdminLogon, MifareTransportKeyIsASetting) {
  const auto issued = [this] {
    sim::MifareClassicCard::Personalisation p;
    p.pin = std::string("\xA0\xA1\xA2\xA3\xA4\xA5", 6);  // key A of the credential sector
    rm.RemoveCard(kReader);
    ASSERT_TRUE(rm.InsertCard(kReader, std::make_shared<sim::MifareClassicCard>(p)));
  };
  issued();
  Result r = Admin({"personalise"}, {"4711"});
  EXPECT_EQ(r.code, kExitFailed) << "FF..FF does not open it";
  os_test::ScopedEnv bad("VORNIK_MIFARE_TRANSPORT_KEY", "A0A1A2");
  r = Admin({"personalise"}, {"4711"});
  EXPECT_EQ(r.code, kExitNoConfig);
  EXPECT_EQ(r.err, "vornik-admin: VORNIK_MIFARE_TRANSPORT_KEY is not 12 hexadecimal digits\n");
  os_test::ScopedEnv good("VORNIK_MIFARE_TRANSPORT_KEY", "A0A1A2A3A4A5");
  issued();
  r = Admin({"personalise"}, {"4711"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Admin({"check"}, {"4711"}).code, 0);
}

TEST_F(AdminLogon, TraceShowsTheCommandsButNoSecret) {
  sim::DesfireCard::Personalisation p;
  p.pin = "24681357";
  ASSERT_TRUE(rm.InsertCard(kReader, std::make_shared<sim::DesfireCard>(p)));
  ASSERT_EQ(Admin({"config", "set", "DESfire", "4C4F47"}).code, 0);
  ASSERT_EQ(Admin({"enroll", "--user", "bob"}, {"24681357", "pw-of-bob"}).code, 0);
  const Result r = Admin({"check", "--trace"}, {"24681357"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("90  5A  00  00  03  4C  4F  47"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("**"), std::string::npos) << "the authentication masked";
  for (const char* secret : {"32  34  36  38", "24681357", "pw-of-bob"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AdminLogon, ConfigValuesAsTheLogonReadsThem) {
  EXPECT_EQ(Admin({"config", "set", "Debug", "1"}).code, 0);
  EXPECT_EQ(Admin({"config", "set", "MIFARE", "00 04"}).code, 0);
  EXPECT_EQ(Admin({"config", "set", "StartWaitMs", "2500"}).code, 0);
  EXPECT_EQ(Admin({"config", "set", "AutoPIN", "1234"}).code, kExitFailed) << "never on the command line";
  EXPECT_EQ(Admin({"config", "set", "AutoPIN"}, {"1234"}).code, 0);
  EXPECT_EQ(Admin({"config", "set", "Debug", "yes"}).code, kExitFailed);
  EXPECT_EQ(Admin({"config", "set", "Nonsense", "1"}).code, kExitFailed);
  Result r = Admin({"config", "get", "mifare"});
  EXPECT_EQ(r.out, "0004\n");
  r = Admin({"config", "list", "--json"});
  EXPECT_NE(r.out.find("\"Debug\": \"1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"StartWaitMs\": \"2500\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"AutoPIN\": \"set (protected)\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"DESfire\": null"), std::string::npos) << r.out;
  // The stored AutoPIN is the protected form, and the logon's own read gives the PIN.
  vornik::CReader reader;
  BYTE raw[64] = {};
  DWORD length = sizeof raw, type = 0;
  ASSERT_TRUE(reader.ReadFromRegEx(vornik::kConfigKey, &type, raw, &length, L"AutoPIN", false));
  EXPECT_GT(length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), length).find("1234"), std::string::npos);
  BYTE pin[10] = {};
  ASSERT_TRUE(reader.GetAutoPIN(pin, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), length), "1234");
}

// The family's emulator behind a card that counts the commands reaching it and can lose
// the answer to one of them: the command is carried out, then the PC/SC service goes away
// before the answer is back (pcscd killed while it held the answer).
class LosingCard : public sim::Card {
 public:
  LosingCard(std::shared_ptr<sim::Card> inner, sim::ResourceManager& rm) : inner_(std::move(inner)), rm_(rm) {}
  // Counting starts again; 0: no answer is lost.
  void LoseAnswerTo(int command) {
    loseAt_ = command;
    commands_.clear();
  }
  int Commands() const { return static_cast<int>(commands_.size()); }
  // The number (from 1) of the last command starting with these bytes, 0 for none.
  int Last(const sim::Bytes& prefix) const {
    for (size_t i = commands_.size(); i > 0; --i) {
      const sim::Bytes& c = commands_[i - 1];
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) return static_cast<int>(i);
    }
    return 0;
  }

  sim::Bytes Atr() const override { return inner_->Atr(); }
  void Reset() override { inner_->Reset(); }
  bool Mute() const override { return inner_->Mute(); }
  sim::Bytes SaveState() const override { return inner_->SaveState(); }
  bool LoadState(const sim::Bytes& state) override { return inner_->LoadState(state); }
  sim::Bytes Transmit(const sim::Bytes& apdu) override {
    commands_.emplace_back(apdu.begin(), apdu.begin() + static_cast<long>(std::min<size_t>(apdu.size(), 4)));
    sim::Bytes answer = inner_->Transmit(apdu);
    if (Commands() != loseAt_) return answer;
    for (sim::Call c : kCalls) rm_.InjectFailure(c, SCARD_E_NO_SERVICE, -1);
    return {};  // no answer: SCARD_F_COMM_ERROR
  }

 private:
  static constexpr sim::Call kCalls[] = {
      sim::Call::EstablishContext, sim::Call::ReleaseContext, sim::Call::Cancel,      sim::Call::FreeMemory,
      sim::Call::ListReaders,      sim::Call::GetStatusChange, sim::Call::Connect,    sim::Call::Reconnect,
      sim::Call::Disconnect,       sim::Call::BeginTransaction, sim::Call::EndTransaction, sim::Call::Status,
      sim::Call::Transmit,         sim::Call::GetAttrib,       sim::Call::Control,    sim::Call::ListCards,
      sim::Call::LocateCards};
  std::shared_ptr<sim::Card> inner_;
  sim::ResourceManager& rm_;
  int loseAt_ = 0;
  std::vector<sim::Bytes> commands_;  // the first bytes of each
};

// The four families: a card as delivered and one ready for logon (no account), the PIN,
// and what personalise needs.
struct FamilyCase {
  const char* name;
  std::string pin;
  std::function<std::shared_ptr<sim::Card>()> delivered, ready;
  std::vector<std::string> config;  // config set NAME VALUE for a ready card
  std::vector<std::string> personaliseArgs;
};

std::vector<FamilyCase> Families(const std::string& cap) {
  return {
      {"SICRYPT", "12345678", [] { return std::make_shared<sim::SicryptCard>(); },
       [] { return std::make_shared<sim::SicryptCard>(); }, {"SICRYPT", "50005001"}, {}},
      {"MIFARE", "4711",
       [] {
         sim::MifareClassicCard::Personalisation p;
         p.pin.clear();
         return std::make_shared<sim::MifareClassicCard>(p);
       },
       [] {
         sim::MifareClassicCard::Personalisation p;
         p.pin = "4711";
         return std::make_shared<sim::MifareClassicCard>(p);
       },
       {"MIFARE", "0004"}, {}},
      {"DESfire", "24681357",
       [] {
         sim::DesfireCard::Personalisation p;
         p.application = false;
         return std::make_shared<sim::DesfireCard>(p);
       },
       [] {
         sim::DesfireCard::Personalisation p;
         p.pin = "24681357";
         return std::make_shared<sim::DesfireCard>(p);
       },
       {"DESfire", "4C4F47"}, {}},
      {"QVBA", "4711",
       [] {
         sim::JcopCard::Personalisation p;
         p.applet = false;
         return std::make_shared<sim::JcopCard>(p);
       },
       [] {
         sim::JcopCard::Personalisation p;
         p.pin = "4711";
         return std::make_shared<sim::JcopCard>(p);
       },
       {"JCOP", ""}, {"--applet", cap}},
  };
}

// --reader: a name part that several readers hold picks the one with a card, or is
// refused with them named; the commands that write name the reader and the card first.
TEST_F(AdminLogon, ReaderNamePartChoosesTheOneReaderMeant) {
  const wchar_t kFirst[] = L"Virtual PCD 00 00", kSecond[] = L"Virtual PCD 00 01";
  ASSERT_TRUE(rm.AddReader(kFirst));
  ASSERT_TRUE(rm.AddReader(kSecond));
  ASSERT_EQ(Admin({"config", "set", "SICRYPT", "50005001"}).code, 0);
  sim::SicryptCard::Personalisation p;
  p.identifier = sim::Hex("53 49 43 00 00 00 00 02");
  auto second = std::make_shared<LosingCard>(std::make_shared<sim::SicryptCard>(p), rm);
  auto first = std::make_shared<LosingCard>(std::make_shared<sim::SicryptCard>(), rm);

  Result r = Admin({"identify", "--reader", "Virtual PCD"});
  EXPECT_EQ(r.code, kExitNoCard);
  EXPECT_EQ(r.err, "vornik-admin: no card in the readers matching \"Virtual PCD\" (Virtual PCD 00 00, Virtual PCD 00 01)\n");

  // The card in the second reader only: that one.
  ASSERT_TRUE(rm.InsertCard(kSecond, second));
  r = Admin({"identify", "--reader", "Virtual PCD", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"reader\": \"Virtual PCD 00 01\""), std::string::npos) << r.out;
  r = Admin({"enroll", "--reader", "Virtual PCD", "--user", "bob"}, {"12345678", "pw"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "SICRYPT card 5349430000000002 in Virtual PCD 00 01\nEnrolled bob\n");

  // Cards in both: refused before any command reaches either card.
  ASSERT_TRUE(rm.InsertCard(kFirst, first));
  first->LoseAnswerTo(0);
  second->LoseAnswerTo(0);
  r = Admin({"reset", "--reader", "Virtual PCD"}, {"12345678"});
  EXPECT_EQ(r.code, kExitNoCard);
  EXPECT_EQ(r.err, "vornik-admin: \"Virtual PCD\" matches several readers with a card (Virtual PCD 00 00, Virtual PCD "
                   "00 01): give more of the name, or the index (vornik-admin readers)\n");
  EXPECT_EQ(first->Commands() + second->Commands(), 0);
  // A whole name or an index is one reader.
  r = Admin({"reset", "--reader", "Virtual PCD 00 01", "--json"}, {"12345678"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"reader\": \"Virtual PCD 00 01\", \"family\": \"SICRYPT\", \"cid\": \"5349430000000002\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(first->Commands(), 0);
  r = Admin({"check", "--reader", "1"}, {"12345678"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(first->Commands(), 0);
}

// enroll on a card that holds an account says whose and needs --force; an erased card
// (MIFARE's blocks zero, not FF) is empty again.
TEST_F(AdminLogon, EnrollReplacesAnAccountOnlyWithForce) {
  for (const FamilyCase& f : Families(QvbaCap())) {
    SCOPED_TRACE(f.name);
    rm.RemoveCard(kReader);
    ASSERT_TRUE(rm.InsertCard(kReader, f.ready()));
    ASSERT_EQ(Admin({"config", "set", f.config[0], f.config[1]}).code, 0);
    ASSERT_EQ(Admin({"enroll", "--user", "alice", "--domain", "VORNIK"}, {f.pin, "pw-a"}).code, 0);
    Result r = Admin({"enroll", "--user", "bob", "--domain", "LAB"}, {f.pin, "pw-b"});
    EXPECT_EQ(r.code, kExitFailed);
    EXPECT_EQ(r.err, "vornik-admin: the card holds the account VORNIK\\alice already: enroll --force replaces it\n");
    r = Admin({"check"}, {f.pin});
    EXPECT_NE(r.out.find("User: alice"), std::string::npos) << r.out;
    r = Admin({"enroll", "--user", "bob", "--domain", "LAB", "--force"}, {f.pin, "pw-b"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Enrolled LAB\\bob (replacing VORNIK\\alice)\n"), std::string::npos) << r.out;
    r = Admin({"check"}, {f.pin});
    EXPECT_NE(r.out.find("User: bob"), std::string::npos) << r.out;
    ASSERT_EQ(Admin({"reset"}, {f.pin}).code, 0);
    r = Admin({"enroll", "--user", "carol"}, {f.pin, "pw-c"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A PIN that is not UTF-8 would reach the card as "?" and cost a try: refused before.
TEST_F(AdminLogon, APinThatIsNotUtf8NeverReachesTheCard) {
  auto card = std::make_shared<LosingCard>(std::make_shared<sim::SicryptCard>(), rm);
  ASSERT_TRUE(rm.InsertCard(kReader, card));
  ASSERT_EQ(Admin({"config", "set", "SICRYPT", "50005001"}).code, 0);
  const std::string latin1 = "caf\xE9" "12";  // ISO 8859-1 bytes
  const std::string refused = "vornik-admin: the PIN is not UTF-8 text (set the terminal to UTF-8)\n";
  card->LoseAnswerTo(0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"check"}, {"personalise"}}) {
    Result r = Admin(args, {latin1});
    EXPECT_EQ(r.code, kExitFailed) << args[0];
    EXPECT_EQ(r.err, refused) << args[0];
  }
  EXPECT_EQ(card->Commands(), 0);
  Result r = Admin({"change-pin"}, {"12345678", latin1});
  EXPECT_EQ(r.err, refused);
  r = Admin({"check"}, {"11111111"});
  EXPECT_EQ(r.err, "vornik-admin: wrong PIN (2 tries left): Could not verify the PIN! Retries left: 2.\n")
      << "no try was spent before";
  EXPECT_EQ(Admin({"check"}, {"12345678"}).code, 0) << "the PIN unchanged";
}

// database add takes a name only when the logon's detection finds a family in it.
TEST_F(AdminLogon, DatabaseAddTakesNamesWithAFamilyKey) {
  os_test::TempDir dir("admin-db");
  const std::string path = (dir.path() / "cards").string();
  os_test::ScopedEnv database("VORNIK_CARD_DATABASE", path.c_str());
  for (const char* name : {"My SICRYPT card", "Quorvane desfire tag", "Sicrypt Infineon"}) {
    const Result r = Admin({"database", "add", name, "3B021450"});
    EXPECT_EQ(r.code, kExitFailed) << name;
    EXPECT_EQ(r.err, "vornik-admin: \"" + std::string(name) +
                         "\" holds no family key, so the logon would not recognise the card: a name holds Infineon "
                         "SICRYPT, MIFARE, DESfire, QVBA or JCOP (as written here)\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing written";
  Result r = Admin({"database", "add", "Quorvane Infineon SICRYPT test card", "3B021450"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Added Quorvane Infineon SICRYPT test card (SICRYPT) to " + path + "\n");
  ASSERT_TRUE(rm.InsertCard(kReader, std::make_shared<sim::ScriptedCard>(sim::Hex("3B 02 14 50"),
                                                                        std::vector<sim::ScriptStep>{})));
  r = Admin({"identify", "--json"});
  EXPECT_NE(r.out.find("\"family\": \"SICRYPT\""), std::string::npos) << r.out;
}

// A personalisation cut short at any command, the card pulled before it reaches the card
// or its answer lost after, is finished by running personalise again: check and enroll
// then work with the PIN. (QVBA: up to the load's last block, after which the card
// manager holds the package.)
TEST_F(AdminLogon, ATornPersonalisationIsFinishedByRunningItAgain) {
  const std::string cap = QvbaCap();
  for (const FamilyCase& f : Families(cap)) {
    std::vector<std::string> args = {"personalise"};
    args.insert(args.end(), f.personaliseArgs.begin(), f.personaliseArgs.end());
    auto whole = std::make_shared<LosingCard>(f.delivered(), rm);
    rm.RemoveCard(kReader);
    ASSERT_TRUE(rm.InsertCard(kReader, whole));
    ASSERT_EQ(Admin(args, {f.pin}).code, 0) << f.name;
    const int total = whole->Commands();
    const int lastLoad = whole->Last({0x84, 0xE8, 0x80});
    for (const bool pulled : {true, false}) {
      for (int at = 1; at <= total; ++at) {
        if (lastLoad != 0 && (pulled ? at > lastLoad : at >= lastLoad)) break;
        auto card = std::make_shared<LosingCard>(f.delivered(), rm);
        rm.RemoveCard(kReader);
        ASSERT_TRUE(rm.InsertCard(kReader, card));
        auto count = std::make_shared<int>(0);
        if (pulled) {
          rm.SetCallHook(sim::Call::Transmit, [this, at, count] {
            if (++*count == at) rm.RemoveCard(kReader);
          });
        } else {
          card->LoseAnswerTo(at);
        }
        const Result torn = Admin(args, {f.pin});
        SCOPED_TRACE(std::string(f.name) + (pulled ? ": pulled before command " : ": answer lost to command ") +
                     std::to_string(at) + " of " + std::to_string(total) + ": " + torn.err);
        EXPECT_NE(torn.code, 0);
        rm.SetCallHook(sim::Call::Transmit, nullptr);
        rm.ClearFailures();
        rm.RemoveCard(kReader);
        ASSERT_TRUE(rm.InsertCard(kReader, card));
        const Result again = Admin(args, {f.pin});
        if (again.code != 0) {
          EXPECT_NE(again.err.find("personalised"), std::string::npos) << again.err;
          EXPECT_NE(again.err.find("already"), std::string::npos) << again.err;
        }
        Result r = Admin({"check"}, {f.pin});
        ASSERT_EQ(r.code, 0) << again.err << "\n" << r.err;
        EXPECT_NE(r.out.find("holds no account"), std::string::npos) << r.out;
        r = Admin({"enroll", "--user", "alice"}, {f.pin, "pw-a"});
        EXPECT_EQ(r.code, 0) << r.err;
      }
    }
  }
}

// The answer to the last command of a writing command lost: the tool says the outcome is
// unknown and how to find out, and the card holds what the command wrote.
TEST_F(AdminLogon, ALostLastAnswerLeavesTheOutcomeUnknown) {
  const std::string cap = QvbaCap();
  for (const FamilyCase& f : Families(cap)) {
    struct Op {
      std::string what;
      bool delivered;
      std::vector<std::string> args;
      std::deque<std::string> secrets;
      std::string unknown;
      std::vector<std::string> verify;  // check with this PIN: the outcome
      std::string shows;
    };
    std::vector<std::string> personalise = {"personalise"};
    personalise.insert(personalise.end(), f.personaliseArgs.begin(), f.personaliseArgs.end());
    std::vector<Op> ops = {
        {"change-pin", false, {"change-pin"}, {f.pin, "1357"},
         "vornik-admin: the card's answer was lost: whether the PIN was changed is not known (vornik-admin check with "
         "the new PIN tells: refused, the old PIN is still in force)\n",
         {"1357"}, "User: alice"},
        {"enroll", false, {"enroll", "--user", "bob", "--force"}, {f.pin, "pw-b"},
         "vornik-admin: the card's answer was lost: whether the record was written is not known (vornik-admin check "
         "tells; enroll --force writes it again)\n",
         {f.pin}, "User: bob"},
        {"reset", false, {"reset"}, {f.pin},
         "vornik-admin: the card's answer was lost: whether the record was erased is not known (vornik-admin check "
         "tells)\n",
         {f.pin}, "holds no account"},
    };
    if (std::string(f.name) == "MIFARE" || std::string(f.name) == "DESfire") {
      ops.push_back({"personalise", true, personalise, {f.pin},
                     "vornik-admin: the card's answer was lost: the personalisation may be incomplete (vornik-admin "
                     "personalise again completes it; then vornik-admin check)\n",
                     {f.pin}, "holds no account"});
    }
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(f.name) + " " + op.what);
      // The commands of the operation, on a card like the one it then runs on.
      int last = 0;
      std::shared_ptr<LosingCard> card;
      for (const bool dry : {true, false}) {
        card = std::make_shared<LosingCard>(op.delivered ? f.delivered() : f.ready(), rm);
        rm.RemoveCard(kReader);
        ASSERT_TRUE(rm.InsertCard(kReader, card));
        if (!op.delivered) {
          ASSERT_EQ(Admin({"config", "set", f.config[0], f.config[1]}).code, 0);
          ASSERT_EQ(Admin({"enroll", "--user", "alice", "--force"}, {f.pin, "pw-a"}).code, 0);
        }
        card->LoseAnswerTo(dry ? 0 : last);
        const Result r = Admin(op.args, op.secrets);
        if (dry) {
          ASSERT_EQ(r.code, 0) << r.err;
          last = card->Commands();
        } else {
          EXPECT_EQ(r.code, kExitFailed);
          EXPECT_EQ(r.err, op.unknown);
        }
      }
      rm.ClearFailures();
      rm.RemoveCard(kReader);
      ASSERT_TRUE(rm.InsertCard(kReader, card));
      const Result r = Admin({"check"}, {op.verify[0]});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(op.shows), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace admin

namespace admin {
namespace {

// A JCOP card pulled while INSTALL [for install] is on its way, after the last LOAD: the
// command never reaches the card, and the reader gets no answer.
class PulledAtInstall : public sim::Card {
 public:
  explicit PulledAtInstall(std::shared_ptr<sim::JcopCard> card) : card_(std::move(card)) {}
  Bytes Atr() const override { return card_->Atr(); }
  Bytes Transmit(const Bytes& apdu) override {
    const bool install = apdu.size() > 3 && apdu[0] == 0x84 && apdu[1] == 0xE6 && (apdu[2] & 0x04) != 0;
    if (install && !pulled) {
      pulled = true;
      return {};
    }
    return card_->Transmit(apdu);
  }
  void Reset() override { card_->Reset(); }
  bool pulled = false;

 private:
  std::shared_ptr<sim::JcopCard> card_;
};

// personalise of a QVBA card cut off after its last LOAD is finished by running it again:
// the load file on the card is installed from.
TEST_F(AdminLogon, AQvbaPersonalisationCutAfterItsLoadIsRunAgain) {
  const std::string cap = QvbaCap();
  sim::JcopCard::Personalisation delivered;
  delivered.applet = false;
  auto jcop = std::make_shared<sim::JcopCard>(delivered);
  auto card = std::make_shared<PulledAtInstall>(jcop);
  ASSERT_TRUE(rm.InsertCard(kReader, card));
  Result r = Admin({"personalise", "--applet", cap}, {"4711"});
  ASSERT_TRUE(card->pulled) << r.err;
  EXPECT_EQ(r.code, kExitFailed);
  // No answer to INSTALL: whether the card carried it out is not known.
  EXPECT_EQ(r.err, "vornik-admin: the card's answer was lost: the personalisation may be incomplete (vornik-admin "
                   "personalise again completes it; then vornik-admin check)\n");
  EXPECT_NE(jcop->FindLoadFile(sim::QvbaApplet::kLoadFile), nullptr) << "the load file arrived";
  rm.RemoveCard(kReader);
  ASSERT_TRUE(rm.InsertCard(kReader, card));
  r = Admin({"personalise", "--applet", cap}, {"4711"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Admin({"check"}, {"4711"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("holds no account"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace admin
