// Debugger output: silent unless configured, appended to a file or stderr, readable by a
// capture, and whole per call from many threads.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/debug_output.h"
#include "os/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

class DebugOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = os_test::MakeTempDir("dbgout");
    ASSERT_FALSE(dir_.empty());
    env_.emplace("VORNIK_DEBUG_OUTPUT");
  }

  void TearDown() override {
    env_.reset();
    os::ReloadDebugOutputTarget();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Target(const char* value) {
    if (value == nullptr) {
      ::unsetenv("VORNIK_DEBUG_OUTPUT");
    } else {
      ::setenv("VORNIK_DEBUG_OUTPUT", value, 1);
    }
    os::ReloadDebugOutputTarget();
  }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
  std::optional<os_test::ScopedEnv> env_;
};

TEST_F(DebugOutputTest, SilentUnlessConfigured) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    Target(value);
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(L"MyThreadProcCardWatch\n");
    OutputDebugStringA("Card present!\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DebugOutputTest, AppendsToTheNamedFileAsUtf8) {
  const fs::path file = dir_ / "debug.txt";
  { std::ofstream(file) << "earlier\n"; }
  Target(file.c_str());
  OutputDebugStringW(L"A card has been inserted!\n");
  OutputDebugStringW(L"Gr\u00fc\u00dfe \u20ac");  // no line break added
  OutputDebugStringA("\xe4\n");                     // ANSI (Windows-1252) a-umlaut
  EXPECT_EQ(Slurp(file),
            "earlier\nA card has been inserted!\nGr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\xc3\xa4\n");
}

TEST_F(DebugOutputTest, WritesToStderrWhenAsked) {
  Target("stderr");
  ::testing::internal::CaptureStderr();
  OutputDebugStringW(L"Card has been removed!\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Card has been removed!\n");
}

TEST_F(DebugOutputTest, CaptureSeesEachTextAndRestoresTheSinkBefore) {
  Target(nullptr);
  os::DebugOutputCapture outer;
  OutputDebugStringW(L"one\n");
  {
    os::DebugOutputCapture inner;
    OutputDebugStringW(L"two");
    OutputDebugStringA("three\n");
    OutputDebugStringW(nullptr);
    OutputDebugStringA(nullptr);
    EXPECT_EQ(inner.Texts(), (std::vector<std::wstring>{L"two", L"three\n"}));
  }
  OutputDebugStringW(L"four\n");
  EXPECT_EQ(outer.Text(), L"one\nfour\n");
  outer.Clear();
  EXPECT_TRUE(outer.Texts().empty());
}

TEST_F(DebugOutputTest, TextsFromManyThreadsArriveWhole) {
  const fs::path file = dir_ / "threads.txt";
  Target(file.c_str());
  os::DebugOutputCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::wstring line = L"thread " + std::to_wstring(t) + L" line " +
                                  std::to_wstring(i) + L" " + std::wstring(40, L'x') + L"\n";
        OutputDebugStringW(line.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(capture.Texts().size(), static_cast<size_t>(kThreads * kLines));
  std::istringstream in(Slurp(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 41), " " + std::string(40, 'x')) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
