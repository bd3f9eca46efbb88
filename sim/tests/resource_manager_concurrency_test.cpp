// The resource manager across threads: blocking status changes woken by cancel, card and
// reader events and context release; transactions that hold other handles off; cards that
// call back into the manager; and a mixed load for ThreadSanitizer.
#include <future>

#include "rm_test_support.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous bounds: these tests must pass on a loaded two-core machine under TSan.
constexpr auto kWakeBound = milliseconds(500);
constexpr auto kJoinBound = std::chrono::seconds(20);

class ResourceManagerConcurrency : public RmFixture {
 protected:
  // Runs a blocking status change on its own thread; the result and the moment it returned.
  struct Waiter {
    std::future<LONG> result;
    std::shared_ptr<Clock::time_point> returned = std::make_shared<Clock::time_point>();
  };

  Waiter Wait(SCARDCONTEXT context, std::vector<SCARD_READERSTATEW>* states,
              DWORD timeout = SCARD_INFINITE) {
    Waiter w;
    auto returned = w.returned;
    w.result = std::async(std::launch::async, [this, context, states, timeout, returned] {
      const LONG rv = rm.SCardGetStatusChangeW(context, timeout, states->data(),
                                               static_cast<DWORD>(states->size()));
      *returned = Clock::now();
      return rv;
    });
    return w;
  }

  static LONG Join(Waiter& w) {
    if (w.result.wait_for(kJoinBound) != std::future_status::ready) {
      ADD_FAILURE() << "blocked call did not return";
      std::abort();  // a hung thread would hang the whole program
    }
    return w.result.get();
  }
};

TEST_F(ResourceManagerConcurrency, CancelFromAnotherThreadWakesTheBlockedCall) {
  std::vector<SCARD_READERSTATEW> states = {State(kReader, SCARD_STATE_EMPTY)};
  Waiter w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  const auto cancelled = Clock::now();
  ASSERT_EQ(rm.SCardCancel(ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(Join(w), SCARD_E_CANCELLED);
  EXPECT_LT(*w.returned - cancelled, kWakeBound);
}

TEST_F(ResourceManagerConcurrency, CancelWithNoCallBlockedIsNotRemembered) {
  ASSERT_EQ(rm.SCardCancel(ctx), SCARD_S_SUCCESS);
  SCARD_READERSTATEW rs = State(kReader, SCARD_STATE_EMPTY);
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 30, &rs, 1), SCARD_E_TIMEOUT);
}

