// COM helpers without COM: SHStrDupW into task memory, and interlocked counters.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/com.h"

namespace {

TEST(ShStrDupTest, CopiesIntoTaskMemoryAndRefusesNulls) {
  const LPCWSTR cases[] = {L"", L"Please present your logon token!", L"Gr\u00fc\u00dfe \U0001F600"};
  for (const LPCWSTR src : cases) {
    LPWSTR dup = nullptr;
    ASSERT_EQ(SHStrDupW(src, &dup), S_OK);
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup, src);
    EXPECT_STREQ(dup, src);
    CoTaskMemFree(dup);
  }
  LPWSTR dup = reinterpret_cast<LPWSTR>(0x1);
  EXPECT_EQ(SHStrDupW(nullptr, &dup), E_INVALIDARG);
  EXPECT_EQ(dup, nullptr);  // never left dangling
  EXPECT_EQ(SHStrDupW(L"x", nullptr), E_INVALIDARG);
  CoTaskMemFree(nullptr);
}

TEST(InterlockedTest, CountersStayExactUnderThreads) {
  LONG volatile counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        InterlockedIncrement(&counter);
        InterlockedIncrement(&counter);
        InterlockedDecrement(&counter);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(InterlockedTest, ReturnValuesAreThoseOfWindows) {
  LONG volatile v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);             // the new value
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);           // the old value
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 3), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);  // match: swapped
  EXPECT_EQ(v, 1);
  LONG volatile zero = 1;
  EXPECT_EQ(InterlockedDecrement(&zero), 0);  // last Release sees 0
}

TEST(InterlockedTest, OnlyOneThreadWinsACompareExchange) {
  LONG volatile flag = 0;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (InterlockedCompareExchange(&flag, 1, 0) == 0) ++winners;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
