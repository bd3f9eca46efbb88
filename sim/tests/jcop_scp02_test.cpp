// The JCOP card manager's side of the SCP02 secure channel, checked against a host side
// computed with OpenSSL's DES, and its card content management: load files in LOAD blocks,
// installation, GET STATUS in both formats with 63 10, DELETE, the lock after failed
// authentications, the saved registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/card_state.h"
#include "sim/jcop.h"
#include "sim/scripted_card.h"
#include "sim/tests/cap_builder.h"
#include "sim/tests/emulator_steps.h"
#include "sim/tests/scp02_oracle.h"

namespace sim {
namespace {

namespace oracle = scp02_oracle;

const Bytes kHost = Hex("11 22 33 44 55 66 77 88");
const Bytes kPackage = Hex("D2 76 00 01 18 01");
const Bytes kAppletClass = Hex("D2 76 00 01 18 01 01");
const Bytes kInstance = Hex("D2 76 00 01 18 01 01 01");

Bytes Sw(const Bytes& answer) { return Bytes(answer.end() - 2, answer.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// header + Lc + data
Bytes Command(const std::string& header, const Bytes& data) {
  Bytes c = Hex(header);
  c.push_back(static_cast<uint8_t>(data.size()));
  return Cat(c, data);
}
Bytes Lv(const Bytes& v) { return Cat({static_cast<uint8_t>(v.size())}, v); }

// The host side of one channel, computed by the oracle.
class Host {
 public:
  explicit Host(JcopCard& card, Bytes key = kGpTestKey) : card_(card), key_(std::move(key)) {}

  // INITIALIZE UPDATE and EXTERNAL AUTHENTICATE; the answer to the latter.
  Bytes Open(uint8_t level = 0x01, bool wrongHostCryptogram = false) {
    card_.Transmit(Hex("00 A4 04 00 08 A0 00 00 00 03 00 00 00"));
    const Bytes init = card_.Transmit(Cat(Cat(Hex("80 50 00 00 08"), kHost), {0x00}));
    if (Sw(init) != Hex("90 00") || init.size() != 30) return Sw(init);
    counter = Bytes(init.begin() + 12, init.begin() + 14);
    const Bytes challenge(init.begin() + 14, init.begin() + 20);
    const Bytes sEnc = oracle::SessionKey(key_, 0x01, 0x82, counter.data());
    cardCryptogramOk = oracle::CardCryptogram(sEnc, kHost, counter, challenge) ==
                       Bytes(init.begin() + 20, init.begin() + 28);
    chain = oracle::MacChain(oracle::SessionKey(key_, 0x01, 0x01, counter.data()));
    Bytes hc = oracle::HostCryptogram(sEnc, kHost, counter, challenge);
    if (wrongHostCryptogram) hc[0] ^= 0x01;
    return card_.Transmit(Wrapped(Cat(Bytes{0x84, 0x82, level, 0x00, 0x08}, hc)));
  }
  // A command of class 84 with its C-MAC (and Le when asked for).
  Bytes Send(const Bytes& plain, bool le = false) {
    Bytes c = chain.Wrap(plain);
    if (le) c.push_back(0x00);
    return card_.Transmit(c);
  }

  Bytes counter;
  bool cardCryptogramOk = false;
  oracle::MacChain chain{Bytes(16, 0)};

 private:
  // EXTERNAL AUTHENTICATE: the chain starts at ICV zero.
  Bytes Wrapped(const Bytes& plain) {
    chain = oracle::MacChain(oracle::SessionKey(key_, 0x01, 0x01, counter.data()));
    return chain.Wrap(plain);
  }
  JcopCard& card_;
  Bytes key_;
};

Bytes InstallForLoad(const Bytes& package) {
  return Command("84 E6 02 00", Cat(Cat(Lv(package), Hex("00 00 00 00")), {}));
}
Bytes InstallForInstall(const Bytes& file, const Bytes& module, const Bytes& instance,
                        const Bytes& params = Hex("C9 00"), uint8_t p1 = 0x0C) {
  Bytes d = Cat(Cat(Cat(Lv(file), Lv(module)), Lv(instance)), Hex("01 00"));
  d = Cat(Cat(d, Lv(params)), {0x00});
  Bytes c = Command("84 E6 00 00", d);
  c[2] = p1;
  return c;
}

// Loads a load file in blocks of `block` bytes; the answer to each LOAD.
std::vector<Bytes> LoadBlocks(Host& host, const Bytes& file, size_t block) {
  std::vector<Bytes> answers;
  uint8_t n = 0;
  for (size_t at = 0; at < file.size(); at += block, ++n) {
    const size_t len = std::min(block, file.size() - at);
    const bool last = at + len == file.size();
    Bytes c = Command(last ? "84 E8 80 00" : "84 E8 00 00",
                      Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + len)));
    c[3] = n;
    answers.push_back(host.Send(c));
  }
  return answers;
}

TEST(JcopScp02, ChannelAgainstTheOracle) {
  JcopCard card;
  Host host(card);
  EXPECT_EQ(ToHex(host.Open()), "90 00");
  EXPECT_TRUE(host.cardCryptogramOk);
  EXPECT_EQ(ToHex(host.counter), "00 00");
  EXPECT_TRUE(card.Manager().SessionOpen());
  // GET STATUS of the card manager, legacy format: AID, life cycle SECURED, privileges.
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 80 00 02 4F 00"), true)),
            "08 A0 00 00 00 03 00 00 00 0F 9E 90 00");
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 80 02 02 4F 00"), true)),
            "E3 13 4F 08 A0 00 00 00 03 00 00 00 9F 70 01 0F C5 03 9E 00 00 90 00");

