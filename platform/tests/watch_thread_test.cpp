// The reader watch thread on the in-process resource manager: insertions, removals, mute
// cards, more than ten readers, readers unplugged and plugged in, a resource manager that
// is missing at first or fails a status change, and the start and end of the thread. The
// suite runs under ThreadSanitizer too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/events.h"
#include "os/pcsc.h"
#include "os/thread.h"
#include "platform/reader.h"
#include "platform/tests/platform_test_support.h"
#include "sim/resource_manager.h"

namespace {

using platform_test::PlatformEnv;
using ::testing::Contains;
using ::testing::Not;

class PlainCard : public sim::Card {
 public:
  explicit PlainCard(bool mute = false) : mute_(mute) {}
  sim::Bytes Atr() const override { return {0x3B, 0x02, 0x14, 0x50}; }
  sim::Bytes Transmit(const sim::Bytes&) override { return {0x90, 0x00}; }
  void Reset() override {}
  bool Mute() const override { return mute_; }

 private:
  bool mute_;
};

// Stands in for the provider: counts the notifications it receives.
struct FakeProvider {
  std::atomic<int> notifications{0};
  std::atomic<bool> sink{true};
  std::function<void()> during;  // runs inside the notification (set before the start)
};

std::atomic<int> g_cardDetectedCleared{0};
std::atomic<int> g_disconnects{0};

vornik::CSampleProvider* AsProvider(FakeProvider* p) {
  return reinterpret_cast<vornik::CSampleProvider*>(p);
}
FakeProvider* AsFake(vornik::CSampleProvider* p) { return reinterpret_cast<FakeProvider*>(p); }

vornik::ProviderHooks Hooks() {
  vornik::ProviderHooks h;
  h.OnConnectStatusChanged = [](vornik::CSampleProvider* p) {
    FakeProvider* f = AsFake(p);
    if (f->during) f->during();
    ++f->notifications;
  };
  h.HasEventSink = [](vornik::CSampleProvider* p) { return AsFake(p)->sink.load(); };
  h.CardRemoved = [] { ++g_cardDetectedCleared; };
  h.DisconnectCurrentCard = [] {
    ++g_disconnects;
    return LONG{SCARD_S_SUCCESS};
  };
  return h;
}

bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class WatchThreadConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = os::SetPcsc(&rm_);
    g_cardDetectedCleared = 0;
    g_disconnects = 0;
    reader_.SetProviderHooks(Hooks());
    reader_.SetProvider(AsProvider(&provider_));
  }
  void TearDown() override {
    reader_.EndWatchThread();
    os::SetPcsc(previous_);
  }

  void Start() {
    reader_.StartWatchThread();
    ASSERT_TRUE(reader_.WaitForStartEvent(10000));
  }
  // The thread is back in its blocking wait with nothing left to do.
  void Settle() { ASSERT_TRUE(WaitUntil([&] { return rm_.BlockedCalls() >= 1; })); }
  void WaitNotifications(int n) {
    ASSERT_TRUE(WaitUntil([&] { return provider_.notifications >= n; }))
        << provider_.notifications << " of " << n;
    Settle();
    EXPECT_EQ(n, provider_.notifications.load());
  }
  int Count(const std::string& line) const {
    const auto lines = env_.LogLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  void Insert(const wchar_t* reader, bool mute = false) {
    ASSERT_TRUE(rm_.InsertCard(reader, std::make_shared<PlainCard>(mute)));
  }
  std::wstring Name(int slot) const {
    std::wstring name;
    return reader_.ReaderName(slot, name) ? name : L"";
  }

  PlatformEnv env_;
  sim::ResourceManager rm_;
  os::PcscApi* previous_ = nullptr;
  FakeProvider provider_;
  vornik::CReader reader_;
};

