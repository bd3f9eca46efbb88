// A table of command steps run against an emulated card, each with its expected answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/scripted_card.h"

namespace sim::steps {

struct Step {
  std::string command;
  std::string response;  // data and status word
  std::string what;
};

// Runs the steps in order; every mismatch is reported with its step.
inline void RunSteps(Card& card, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool ok = true;
    const Bytes command = Hex(s.command, &ok);
    ASSERT_TRUE(ok || s.command.empty()) << "bad hex in step " << i;
    EXPECT_EQ(ToHex(card.Transmit(command)), ToHex(Hex(s.response)))
        << "step " << i << ": " << s.what << " (" << s.command << ")";
  }
}

inline std::string Repeat(const std::string& hexByte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hexByte + " ";
  return out;
}

}  // namespace sim::steps
