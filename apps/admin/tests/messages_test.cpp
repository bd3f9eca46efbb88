// vornik-admin's failures as a person reads them: one line each, an argument's bytes all
// visible, and a registry status in words with its number.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/admin/commands.h"
#include "os/registry.h"
#include "os/tests/test_support.h"

namespace admin {
namespace {

// The hive registry, with reads or writes of values failing with a given status (as a
// hive that another process keeps locked, or a full disk, makes them fail).
class FailingRegistry final : public os::RegistryApi {
 public:
  // Holds a plain reference, so the wrapped registry must outlive this object.
  explicit FailingRegistry(os::RegistryApi& real) : real_(real) {}
  // ERROR_SUCCESS lets calls through to the hive. With any other status the call returns that
  // status at once and the hive is not touched.
  LSTATUS failWrites = ERROR_SUCCESS;
  LSTATUS failReads = ERROR_SUCCESS;

  LSTATUS RegOpenKeyExW(HKEY k, LPCWSTR s, DWORD o, REGSAM m, PHKEY r) override {
    return real_.RegOpenKeyExW(k, s, o, m, r);
  }
  LSTATUS RegCreateKeyExW(HKEY k, LPCWSTR s, DWORD v, LPWSTR c, DWORD o, REGSAM m,
                          const LPSECURITY_ATTRIBUTES a, PHKEY r, LPDWORD d) override {
    return real_.RegCreateKeyExW(k, s, v, c, o, m, a, r, d);
  }
  // Reads fail only here, at the value. Opening and creating keys still reach the real hive, so an
  // injected status shows up in a value access and not in an earlier step.
  LSTATUS RegQueryValueExW(HKEY k, LPCWSTR n, LPDWORD v, LPDWORD t, LPBYTE d, LPDWORD c) override {
    return failReads != ERROR_SUCCESS ? failReads : real_.RegQueryValueExW(k, n, v, t, d, c);
  }
  LSTATUS RegSetValueExW(HKEY k, LPCWSTR n, DWORD v, DWORD t, const BYTE* d, DWORD c) override {
    return failWrites != ERROR_SUCCESS ? failWrites : real_.RegSetValueExW(k, n, v, t, d, c);
  }
  LSTATUS RegCloseKey(HKEY k) override { return real_.RegCloseKey(k); }
  LSTATUS RegConnectRegistryW(LPCWSTR m, HKEY k, PHKEY r) override {
    return real_.RegConnectRegistryW(m, k, r);
  }
  LSTATUS RegLoadAppKeyW(LPCWSTR f, PHKEY r, REGSAM m, DWORD o, DWORD v) override {
    return real_.RegLoadAppKeyW(f, r, m, o, v);
  }
  DWORD FormatMessageW(DWORD f, LPCVOID s, DWORD id, DWORD l, LPWSTR b, DWORD n, va_list* a) override {
    return real_.FormatMessageW(f, s, id, l, b, n, a);
  }

 private:
  os::RegistryApi& real_;
};

class AdminMessages : public ::testing::Test {
 protected:
  // The order matters: the hive is made on the temporary root, then wrapped, then installed for
  // the process. SetRegistry hands back the registry it replaces, which TearDown needs.
  void SetUp() override {
    os::HiveRegistryOptions options;
    options.systemRoot = root_.path().string();
    hive_ = os::MakeHiveRegistry(options);
    failing_ = std::make_unique<FailingRegistry>(*hive_);
    previous_ = os::SetRegistry(failing_.get());
  }
  // gtest runs this before the fixture's members are destroyed, so the installed pointer does not
  // outlive failing_ and hive_.
  void TearDown() override { os::SetRegistry(previous_); }

  struct Result {
    int code;
    std::string err;
  };
  Result Admin(std::vector<std::string> args) {
    // The program name goes in before the pointers are taken: argv points into the strings of
    // args, and an insert afterwards could move them.
    args.insert(args.begin(), "vornik-admin");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream o, e;
    // The callback that would supply a secret returns false, so no test here waits for input. What
    // goes to o is dropped; the tests look only at the exit code and err.
    const int code = admin::Run(static_cast<int>(argv.size()), argv.data(), o, e, false,
                                [](const char*, os::SecretBytes*) { return false; });
    return {code, e.str()};
  }

  // Declaration order counts: root_ comes first because systemRoot_ is built from its path, and
  // failing_ follows hive_ so that the wrapper is destroyed before what it refers to.
  os_test::TempDir root_{"admin-messages"};
  os_test::ScopedEnv systemRoot_{"VORNIK_SYSTEM_ROOT", root_.path().c_str()};
  std::unique_ptr<os::RegistryApi> hive_;
  std::unique_ptr<FailingRegistry> failing_;
  os::RegistryApi* previous_ = nullptr;
};

TEST_F(AdminMessages, RegistryFailuresInWords) {
  struct Case {
    const char* name;
    LSTATUS writes, reads;
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {"a hive locked by another process", ERROR_BUSY, ERROR_SUCCESS, {"config", "set", "Debug", "1"},
       "vornik-admin: \"Debug\" cannot be written: the registry is locked by another process (error 170)\n"},
      {"a full disk", ERROR_DISK_FULL, ERROR_SUCCESS, {"config", "set", "SICRYPT", "50005001"},
       "vornik-admin: \"SICRYPT\" cannot be written: the disk is full (error 112)\n"},
      {"a damaged hive", ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT, {"config", "get", "Debug"},
       "vornik-admin: \"Debug\" cannot be read: the hive file is damaged (error 1015)\n"},
  };
  for (const Case& c : kCases) {
    // Both statuses are set in each round, so the full disk of the second case does not linger
    // into the third, which fails only reads.
    failing_->failWrites = c.writes;
    failing_->failReads = c.reads;
    const Result r = Admin(c.args);
    EXPECT_EQ(r.code, 1) << c.name;
    // The whole text is compared, final newline included, so a second line or a missing error
    // number fails the case.
    EXPECT_EQ(r.err, c.message) << c.name;
  }
}

TEST_F(AdminMessages, ArgumentsAreEchoedOnOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The text as it must appear, already escaped: a newline in the argument is expected as a
    // backslash and an n, the byte 0x1B as the four characters \x1B.
    std::string shown;
    size_t lines;  // CLI11 adds a line of its own: "Run with --help for more information."
  } kCases[] = {
      {"a value name", {"config", "get", "Debug\nvornik-admin: done"}, "\"Debug\\nvornik-admin: done\"", 1},
      {"a terminal sequence", {"config", "get", "\x1b]0;owned\x07"}, "\"\\x1B]0;owned\\x07\"", 1},
      {"an argument CLI11 refuses", {"config", "get", "Debug", "extra\nvornik-admin: done"},
       "extra\\nvornik-admin: done", 2},
  };
  for (const Case& c : kCases) {
    const Result r = Admin(c.args);
    // Any nonzero code passes here, where the test above wants exactly 1.
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.name << ": " << r.err;
    // A newline echoed raw would raise this count, for instance from 1 to 2 for the value name,
    // and so let an argument forge a line of output.
    EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), c.lines) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace admin
