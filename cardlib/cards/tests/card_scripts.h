// Tables of scripted cases for the card and module classes: each case is a script of
// expected commands and answers and an operation run against it; the operation's result
// and the script's verdict are checked (a refused argument has an empty script: nothing
// may be sent).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/reader/tests/brisco_test_support.h"
#include "sim/scripted_card.h"
#include "sim/tests/scripted_card_gtest.h"

namespace brisco_test {

inline constexpr const wchar_t* kScriptReader = L"Sim Reader 0";

template <typename T>
struct ScriptedCase {
  const char* what;
  std::vector<sim::ScriptStep> steps;
  std::function<bool(T&)> run;  // the operation; further expectations inside
  bool result;
};

// "AB CD" -> L"ABCD" and back, for texts the classes take and give.
inline std::wstring W(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// n bytes counting up from `first`, as hex text separated by spaces.
inline std::string Seq(int n, int first = 0) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof(b), "%02X ", (first + i) & 0xFF);
    text += b;
  }
  return text;
}

// The same bytes as one hex text without spaces.
inline std::wstring SeqText(int n, int first = 0) {
  std::wstring text;
  for (char c : Seq(n, first)) {
    if (c != ' ') text.push_back(static_cast<wchar_t>(c));
  }
  return text;
}

class CardScripts : public SimPcsc {
 protected:
  void SetUp() override {
    SimPcsc::SetUp();
    ASSERT_TRUE(rm.AddReader(kScriptReader));
  }

  template <typename T>
  void Run(const std::vector<ScriptedCase<T>>& cases, const sim::Bytes& atr = kSicryptAtr) {
    for (const ScriptedCase<T>& c : cases) {
      SCOPED_TRACE(c.what);
      rm.RemoveCard(kScriptReader);
      auto script = std::make_shared<sim::ScriptedCard>(atr, c.steps);
      ASSERT_TRUE(rm.InsertCard(kScriptReader, script));
      T card;
      ASSERT_TRUE(card.ConnectCard(kScriptReader, 0));
      EXPECT_EQ(c.run(card), c.result);
      EXPECT_TRUE(simtest::Verified(*script));
      card.DisConnectCard();
    }
  }

  // Every operation of a class refuses to run without a connection.
  template <typename T>
  void Unconnected(const std::vector<std::function<bool(T&)>>& operations) {
    T card;
    for (size_t i = 0; i < operations.size(); ++i) EXPECT_FALSE(operations[i](card)) << i;
    EXPECT_EQ(rm.HandleCount(), 0u);
  }
};

}  // namespace brisco_test