  // The next channel: the sequence counter has counted the first.
  EXPECT_EQ(ToHex(host.Open()), "90 00");
  EXPECT_EQ(ToHex(host.counter), "00 01");
  EXPECT_EQ(card.Manager().SequenceCounter(), 2);

  // A broken C-MAC: refused, and the channel is gone.
  Bytes broken = host.chain.Wrap(Hex("84 F2 80 00 02 4F 00"));
  broken.back() ^= 0x01;
  EXPECT_EQ(ToHex(card.Transmit(broken)), "69 82");
  EXPECT_FALSE(card.Manager().SessionOpen());
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 80 00 02 4F 00"), true)), "69 82");

  struct Case {
    const char* what;
    Bytes command;
  } endings[] = {
      {"class 80 at level C-MAC", Hex("80 F2 80 00 02 4F 00 00")},
      {"a selection", Hex("00 A4 04 00 08 A0 00 00 00 03 00 00 00")},
  };
  for (const Case& c : endings) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ToHex(host.Open()), "90 00");
    card.Transmit(c.command);
    EXPECT_FALSE(card.Manager().SessionOpen());
    EXPECT_EQ(ToHex(host.Send(Hex("84 F2 80 00 02 4F 00"), true)), "69 82");
  }
  card.Reset();
  EXPECT_FALSE(card.Manager().SessionOpen());

  // Level 00 (no secure messaging): class 80 is accepted.
  ASSERT_EQ(ToHex(host.Open(0x00)), "90 00");
  EXPECT_EQ(ToHex(card.Transmit(Hex("80 F2 80 00 02 4F 00 00"))), "08 A0 00 00 00 03 00 00 00 0F 9E 90 00");
}

