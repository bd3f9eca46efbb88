// vornik-vicc against a stand-in for pcscd's vpcd driver (a TCP listener of this test that
// speaks the frame protocol): the state file is written before a change is answered, a
// change that cannot be saved is answered 65 81 and undone, and SIGTERM ends the program
// while its answer is stuck behind a driver that stopped reading. No pcscd is needed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/record.h"
#include "sim/iso7816_card.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/scripted_card.h"
#include "sim/sicrypt_card.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

sim::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return sim::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const sim::Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The driver's side of one reader slot.
class FakeDriver {
 public:
  // receiveBuffer: the socket's receive buffer (0: the system's default).
  explicit FakeDriver(int receiveBuffer = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::listen(listener_, 1) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~FakeDriver() {
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
    StopProcess(pid_, 3s);
  }

  // Starts vornik-vicc on the port with extra arguments and takes its connection.
  bool Start(const std::vector<std::string>& extra, const std::string& log) {
    if (port_ == 0) return false;
    std::vector<std::string> argv = {FindVicc(), "--port", std::to_string(port_),
                                     "--host", "127.0.0.1", "--connect-timeout", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, ChildEnvironment(), log, [] { return true; });
    pollfd p{listener_, POLLIN, 0};
    if (pid_ <= 0 || ::poll(&p, 1, 10000) != 1) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0 && SendFrame({0x01});  // power on
  }

  bool SendFrame(const sim::Bytes& payload, int flags = 0) {
    sim::Bytes frame = {static_cast<uint8_t>(payload.size() >> 8),
                        static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return ::send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL | flags) ==
           static_cast<ssize_t>(frame.size());
  }

  std::optional<sim::Bytes> ReceiveFrame() {
    uint8_t head[2];
    if (!ReadExactly(head, 2)) return std::nullopt;
    sim::Bytes payload(static_cast<size_t>((head[0] << 8) | head[1]));
    if (!ReadExactly(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }

  // The card's answer to a command in hex, or "no answer".
  std::string Transact(const std::string& apdu) {
    if (!SendFrame(sim::Hex(apdu))) return "no answer";
    const std::optional<sim::Bytes> r = ReceiveFrame();
    return r ? sim::ToHex(*r) : "no answer";
  }

  int Connection() const { return conn_; }
  pid_t Pid() const { return pid_; }
  // Waits for the program to end; its wait status, or -1 when it still runs.
  int WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  bool ReadExactly(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      pollfd pf{conn_, POLLIN, 0};
      if (::poll(&pf, 1, 10000) != 1) return false;
      const ssize_t r = ::recv(conn_, p + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

const char* const kVerify = "00 20 00 01 08 31 32 33 34 35 36 37 38";
const char* const kVerifyWrong = "00 20 00 01 08 31 32 33 34 35 36 37 39";
const char* const kSelectCredentials = "00 A4 08 04 04 50 00 50 01";

class ViccState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestDirectory();
    ASSERT_FALSE(dir_.empty());
    state_ = dir_ + "/card.state";
  }
  sim::Bytes CredentialsInFile() {
    sim::SicryptCard card;
    std::string error;
    EXPECT_TRUE(card.LoadState(ReadBytes(state_), &error)) << error;
    return card.FileContent(sim::kSicryptCredentialPath).value_or(sim::Bytes{});
  }
  std::string dir_, state_;
};

TEST_F(ViccState, ChangeIsInTheFileBeforeItIsAnswered) {
  FakeDriver driver;
  ASSERT_TRUE(driver.Start({"--state", state_}, dir_ + "/vicc.log")) << ReadText(dir_ + "/vicc.log");
  EXPECT_EQ(driver.Transact(kVerify), "90 00");
  EXPECT_EQ(driver.Transact(kSelectCredentials), "90 00");
  for (int i = 1; i <= 5; ++i) {
    const std::string byte = sim::ToHex({static_cast<uint8_t>(i)});
    ASSERT_EQ(driver.Transact("00 D6 00 00 03 80 01 " + byte), "90 00");
    // Read at once, while the program waits for the next command.
    const sim::Bytes content = CredentialsInFile();
    ASSERT_GE(content.size(), 3u);
    EXPECT_EQ(content[2], i) << "update " << i << " answered before it was saved";
  }
}

TEST_F(ViccState, ChangeThatCannotBeSavedIsAnswered6581AndUndone) {
  const sim::Bytes original = sim::SicryptCard().SaveState();
  WriteBytes(state_, original);
  // The program writes the state next to the file first: a folder there makes every save
  // fail, even for root.
  ASSERT_EQ(::mkdir((state_ + ".tmp").c_str(), 0700), 0);
  FakeDriver driver;
  ASSERT_TRUE(driver.Start({"--state", state_}, dir_ + "/vicc.log"));
  EXPECT_EQ(driver.Transact(kVerify), "90 00") << "no change of state, nothing to save";
  EXPECT_EQ(driver.Transact(kSelectCredentials), "90 00");
  EXPECT_EQ(driver.Transact("00 D6 00 00 03 80 01 41"), "65 81");
  EXPECT_EQ(driver.Transact(kVerifyWrong), "65 81") << "a failed try that cannot be counted";
  EXPECT_EQ(ReadBytes(state_), original);
  ASSERT_EQ(::rmdir((state_ + ".tmp").c_str()), 0);
  EXPECT_EQ(driver.Transact("00 20 00 01 00"), "63 C3") << "counter as before, PIN not verified";
  EXPECT_EQ(driver.Transact(kVerify), "90 00");
  EXPECT_EQ(driver.Transact(kSelectCredentials), "90 00");
  EXPECT_EQ(driver.Transact("00 B0 00 00 03"), "00 00 00 90 00") << "the update did not happen";
  EXPECT_EQ(driver.Transact("00 D6 00 00 03 80 01 41"), "90 00") << "saving works again";
  const sim::Bytes saved = CredentialsInFile();
  ASSERT_GE(saved.size(), 3u);
  EXPECT_EQ(sim::ToHex(sim::Bytes(saved.begin(), saved.begin() + 3)), "80 01 41");
}

// --user, --domain, --password: the card holds the record that the card classes decode.
TEST(ViccEnroll, CardHoldsTheRecordOfTheThreeStrings) {
  const std::string dir = TestDirectory();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> commands;  // the last answers the area
    sim::Bytes atr;
    sim::Bytes cardId;
  };
  uint8_t mifareId[8];
  const sim::Bytes uid = sim::Hex("0A 0B 0C 0D");
  vornik::MifareCardId(uid.data(), mifareId);
  const std::vector<Case> cases = {
      {{"--card", "mifare", "--identifier", "0A0B0C0D", "--user", "J\xc3\xbcrgen", "--domain", "",
        "--password", "Gr\xc3\xbc\xc3\x9f Gott 1"},
       {"FF 82 00 01 06 31 32 33 34 35 36", "FF 86 00 00 05 01 00 04 60 01", "FF B0 00 04 30"},
       sim::MifareClassicCard::DefaultAtr(),
       sim::Bytes(mifareId, mifareId + 8)},
      {{"--card", "qvba", "--user", "administrator", "--domain", "CORP", "--password",
        std::string(200, 'p')},
       {"00 A4 04 00 05 F0 41 48 43 04 00", "00 20 00 00 08 31 32 33 34 35 36 37 38",
        "90 B0 00 00 F0"},
       sim::JcopCard::DefaultAtr(),
       sim::Hex("12 26 4A 43 4F 50 00 01")},
  };
  const std::string expected[2][3] = {{"J\xfcrgen", "", "Gr\xfc\xdf Gott 1"},
                                      {"administrator", "CORP", std::string(200, 'p')}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args[1]);
    FakeDriver driver;
    ASSERT_TRUE(driver.Start(cases[i].args, dir + "/vicc.log")) << ReadText(dir + "/vicc.log");
    std::optional<sim::Bytes> answer;
    for (const std::string& c : cases[i].commands) {
      ASSERT_TRUE(driver.SendFrame(sim::Hex(c)));
      answer = driver.ReceiveFrame();
      ASSERT_TRUE(answer && answer->size() >= 2);
      ASSERT_EQ(sim::ToHex(sim::Bytes(answer->end() - 2, answer->end())), "90 00") << c;
    }
    char user[vornik::kRecordStringSize], domain[vornik::kRecordStringSize],
        password[vornik::kRecordStringSize];
    ASSERT_EQ(vornik::DecodeRecord(cases[i].atr.data(), cases[i].atr.size(), cases[i].cardId.data(),
                                   8, answer->data(), answer->size() - 2, user, domain, password),
              vornik::RecordResult::kOk);
    EXPECT_EQ(std::string(user), expected[i][0]);
    EXPECT_EQ(std::string(domain), expected[i][1]);
    EXPECT_EQ(std::string(password), expected[i][2]);
  }
}

TEST(ViccSignal, SigtermEndsASendThatADriverStoppedReading) {
  const std::string dir = TestDirectory();
  FakeDriver driver(/*receiveBuffer=*/4096);
  ASSERT_TRUE(driver.Start({"--card", "qvba"}, dir + "/vicc.log"));
  ASSERT_EQ(driver.Transact("00 CA 9F 7F 00").substr(0, 8), "9F 7F 2A");
  // CPLC requests, 47-byte answers, never read: the program's answers fill the socket
  // until its send blocks and it stops reading; then ours block too.
  sim::Bytes frames;
  for (int i = 0; i < 4096; ++i) {
    for (uint8_t b : sim::Hex("00 05 00 CA 9F 7F 00")) frames.push_back(b);
  }
  size_t offset = 0;
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const ssize_t n = ::send(driver.Connection(), frames.data() + offset, frames.size() - offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint64_t>(n);
      offset = (offset + static_cast<size_t>(n)) % frames.size();  // whole frames: 7 | size
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    // Full for a while: the program is stuck in its send.
    pollfd p{driver.Connection(), POLLOUT, 0};
    if (::poll(&p, 1, 300) == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the socket never filled";
  }
  ASSERT_GT(sent, 0u);
  ASSERT_EQ(driver.WaitExit(0ms), -1) << "still running, blocked";
  ::kill(driver.Pid(), SIGTERM);
  const int status = driver.WaitExit(5s);
  ASSERT_NE(status, -1) << "SIGTERM did not end a blocked send; log:\n" << ReadText(dir + "/vicc.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(dir + "/vicc.log");
}

}  // namespace
}  // namespace itest
