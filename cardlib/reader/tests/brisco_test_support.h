// Fixtures of the brisco tests: the in-process resource manager installed as the
// process's PC/SC for one test, the debugger output captured, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/debug_output.h"
#include "os/events.h"
#include "os/pcsc.h"
#include "os/thread.h"
#include "sim/resource_manager.h"
#include "sim/scripted_card.h"

namespace brisco_test {

// The SICRYPT emulator's ATR, first in the card database.
inline const sim::Bytes kSicryptAtr =
    sim::Hex("3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82 90 00 92");

class SimPcsc : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = os::SetPcsc(&rm); }
  void TearDown() override { os::SetPcsc(previous_); }

  // The debugger output since the test began (or the last Clear), in one piece.
  std::wstring Output() const { return debug.Text(); }
  bool Wrote(const std::wstring& text) const {
    const auto texts = debug.Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  sim::ResourceManager rm;
  os::DebugOutputCapture debug;

 private:
  os::PcscApi* previous_ = nullptr;
};

// Polls until condition holds, for at most `limit`.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The exit code of a thread once it has ended (bounded wait); STILL_ACTIVE if it has not.
inline DWORD ExitCodeAfterEnd(HANDLE thread) {
  if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  return GetExitCodeThread(thread, &code) ? code : STILL_ACTIVE;
}

}  // namespace brisco_test
