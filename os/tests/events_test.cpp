// Named events, thread handles, CloseHandle on anything, system time and Sleep.
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/tests/test_support.h"

#include "os/events.h"
#include "os/thread.h"
#include "os/time.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Closes a handle when it leaves scope.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

TEST(NamedEventTest, SameNameGivesTheSameEventThroughNewHandles) {
  Handle first(CreateEventW(nullptr, TRUE, FALSE, L"StartReaderThreadEvent"));
  ASSERT_NE(first.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  // The second create finds the first event; its own arguments (auto reset, signalled) are
  // ignored.
  Handle second(CreateEventW(nullptr, FALSE, TRUE, L"StartReaderThreadEvent"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(first.h, second.h);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);

  Handle opened(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"StartReaderThreadEvent"));
  ASSERT_NE(opened.h, nullptr);

  ASSERT_TRUE(SetEvent(first));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);  // manual reset: still set
  ASSERT_TRUE(ResetEvent(opened));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
}

TEST(NamedEventTest, NamesAreDistinctAndNamelessEventsPrivate) {
  Handle inserted(CreateEventW(nullptr, TRUE, FALSE, L"CARD_INSERTED"));
  Handle retracted(CreateEventW(nullptr, TRUE, FALSE, L"CARD_RETRACTED"));
  Handle lower(CreateEventW(nullptr, TRUE, FALSE, L"card_inserted"));
  Handle anon1(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle anon2(CreateEventW(nullptr, TRUE, FALSE, L""));
  SetEvent(inserted);
  SetEvent(anon1);
  EXPECT_EQ(WaitForSingleObject(retracted, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(lower, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(anon2, 0), WAIT_TIMEOUT);

  // "Local\" is the session namespace that a plain name already means; "Global\" is not.
  Handle local(CreateEventW(nullptr, TRUE, FALSE, L"Local\\CARD_INSERTED"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0);
  Handle global(CreateEventW(nullptr, TRUE, FALSE, L"Global\\CARD_INSERTED"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_TIMEOUT);
}

TEST(NamedEventTest, EventEndsWithItsLastHandle) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, L"EndReaderThreadEvent");
  HANDLE b = OpenEventW(SYNCHRONIZE, FALSE, L"EndReaderThreadEvent");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(CloseHandle(a));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // alive through b
  ASSERT_TRUE(CloseHandle(b));

  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"EndReaderThreadEvent"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Handle fresh(CreateEventW(nullptr, TRUE, FALSE, L"EndReaderThreadEvent"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
}

TEST(NamedEventTest, OpenWithoutNameIsInvalid) {
  for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), L""}) {
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

struct ResetCase {
  const char* what;
  BOOL manual;
  BOOL initial;
  int sets;  // SetEvent calls before the waits
  DWORD firstWait;
  DWORD secondWait;
};

class EventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventResetTest, WaitsConsumeOnlyAutoResetSignals) {
  const ResetCase& c = GetParam();
  Handle e(CreateEventW(nullptr, c.manual, c.initial, nullptr));
  for (int i = 0; i < c.sets; ++i) ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), c.firstWait);
  EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventResetTest,
    ::testing::Values(ResetCase{"ManualUnset", TRUE, FALSE, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      ResetCase{"ManualInitial", TRUE, TRUE, 0, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      ResetCase{"ManualSet", TRUE, FALSE, 1, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      ResetCase{"AutoUnset", FALSE, FALSE, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      ResetCase{"AutoInitial", FALSE, TRUE, 0, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      ResetCase{"AutoSet", FALSE, FALSE, 1, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      ResetCase{"AutoSetTwiceDoesNotCount", FALSE, FALSE, 2, WAIT_OBJECT_0, WAIT_TIMEOUT}),
    [](const ::testing::TestParamInfo<ResetCase>& i) { return i.param.what; });

TEST(EventWaitTest, TimesOutAfterTheGivenTime) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
  EXPECT_GE(MsSince(start), 55);
}

TEST(EventWaitTest, SetFromAnotherThreadWakesAnInfiniteWait) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(e, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(SetEvent(e));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the waiter consumed it
}

TEST(EventWaitTest, ManualEventReleasesEveryWaiterAutoEventOnePerSet) {
  for (const BOOL manual : {TRUE, FALSE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Handle e(CreateEventW(nullptr, manual, FALSE, nullptr));
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++woken;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (manual) {
      SetEvent(e);
    } else {
      for (int i = 0; i < kWaiters; ++i) {
        const int before = woken.load();
        SetEvent(e);
        // Each signal lets exactly one waiter through.
        const auto start = Clock::now();
        while (woken.load() == before && MsSince(start) < 5000) std::this_thread::yield();
        EXPECT_EQ(woken.load(), before + 1);
      }
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), kWaiters);
  }
}

TEST(HandleTest, BogusHandlesAreRefusedNotFollowed) {
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  const HANDLE bogus[] = {nullptr, INVALID_HANDLE_VALUE, closed,
                          reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345)),
                          reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xDEADBEEF0))};
  for (const HANDLE h : bogus) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
    DWORD code = 7;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
  }
}

TEST(HandleTest, LastErrorBelongsToEachThread) {
  SetLastError(1234);
  std::thread([] {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(0));
    SetLastError(99);
  }).join();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(1234));
}

