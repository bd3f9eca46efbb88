// The emulated SICRYPT card behind vornik-vicc and a real pcscd, seen by clients that know
// only pcsc-lite (a C program, pcsc-tools' scriptor) and by os::PlatformPcsc(); the life
// of vornik-vicc (state kept across restarts, waiting for the driver, leaving with it, a
// damaged state file).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/pcsc.h"
#include "sim/sicrypt_card.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

// The logon sequence of the SICRYPT card class, and the answers of a fresh card.
const char* const kSelectId = "00A4080402000300";
const char* const kReadId = "00B0000208";
const char* const kRetryQuery = "0020000100";
const char* const kVerify = "00200001083132333435363738";
const char* const kVerifyWrong = "00200001083132333435363739";
const char* const kSelectCredentials = "00A408040450005001";
const char* const kReadCredentials = "00B00000F0";
const std::string kFcpId = "620E820101830200038002000A8A0105" "9000";
const std::string kId = "5349430000000001" "9000";
const std::string kZeros240(480, '0');

// A connection through os::PlatformPcsc().
class Connection {
 public:
  explicit Connection(const std::wstring& reader) {
    os::PcscApi& api = os::PlatformPcsc();
    status_ = api.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_);
    if (status_ != SCARD_S_SUCCESS) return;
    status_ = api.SCardConnectW(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx,
                                &card_, &protocol_);
  }
  ~Connection() {
    os::PcscApi& api = os::PlatformPcsc();
    if (card_ != 0) api.SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (ctx_ != 0) api.SCardReleaseContext(ctx_);
  }
  LONG status() const { return status_; }
  DWORD protocol() const { return protocol_; }

  // The response in hex, or "error XXXXXXXX".
  std::string Send(const std::string& apdu) {
    const sim::Bytes cmd = FromHex(apdu);
    BYTE recv[300];
    DWORD len = sizeof(recv);
    const LONG rv = os::PlatformPcsc().SCardTransmit(card_, os::PciFor(protocol_), cmd.data(),
                                                     static_cast<DWORD>(cmd.size()), nullptr,
                                                     recv, &len);
    if (rv != SCARD_S_SUCCESS) {
      char text[32];
      std::snprintf(text, sizeof(text), "error %08X", static_cast<unsigned>(rv));
      return text;
    }
    return Hex(recv, len);
  }

 private:
  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
  LONG status_ = SCARD_E_UNEXPECTED;
};

class EmulatedCard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    daemon_ = Daemon(&why, &skip);
    if (daemon_ == nullptr) {
      if (skip) GTEST_SKIP() << why;
      FAIL() << why;
    }
    dir_ = TestDirectory();
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    if (daemon_ != nullptr && daemon_->Running() && vicc_.Running()) {
      std::string error;
      EXPECT_TRUE(RemoveCard(*daemon_, vicc_, 0, &error)) << error;
    }
  }

  void Insert(const std::vector<std::string>& extra = {}) {
    std::string error;
    ASSERT_TRUE(InsertCard(*daemon_, vicc_, 0, extra, &error)) << error;
  }

  void Remove() {
    std::string error;
    ASSERT_TRUE(RemoveCard(*daemon_, vicc_, 0, &error)) << error << vicc_.Log();
  }

  std::string Reader() const { return Narrow(daemon_->ReaderName(0)); }

  PrivatePcscd* daemon_ = nullptr;
  Vicc vicc_;
  std::string dir_;
};

TEST_F(EmulatedCard, PcscLiteClientSelectsVerifiesAndReads) {
  Insert();
  const RunResult r = RunProgram({PCSCLITE_CLIENT_PATH, Reader(), kSelectId, kReadId, kRetryQuery,
                           kVerify, kRetryQuery, kSelectCredentials, kReadCredentials},
                          dir_ + "/client.err");
  ASSERT_EQ(r.exitCode, 0) << ReadText(dir_ + "/client.err");
  const std::string expected = kFcpId + "\n" + kId + "\n63C3\n9000\n9000\n9000\n" +
                               kZeros240 + "9000\n";
  EXPECT_EQ(r.output, expected);
}

TEST_F(EmulatedCard, ScriptorRunsAScriptAgainstTheCard) {
  const std::string scriptor = FindProgram("scriptor");
  if (scriptor.empty()) GTEST_SKIP() << "scriptor not installed (Debian package pcsc-tools)";
  Insert();
  const std::string script = dir_ + "/script";
  std::ofstream(script) << "# logon sequence\n"
                        << "00 A4 08 04 02 00 03 00\n00 B0 00 02 08\n00 20 00 01 00\n"
                        << "00 20 00 01 08 31 32 33 34 35 36 37 39\n"
                        << "00 20 00 01 08 31 32 33 34 35 36 37 38\n"
                        << "00 A4 08 04 04 50 00 50 01\n00 B0 00 00 04\n";
  const RunResult r = RunProgram({scriptor, "-r", Reader(), "-p", "T=1", script}, dir_ + "/scriptor.err");
  ASSERT_EQ(r.exitCode, 0) << r.output << ReadText(dir_ + "/scriptor.err");
  // scriptor echoes each command, then "< " and the response, the status word's meaning
  // after " : ".
  std::vector<std::string> responses;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("< ", 0) != 0) continue;
    responses.push_back(Hex(FromHex(line.substr(2, line.find(" : ") - 2))));
  }
  const std::vector<std::string> expected = {
      "620E820101830200038002000A8A0105", "5349430000000001" "9000", "63C3", "63C2", "9000",
      "9000", "000000009000"};
  ASSERT_EQ(responses.size(), expected.size()) << r.output;
  EXPECT_EQ(responses[0], expected[0]) << "FCP (scriptor prints its status word apart)";
  for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(responses[i], expected[i]) << i;
}