// The class and the C-MAC are judged before the instruction: inside a channel at level
// C-MAC a command that breaks the secure-messaging rules ends the channel whatever its
// instruction, as a card does; a well-formed one of an unknown instruction keeps it.
TEST(JcopScp02, SecureMessagingIsCheckedBeforeTheInstruction) {
  JcopCard card;
  Host host(card);
  struct Case {
    const char* what;
    Bytes command;  // sent as it stands
    bool wrapped;   // with the chain's C-MAC
    const char* answer;
    bool channelStays;
  } cases[] = {
      {"an unknown instruction in class 80", Hex("80 CB 00 00 00"), false, "69 82", false},
      {"an unknown instruction in class 84, no C-MAC", Hex("84 CB 00 00 00"), false, "69 82", false},
      {"an unknown instruction in class 84, its C-MAC", Hex("84 CB 00 00 00"), true, "6D 00", true},
      {"GET DATA in class 80", Hex("80 CA 9F 7F 00"), false, "69 82", false},
      {"GET DATA in class 00", Hex("00 CA 9F 7F 00"), false, "69 82", false},
      {"GET DATA in class 84, a wrong C-MAC", Hex("84 CA 9F 7F 08 00 00 00 00 00 00 00 00 00"), false, "69 82", false},
      {"another class", Hex("90 CA 9F 7F 00"), false, "69 82", false},
      {"INITIALIZE UPDATE in class 84", Cat(Cat(Hex("84 50 00 00 08"), kHost), {0x00}), false, "6E 00", false},
      {"INITIALIZE UPDATE in class 84, its C-MAC", Command("84 50 00 00", kHost), true, "6E 00", false},
      {"EXTERNAL AUTHENTICATE inside the channel", Command("84 82 01 00", Bytes(8, 0x00)), true, "69 82", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ToHex(host.Open()), "90 00");
    const Bytes answer = c.wrapped ? host.Send(c.command) : card.Transmit(c.command);
    EXPECT_EQ(ToHex(answer), c.answer);
    EXPECT_EQ(card.Manager().SessionOpen(), c.channelStays);
    EXPECT_EQ(ToHex(host.Send(Hex("84 F2 80 00 02 4F 00"), true)), c.channelStays ? "08 A0 00 00 00 03 00 00 00 0F 9E 90 00" : "69 82");
  }
  // GET DATA in class 84 with its C-MAC is answered inside the channel.
  ASSERT_EQ(ToHex(host.Open()), "90 00");
  const Bytes cplc = host.Send(Hex("84 CA 9F 7F 00"), true);
  EXPECT_EQ(ToHex(Bytes(cplc.begin(), cplc.begin() + 3)), "9F 7F 2A");
  EXPECT_TRUE(card.Manager().SessionOpen());
  // Between INITIALIZE UPDATE and EXTERNAL AUTHENTICATE nothing else may come.
  card.Transmit(Hex("00 A4 04 00 08 A0 00 00 00 03 00 00 00"));
  ASSERT_EQ(ToHex(Sw(card.Transmit(Cat(Cat(Hex("80 50 00 00 08"), kHost), {0x00})))), "90 00");
  EXPECT_EQ(ToHex(Sw(card.Transmit(Hex("80 CA 9F 7F 00")))), "90 00") << "answered outside a channel";
  EXPECT_EQ(ToHex(card.Transmit(Command("84 82 01 00", Bytes(16, 0x00)))), "69 82") << "the initiation is gone";
  // Outside a channel a C-MAC cannot be checked: class 84 is refused, whatever the instruction.
  EXPECT_EQ(ToHex(card.Transmit(Hex("84 CB 00 00 08 00 00 00 00 00 00 00 00"))), "69 82");
  EXPECT_EQ(ToHex(card.Transmit(Hex("80 CB 00 00 00"))), "6D 00");
}

