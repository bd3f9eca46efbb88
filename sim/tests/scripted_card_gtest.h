// GoogleTest's form of a scripted card's verdict: EXPECT_TRUE(simtest::Verified(card))
// prints, on failure, the first step that went wrong.
#pragma once

#include <gtest/gtest.h>

#include "sim/scripted_card.h"

namespace simtest {

inline ::testing::AssertionResult Verified(const sim::ScriptedCard& card) {
  const std::string error = card.Error();
  if (error.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error;
}

}  // namespace simtest