struct ThreadArgs {
  HANDLE go = nullptr;
  DWORD seenId = 0;
  DWORD result = 0;
};

DWORD WINAPI WaitThenReturn(LPVOID p) {
  auto* args = static_cast<ThreadArgs*>(p);
  args->seenId = GetCurrentThreadId();
  WaitForSingleObject(args->go, INFINITE);
  return args->result;
}

TEST(ThreadTest, RunsWithItsArgumentAndIsWaitedForWithTimeout) {
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ThreadArgs args{go, 0, 0xFFFFFFFFu};
  DWORD id = 0;
  Handle thread(CreateThread(nullptr, 0, WaitThenReturn, &args, 0, &id));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());

  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);

  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_EQ(args.seenId, id);
  EXPECT_FALSE(SetEvent(thread));  // a thread handle is no event
}

TEST(ThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  struct Args {
    HANDLE go, done;
  } args{go, done};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        WaitForSingleObject(a->go, INFINITE);
        SetEvent(a->done);
        return 1;
      },
      &args, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(CloseHandle(thread));
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
}

TEST(ThreadTest, RefusesWhatItCannotDo) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateThread(nullptr, 0, WaitThenReturn, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(TimeTest, SystemTimeIsUtcWithMilliseconds) {
  // In a zone far from UTC (UTC-14 ... +14 never meet), so that local time cannot pass for
  // UTC; without TZ, as in CI, local time is UTC and the test could not tell them apart.
  struct ZoneBack {
    ~ZoneBack() { ::tzset(); }  // after TZ is back
  } zoneBack;
  os_test::ScopedEnv zone("TZ", "KIT-14");  // POSIX form, UTC+14: no zone files needed
  ::tzset();
  // Retry across a second boundary so that both readings fall in the same second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const time_t before = ::time(nullptr);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    const time_t after = ::time(nullptr);
    if (before != after) continue;
    struct tm utc{};
    ::gmtime_r(&before, &utc);
    EXPECT_EQ(st.wYear, utc.tm_year + 1900);
    EXPECT_EQ(st.wMonth, utc.tm_mon + 1);
    EXPECT_EQ(st.wDay, utc.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, utc.tm_wday);
    EXPECT_EQ(st.wHour, utc.tm_hour);
    EXPECT_EQ(st.wMinute, utc.tm_min);
    EXPECT_EQ(st.wSecond, utc.tm_sec);
    EXPECT_LT(st.wMilliseconds, 1000);
    return;
  }
  FAIL() << "clock kept crossing seconds";
}

TEST(TimeTest, MillisecondsAdvance) {
  SYSTEMTIME a{}, b{};
  GetSystemTime(&a);
  Sleep(15);
  GetSystemTime(&b);
  const auto ms = [](const SYSTEMTIME& s) {
    return ((s.wHour * 60 + s.wMinute) * 60 + s.wSecond) * 1000 + s.wMilliseconds;
  };
  // Across midnight the difference wraps; the day has 86 400 000 ms.
  const int diff = (ms(b) - ms(a) + 86400000) % 86400000;
  EXPECT_GE(diff, 10);
}

TEST(TimeTest, SleepWaitsAtLeastTheGivenTime) {
  const auto start = Clock::now();
  Sleep(40);
  EXPECT_GE(MsSince(start), 40);
  Sleep(0);  // yields, returns
}

}  // namespace