TEST(JcopScp02, RefusalsAndTheLockAfterFailedAuthentications) {
  JcopCard card;
  steps::RunSteps(card, {
      {"80 E6 02 00 0A 06 D2 76 00 01 18 01 00 00 00", "69 82", "INSTALL outside a channel"},
      {"84 82 01 00 10 " + steps::Repeat("00", 16), "69 82", "EXTERNAL AUTHENTICATE without INITIALIZE UPDATE"},
      {"80 50 01 00 08 01 02 03 04 05 06 07 08 00", "6A 88", "key version 01 is not on the card"},
      {"80 50 00 00 07 01 02 03 04 05 06 07 00", "67 00", "a 7-byte host challenge"},
      {"84 50 00 00 08 01 02 03 04 05 06 07 08 00", "6E 00", "INITIALIZE UPDATE in class 84"},
      {"00 E4 00 00 02 4F 00", "6E 00", "DELETE in class 00"},
  });

  Host wrongKeys(card, Hex("40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 40"));
  EXPECT_EQ(ToHex(wrongKeys.Open()), "63 00") << "a host that goes on all the same";
  EXPECT_FALSE(wrongKeys.cardCryptogramOk) << "the host sees the wrong keys before authenticating";
  EXPECT_EQ(card.Manager().FailedAuthentications(), 1);

  Host host(card);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ToHex(host.Open(0x01, true)), "63 00") << i;
  EXPECT_EQ(card.Manager().FailedAuthentications(), 4);
  EXPECT_EQ(ToHex(host.Open()), "90 00") << "a success starts the count again";
  EXPECT_EQ(card.Manager().FailedAuthentications(), 0);
  for (int i = 1; i <= CardManager::kMaxFailedAuthentications; ++i) {
    EXPECT_EQ(ToHex(host.Open(0x01, true)), "63 00") << i;
    EXPECT_EQ(card.Manager().FailedAuthentications(), i);
  }
  // Locked, across a reset and a saved state: even the right keys are refused.
  card.Reset();
  EXPECT_EQ(ToHex(host.Open()), "69 83");
  JcopCard reloaded;
  std::string error;
  ASSERT_TRUE(reloaded.LoadState(card.SaveState(), &error)) << error;
  Host again(reloaded);
  EXPECT_EQ(ToHex(again.Open()), "69 83");
}