TEST_F(WatchThreadConcurrency, CardAlreadyInTheSecondReaderIsAnnouncedByTheFirstLoopScan) {
  rm_.AddReader(L"R0");
  rm_.AddReader(L"R1");
  Insert(L"R1");
  Start();
  WaitNotifications(1);
  EXPECT_EQ(1, Count("Token Insertion"));
  EXPECT_EQ(1, reader_.iCurrentReader);
  EXPECT_EQ(1u, reader_.dwCardPresent);
  EXPECT_EQ(2u, reader_.dwReaderCount);
  EXPECT_EQ(L"R0", Name(0));
  EXPECT_EQ(L"R1", Name(1));
  std::wstring current;
  ASSERT_TRUE(reader_.CurrentReaderName(current));
  EXPECT_EQ(L"R1", current);
}

TEST_F(WatchThreadConcurrency, RemoveAndReinsertGiveOneNotificationEach) {
  rm_.AddReader(L"R0");
  Start();
  Settle();
  EXPECT_EQ(0, provider_.notifications.load());
  EXPECT_EQ(-1, reader_.iCurrentReader);
  std::wstring none;
  EXPECT_FALSE(reader_.CurrentReaderName(none)) << "index -1 has no reader name";

  Insert(L"R0");
  WaitNotifications(1);
  EXPECT_EQ(0, reader_.iCurrentReader);
  rm_.RemoveCard(L"R0");
  WaitNotifications(2);
  EXPECT_EQ(-1, reader_.iCurrentReader);
  EXPECT_EQ(0u, reader_.dwCardPresent);
  EXPECT_EQ(1, g_cardDetectedCleared.load());
  Insert(L"R0");
  WaitNotifications(3);
  EXPECT_EQ(2, Count("Token Insertion"));
  EXPECT_EQ(1, Count("Token Removal"));
  EXPECT_EQ(1u, reader_.dwCardPresent);

  // Ended with the card in and started again: the flag stays until the loop announces the
  // card once more; with the card taken out meanwhile the first scan clears it.
  reader_.EndWatchThread();
  Start();
  EXPECT_EQ(1u, reader_.dwCardPresent);
  WaitNotifications(4);
  reader_.EndWatchThread();
  rm_.RemoveCard(L"R0");
  Start();
  EXPECT_EQ(0u, reader_.dwCardPresent);
  EXPECT_EQ(-1, reader_.iCurrentReader);
}

TEST_F(WatchThreadConcurrency, MuteCardIsNotReported) {
  rm_.AddReader(L"R0");
  rm_.AddReader(L"R1");
  Start();
  Settle();
  Insert(L"R0", true);
  // A later card in the other reader shows that the mute one was looked at and passed by.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Insert(L"R1");
  WaitNotifications(1);
  EXPECT_EQ(1, reader_.iCurrentReader);
  EXPECT_EQ(1, Count("Token Insertion"));
}

TEST_F(WatchThreadConcurrency, OnlyTheFirstTenOfElevenReadersAreWatched) {
  for (int i = 0; i <= 10; ++i) rm_.AddReader(L"R" + std::to_wstring(i));
  // A card in the eleventh reader from the start: a watched reader's card would end the
  // thread's wait at once and be announced before the thread blocks again, so a blocked
  // thread without a notification has passed it by.
  Insert(L"R10");
  Start();
  Settle();
  EXPECT_EQ(10u, reader_.dwReaderCount);
  EXPECT_EQ(L"R9", Name(9));
  EXPECT_EQ(0, provider_.notifications.load());
  Insert(L"R9");
  WaitNotifications(1);
  EXPECT_EQ(9, reader_.iCurrentReader);
  EXPECT_EQ(1, Count("Token Insertion"));
}

