// CReader on the simulator: listing, the status thread and its two events, copies,
// attributes.
#include "cardlib/reader/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>

#include "cardlib/reader/tests/brisco_test_support.h"

namespace brisco_test {
namespace {

using brisco::CReader;

// Drives CReader against the in-process resource manager that SimPcsc installs. A test attaches
// readers, lists them, sets m_iSelectedReader and starts the status thread; the listing has to
// come first, because a selection is valid only below m_nReaders. Card movements made on rm then
// travel through the thread's status wait to m_bCardPresent and the two events. The thread writes
// the flag before it signals, so tests wait on an event and read the flag afterwards. Context and
// blocked-call counts show what the object and its thread still hold.
class ReaderTest : public SimPcsc {
 protected:
  std::wstring Name(int i) { return L"Sim Reader " + std::to_wstring(i); }
  // A failed ASSERT in this helper returns from the helper only; the calling test records the
  // failure and goes on.
  void AddReaders(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(rm.AddReader(Name(i)));
  }
};

TEST_F(ReaderTest, ListsAtMostTenReadersInOrder) {
  struct Case {
    int readers;
    int expectedCount;
    int result;
    const wchar_t* text;  // a text that must be written, or null
  } cases[] = {
      {0, 0, 0, L"No readers available\n"},
      {1, 1, 1, nullptr},
      {10, 10, 1, nullptr},
      {11, 10, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readers);
    // Each case gets a resource manager of its own, so its reader count starts at zero instead of
    // adding to the previous case's.
    sim::ResourceManager local;
    os::PcscApi* before = os::SetPcsc(&local);
    for (int i = 0; i < c.readers; ++i) ASSERT_TRUE(local.AddReader(Name(i)));
    {
      // The inner scope ends the object, and with it its context, before the earlier PC/SC is put
      // back.
      CReader reader;
      reader.m_nReaders = 7;  // stale value from an earlier listing
      debug.Clear();
      EXPECT_EQ(reader.ListReaders(), c.result);
      EXPECT_EQ(reader.m_nReaders, c.expectedCount);
      if (c.text != nullptr) {
        EXPECT_TRUE(Wrote(c.text)) << Output().c_str();
      }
      for (int i = 0; i < c.expectedCount; ++i) {
        EXPECT_EQ(reader.m_sReaderNames[i], Name(i));
        // This compares addresses, not text: the record must point into this object's own string,
        // or a status call made with it would depend on storage the object does not control.
        EXPECT_EQ(reader.m_ReaderStates[i].szReader, reader.m_sReaderNames[i].c_str());
        EXPECT_EQ(reader.m_ReaderStates[i].dwCurrentState, SCARD_STATE_UNAWARE);
      }
      // The one context left is the object's own hScContext.
      EXPECT_EQ(local.ContextCount(), 1u) << "the temporary context is released";
    }
    os::SetPcsc(before);
  }
}

TEST_F(ReaderTest, ListingFailuresAreReportedAsZero) {
  AddReaders(2);
  CReader reader;
  // The failure is injected after construction, so the constructor's context stands and the line
  // written comes from the listing's temporary context.
  rm.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE);
  EXPECT_EQ(reader.ListReaders(), 0);
  EXPECT_TRUE(Wrote(L"Failed SCardEstablishContext\n"));
  // Here the temporary context exists when the list call fails. The final count of 1 shows that
  // this early return releases it too.
  rm.InjectFailure(sim::Call::ListReaders, SCARD_E_NO_MEMORY);
  EXPECT_EQ(reader.ListReaders(), 0);
  EXPECT_TRUE(Wrote(L"Failed SCardListReaders\n"));
  EXPECT_EQ(rm.ContextCount(), 1u);
}

TEST_F(ReaderTest, ConstructionAndDestructionOwnOneContext) {
  {
    CReader reader;
    EXPECT_NE(reader.hScContext, 0u);
    EXPECT_EQ(rm.ContextCount(), 1u);
    EXPECT_EQ(reader.m_iSelectedReader, -1);
    EXPECT_FALSE(reader.m_bCardPresent);
    EXPECT_EQ(reader.m_hStatusThread, nullptr);
    for (BYTE b : reader.m_ReaderSerial) EXPECT_EQ(b, 0);
    EXPECT_EQ(reader.m_ReaderStates[3].szReader, reader.m_sReaderNames[3].c_str());
    // The line goes on with the context's value, which differs from run to run, so only its
    // beginning is searched for.
    EXPECT_NE(Output().find(L"CReader::CReader - SCardEstablishContext: "), std::wstring::npos);
  }
  EXPECT_EQ(rm.ContextCount(), 0u);
  EXPECT_NE(Output().find(L"CReader::~CReader - SCardReleaseContext: "), std::wstring::npos);

  // A refused context does not stop construction. The object lives on with hScContext 0, and its
  // destructor then skips the cancel and the release.
  rm.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE);
  CReader failed;
  EXPECT_EQ(failed.hScContext, 0u);
  EXPECT_TRUE(Wrote(L"Failed SCardEstablishContext\n"));
}

