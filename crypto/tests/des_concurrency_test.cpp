// The tables of the block function are built on the first KeyInit of the process. Many
// threads making that first call at once must all see complete tables, with no data race
// (ThreadSanitizer reports one if the one-time build is not synchronised).
//
// Meaningful only in a process where nothing has called the DES functions yet: ctest runs
// each test of this program in its own process.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "crypto/des.h"
#include "crypto/tests/hex.h"

namespace {

using crypto_test::Hex;
using crypto_test::ToHex;

TEST(DesConcurrency, FirstKeyInitFromManyThreads) {
  constexpr int kThreads = 16;
  const auto key = Hex("0123456789ABCDEF");
  const std::string text = "Now is the time for all ";

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::array<int, kDesScheduleInts> schedule{};
      if (KeyInit(key.data(), 8, 0, schedule.data()) != 0) return;
      uint8_t out[24];
      if (DES_ECB(reinterpret_cast<const uint8_t*>(text.data()), 24, out, schedule.data()) != 0) {
        return;
      }
      results[t] = ToHex(out, sizeof out);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], "3FA40E8A984D4815" "6A271787AB8883F9" "893D51EC4B563B53") << "thread " << t;
  }
}

}  // namespace