TEST_F(WatchThreadConcurrency, AllReadersUnpluggedThenOnePluggedInAgain) {
  rm_.AddReader(L"R0");
  Insert(L"R0");
  Start();
  WaitNotifications(1);
  rm_.RemoveReader(L"R0");
  WaitNotifications(2);
  EXPECT_EQ(1, Count("Failed SCardListReaders II (local) in MyThreadProcCardWatch with error: "
                     "0x8010002e"));
  EXPECT_EQ(0u, reader_.dwCardPresent);
  EXPECT_EQ(-1, reader_.iCurrentReader);
  EXPECT_EQ(0u, reader_.dwReaderCount);
  EXPECT_EQ(L"", Name(0));

  rm_.AddReader(L"R0");
  WaitNotifications(3);
  EXPECT_EQ(1, Count("New Reader detected!"));
  EXPECT_EQ(1u, reader_.dwReaderCount);
  EXPECT_EQ(L"R0", Name(0));
}

TEST_F(WatchThreadConcurrency, InsertionsWaitForAnEventSinkReaderChangesDoNot) {
  provider_.sink = false;
  Start();
  Settle();
  rm_.AddReader(L"R0");
  WaitNotifications(1);  // "New Reader detected!"
  Insert(L"R0");
  ASSERT_TRUE(WaitUntil([&] { return reader_.dwCardPresent == 1; }));
  Settle();
  EXPECT_EQ(1, provider_.notifications.load());
  EXPECT_EQ(1, Count("Token Insertion"));
}

TEST_F(WatchThreadConcurrency, ResourceManagerMissingAtStartAppearsLater) {
  rm_.AddReader(L"R0");
  rm_.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE, 2);
  Start();
  EXPECT_EQ(2, Count("Failed SCardEstablishContext (local) in MyThreadProcCardWatch with error: "
                     "0x8010001d; endless loop"));
  Insert(L"R0");
  WaitNotifications(1);
}

TEST_F(WatchThreadConcurrency, StatusChangeErrorIsRecoveredByANewContext) {
  rm_.AddReader(L"R0");
  Start();
  Settle();
  rm_.InjectFailure(sim::Call::GetStatusChange, SCARD_F_COMM_ERROR, 1);
  Insert(L"R0");  // wakes the thread; its next wait gets the failure
  WaitNotifications(1);
  ASSERT_TRUE(WaitUntil([&] { return Count("ListReaders completed successfully!") == 1; }));
  Settle();
  EXPECT_EQ(1, Count("SCardGetStatusChange error: 0x80100013"));
  EXPECT_EQ(2u, rm_.ContextCount()) << "the thread's new context and the shared one";
  EXPECT_NE(0u, reader_.hScContext.load());
  rm_.RemoveCard(L"R0");
  WaitNotifications(2);
  EXPECT_EQ(1, Count("Token Removal"));
}

// The new context after a failed wait lists no reader: the readers are forgotten before
// the provider hears of it, as after a failed listing in the loop, and found again later.
TEST_F(WatchThreadConcurrency, NoReaderListedAfterARecoveredWaitIsAnnouncedWithTheReadersGone) {
  rm_.AddReader(L"R0");
  std::atomic<int> seen{0};
  std::atomic<DWORD> countAtForget{99};
  std::atomic<DWORD> presentAtForget{99};
  std::atomic<bool> nameAtForget{true};
  provider_.during = [&] {
    if (++seen != 2) return;
    countAtForget = reader_.dwReaderCount.load();
    presentAtForget = reader_.dwCardPresent.load();
    std::wstring name;
    nameAtForget = reader_.ReaderName(0, name);
  };
  Start();
  Settle();
  std::atomic<bool> armed{false};
  rm_.SetCallHook(sim::Call::EstablishContext, [&] {
    if (!armed.exchange(true)) rm_.InjectFailure(sim::Call::ListReaders, SCARD_E_NO_READERS_AVAILABLE, 1);
  });
  rm_.InjectFailure(sim::Call::GetStatusChange, SCARD_F_COMM_ERROR, 1);
  Insert(L"R0");  // wakes the thread; its next wait gets the failure
  ASSERT_TRUE(WaitUntil([&] { return Count("Reader has been removed!") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return reader_.dwCardPresent == 1 && reader_.dwReaderCount == 1; }));
  Settle();
  rm_.SetCallHook(sim::Call::EstablishContext, nullptr);
  EXPECT_EQ(1, Count("Failed SCardListReaders (hScContextLocal) in MyThreadProcCardWatch!"));
  EXPECT_EQ(0u, countAtForget.load());
  EXPECT_EQ(0u, presentAtForget.load());
  EXPECT_FALSE(nameAtForget.load());
  EXPECT_EQ(1, Count("New Reader detected!"));
  EXPECT_EQ(2, Count("Token Insertion")) << "the card is announced again with its reader";
  EXPECT_EQ(0, reader_.iCurrentReader);
  EXPECT_EQ(1u, rm_.ContextCount()) << "the thread's new context only";
}