TEST_F(EmulatedCard, StateFileKeepsTheCardAcrossRemovalAndRestart) {
  const std::string state = dir_ + "/card.state";
  Insert({"--state", state, "--identifier", "0102030405060708"});
  {
    Connection c(daemon_->ReaderName(0));
    ASSERT_EQ(c.status(), SCARD_S_SUCCESS);
    EXPECT_EQ(c.Send(kSelectId), kFcpId);
    EXPECT_EQ(c.Send(kReadId), "0102030405060708" "9000");
    EXPECT_EQ(c.Send(kVerify), "9000");
    EXPECT_EQ(c.Send(kSelectCredentials), "9000");
    EXPECT_EQ(c.Send("00D6000003800141"), "9000");
    EXPECT_EQ(c.Send(kVerifyWrong), "63C2");
  }
  Remove();
  ASSERT_TRUE(FileExists(state));
  // The identifier option only personalises a new card: the saved one wins.
  Insert({"--state", state, "--identifier", "FFFFFFFFFFFFFFFF"});
  Connection c(daemon_->ReaderName(0));
  ASSERT_EQ(c.status(), SCARD_S_SUCCESS);
  EXPECT_EQ(c.Send(kSelectId), kFcpId);
  EXPECT_EQ(c.Send(kReadId), "0102030405060708" "9000");
  EXPECT_EQ(c.Send(kRetryQuery), "63C2") << "counter kept, verification gone";
  EXPECT_EQ(c.Send(kVerify), "9000");
  EXPECT_EQ(c.Send(kSelectCredentials), "9000");
  EXPECT_EQ(c.Send("00B0000004"), "80014100" "9000");
}

TEST_F(EmulatedCard, ViccWaitsForTheDriverAndLeavesWithIt) {
  // Start the card first, on a port pair nobody listens on yet, then the daemon there.
  daemon_->Stop();
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  std::string error;
  ASSERT_TRUE(vicc_.Start(port, {}, &error)) << error;
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(vicc_.Running()) << vicc_.Log();
  ASSERT_TRUE(daemon_->Start(&error, port)) << error;
  ASSERT_TRUE(WaitForCard(os::PlatformPcsc(), daemon_->ReaderName(0), true, 10s))
      << vicc_.Log();
  // The daemon goes: the card program sees the connection close and ends by itself.
  daemon_->Stop();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (vicc_.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(vicc_.Running());
  EXPECT_EQ(vicc_.Stop(), 0) << vicc_.Log();
}

TEST_F(EmulatedCard, ViccRefusesADamagedStateFile) {
  const std::string state = dir_ + "/card.state";
  {
    sim::SicryptCard card;
    sim::Bytes bytes = card.SaveState();
    bytes[bytes.size() / 2] ^= 1;
    std::ofstream(state, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
  }
  const std::string err = dir_ + "/vicc.err";
  const RunResult r = RunProgram({FindVicc(), "--port", std::to_string(daemon_->Port(0)), "--state",
                           state},
                          err);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(ReadText(err).find("not loaded: card state damaged (checksum)"), std::string::npos)
      << ReadText(err);
  EXPECT_FALSE(WaitForCard(os::PlatformPcsc(), daemon_->ReaderName(0), true, 300ms));
}

TEST_F(EmulatedCard, CardDemoFindsTheCardAndVerifiesItsPin) {
  Insert();
  const std::string err = dir_ + "/carddemo.err";
  const RunResult r = RunProgram({VORNIK_CARDDEMO_PATH, "--timeout", "10", "--pin", "12345678"}, err);
  ASSERT_EQ(r.exitCode, 0) << r.output << ReadText(err);
  EXPECT_NE(r.output.find("Card name \"Infineon SICRYPT CardModule\": Infineon SICRYPT (card type 1)"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("tries left: 3"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PIN verified"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("12345678"), std::string::npos) << "the PIN is never printed";
  EXPECT_NE(r.output.find("00 20 00 01 08 (data masked)"), std::string::npos) << r.output;
}

TEST(CardDemoCommandLine, HelpVersionAndBadOptions) {
  const RunResult help = RunProgram({VORNIK_CARDDEMO_PATH, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("--timeout"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--pin"), std::string::npos) << help.output;
  const RunResult version = RunProgram({VORNIK_CARDDEMO_PATH, "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_FALSE(version.output.empty());
  EXPECT_EQ(RunProgram({VORNIK_CARDDEMO_PATH, "--frobnicate"}).exitCode, 2);
  EXPECT_EQ(RunProgram({VORNIK_CARDDEMO_PATH, "--pin", "123456789"}).exitCode, 2);
  EXPECT_EQ(RunProgram({VORNIK_CARDDEMO_PATH, "--timeout", "soon"}).exitCode, 2);
}

TEST(ViccCommandLine, HelpAndBadOptions) {
  const std::string vicc = FindVicc();
  ASSERT_FALSE(vicc.empty());
  const RunResult help = RunProgram({vicc, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("--state FILE"), std::string::npos);
  EXPECT_EQ(RunProgram({vicc, "--card", "nonesuch"}).exitCode, 2);
  EXPECT_EQ(RunProgram({vicc, "--port", "70000"}).exitCode, 2);
  EXPECT_EQ(RunProgram({vicc, "--frobnicate"}).exitCode, 2);
  EXPECT_EQ(RunProgram({vicc, "--identifier", "0102"}).exitCode, 2);
  // Nobody listens on a port just found free: it gives up after the timeout.
  const uint16_t port = FreePortPair();
  EXPECT_EQ(RunProgram({vicc, "--port", std::to_string(port), "--connect-timeout", "0.3"}).exitCode, 3);
}

}  // namespace
}  // namespace itest
