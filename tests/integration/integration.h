// Shared pieces of the integration tests: the process's private pcscd (started at first
// use, restarted when a test stopped it), running programs with their output, hex.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "sim/card.h"
#include "sim/scripted_card.h"
#include "tests/integration/pcscd_harness.h"

namespace itest {

// The private daemon of this test process, running; null (with *why) when it cannot run
// here. Not being root is a reason to skip; a missing package or a daemon that does not
// come up is a failure.
inline PrivatePcscd& ProcessDaemon() {
  static PrivatePcscd* daemon = new PrivatePcscd();  // stopped by Cleanup, never destroyed
  return *daemon;
}

// Stops the daemon after the last test and removes the process directory when every test
// passed (it holds the daemon's and the cards' logs otherwise).
class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    ProcessDaemon().Stop();
    const std::string& dir = ProcessDirectory();
    if (!dir.empty() && ::testing::UnitTest::GetInstance()->Passed()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    } else if (!dir.empty()) {
      std::fprintf(stderr, "integration test files kept in %s\n", dir.c_str());
    }
  }
};
inline ::testing::Environment* const kCleanup =
    ::testing::AddGlobalTestEnvironment(new Cleanup);

inline PrivatePcscd* Daemon(std::string* why, bool* skip) {
  PrivatePcscd* daemon = &ProcessDaemon();
  *skip = false;
  const std::string unavailable = PrivatePcscd::Unavailable();
  if (!unavailable.empty()) {
    *why = unavailable;
    *skip = ::geteuid() != 0;
    return nullptr;
  }
  if (daemon->Running()) return daemon;
  if (!daemon->Start(why)) return nullptr;
  return daemon;
}

// Gives the daemon or ends the test (skip or failure, see Daemon).
#define ITEST_REQUIRE_DAEMON(var)                        \
  std::string var##_why;                                 \
  bool var##_skip = false;                               \
  ::itest::PrivatePcscd* var = ::itest::Daemon(&var##_why, &var##_skip); \
  if (var == nullptr) {                                  \
    if (var##_skip) GTEST_SKIP() << var##_why;           \
    FAIL() << var##_why;                                 \
  }

struct RunResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output
};

// Runs argv (argv[0] a path), collecting standard output; standard error goes to
// errPath when given.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& errPath = "") {
  int pipeFd[2];
  RunResult result;
  if (::pipe(pipeFd) != 0) return result;
  const std::string errFile = errPath.empty() ? "/dev/null" : errPath;
  const pid_t pid = Spawn(argv, ChildEnvironment(), errFile, [&pipeFd] {
    ::dup2(pipeFd[1], 1);
    return true;
  });
  ::close(pipeFd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFd[0], buf, sizeof(buf))) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

inline std::string Hex(const uint8_t* p, size_t n) { return HexText(p, n, ""); }

inline std::string Hex(const sim::Bytes& b) { return Hex(b.data(), b.size()); }

inline sim::Bytes FromHex(const std::string& text) { return sim::Hex(text); }

// A fresh directory under the process directory, for one test's files.
inline std::string TestDirectory() {
  std::string templ = ProcessDirectory() + "/test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

inline std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

}  // namespace itest