TEST(JcopScp02, LoadInstallListDeleteAndReinstall) {
  JcopCard::Personalisation factory;
  factory.applet = false;
  JcopCard card(factory);
  card.Manager().SetStatusPageSize(40);
  Host host(card);
  ASSERT_EQ(ToHex(host.Open()), "90 00");
  const Bytes file = captest::LoadFile(captest::Components(kPackage, {kAppletClass}, 400));
  ASSERT_GT(file.size(), 400u);

  EXPECT_EQ(ToHex(host.Send(InstallForLoad(kPackage))), "00 90 00");
  for (const Bytes& a : LoadBlocks(host, file, 200)) EXPECT_EQ(ToHex(a), "90 00");
  EXPECT_EQ(ToHex(host.Send(InstallForInstall(kPackage, kAppletClass, kInstance))), "00 90 00");
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 10 00 02 4F 00"), true)),
            "06 D2 76 00 01 18 01 01 00 01 07 D2 76 00 01 18 01 01 90 00");

  // Applications in the tagged format, cut at 40 bytes: 63 10, then the next part.
  ASSERT_EQ(ToHex(host.Send(InstallForInstall(kPackage, kAppletClass, Hex("D2 76 00 01 18 01 01 02"),
                                              Hex("C9 00"), 0x04))),
            "00 90 00");
  const std::string first =
      "E3 1B 4F 08 D2 76 00 01 18 01 01 01 9F 70 01 07 C5 03 00 00 00 C4 06 D2 76 00 01 18 01";
  const std::string second =
      "E3 1B 4F 08 D2 76 00 01 18 01 01 02 9F 70 01 03 C5 03 00 00 00 C4 06 D2 76 00 01 18 01";
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 40 02 02 4F 00"), true)), ToHex(Hex(first + " 63 10")));
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 40 03 02 4F 00"), true)), ToHex(Hex(second + " 90 00")));
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 40 03 02 4F 00"), true)), "6A 88") << "nothing more";

  // The instance installed and made selectable answers its selection; the merely installed
  // one does not, until it is made selectable.
  steps::RunSteps(card, {{"00 A4 04 00 08 D2 76 00 01 18 01 01 01 00", "6F 0C 84 08 D2 76 00 01 18 01 01 01 A5 00 90 00", ""},
                         {"00 A4 04 00 08 D2 76 00 01 18 01 01 02 00", "6A 82", "INSTALLED only"}});

  ASSERT_EQ(ToHex(host.Open()), "90 00");
  EXPECT_EQ(ToHex(host.Send(Command("84 E4 00 00", Cat({0x4F}, Lv(kPackage))))), "69 85")
      << "the load file has applications";
  EXPECT_EQ(ToHex(host.Send(Command("84 E4 00 80", Hex("4F 05 A0 00 00 00 09")))), "6A 88") << "unknown AID";
  EXPECT_EQ(ToHex(host.Send(Command("84 E4 00 80", Cat({0x4F}, Lv(CardManager::kAid))))), "69 85");
  EXPECT_EQ(ToHex(host.Send(Command("84 E4 00 00", Cat({0x4F}, Lv(kInstance))))), "00 90 00");
  EXPECT_EQ(ToHex(host.Send(Command("84 E4 00 80", Cat({0x4F}, Lv(kPackage))))), "00 90 00")
      << "with its other application";
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 40 00 02 4F 00"), true)), "6A 88");
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 20 00 02 4F 00"), true)), "6A 88");

  // Re-installation, in blocks of another size.
  EXPECT_EQ(ToHex(host.Send(InstallForLoad(kPackage))), "00 90 00");
  for (const Bytes& a : LoadBlocks(host, file, 97)) EXPECT_EQ(ToHex(a), "90 00");
  EXPECT_EQ(ToHex(host.Send(InstallForInstall(kPackage, kAppletClass, kInstance))), "00 90 00");
  JcopCard reloaded;
  std::string error;
  ASSERT_TRUE(reloaded.LoadState(card.SaveState(), &error)) << error;
  EXPECT_EQ(reloaded.SaveState(), card.SaveState());
  ASSERT_EQ(reloaded.LoadFiles().size(), 1u);
  EXPECT_EQ(ToHex(reloaded.LoadFiles()[0].aid), ToHex(kPackage));
  EXPECT_NE(reloaded.FindApplet(kInstance), nullptr);
}

