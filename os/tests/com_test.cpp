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
  EXPECT_EQ(v, 5);
  LONG volatile zero = 1;
  EXPECT_EQ(InterlockedDecrement(&zero), 0);  // last Release sees 0
}

TEST(HresultTest, ConversionMacrosTestTheSignOf32Bits) {
  struct Case {
    uint32_t win32;     // the value as a 32-bit Win32 code or HRESULT
    HRESULT fromWin32;  // HRESULT_FROM_WIN32
    bool succeeded;     // SUCCEEDED of the value taken as an HRESULT
    int code;           // HRESULT_CODE of that
  };
  const Case cases[] = {
      {0u, S_OK, true, 0},                                        // ERROR_SUCCESS
      {5u, E_ACCESSDENIED, true, 5},                              // ERROR_ACCESS_DENIED
      {14u, E_OUTOFMEMORY, true, 14},                             // ERROR_OUTOFMEMORY
      {1015u, static_cast<HRESULT>(0x800703F7u), true, 1015},     // ERROR_REGISTRY_CORRUPT
      {0x7FFFFFFFu, static_cast<HRESULT>(0x8007FFFFu), true, 0xFFFF},
      {0x80000000u, static_cast<HRESULT>(0x80000000u), false, 0},
      {0x80090005u, static_cast<HRESULT>(0x80090005u), false, 5},   // NTE_BAD_DATA stays
      {0x8010002Fu, static_cast<HRESULT>(0x8010002Fu), false, 0x2F},  // SCARD_E_COMM_DATA_LOST
      {0x80070005u, E_ACCESSDENIED, false, 5},
      {0xFFFFFFFFu, static_cast<HRESULT>(0xFFFFFFFFu), false, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.win32);
    EXPECT_EQ(HRESULT_FROM_WIN32(c.win32), c.fromWin32);
    // The same value held as a LONG or as a 64-bit long converts alike.
    EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<LONG>(c.win32)), c.fromWin32);
    EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<long long>(c.win32)), c.fromWin32);
    EXPECT_EQ(SUCCEEDED(c.win32), c.succeeded);
    EXPECT_EQ(FAILED(c.win32), !c.succeeded);
    EXPECT_EQ(SUCCEEDED(static_cast<long long>(c.win32)), c.succeeded);
    EXPECT_EQ(HRESULT_CODE(c.win32), c.code);
    EXPECT_TRUE(FAILED(c.fromWin32) || c.fromWin32 == S_OK);
  }
  // An NTSTATUS gets the facility-NT bit: STATUS_LOGON_FAILURE, STATUS_ACCESS_DENIED.
  EXPECT_EQ(HRESULT_FROM_NT(0xC000006Du), static_cast<HRESULT>(0xD000006Du));
  EXPECT_EQ(HRESULT_FROM_NT(static_cast<NTSTATUS>(0xC0000022u)), static_cast<HRESULT>(0xD0000022u));
  EXPECT_TRUE(FAILED(HRESULT_FROM_NT(0xC0000022u)));
  EXPECT_EQ(HRESULT_FROM_NT(0u), static_cast<HRESULT>(0x10000000));
  EXPECT_EQ(HRESULT_FACILITY(E_ACCESSDENIED), FACILITY_WIN32);
}

}  // namespace
