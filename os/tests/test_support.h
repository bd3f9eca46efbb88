// Small fixtures shared by the os/ tests: a temporary directory of the test's own and a
// scoped environment variable.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "os/registry.h"

namespace os_test {

// A fresh directory "<prefix>-XXXXXX" under $VORNIK_TEST_TMP (the build's test folder
// under ctest), else the system's temporary folder. Empty, with a test failure, when it
// cannot be made.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("VORNIK_TEST_TMP");
  const fs::path root =
      base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string pattern = (root / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return {};
  }
  return pattern;
}

// A temporary directory that is removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file of the directory; returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Remembers an environment variable and puts its state back at the end of the scope; the
// two-argument form also sets it (value) or removes it (null) at once.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A registry clock that moves only when a wait pauses (or the test advances it): what the
// registry's waits add up to, without sleeping.
class FakeRegistryClock final : public os::RegistryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Pause(std::chrono::microseconds d) override {
    now_ += d;
    waited_ += d;
    std::this_thread::yield();
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }
  // The time paused since the last call.
  std::chrono::microseconds TakeWaited() { return std::exchange(waited_, std::chrono::microseconds(0)); }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::chrono::microseconds waited_{0};
};

// Runs cmd in the shell; its standard output and error together.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace os_test
