// The dialogs on a terminal as a person uses them: brisco-dialog in tmux, keys typed, the
// screen read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include "os/tests/test_support.h"

namespace {

using os_test::Shell;

// How many lines of the screen begin with `what`.
size_t Lines(const std::string& screen, const std::string& what) {
  size_t n = 0;
  const std::string text = "\n" + screen;
  const std::string line = "\n" + what;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class Terminal {
 public:
  // Each terminal has a tmux server of its own (a server that is still going away must not
  // take the next session).
  Terminal(const std::string& lang, const std::string& args)
      : tmux_("tmux -L brisco-dialog-" + std::to_string(getpid()) + "-" +
              std::to_string(++count_) + " ") {
    const std::string cmd = "env LANG=" + lang + " LC_ALL= LC_MESSAGES= " + BRISCO_DIALOG_PATH +
                            " " + args + "; echo exit=$?; sleep 30";
    Shell("env LANG=C.UTF-8 " + tmux_ + "new-session -d -s d -x 120 -y 50 '" + cmd + "'");
  }
  ~Terminal() { Shell(tmux_ + "kill-server"); }

  std::string Screen() { return Shell(tmux_ + "capture-pane -p -S -100 -t d"); }
  // Waits until `times` lines of the screen begin with `what` (bounded).
  std::string WaitFor(const std::string& what, size_t times = 1) {
    std::string screen;
    for (int i = 0; i < 200; ++i) {
      screen = Screen();
      if (Lines(screen, what) >= times) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "\"" << what << "\" (" << times << "x) not on the screen:\n" << screen;
    return screen;
  }
  void Keys(const std::string& keys) { Shell(tmux_ + "send-keys -t d " + keys); }

 private:
  static inline int count_ = 0;
  std::string tmux_;
};

struct ChangePinScreen {
  const char* lang;
  const char* buttons;
  const char* caption;
  const char* newPin;
  const char* confirm;
  const char* mismatch;
};

TEST(TerminalDialogs, ChangePinWithAWrongConfirmationAsksAgain) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const ChangePinScreen cases[] = {
      {"en_US.UTF-8", "[Change: Enter]", "== Change PIN ==", "New PIN:", "Confirm New PIN:",
       "[brisco-dialog] The PINs do not match!"},
      {"es_ES.UTF-8", "[Cambiar: Intro]", "== Cambiar PIN ==", "Nuevo PIN:", "Confirmar nuevo PIN:",
       "[brisco-dialog] Los PINs no concuerdan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Terminal t(c.lang, "change");
    t.WaitFor(c.caption);
    t.Keys("1111 Enter");
    t.WaitFor(c.newPin);
    t.Keys("2222 Enter");
    t.WaitFor(c.confirm);
    t.Keys("3333 Enter");
    t.WaitFor(c.buttons);
    t.Keys("Enter");
    t.WaitFor(c.mismatch);
    t.Keys("Enter");  // the message box's OK
    t.WaitFor(c.newPin, 2);  // asked again, from the new PIN on
    t.Keys("2468 Enter");
    t.WaitFor(c.confirm, 2);
    t.Keys("2468 Enter");
    t.WaitFor(c.buttons, 2);
    t.Keys("Enter");
    const std::string screen = t.WaitFor("exit=");
    EXPECT_NE(screen.find("result=1 old=4 new=4"), std::string::npos) << screen;
    for (const char* pin : {"1111", "2222", "3333", "2468"}) {
      EXPECT_EQ(screen.find(pin), std::string::npos) << pin << " was shown:\n" << screen;
    }
  }
}

TEST(TerminalDialogs, KeyFieldFiltersAndEscapeCancels) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  {
    Terminal t("C.UTF-8", "key");
    t.WaitFor("Key Value (hex input):");
    t.Keys("a1g Enter");
    t.WaitFor("(!) [Error] Only hex values are allowed!");
    t.Keys("Enter");
    t.WaitFor("= a1");
    t.Keys("Enter");
    EXPECT_NE(t.WaitFor("exit=").find("result=1 key=2"), std::string::npos) << t.Screen();
  }
  {
    Terminal t("C.UTF-8", "verify");
    t.WaitFor("PIN Value:");
    t.Keys("12 Escape");
    EXPECT_NE(t.WaitFor("exit=").find("result=2 pin=0"), std::string::npos) << t.Screen();
  }
}

// A cursor key sends Esc and more: read whole, it is neither Cancel nor typed text, and the
// PIN typed after it stays hidden.
TEST(TerminalDialogs, CursorKeysInAPinFieldAreIgnored) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  Terminal t("C.UTF-8", "verify");
  t.WaitFor("PIN Value:");
  t.Keys("12 Left Up 34 Enter");
  t.WaitFor("[OK: Enter]");
  t.Keys("Enter");
  const std::string screen = t.WaitFor("exit=");
  EXPECT_NE(screen.find("result=1 pin=4"), std::string::npos) << screen;
  for (const char* shown : {"12", "34", "[A", "[D"}) {
    EXPECT_EQ(screen.find(shown), std::string::npos) << shown << " was shown:\n" << screen;
  }
}

}  // namespace