TEST(JcopScp02, LoadRefusals) {
  JcopCard card;
  Host host(card);
  ASSERT_EQ(ToHex(host.Open()), "90 00");
  const Bytes file = captest::LoadFile(captest::Components(kPackage, {kAppletClass}, 300));
  struct Case {
    const char* what;
    Bytes command;
    const char* answer;
  } cases[] = {
      {"LOAD before INSTALL [for load]", Command("84 E8 80 00", Bytes(file.begin(), file.begin() + 10)), "69 85"},
      {"INSTALL [for load] of an AID in use", InstallForLoad(QvbaApplet::kLoadFile), "6A 80"},
      {"INSTALL [for load] with a 4-byte AID", InstallForLoad(Hex("D2 76 00 01")), "6A 80"},
      {"INSTALL [for load]", InstallForLoad(kPackage), "00 90 00"},
      {"block 1 first", Command("84 E8 00 01", Bytes(file.begin(), file.begin() + 10)), "6A 86"},
      {"the load was abandoned", Command("84 E8 00 00", Bytes(file.begin(), file.begin() + 10)), "69 85"},
      {"INSTALL of an unknown load file", InstallForInstall(kPackage, kAppletClass, kInstance), "6A 88"},
      {"INSTALL of a module not in the load file",
       InstallForInstall(QvbaApplet::kLoadFile, kAppletClass, kInstance), "6A 88"},
      {"INSTALL of an AID in use",
       InstallForInstall(QvbaApplet::kLoadFile, QvbaApplet::kModule, QvbaApplet::kDefaultAid), "6A 80"},
      {"INSTALL with malformed parameters",
       InstallForInstall(QvbaApplet::kLoadFile, QvbaApplet::kModule, kInstance, Hex("C9 05 01")), "6A 80"},
      {"INSTALL with fields overrunning", Hex("84 E6 0C 00 04 05 F0 41 48"), "6A 80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(host.Send(c.command)), ToHex(Hex(c.answer))) << c.what;
  }
  // A whole load file of another package, in one block.
  ASSERT_EQ(ToHex(host.Send(InstallForLoad(Hex("D2 76 00 01 18 02")))), "00 90 00");
  const Bytes small = captest::LoadFile(captest::Components(kPackage, {kAppletClass}, 10));
  EXPECT_EQ(ToHex(host.Send(Command("84 E8 80 00", small))), "6A 80");
  ASSERT_EQ(ToHex(host.Send(InstallForLoad(kPackage))), "00 90 00");
  Bytes damaged = small;
  damaged[1] = static_cast<uint8_t>(damaged[1] + 1);  // C4 longer than its data
  EXPECT_EQ(ToHex(host.Send(Command("84 E8 80 00", damaged))), "6A 80");
  EXPECT_TRUE(card.Manager().SessionOpen()) << "refusals keep the channel";
}

// The QVBA applet installed on a card as delivered, its PIN from the install parameters.
TEST(JcopScp02, QvbaInstalledOnAFactoryCard) {
  JcopCard::Personalisation factory;
  factory.applet = false;
  JcopCard card(factory);
  Host host(card);
  ASSERT_EQ(ToHex(host.Open()), "90 00");
  const Bytes file = captest::LoadFile(captest::Components(QvbaApplet::kLoadFile, {QvbaApplet::kModule}, 200));
  ASSERT_EQ(ToHex(host.Send(InstallForLoad(QvbaApplet::kLoadFile))), "00 90 00");
  for (const Bytes& a : LoadBlocks(host, file, 120)) ASSERT_EQ(ToHex(a), "90 00");
  const Bytes aid = Hex("F0 11 11 11 11");
  ASSERT_EQ(ToHex(host.Send(InstallForInstall(QvbaApplet::kLoadFile, QvbaApplet::kModule, aid,
                                              Hex("C9 04 34 37 31 31")))),
            "00 90 00");
  steps::RunSteps(card, {{"00 A4 04 00 05 F0 11 11 11 11", "6F 09 84 05 F0 11 11 11 11 A5 00 90 00", ""},
                         {"00 20 00 01 00", "63 C3", ""},
                         {"00 20 00 01 08 34 37 31 31 FF FF FF FF", "90 00", "the PIN of the parameters"}});
  ASSERT_NE(card.Qvba(), nullptr);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// A state saved before the card manager kept a registry (version 1: the applets alone)
// still loads: the test keys, and the QVBA applet under its load file.
TEST(JcopScp02, StateOfTheFirstVersionLoads) {
  JcopCard original;
  StateWriter w("jcop", 1);
  w.U8(2);
  w.Short(std::string("isd"));
  w.Short(original.Manager().Cplc());
  w.Short(std::string("qvba"));
  original.Qvba()->Save(w);
  JcopCard card;
  std::string error;
  ASSERT_TRUE(card.LoadState(w.Finish(), &error)) << error;
  ASSERT_EQ(card.LoadFiles().size(), 1u);
  EXPECT_EQ(ToHex(card.LoadFiles()[0].aid), ToHex(QvbaApplet::kLoadFile));
  Host host(card);
  EXPECT_EQ(ToHex(host.Open()), "90 00");
  EXPECT_EQ(ToHex(host.Send(Hex("84 F2 40 00 02 4F 00"), true)), "05 F0 41 48 43 04 07 00 90 00");
}

}  // namespace
}  // namespace sim