TEST_F(WatchThreadConcurrency, StartKeepsTheRunningThreadAndEndJoinsIt) {
  rm_.AddReader(L"R0");
  Insert(L"R0");
  Start();
  WaitNotifications(1);
  const HANDLE first = reader_.hWatchThread;
  reader_.StartWatchThread();
  EXPECT_EQ(first, reader_.hWatchThread);
  EXPECT_TRUE(reader_.WaitForStartEvent(0)) << "the start event stays set";
  Settle();
  EXPECT_EQ(1u, rm_.BlockedCalls());

  EXPECT_TRUE(reader_.EndWatchThread());
  EXPECT_EQ(nullptr, reader_.hWatchThread);
  EXPECT_EQ(0u, reader_.hScContextLocal.load());
  EXPECT_EQ(0u, rm_.BlockedCalls());
  EXPECT_EQ(1, g_disconnects.load()) << "a present card's connection is dropped, card left";
  const auto lines = env_.LogLines();
  EXPECT_THAT(lines, Contains("Start EndWatchThread()!"));
  EXPECT_THAT(lines, Contains("MyThreadProcCardWatch: Thread cancelled!"));
  EXPECT_THAT(lines, Contains("EndWatchThread() passed!"));
  EXPECT_THAT(lines, Not(Contains("CReader::EndWatchThread(): SCardCancel failed!")));
  ASSERT_NE(nullptr, reader_.hEndEvent);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reader_.hEndEvent, 0));

  // Started again: one new thread, the same count of waits.
  Start();
  Settle();
  EXPECT_EQ(1u, rm_.BlockedCalls());
}

TEST_F(WatchThreadConcurrency, EndWithoutAThreadReturnsAtOnceWithoutALine) {
  EXPECT_TRUE(reader_.EndWatchThread());
  EXPECT_TRUE(env_.LogLines().empty());
}

// An end asked while the thread is inside the handler: the thread finishes the handler,
// sees the stop flag and ends; a start meanwhile waits for it and never runs a second one.
TEST_F(WatchThreadConcurrency, EndDuringTheHandlerThenStartWaitsForTheOldThread) {
  rm_.AddReader(L"R0");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  provider_.during = [&] {
    if (!once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
  };
  Start();
  Insert(L"R0");
  entered.get_future().wait();
  EXPECT_TRUE(reader_.EndWatchThread());
  EXPECT_THAT(env_.LogLines(),
              Contains("EndWatchThread: the watch thread has not ended within 300 ms; it ends "
                       "by itself"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
  });
  Start();
  releaser.join();
  Settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1u, rm_.BlockedCalls()) << "one thread watches";
  EXPECT_EQ(1u, rm_.ContextCount()) << "the new thread's context, none left behind";
}

