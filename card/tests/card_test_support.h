// Shared fixture of the card tests: the in-process resource manager with one reader, a
// registry hive of the test's own for the path settings, the reader context, and the
// debugger output captured (the log's mirror and the APDU trace).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "card/tests/reader_context_for_tests.h"
#include "card/smart_card.h"
#include "os/codepage.h"
#include "os/debug_output.h"
#include "os/pcsc.h"
#include "os/registry.h"
#include "os/tests/test_support.h"
#include "platform/log.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"
#include "sim/tests/scripted_card_gtest.h"

namespace cardtest {

using sim::Bytes;
using sim::Hex;
using sim::ScriptStep;

inline const wchar_t kReader[] = L"Test Reader 00 00";

inline const Bytes kAtrSicrypt = Hex("3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82 90 00 92");
inline const Bytes kAtrMifare = Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");
inline const Bytes kAtrDesfire = Hex("3B 81 80 01 80 80");
inline const Bytes kAtrQvba = Hex("3B FA 13 00 00 81 31 FE 45 51 56 42 41 2D 4A 43 4F 50 33 EE");

inline std::string Narrow(const wchar_t* w) { return os::WideToMultiByte(CP_UTF8, w); }

// One row of a family's table: an operation on a scripted card with the exact commands
// the card must receive, and what the operation must report.
template <typename Card>
struct CardCase {
  std::string name;
  std::function<bool(Card&)> run;  // the operation (1/true as true)
  std::vector<ScriptStep> steps;   // after the connection; exact bytes
  bool result;
  std::string status;  // expected wsStatusText ("" = left empty)
  std::string detail;  // expected wsDetailText
  int retries = -1;    // expected iRetries (-1: not checked)
  std::function<void(Card&)> prepare = nullptr;  // PINs, strings
  std::string logLine = "";                        // a line the log must hold
  int empty = -1;  // the empty-card flag afterwards (-1: not checked)
};

class CardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<os_test::TempDir>("card");
    // The log file and the hive go to the test's own system root; the log is on.
    systemRoot_ = std::make_unique<os_test::ScopedEnv>("VORNIK_SYSTEM_ROOT", root_->path().c_str());
    vornik::SetLogSwitch(true);
    os::HiveRegistryOptions options;
    options.systemRoot = root_->path().string();
    registry_ = os::MakeHiveRegistry(options);
    previousRegistry_ = os::SetRegistry(registry_.get());
    previousPcsc_ = os::SetPcsc(&rm_);
    ASSERT_TRUE(rm_.AddReader(kReader));
    g_bEmptyCardReset();
    reader_ = std::make_unique<TestReaderContext>();
  }
  void TearDown() override {
    reader_.reset();
    os::SetPcsc(previousPcsc_);
    os::SetRegistry(previousRegistry_);
    registry_.reset();
    vornik::SetLogSwitch(false);
    systemRoot_.reset();
    root_.reset();
  }
  static void g_bEmptyCardReset() { vornik::g_bEmptyCard = false; }

  // A family path value under SOFTWARE\Quorvane\Logon.
  void SetPath(const wchar_t* name, const Bytes& value) {
    HKEY key = nullptr;
    ASSERT_EQ(os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvane\\Logon", 0,
                                             nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(os::Registry().RegSetValueExW(key, name, 0, REG_BINARY, value.data(),
                                            static_cast<DWORD>(value.size())),
              0);
    os::Registry().RegCloseKey(key);
  }

  std::shared_ptr<sim::ScriptedCard> InsertScripted(const Bytes& atr, std::vector<ScriptStep> steps) {
    auto card = std::make_shared<sim::ScriptedCard>(atr, std::move(steps));
    EXPECT_TRUE(rm_.InsertCard(kReader, card));
    return card;
  }

  // Connects the card object, detects the type (which fills its ATR) and checks it.
  void Connect(vornik::CSmartCard& card, BYTE expectedType) {
    card.pReader = reader_->get();
    ASSERT_EQ(card.ConnectCard(kReader, false), 1);
    ASSERT_EQ(card.DetermineCardType(), expectedType);
  }

  // Runs one row of a family's table on a fresh scripted card (the path settings are the
  // caller's), then removes the card.
  template <typename Card>
  void RunCase(const CardCase<Card>& row, const Bytes& atr, BYTE type);

  std::string DebugText() const { return Narrow(debug_.Text().c_str()); }
  // The log file as written so far.
  std::string LogFileText() const {
    std::ifstream in(os::WideToMultiByte(CP_UTF8, vornik::LogFilePath()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  sim::ResourceManager rm_;
  os::DebugOutputCapture debug_;
  std::unique_ptr<TestReaderContext> reader_;

 private:
  std::unique_ptr<os_test::TempDir> root_;
  std::unique_ptr<os_test::ScopedEnv> systemRoot_;
  std::unique_ptr<os::RegistryApi> registry_;
  os::RegistryApi* previousRegistry_ = nullptr;
  os::PcscApi* previousPcsc_ = nullptr;
};

template <typename Card>
void CardFixture::RunCase(const CardCase<Card>& row, const Bytes& atr, BYTE type) {
  SCOPED_TRACE(row.name);
  debug_.Clear();
  vornik::g_bEmptyCard = false;
  auto script = InsertScripted(atr, row.steps);
  {
    Card card;
    Connect(card, type);
    if (row.prepare) row.prepare(card);
    EXPECT_EQ(row.run(card), row.result);
    EXPECT_TRUE(simtest::Verified(*script));
    EXPECT_EQ(Narrow(card.wsStatusText), row.status);
    EXPECT_EQ(Narrow(card.wsDetailText), row.detail);
    if (row.retries >= 0) {
      EXPECT_EQ(card.iRetries, row.retries);
    }
    if (!row.logLine.empty()) {
      EXPECT_NE(DebugText().find(row.logLine), std::string::npos) << row.logLine;
    }
    if (row.empty >= 0) {
      EXPECT_EQ(vornik::g_bEmptyCard.load(), row.empty == 1);
    }
  }
  rm_.RemoveCard(kReader);
}

// An emulator behind a recording wrapper: every command is kept, and the answer to the
// n-th command that starts with a given prefix can be replaced (a refusal or a damaged
// answer that the emulator itself would not give).
class RecordingCard : public sim::Card {
 public:
  explicit RecordingCard(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) {}

  // occurrence 1 is the first matching command. replaceOnly: the emulator does not see it.
  void Override(const std::string& prefix, const std::string& answer, int occurrence = 1) {
    overrides_.push_back({Hex(prefix), Hex(answer), occurrence, 0});
  }
  Bytes Atr() const override { return inner_->Atr(); }
  Bytes Transmit(const Bytes& apdu) override {
    commands.push_back(apdu);
    for (auto& o : overrides_) {
      if (apdu.size() >= o.prefix.size() && std::equal(o.prefix.begin(), o.prefix.end(), apdu.begin()) &&
          ++o.seen == o.occurrence) {
        return o.answer;
      }
    }
    return inner_->Transmit(apdu);
  }
  void Reset() override { inner_->Reset(); }
  sim::Card& inner() { return *inner_; }

  std::vector<Bytes> commands;

 private:
  struct Entry {
    Bytes prefix, answer;
    int occurrence, seen;
  };
  std::shared_ptr<sim::Card> inner_;
  std::vector<Entry> overrides_;
};

// The commands match the expected hex texts one by one ("??" any byte).
inline ::testing::AssertionResult CommandsAre(const std::vector<Bytes>& got,
                                              const std::vector<std::string>& expected) {
  for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    if (i >= got.size()) return ::testing::AssertionFailure() << "command " << i + 1 << " not sent: " << expected[i];
    if (i >= expected.size())
      return ::testing::AssertionFailure() << "command " << i + 1 << " not expected: " << sim::ToHex(got[i]);
    const sim::ScriptStep step(expected[i], "", "");
    bool same = step.command.size() == got[i].size();
    for (size_t k = 0; same && k < got[i].size(); ++k) {
      same = step.wildcard[k] || step.command[k] == got[i][k];
    }
    if (!same) {
      return ::testing::AssertionFailure() << "command " << i + 1 << ": expected " << expected[i]
                                           << ", received " << sim::ToHex(got[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::string Repeat(const std::string& byte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + byte;
  return s;
}

inline std::vector<ScriptStep> Steps(std::initializer_list<std::vector<ScriptStep>> parts) {
  std::vector<ScriptStep> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace cardtest