TEST_F(ReaderTest, ThreadWithoutAValidSelectionEndsAtOnceWithoutEvents) {
  AddReaders(2);
  for (int selected : {-1, 2, 10}) {
    SCOPED_TRACE(selected);
    CReader reader;
    ASSERT_EQ(reader.ListReaders(), 1);
    reader.m_iSelectedReader = selected;  // 2 and 10 lie beyond the two listed readers
    // The start still returns true, because a thread was created. That thread finds its arguments
    // marked invalid and returns 0xFFFFFFFF without waiting; the events are created only for a
    // valid selection, so none exist. Index 2 passes the limit of ten but not the count of two.
    EXPECT_TRUE(reader.StartThreadCardStatus());
    EXPECT_EQ(ExitCodeAfterEnd(reader.m_hStatusThread), 0xFFFFFFFFu);
    EXPECT_EQ(reader.m_hCardInserted, nullptr);
    EXPECT_EQ(reader.m_hCardRetracted, nullptr);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"CARD_INSERTED"), nullptr);
  }
}

TEST_F(ReaderTest, InsertionAndRemovalAreSignalledThroughTheNamedEvents) {
  AddReaders(2);
  CReader reader;
  ASSERT_EQ(reader.ListReaders(), 1);
  reader.m_iSelectedReader = 1;
  ASSERT_TRUE(reader.StartThreadCardStatus());
  // Another client opens the events by name right after the start.
  HANDLE inserted = OpenEventW(SYNCHRONIZE, FALSE, L"CARD_INSERTED");
  HANDLE retracted = OpenEventW(SYNCHRONIZE, FALSE, L"CARD_RETRACTED");
  ASSERT_NE(inserted, nullptr);
  ASSERT_NE(retracted, nullptr);

  // The first wait starts from the UNAWARE state and so reports the reader as it is. An empty
  // reader therefore signals a retraction although no card has moved.
  ASSERT_EQ(WaitForSingleObject(retracted, 10000), WAIT_OBJECT_0) << "the empty reader";
  EXPECT_FALSE(reader.m_bCardPresent);

  ASSERT_TRUE(rm.InsertCard(Name(0), std::make_shared<sim::ScriptedCard>(kSicryptAtr,
                                                                          std::vector<sim::ScriptStep>{})));
  // A timeout is the expected result: the thread waits on the record of reader 1 alone. The short
  // limit keeps the test quick.
  EXPECT_EQ(WaitForSingleObject(inserted, 300), WAIT_TIMEOUT) << "another reader's card";

  ASSERT_TRUE(rm.InsertCard(Name(1), std::make_shared<sim::ScriptedCard>(kSicryptAtr,
                                                                          std::vector<sim::ScriptStep>{})));
  ASSERT_EQ(WaitForSingleObject(inserted, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(reader.m_bCardPresent);
  // The events are manual-reset and stay signalled until the thread resets them. It resets both
  // before setting one, so the older signal is gone by the time the new one is seen.
  EXPECT_FALSE(Signalled(retracted));

  ASSERT_TRUE(rm.RemoveCard(Name(1)));
  ASSERT_EQ(WaitForSingleObject(retracted, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(reader.m_bCardPresent);
  EXPECT_FALSE(Signalled(inserted));

  // A second start keeps the running thread.
  HANDLE first = reader.m_hStatusThread;
  // The start tests the handle with a zero wait; a thread that has not ended is kept, together
  // with its events.
  EXPECT_TRUE(reader.StartThreadCardStatus());
  EXPECT_EQ(reader.m_hStatusThread, first);

  // The kill closes the object's event handles but leaves the thread handle open, which is why the
  // exit code can still be read. The two handles opened by name are separate and are closed at the
  // end of the test.
  EXPECT_EQ(reader.KillThreadCardStatus(), 1);
  EXPECT_EQ(ExitCodeAfterEnd(reader.m_hStatusThread), 1u) << "stopped, as if terminated";
  EXPECT_EQ(reader.m_hCardInserted, nullptr);
  EXPECT_EQ(reader.m_hCardRetracted, nullptr);
  // The thread waits without a time limit, so a count of zero shows that the cancel really ended
  // its call.
  EXPECT_EQ(rm.BlockedCalls(), 0u);
  EXPECT_EQ(rm.ContextCount(), 1u) << "only hScContext is left";
  CloseHandle(inserted);
  CloseHandle(retracted);
}

// A reader that is unplugged or becomes unavailable holds no card for its clients: the
// card counted present is retracted at once, and counted again when the reader is back.
// While the reader is gone the thread waits for a reader to come (a few status calls, no
// polling).
TEST_F(ReaderTest, AReaderGoneOrUnavailableRetractsItsCard) {
  // Each case pairs a way to lose reader 1 with the way to bring it back. Unplugging makes the
  // thread wait on the plug-and-play pseudo-reader, while an unavailable reader is waited on
  // through its own record.
  struct Case {
    const char* what;
    std::function<void()> lose, restore;
  };
  auto card = [] { return std::make_shared<sim::ScriptedCard>(kSicryptAtr, std::vector<sim::ScriptStep>{}); };
  const Case cases[] = {
      {"unplugged", [&] { ASSERT_TRUE(rm.RemoveReader(Name(1))); },
       [&] {
         ASSERT_TRUE(rm.AddReader(Name(1)));
         // The reader added again is a new, empty one, so it needs a card before an insertion can
         // be counted.
         ASSERT_TRUE(rm.InsertCard(Name(1), card()));
       }},
      {"unavailable", [&] { ASSERT_TRUE(rm.SetReaderAvailable(Name(1), false)); },
       [&] { ASSERT_TRUE(rm.SetReaderAvailable(Name(1), true)); }},  // the card stayed inside
  };
  AddReaders(2);
  // The hook runs on the status thread while the test reads the counter, hence the atomic.
  std::atomic<int> calls{0};
  rm.SetCallHook(sim::Call::GetStatusChange, [&calls] { ++calls; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rm.InsertCard(Name(1), card()));
    CReader reader;
    ASSERT_EQ(reader.ListReaders(), 1);
    reader.m_iSelectedReader = 1;
    ASSERT_TRUE(reader.StartThreadCardStatus());
    ASSERT_EQ(WaitForSingleObject(reader.m_hCardInserted, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(reader.m_bCardPresent);
    // The thread must already be blocked in its next wait before the counter is read; otherwise
    // that call would be charged to the loss of the reader.
    ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; }));

    const int before = calls;
    c.lose();
    ASSERT_EQ(WaitForSingleObject(reader.m_hCardRetracted, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(reader.m_bCardPresent);
    EXPECT_FALSE(Signalled(reader.m_hCardInserted));
    // The retraction ended the earlier wait, so a call blocked now is a new one.
    ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; })) << "waiting, not polling";
    // The first pseudo-reader wait starts from state 0 and can return at once, which costs another
    // look at the reader before the thread settles. The bound leaves room for that, but not for a
    // polling loop.
    EXPECT_LE(calls - before, 6);

    c.restore();
    // The retraction had reset this event, so only a newly counted insertion can satisfy the wait.
    ASSERT_EQ(WaitForSingleObject(reader.m_hCardInserted, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(reader.m_bCardPresent);
    EXPECT_FALSE(Signalled(reader.m_hCardRetracted));
    reader.KillThreadCardStatus();
    // The readers are shared by the cases, so the next one must find reader 1 empty.
    ASSERT_TRUE(rm.RemoveCard(Name(1)));
  }
  // The hook refers to a local counter, while rm belongs to the fixture and outlives the test
  // body.
  rm.SetCallHook(sim::Call::GetStatusChange, nullptr);
}

// A status wait that fails because the reader is gone or unusable, or because the service
// has stopped (as Windows does when the last reader goes): the card is retracted before the
// thread waits again, and counted again once the reader answers with it inside.
TEST_F(ReaderTest, AWaitFailingForTheReaderRetractsTheCard) {
  AddReaders(2);
  // The results take two paths. SCARD_E_UNKNOWN_READER keeps the context and turns to the
  // pseudo-reader at once; the other two release the context, pause for a second and establish a
  // new one, so their second wait comes later.
  for (const LONG failure : {SCARD_E_UNKNOWN_READER, SCARD_E_READER_UNAVAILABLE, SCARD_E_SERVICE_STOPPED}) {
    SCOPED_TRACE(failure);
    CReader reader;
    ASSERT_EQ(reader.ListReaders(), 1);
    reader.m_iSelectedReader = 1;
    ASSERT_TRUE(reader.StartThreadCardStatus());
    ASSERT_EQ(WaitForSingleObject(reader.m_hCardRetracted, 10000), WAIT_OBJECT_0) << "the empty reader";
    // The current wait has to be blocked before the hook and the failure are set up. It is then
    // not counted, and it still reports the insertion: call 1 is the failing wait and call 2 the
    // held one.
    ASSERT_TRUE(Eventually([&] { return rm.BlockedCalls() == 1; }));

    // The wait after the insertion fails; the one after that is held until the test has
    // looked.
    std::atomic<int> calls{0};
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    rm.SetCallHook(sim::Call::GetStatusChange, [&] {
      if (++calls == 2) {
        SetEvent(held);
        // Holding the thread here freezes the flag and the events. Without it the thread could
        // find the card again before the test has looked at the retraction.
        WaitForSingleObject(release, 10000);
      }
    });
    rm.InjectFailure(sim::Call::GetStatusChange, failure);
    ASSERT_TRUE(rm.InsertCard(Name(1), std::make_shared<sim::ScriptedCard>(kSicryptAtr, std::vector<sim::ScriptStep>{})));
    ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(reader.m_bCardPresent) << "counted present, then the failed wait";
    EXPECT_TRUE(Signalled(reader.m_hCardRetracted));
    EXPECT_FALSE(Signalled(reader.m_hCardInserted));
    SetEvent(release);

    // The card never moved. It is counted again because the thread sets its record back to UNAWARE
    // after the failure, so the next look at the reader reports the card as present.
    ASSERT_EQ(WaitForSingleObject(reader.m_hCardInserted, 10000), WAIT_OBJECT_0) << "the card is still there";
    EXPECT_TRUE(reader.m_bCardPresent);
    // The thread is stopped first, then the hook is cleared, then the handles are closed, because
    // the hook uses both handles and the counter of this loop pass.
    reader.KillThreadCardStatus();
    rm.SetCallHook(sim::Call::GetStatusChange, nullptr);
    CloseHandle(held);
    CloseHandle(release);
    ASSERT_TRUE(rm.RemoveCard(Name(1)));
  }
}

TEST_F(ReaderTest, CopiesOwnNothingOfTheirSource) {
  AddReaders(1);
  CReader source;
  ASSERT_EQ(source.ListReaders(), 1);
  source.m_iSelectedReader = 0;
  source.m_ReaderSerial[0] = 0x42;
  // The source has a running thread and open events when it is copied, so a copy that took over
  // any handle would show it below.
  ASSERT_TRUE(source.StartThreadCardStatus());
  {
    CReader copy(source);
    EXPECT_NE(copy.hScContext, 0u);
    EXPECT_NE(copy.hScContext, source.hScContext);
    EXPECT_EQ(copy.m_sReaderNames[0], source.m_sReaderNames[0]);
    // Copying the records brings the source's name pointers along, so they have to be aimed at the
    // copy's own strings afterwards.
    EXPECT_EQ(copy.m_ReaderStates[0].szReader, copy.m_sReaderNames[0].c_str());
    EXPECT_EQ(copy.m_ReaderSerial[0], 0x42);
    // Had the copy taken these handles, its destructor would close them while the source still
    // uses them.
    EXPECT_EQ(copy.m_hStatusThread, nullptr);
    EXPECT_EQ(copy.m_hCardInserted, nullptr);

    CReader assigned;
    assigned = source;
    EXPECT_EQ(assigned.m_nReaders, 1);
    EXPECT_EQ(assigned.m_ReaderStates[0].szReader, assigned.m_sReaderNames[0].c_str());
    EXPECT_EQ(assigned.m_hStatusThread, nullptr);
  }
  // The source still watches after its copies are gone.
  EXPECT_EQ(WaitForSingleObject(source.m_hStatusThread, 0), WAIT_TIMEOUT);
  // A fresh insertion shows that the source's context and events still work, not just that its
  // thread is alive.
  ASSERT_TRUE(rm.InsertCard(Name(0), std::make_shared<sim::ScriptedCard>(kSicryptAtr,
                                                                          std::vector<sim::ScriptStep>{})));
  ASSERT_EQ(WaitForSingleObject(source.m_hCardInserted, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(source.m_bCardPresent);
}

TEST_F(ReaderTest, FailedWaitsAreRetriedAfterAPauseNotInALoop) {
  AddReaders(1);
  CReader reader;
  ASSERT_EQ(reader.ListReaders(), 1);
  reader.m_iSelectedReader = 0;
  // With -1 the failure repeats until ClearFailures, so each retry meets it again.
  rm.InjectFailure(sim::Call::GetStatusChange, SCARD_E_NO_SERVICE, -1);
  ASSERT_TRUE(reader.StartThreadCardStatus());
  // The pause between attempts is 1000 ms, so 400 ms normally cover the first failure only. The
  // upper bound of two allows for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  size_t problems = 0;
  // Each exact match adds one. 8010001d is SCARD_E_NO_SERVICE in lower-case hex, as the thread
  // writes it.
  for (const auto& t : debug.Texts()) problems += t == L"Problem in ScardGetStatusChange:8010001d \n";
  EXPECT_GE(problems, 1u);
  EXPECT_LE(problems, 2u) << "a failing call is retried about once a second";
  rm.ClearFailures();
  reader.KillThreadCardStatus();
  // The thread gives the same exit code whether the stop finds it in its pause or in a wait.
  EXPECT_EQ(ExitCodeAfterEnd(reader.m_hStatusThread), 1u);
}

TEST_F(ReaderTest, GetStatusHasNoEffect) {
  CReader reader;
  EXPECT_FALSE(reader.GetStatus(L"Sim Reader 0", 0));
  EXPECT_FALSE(reader.GetStatus(L"", -5));
}

TEST_F(ReaderTest, AttributesAreCopiedIntoAtMost256Bytes) {
  // The wide friendly name of a reader with a 70-character name takes 71 * sizeof(wchar_t)
  // bytes: more than 256 here (UTF-32).
  const std::wstring longName(70, L'R');
  ASSERT_TRUE(rm.AddReader(longName));
  ASSERT_TRUE(rm.InsertCard(longName, std::make_shared<sim::ScriptedCard>(
                                          kSicryptAtr, std::vector<sim::ScriptStep>{})));
  CReader reader;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // CReader has no connect call, so the card handle is opened on the simulator directly, under the
  // object's own context.
  ASSERT_EQ(rm.SCardConnectW(reader.hScContext, longName.c_str(), SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_Tx, &card, &protocol),
            SCARD_S_SUCCESS);

  // With four-byte characters the name takes 71 * 4 = 284 bytes. The length is returned in one
  // byte, so the caller receives 284 & 0xFF = 28, and only the result code and the written line
  // tell of the truncation.
  const DWORD longSize = static_cast<DWORD>((longName.size() + 1) * sizeof(wchar_t));
  struct Case {
    DWORD attribute;
    LONG result;
    BYTE length;
    bool truncated;
  } cases[] = {
      {SCARD_ATTR_ATR_STRING, SCARD_S_SUCCESS, static_cast<BYTE>(kSicryptAtr.size()), false},
      {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, SCARD_E_UNSUPPORTED_FEATURE, 0, false},
      {SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, SCARD_E_INSUFFICIENT_BUFFER,
       static_cast<BYTE>(longSize & 0xFF), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    // Without the clear, an earlier case's truncation line could be taken for this one's.
    debug.Clear();
    BYTE value[300];
    std::memset(value, 0xEE, sizeof(value));
    // The marker differs from 0, so the unsupported attribute shows that a failed read writes a
    // length of zero.
    BYTE length = 0xEE;
    EXPECT_EQ(reader.GetCapabilities(card, c.attribute, value, &length), c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Wrote(L"CReader::GetCapabilities: length problem - truncation!\n"), c.truncated);
    EXPECT_EQ(value[256], 0xEE) << "nothing beyond 256 bytes is written";
    if (c.result == SCARD_S_SUCCESS) {
      EXPECT_EQ(sim::Bytes(value, value + length), kSicryptAtr);
    }
    if (c.result == SCARD_E_UNSUPPORTED_FEATURE) {
      EXPECT_EQ(value[0], 0xEE) << "a failed read leaves the buffer as it was";
    }
  }
  rm.SCardDisconnect(card, SCARD_LEAVE_CARD);
}

}  // namespace
}  // namespace brisco_test