// The handler runs without the reader context's lock (it may talk to a card for as long as
// the card takes): a provider's leaving does not wait for a handler in progress, no later
// notification reaches it, and each event is counted before its notification.
TEST_F(WatchThreadConcurrency, ClearProviderDoesNotWaitForAHandlerInProgress) {
  rm_.AddReader(L"R0");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  std::atomic<DWORD> countedAtHandler{0};
  provider_.during = [&] {
    if (!once.exchange(true)) {
      countedAtHandler = reader_.CardEvents();
      entered.set_value();
      released.wait();
    }
  };
  Start();
  const DWORD before = reader_.CardEvents();
  Insert(L"R0");
  entered.get_future().wait();
  auto cleared = std::async(std::launch::async,
                            [&] { reader_.ClearProvider(AsProvider(&provider_)); });
  const bool returned = cleared.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  cleared.wait();
  EXPECT_TRUE(returned) << "ClearProvider waited for the handler";
  EXPECT_EQ(before + 1, countedAtHandler.load());
  EXPECT_EQ(nullptr, reader_.pProvider.load());

  ASSERT_TRUE(rm_.RemoveCard(L"R0"));
  ASSERT_TRUE(WaitUntil([] { return g_cardDetectedCleared >= 1; }));
  Settle();
  EXPECT_EQ(before + 2, reader_.CardEvents());
  EXPECT_EQ(1, provider_.notifications.load()) << "a cleared provider was notified";
}

TEST_F(WatchThreadConcurrency, EndStopsAThreadThatRetriesWithoutAContext) {
  rm_.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE, -1);
  reader_.StartWatchThread();
  ASSERT_TRUE(WaitUntil([&] {
    return Count("Failed SCardEstablishContext (local) in MyThreadProcCardWatch with error: "
                 "0x8010001d; endless loop") >= 1;
  }));
  EXPECT_TRUE(reader_.EndWatchThread());
  // Joined, not left running: the thread's last line is there, the timeout line is not.
  EXPECT_THAT(env_.LogLines(), Contains("MyThreadProcCardWatch: Thread cancelled!"));
  EXPECT_THAT(env_.LogLines(),
              Not(Contains("EndWatchThread: the watch thread has not ended within 300 ms; it "
                           "ends by itself")));
  rm_.ClearFailures();
  Start();
}

// The start event is this reader context's own: neither an event of the old name set by
// someone else nor another context's start satisfies the wait, and the wait for a thread
// that never gets that far ends when its time is up.
TEST_F(WatchThreadConcurrency, StartEventIsPrivateAndItsWaitEndsWithoutTheThread) {
  rm_.AddReader(L"R0");
  HANDLE named = CreateEventW(nullptr, TRUE, TRUE, L"StartReaderThreadEvent");
  ASSERT_NE(nullptr, named);
  vornik::CReader other;
  other.StartWatchThread();
  ASSERT_TRUE(other.WaitForStartEvent(10000));
  rm_.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE, -1);
  reader_.StartWatchThread();
  EXPECT_FALSE(reader_.WaitForStartEvent(50));
  EXPECT_FALSE(reader_.WatchThreadEnded());
  EXPECT_TRUE(reader_.EndWatchThread());
  EXPECT_TRUE(reader_.WatchThreadEnded());
  rm_.ClearFailures();
  other.EndWatchThread();
  EXPECT_TRUE(other.WatchThreadEnded());
  CloseHandle(named);
}

TEST_F(WatchThreadConcurrency, ListReadersFailsAfterFiveRetriesWithoutService) {
  rm_.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE, -1);
  EXPECT_FALSE(reader_.ListReaders(false));
  EXPECT_EQ(5, Count("No service running - waiting 1 sec and retry!"));
  EXPECT_EQ(0u, reader_.hScContext.load());
  rm_.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_MEMORY, 1);
  EXPECT_FALSE(reader_.ListReaders(false));
  EXPECT_EQ(1, Count("SCardEstablishContext failed.. Error Code:0x80100006"));
  rm_.ClearFailures();
  EXPECT_TRUE(reader_.ListReaders(false));
  EXPECT_NE(0u, reader_.hScContext.load());
  EXPECT_EQ(SCARD_S_SUCCESS, reader_.lLastError);
}

}  // namespace
