// The interactive screen as a person uses it: the host in a terminal (tmux), the PIN typed
// at the prompt, the screen read back.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "os/tests/test_support.h"

namespace {

using os_test::Shell;

TEST(Interactive, TypesThePinAndSeesTheLogon) {
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  e2e::TempDir dir;
  std::string accounts = dir.File("accounts", e2e::AccountLine("demo", "VORNIK", "Demo-Passw0rd"));
  std::string password = dir.File("password", "Demo-Passw0rd\n");
  const std::string tmux = "tmux -L vornik-e2e-" + std::to_string(getpid()) + " ";
  std::string host = e2e::Quote(LOGONUI_PATH) + " --library " + e2e::Quote(VORNIK_LIBRARY_PATH) +
                     " --sim --insert --accounts " + e2e::Quote(accounts) +
                     " --enroll 'VORNIK\\demo' --enroll-password-file " + e2e::Quote(password) +
                     " --system-root " + e2e::Quote(dir.Path() + "/root") + " 2>" +
                     e2e::Quote(dir.Path() + "/stderr") + "; echo exit=$?; sleep 30";
  Shell(tmux + "new-session -d -s logon -x 100 -y 40 " + e2e::Quote(host));
  auto waitFor = [&](const std::string& text) {
    std::string screen;
    for (int i = 0; i < 200; ++i) {
      screen = Shell(tmux + "capture-pane -p -t logon");
      if (screen.find(text) != std::string::npos) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "\"" << text << "\" not on the screen:\n" << screen;
    return screen;
  };
  // The emulated card's family and PIN stay in the help line (the demo's banner is gone).
  std::string screen = waitFor("Please enter your PIN!");
  EXPECT_NE(screen.find("PIN:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Card: sicrypt, PIN 12345678"), std::string::npos) << screen;
  Shell(tmux + "send-keys -t logon 1234");
  screen = waitFor("PIN: ****");
  Shell(tmux + "send-keys -t logon 5678 Enter");
  screen = waitFor("Successful Logon!");
  // What was typed is masked: no digit appears on the field's line.
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("PIN: ") == std::string::npos || line.find("Card:") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(line.find_first_of("0123456789"), std::string::npos) << "the PIN is shown:\n"
                                                                  << screen;
  }
  Shell(tmux + "send-keys -t logon F10");
  screen = waitFor("exit=");
  EXPECT_NE(screen.find("exit=0"), std::string::npos)
      << screen << "\n" << std::ifstream(dir.Path() + "/stderr").rdbuf();
  Shell(tmux + "kill-server");
}

}  // namespace