TEST_F(ResourceManagerConcurrency, CancelWakesOnlyCallsOfItsOwnContext) {
  SCARDCONTEXT other = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
  std::vector<SCARD_READERSTATEW> a = {State(kReader, SCARD_STATE_EMPTY)};
  std::vector<SCARD_READERSTATEW> b = {State(kReader, SCARD_STATE_EMPTY)};
  Waiter wa = Wait(ctx, &a);
  Waiter wb = Wait(other, &b);
  ASSERT_TRUE(WaitBlocked(rm, 2));
  ASSERT_EQ(rm.SCardCancel(ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(Join(wa), SCARD_E_CANCELLED);
  EXPECT_EQ(wb.result.wait_for(milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(rm.BlockedCalls(), 1u);
  ASSERT_EQ(rm.SCardCancel(other), SCARD_S_SUCCESS);
  EXPECT_EQ(Join(wb), SCARD_E_CANCELLED);
}

TEST_F(ResourceManagerConcurrency, ReleasingTheContextEndsItsBlockedCall) {
  std::vector<SCARD_READERSTATEW> states = {State(kReader, SCARD_STATE_EMPTY)};
  Waiter w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_EQ(rm.SCardReleaseContext(ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(Join(w), SCARD_E_CANCELLED);
}

TEST_F(ResourceManagerConcurrency, InsertionAndRemovalWakeAnInfiniteWait) {
  std::vector<SCARD_READERSTATEW> states = {State(kReader, SCARD_STATE_EMPTY),
                                            State(kReader2, SCARD_STATE_EMPTY)};
  Waiter w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  Insert(kReader2);
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(states[0].dwEventState, SCARD_STATE_EMPTY);
  EXPECT_EQ(Bits(states[1].dwEventState), SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
  EXPECT_EQ(Counter(states[1].dwEventState), 1u);
  EXPECT_EQ(Bytes(states[1].rgbAtr, states[1].rgbAtr + states[1].cbAtr), kAtrT1);

  for (auto& rs : states) rs.dwCurrentState = rs.dwEventState;
  w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_TRUE(rm.RemoveCard(kReader2));
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(Bits(states[1].dwEventState), SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
  EXPECT_EQ(Counter(states[1].dwEventState), 2u);
  EXPECT_EQ(states[1].cbAtr, 0u);
}

TEST_F(ResourceManagerConcurrency, ConnectionsWakeWaitersThroughInUseAndExclusive) {
  Insert();
  std::vector<SCARD_READERSTATEW> states = {State(kReader, SCARD_STATE_PRESENT | (1u << 16))};
  Waiter w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  const SCARDHANDLE h = Connect(kReader, SCARD_SHARE_EXCLUSIVE);
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(Bits(states[0].dwEventState),
            SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_CHANGED);
  states[0].dwCurrentState = states[0].dwEventState;
  w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_EQ(rm.SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(Bits(states[0].dwEventState), SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
}

TEST_F(ResourceManagerConcurrency, PseudoReaderCountsReadersAddedAndRemoved) {
  std::vector<SCARD_READERSTATEW> states = {State(os::kPnPNotification, 2u << 16)};
  Waiter w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_TRUE(rm.AddReader(L"Plugged in"));
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(states[0].dwEventState, (3u << 16) | SCARD_STATE_CHANGED);

  states[0].dwCurrentState = states[0].dwEventState;
  w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_TRUE(rm.RemoveReader(L"Plugged in"));
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(states[0].dwEventState, (2u << 16) | SCARD_STATE_CHANGED);
}

TEST_F(ResourceManagerConcurrency, RemovedReaderIsReportedUnknownAndThenIgnored) {
  std::vector<SCARD_READERSTATEW> states = {State(kReader, SCARD_STATE_EMPTY),
                                            State(kReader2, SCARD_STATE_EMPTY)};
  Waiter w = Wait(ctx, &states);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_TRUE(rm.RemoveReader(kReader2));
  ASSERT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_EQ(states[1].dwEventState,
            SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED);
  // Copied back as the caller's state, the record is skipped from now on.
  for (auto& rs : states) rs.dwCurrentState = rs.dwEventState;
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, states.data(), 2), SCARD_E_TIMEOUT);
}

TEST_F(ResourceManagerConcurrency, TimedWaitReturnsEarlyOnAChange) {
  std::vector<SCARD_READERSTATEW> states = {State(kReader, SCARD_STATE_EMPTY)};
  Waiter w = Wait(ctx, &states, 60000);
  ASSERT_TRUE(WaitBlocked(rm, 1));
  const auto inserted = Clock::now();
  Insert();
  EXPECT_EQ(Join(w), SCARD_S_SUCCESS);
  EXPECT_LT(*w.returned - inserted, kWakeBound);
}

TEST_F(ResourceManagerConcurrency, TransactionHoldsOffAnotherHandlesBeginUntilItEnds) {
  auto card = Insert();
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
  auto begun = std::async(std::launch::async, [&] {
    const LONG rv = rm.SCardBeginTransaction(b);
    const LONG sent = SendT1(b);
    rm.SCardEndTransaction(b, SCARD_LEAVE_CARD);
    return std::make_pair(rv, sent);
  });
  ASSERT_TRUE(WaitBlocked(rm, 1));
  EXPECT_EQ(begun.wait_for(milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(SendT1(a), SCARD_S_SUCCESS);  // the holder goes on meanwhile
  EXPECT_EQ(card->Transmits(), 1);
  ASSERT_EQ(rm.SCardEndTransaction(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(begun.wait_for(kJoinBound), std::future_status::ready);
  EXPECT_EQ(begun.get(), (std::pair<LONG, LONG>{SCARD_S_SUCCESS, SCARD_S_SUCCESS}));
  EXPECT_EQ(card->Transmits(), 2);
}

TEST_F(ResourceManagerConcurrency, TransactionHoldsOffTransmitUntilTheCardLeaves) {
  auto card = Insert();
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
  auto sent = std::async(std::launch::async, [&] { return SendT1(b); });
  ASSERT_TRUE(WaitBlocked(rm, 1));
  EXPECT_EQ(card->Transmits(), 0);
  ASSERT_TRUE(rm.RemoveCard(kReader));
  ASSERT_EQ(sent.wait_for(kJoinBound), std::future_status::ready);
  EXPECT_EQ(sent.get(), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(card->Transmits(), 0);
  EXPECT_EQ(rm.SCardEndTransaction(a, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
}

TEST_F(ResourceManagerConcurrency, TransactionEndsWhenItsHolderDisconnects) {
  Insert();
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
  auto begun = std::async(std::launch::async, [&] { return rm.SCardBeginTransaction(b); });
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_EQ(rm.SCardDisconnect(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(begun.wait_for(kJoinBound), std::future_status::ready);
  EXPECT_EQ(begun.get(), SCARD_S_SUCCESS);
}

TEST_F(ResourceManagerConcurrency, WaitingHandleClosedByItsContextReleaseGivesUp) {
  Insert();
  SCARDCONTEXT other = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect(kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, other);
  ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
  auto begun = std::async(std::launch::async, [&] { return rm.SCardBeginTransaction(b); });
  ASSERT_TRUE(WaitBlocked(rm, 1));
  ASSERT_EQ(rm.SCardReleaseContext(other), SCARD_S_SUCCESS);
  ASSERT_EQ(begun.wait_for(kJoinBound), std::future_status::ready);
  EXPECT_EQ(begun.get(), SCARD_E_INVALID_HANDLE);
}

// A card and a control handler that call back into the manager from inside the call.
TEST_F(ResourceManagerConcurrency, CardsThatCallBackDoNotDeadlock) {
  auto card = Insert();
  const SCARDHANDLE h = Connect();
  const SCARDHANDLE direct = Connect(kReader, SCARD_SHARE_DIRECT, 0);
  card->SetHook([&] {
    EXPECT_EQ(rm.Readers().size(), 2u);
    SCARD_READERSTATEW rs = State(kReader);
    EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), SCARD_S_SUCCESS);
    DWORD len = 0;
    EXPECT_EQ(rm.SCardStatusW(h, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
              SCARD_S_SUCCESS);
    Insert(kReader2);
    EXPECT_TRUE(rm.RemoveCard(kReader2));
  });
  rm.SetControlHandler(kReader, [&](DWORD, const Bytes&, Bytes& out) -> LONG {
    // A reader whose control code runs an APDU on its own card.
    Bytes answer;
    const LONG rv = Send(h, {0x00, 0x84, 0x00, 0x00, 0x08}, &answer);
    out = answer;
    return rv;
  });
  EXPECT_EQ(SendT1(h), SCARD_S_SUCCESS);
  BYTE out[64];
  DWORD returned = 0;
  ASSERT_EQ(rm.SCardControl(direct, SCARD_CTL_CODE(1), nullptr, 0, out, sizeof(out), &returned),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(out, out + returned), H("00 84 00 00 08 90 00"));
  EXPECT_EQ(card->Transmits(), 2);
}

// Many threads at once: APDUs, transactions, status changes, insertions, removals, resets
// and reader changes. Every call must end with one of the codes these events allow.
TEST_F(ResourceManagerConcurrency, MixedLoadStaysConsistent) {
  auto card = Insert();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  auto allowed = [](LONG rv) {
    return rv == SCARD_S_SUCCESS || rv == SCARD_W_REMOVED_CARD || rv == SCARD_W_RESET_CARD ||
           rv == SCARD_E_NO_SMARTCARD || rv == SCARD_E_TIMEOUT || rv == SCARD_E_CANCELLED ||
           rv == SCARD_E_SHARING_VIOLATION || rv == SCARD_E_READER_UNAVAILABLE ||
           rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_NOT_TRANSACTED;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      SCARDCONTEXT c = 0;
      rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
      for (int i = 0; i < 150 && !stop; ++i) {
        SCARDHANDLE h = 0;
        DWORD active = 0;
        LONG rv = rm.SCardConnectW(c, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h, &active);
        if (!allowed(rv)) ++unexpected;
        if (rv != SCARD_S_SUCCESS) continue;
        for (int k = 0; k < 3; ++k) {
          rv = rm.SCardBeginTransaction(h);
          if (!allowed(rv)) ++unexpected;
          rv = SendT1(h);
          if (!allowed(rv)) ++unexpected;
          if (rv == SCARD_W_RESET_CARD) {
            rm.SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &active);
          }
          rv = rm.SCardEndTransaction(h, k == 2 ? SCARD_RESET_CARD : SCARD_LEAVE_CARD);
          if (!allowed(rv)) ++unexpected;
        }
        if (rm.SCardDisconnect(h, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) ++unexpected;
      }
      rm.SCardReleaseContext(c);
    });
  }
  threads.emplace_back([&] {  // a watcher as the reader watch thread runs it
    SCARDCONTEXT c = 0;
    rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
    std::vector<SCARD_READERSTATEW> states = {State(kReader), State(os::kPnPNotification)};
    while (!stop) {
      const LONG rv = rm.SCardGetStatusChangeW(c, 20, states.data(), 2);
      if (!allowed(rv)) ++unexpected;
      for (auto& rs : states) rs.dwCurrentState = rs.dwEventState;
    }
    rm.SCardReleaseContext(c);
  });
  threads.emplace_back([&] {  // the user and the hardware
    for (int i = 0; i < 100 && !stop; ++i) {
      rm.RemoveCard(kReader);
      rm.InsertCard(kReader, card);
      rm.ResetCard(kReader);
      rm.AddReader(L"Hot-plugged");
      rm.RemoveReader(L"Hot-plugged");
      std::this_thread::yield();
    }
  });
  for (size_t i = 0; i + 2 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[threads.size() - 2].join();
  threads.back().join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(rm.HandleCount(), 0u);
  EXPECT_EQ(rm.ContextCount(), 1u);  // the fixture's own
  EXPECT_EQ(rm.BlockedCalls(), 0u);
}

TEST(ResourceManagerConcurrencyShutdown, DestructionEndsBlockedCalls) {
  auto rm = std::make_unique<sim::ResourceManager>();
  ASSERT_TRUE(rm->AddReader(L"R"));
  SCARDCONTEXT c = 0;
  ASSERT_EQ(rm->SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  SCARD_READERSTATEW rs = State(L"R", SCARD_STATE_EMPTY);
  auto waiter = std::async(std::launch::async,
                           [&] { return rm->SCardGetStatusChangeW(c, SCARD_INFINITE, &rs, 1); });
  ASSERT_TRUE(WaitBlocked(*rm, 1));
  rm.reset();  // waits for the call to leave
  ASSERT_EQ(waiter.wait_for(kJoinBound), std::future_status::ready);
  EXPECT_EQ(waiter.get(), SCARD_E_SERVICE_STOPPED);
}

}  // namespace
}  // namespace simtest
