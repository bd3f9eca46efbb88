// The terminal front end in this process, on a pseudo-terminal: a user thread at the
// master side waits for each prompt and types its keys, while the dialog runs on the
// slave side. What is checked: the keys the dialog gets (cursor keys among them), the
// terminal's echo at every prompt, and that no freed heap block holds a typed PIN or key.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/dialogs/dialog_terminal_linux.h"
#include "cardlib/dialogs/pin_dialogs.h"
#include "tests/provider/freed_memory.h"

namespace {

using namespace brisco;

// One prompt and what the user types at it. hangUp: the user then goes away (the master
// side is closed), so that what was typed last ends the input.
struct Step {
  const char* prompt;
  const char* keys;
  bool hangUp = false;
};

// The person at the terminal. Nothing here uses the heap while the dialog runs (the
// screen is a buffer of the object, the keys are literals): the freed-block scan sees only
// the dialog's blocks.
class PtyUser {
 public:
  PtyUser() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[64] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyUser() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  PtyUser(const PtyUser&) = delete;
  PtyUser& operator=(const PtyUser&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }

  // Runs the dialog on the slave side while the steps are played at the master side.
  INT_PTR Run(CDialog& dlg, const std::vector<Step>& steps) {
    steps_ = &steps;
    std::thread user([this] { Play(); });
    const INT_PTR result = RunModalOnTerminal(dlg, slave_);
    termios after{};
    restoredEcho_ = ::tcgetattr(slave_, &after) == 0 && (after.c_lflag & ECHO) != 0;
    ::close(slave_);  // the user's reads end
    slave_ = -1;
    user.join();
    return result;
  }

  size_t StepsDone() const { return done_; }
  // Prompts at which the terminal echoed what is typed.
  int EchoedPrompts() const { return echoed_; }
  bool RestoredEcho() const { return restoredEcho_; }
  bool Shows(const char* text) const {
    return ::memmem(screen_, length_, text, std::strlen(text)) != nullptr;
  }
  std::string Screen() const { return std::string(screen_, length_); }

 private:
  // Reads what the dialog wrote; false when the dialog's side is gone (or, as a bound on
  // a failing test, nothing came for 10 s).
  bool ReadMore() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    if (length_ == sizeof screen_) return false;
    const ssize_t n = ::read(master_, screen_ + length_, sizeof screen_ - length_);
    if (n <= 0) return false;
    length_ += static_cast<size_t>(n);
    return true;
  }

  void Play() {
    size_t from = 0;  // the screen after the prompt answered last
    bool alive = true;
    for (const Step& step : *steps_) {
      const size_t n = std::strlen(step.prompt);
      const void* at = nullptr;
      while (alive && (at = ::memmem(screen_ + from, length_ - from, step.prompt, n)) == nullptr) {
        alive = ReadMore();
      }
      if (!alive) break;
      from = static_cast<size_t>(static_cast<const char*>(at) - screen_) + n;
      // tcgetattr on the master side reports the slave side's modes (Linux ptys).
      termios now{};
      if (::tcgetattr(master_, &now) != 0 || (now.c_lflag & ECHO) != 0) ++echoed_;
      const size_t k = std::strlen(step.keys);
      if (::write(master_, step.keys, k) != static_cast<ssize_t>(k)) break;
      ++done_;
      if (step.hangUp) break;
    }
    if (!(done_ > 0 && (*steps_)[done_ - 1].hangUp)) {
      while (alive) alive = ReadMore();  // until the dialog is done with the terminal
    }
    // Gone: a dialog that still waits for a key sees the terminal go away.
    ::close(master_);
    master_ = -1;
  }

  int master_ = -1;
  int slave_ = -1;
  const std::vector<Step>* steps_ = nullptr;
  char screen_[1 << 16] = {};
  size_t length_ = 0;
  size_t done_ = 0;
  int echoed_ = 0;
  bool restoredEcho_ = false;
};

// ---- escape sequences

struct KeysCase {
  const char* what;
  std::vector<Step> steps;
  INT_PTR result;
  const wchar_t* pin;
};

class TerminalKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(TerminalKeys, CursorKeysAreReadWholeAndOnlyALoneEscCancels) {
  const KeysCase& c = GetParam();
  PtyUser user;
  ASSERT_TRUE(user.ok());
  CDlgVerifyPIN dlg(nullptr);
  dlg.SetDialogLanguage(Language::English);
  EXPECT_EQ(user.Run(dlg, c.steps), c.result) << user.Screen();
  EXPECT_EQ(user.StepsDone(), c.steps.size()) << user.Screen();
  EXPECT_EQ(dlg.m_sPIN, c.pin);
  EXPECT_EQ(user.EchoedPrompts(), 0);
  if (!c.steps.back().hangUp) {
    EXPECT_TRUE(user.RestoredEcho());
  }
  for (const char* typed : {"12", "34", "56", "78", "2468", "[A", "[B", "OD"}) {
    EXPECT_FALSE(user.Shows(typed)) << typed << " was shown:\n" << user.Screen();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, TerminalKeys,
    ::testing::Values(
        KeysCase{"UpInsideThePin",
                 {{"PIN Value:", "12\x1b[A34\r"}, {"[OK: Enter]", "\r"}},
                 kIdOk,
                 L"1234"},
        KeysCase{"ApplicationModeLeft",
                 {{"PIN Value:", "12\x1bOD34\r"}, {"[OK: Enter]", "\r"}},
                 kIdOk,
                 L"1234"},
        KeysCase{"DeleteAndCtrlRightWithParameters",
                 {{"PIN Value:", "\x1b[3~56\x1b[1;5C78\r"}, {"[OK: Enter]", "\r"}},
                 kIdOk,
                 L"5678"},
        KeysCase{"DownAtTheButtons",
                 {{"PIN Value:", "2468\r"}, {"[OK: Enter]", "\x1b[B\r"}},
                 kIdOk,
                 L"2468"},
        KeysCase{"LoneEscInThePin", {{"PIN Value:", "12\x1b"}}, kIdCancel, L""},
        KeysCase{"LoneEscAtTheButtons",
                 {{"PIN Value:", "2468\r"}, {"[OK: Enter]", "\x1b"}},
                 kIdCancel,
                 L""},
        KeysCase{"EscThenTheInputEnds", {{"PIN Value:", "12\x1b", true}}, kIdCancel, L""}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- the typed secrets and the heap

constexpr wchar_t kPin[] = L"73915824";
constexpr wchar_t kNewPin[] = L"26483917";
constexpr wchar_t kWrongConfirm[] = L"26483910";
constexpr wchar_t kKey[] = L"00112233445566778899aabbccddeeff";

TEST(TerminalSecrets, TypedPinsAndKeysLeaveNoFreedBlockBehind) {
  {
    SCOPED_TRACE("verify");
    PtyUser user;
    ASSERT_TRUE(user.ok());
    // The PIN and its first six characters (a string that grew while it was typed).
    host::FreedSecretWatch watch({{kPin, false}, {L"739158", false}});
    {
      CDlgVerifyPIN dlg(nullptr);
      dlg.SetDialogLanguage(Language::English);
      EXPECT_EQ(user.Run(dlg, {{"PIN Value:", "73915824\r"}, {"[OK: Enter]", "\r"}}), kIdOk);
      EXPECT_EQ(dlg.m_sPIN, kPin);
    }
    EXPECT_EQ(watch.Hits(), 0) << watch.FirstHit();
    EXPECT_FALSE(user.Shows("739158"));
  }
  {
    SCOPED_TRACE("change, a wrong confirmation first");
    PtyUser user;
    ASSERT_TRUE(user.ok());
    host::FreedSecretWatch watch({{kPin, false},
                                  {kNewPin, false},
                                  {kWrongConfirm, false},
                                  {L"739158", false},
                                  {L"264839", false}});
    {
      CDlgChangePIN dlg(nullptr);
      dlg.SetDialogLanguage(Language::English);
      EXPECT_EQ(user.Run(dlg, {{"Old PIN:", "73915824\r"},
                               {"New PIN:", "26483917\r"},
                               {"Confirm New PIN:", "26483910\r"},
                               {"[Change: Enter]", "\r"},
                               {"The PINs do not match!", ""},
                               {"[Enter]", "\r"},
                               {"New PIN:", "26483917\r"},
                               {"Confirm New PIN:", "26483917\r"},
                               {"[Change: Enter]", "\r"}}),
                kIdOk);
      EXPECT_EQ(user.StepsDone(), 9u) << user.Screen();
      EXPECT_EQ(dlg.m_sOldPIN, kPin);
      EXPECT_EQ(dlg.m_sNewPIN, kNewPin);
    }
    EXPECT_EQ(watch.Hits(), 0) << watch.FirstHit();
    EXPECT_FALSE(user.Shows("264839"));
  }
  {
    SCOPED_TRACE("key, one character more than the field takes");
    PtyUser user;
    ASSERT_TRUE(user.ok());
    // The key field shows what is typed; its text must still not stay in the heap, as
    // wide text or as the bytes written to the terminal.
    host::FreedSecretWatch watch({{kKey, true}, {L"001122334455", true}, {L"00112233", true}});
    {
      CDlgEnterKey dlg(nullptr);
      dlg.SetDialogLanguage(Language::English);
      EXPECT_EQ(user.Run(dlg, {{"Key Value (hex input):", "00112233445566778899aabbccddeeff0\r"},
                               {"= 00112233445566778899aabbccddeeff", ""},
                               {"[OK: Enter]", "\r"}}),
                kIdOk);
      EXPECT_EQ(user.StepsDone(), 3u);
      EXPECT_EQ(dlg.m_sKey, kKey);
    }
    EXPECT_EQ(watch.Hits(), 0) << watch.FirstHit();
  }
  {
    SCOPED_TRACE("mental key");
    PtyUser user;
    ASSERT_TRUE(user.ok());
    host::FreedSecretWatch watch({{kKey, true}, {L"001122334455", true}});
    {
      CDlgEnterMTK dlg(nullptr);
      dlg.SetDialogLanguage(Language::English);
      EXPECT_EQ(user.Run(dlg, {{"Input Hex Values (e.g. a0b1c3...):",
                                "00112233445566778899aabbccddeeff\r"},
                               {"Confirm Input:", "00112233445566778899AABBCCDDEEFF\r"},
                               {"[OK: Enter]", "\r"}}),
                kIdOk);
      EXPECT_EQ(dlg.m_sValue, kKey);
    }
    EXPECT_EQ(watch.Hits(), 0) << watch.FirstHit();
    EXPECT_FALSE(user.Shows("00112233"));
  }
}

}  // namespace
