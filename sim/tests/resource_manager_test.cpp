// The in-process resource manager against WinSCard's documented behaviour: contexts,
// reader lists, status changes, connections and share modes, card events seen by open
// handles, transmit, status, attributes, control codes, the card database and injected
// failures. Thread-heavy cases are in resource_manager_concurrency_test.cpp.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "rm_test_support.h"

namespace simtest {
namespace {

class ResourceManagerTest : public RmFixture {};

// ---- Contexts --------------------------------------------------------------------------

TEST(ResourceManagerContext, EstablishChecksScopeAndOutput) {
  sim::ResourceManager rm;
  SCARDCONTEXT c = 0;
  EXPECT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardEstablishContext(7, nullptr, nullptr, &c), SCARD_E_INVALID_VALUE);
  for (DWORD scope : {SCARD_SCOPE_USER, SCARD_SCOPE_TERMINAL, SCARD_SCOPE_SYSTEM}) {
    ASSERT_EQ(rm.SCardEstablishContext(scope, nullptr, nullptr, &c), SCARD_S_SUCCESS);
    EXPECT_NE(c, 0u);
    EXPECT_TRUE(rm.ContextIsOpen(c));
  }
  EXPECT_EQ(rm.ContextCount(), 3u);
}

TEST_F(ResourceManagerTest, ReleaseContextClosesItsHandlesAndFreesItsMemory) {
  Insert();
  const SCARDHANDLE h = Connect();
  ASSERT_EQ(rm.SCardBeginTransaction(h), SCARD_S_SUCCESS);
  LPWSTR list = nullptr;
  DWORD len = SCARD_AUTOALLOCATE;
  ASSERT_EQ(rm.SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(&list), &len),
            SCARD_S_SUCCESS);
  EXPECT_EQ(rm.AllocationCount(), 1u);

  ASSERT_EQ(rm.SCardReleaseContext(ctx), SCARD_S_SUCCESS);
  EXPECT_FALSE(rm.ContextIsOpen(ctx));
  EXPECT_EQ(rm.SCardReleaseContext(ctx), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm.SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(rm.HandleCount(), 0u);
  EXPECT_EQ(rm.AllocationCount(), 0u);

  // The transaction went with the handle: another context gets the card at once.
  SCARDCONTEXT other = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other), SCARD_S_SUCCESS);
  const SCARDHANDLE h2 = Connect(kReader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, other);
  EXPECT_EQ(rm.SCardBeginTransaction(h2), SCARD_S_SUCCESS);
}

// Context arguments that name no context. 0 is accepted where WinSCard accepts it (reader
// and card lists, freeing memory).
TEST_F(ResourceManagerTest, BogusContextsAreRefusedByEveryContextCall) {
  Insert();
  const SCARDHANDLE card = Connect();
  SCARDCONTEXT released = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &released),
            SCARD_S_SUCCESS);
  ASSERT_EQ(rm.SCardReleaseContext(released), SCARD_S_SUCCESS);

  for (SCARDCONTEXT bogus : {SCARDCONTEXT{1}, SCARDCONTEXT{0xDEADBEEF}, ~SCARDCONTEXT{0},
                             SCARDCONTEXT{card}, released}) {
    SCOPED_TRACE(bogus);
    SCARDHANDLE h = 0;
    DWORD active = 0;
    DWORD len = 0;
    SCARD_READERSTATEW rs = State(kReader);
    EXPECT_FALSE(rm.ContextIsOpen(bogus));
    EXPECT_EQ(rm.SCardReleaseContext(bogus), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardCancel(bogus), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardFreeMemory(bogus, nullptr), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardListReadersW(bogus, nullptr, nullptr, &len), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardGetStatusChangeW(bogus, 0, &rs, 1), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardConnectW(bogus, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &h, &active),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardListCardsW(bogus, nullptr, nullptr, 0, nullptr, &len),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardLocateCardsW(bogus, L"X\0", &rs, 1), SCARD_E_INVALID_HANDLE);
  }
  DWORD len = 0;
  EXPECT_FALSE(rm.ContextIsOpen(0));
  EXPECT_EQ(rm.SCardListReadersW(0, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardFreeMemory(0, nullptr), SCARD_S_SUCCESS);
}

// ---- Reader lists ------------------------------------------------------------------------

TEST(ResourceManagerReaders, NoReaderGivesNoReadersAvailable) {
  sim::ResourceManager rm;
  SCARDCONTEXT c = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  DWORD len = 0;
  EXPECT_EQ(rm.SCardListReadersW(c, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
  ASSERT_TRUE(rm.AddReader(L"R"));
  ASSERT_TRUE(rm.RemoveReader(L"R"));
  EXPECT_EQ(rm.SCardListReadersW(c, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(ResourceManagerTest, ListReadersAsMultiStringWithLengthQueryAndBufferChecks) {
  const std::wstring expected = std::wstring(kReader) + L'\0' + kReader2 + L'\0' + L'\0';
  DWORD len = 0;
  ASSERT_EQ(rm.SCardListReadersW(ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, expected.size());

  std::vector<wchar_t> buf(len + 4, L'#');
  DWORD small = len - 1;
  EXPECT_EQ(rm.SCardListReadersW(ctx, nullptr, buf.data(), &small), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, len);
  EXPECT_EQ(buf[0], L'#');  // nothing written

  DWORD exact = len;
  ASSERT_EQ(rm.SCardListReadersW(ctx, nullptr, buf.data(), &exact), SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(buf.data(), exact), expected);

  EXPECT_EQ(rm.SCardListReadersW(ctx, nullptr, buf.data(), nullptr), SCARD_E_INVALID_PARAMETER);
}

TEST_F(ResourceManagerTest, ListReadersAutoAllocatesMemoryFreedWithFreeMemory) {
  LPWSTR list = nullptr;
  DWORD len = SCARD_AUTOALLOCATE;
  ASSERT_EQ(rm.SCardListReadersW(ctx, nullptr, reinterpret_cast<LPWSTR>(&list), &len),
            SCARD_S_SUCCESS);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::wstring(list), kReader);
  EXPECT_EQ(len, std::wcslen(kReader) + std::wcslen(kReader2) + 3);
  EXPECT_EQ(rm.AllocationCount(), 1u);
  EXPECT_EQ(rm.SCardFreeMemory(ctx, list), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.AllocationCount(), 0u);
  EXPECT_EQ(rm.SCardFreeMemory(ctx, list), SCARD_E_INVALID_PARAMETER);  // freed already
  int local = 0;
  EXPECT_EQ(rm.SCardFreeMemory(ctx, &local), SCARD_E_INVALID_PARAMETER);  // never allocated

  DWORD autoLen = SCARD_AUTOALLOCATE;
  EXPECT_EQ(rm.SCardListReadersW(ctx, nullptr, nullptr, &autoLen), SCARD_E_INVALID_PARAMETER);
}

TEST(ResourceManagerReaders, ElevenReadersAddedAndRemovedAtRunTime) {
  sim::ResourceManager rm;
  SCARDCONTEXT c = 0;
  ASSERT_EQ(rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  std::vector<std::wstring> names;
  for (int i = 0; i < 11; ++i) {
    names.push_back(L"Reader " + std::to_wstring(i));
    ASSERT_TRUE(rm.AddReader(names.back()));
  }
  auto list = [&] {
    DWORD len = 0;
    EXPECT_EQ(rm.SCardListReadersW(c, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    std::vector<wchar_t> buf(len);
    EXPECT_EQ(rm.SCardListReadersW(c, nullptr, buf.data(), &len), SCARD_S_SUCCESS);
    std::vector<std::wstring> out;
    for (const wchar_t* p = buf.data(); *p != L'\0'; p += std::wcslen(p) + 1) out.emplace_back(p);
    return out;
  };
  EXPECT_EQ(list(), names);
  ASSERT_TRUE(rm.RemoveReader(L"Reader 4"));
  EXPECT_EQ(list().size(), 10u);
  ASSERT_TRUE(rm.AddReader(L"Reader 4"));
  EXPECT_EQ(list().back(), L"Reader 4");
  EXPECT_EQ(rm.Readers(), list());
}

TEST_F(ResourceManagerTest, AddReaderRefusesEmptyDuplicateAndPseudoReaderNames) {
  EXPECT_FALSE(rm.AddReader(L""));
  EXPECT_FALSE(rm.AddReader(kReader));
  EXPECT_FALSE(rm.AddReader(os::kPnPNotification));
  EXPECT_FALSE(rm.RemoveReader(L"No such reader"));
  EXPECT_FALSE(rm.InsertCard(L"No such reader", std::make_shared<EchoCard>()));
  EXPECT_FALSE(rm.InsertCard(kReader, nullptr));
  auto card = Insert();
  EXPECT_FALSE(rm.InsertCard(kReader, std::make_shared<EchoCard>()));  // occupied
  EXPECT_FALSE(rm.InsertCard(kReader2, card));                         // in another reader
  EXPECT_FALSE(rm.RemoveCard(kReader2));                               // empty
  EXPECT_FALSE(rm.ResetCard(kReader2));
}

TEST_F(ResourceManagerTest, ReaderGroupsFilterTheList) {
  DWORD len = 0;
  EXPECT_EQ(rm.SCardListReadersW(ctx, L"SCard$DefaultReaders\0", nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, std::wcslen(kReader) + std::wcslen(kReader2) + 3);
  EXPECT_EQ(rm.SCardListReadersW(ctx, L"Other group\0", nullptr, &len),
            SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(rm.SCardListReadersW(ctx, L"Other group\0SCard$AllReaders\0", nullptr, &len),
            SCARD_S_SUCCESS);
}

// ---- Status changes ------------------------------------------------------------------------

enum class Setup { Empty, Card, MuteCard, CardShared, CardExclusive, Unavailable, CardReinserted };

struct StatusCase {
  const char* name;
  Setup setup;
  const wchar_t* reader;  // null: the fixture's first reader
  DWORD current;
  LONG rv;
  DWORD event;            // expected dwEventState
  bool atr;               // expected cbAtr = the card's ATR length
};

class ResourceManagerStatusChange : public RmFixture,
                                    public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ResourceManagerStatusChange, ComparesTheCallersStateWithTheReaders) {
  const StatusCase& c = GetParam();
  switch (c.setup) {
    case Setup::Empty: break;
    case Setup::Card: Insert(); break;
    case Setup::MuteCard: Insert(kReader, kAtrT1, true); break;
    case Setup::CardShared: Insert(); Connect(); break;
    case Setup::CardExclusive: Insert(); Connect(kReader, SCARD_SHARE_EXCLUSIVE); break;
    case Setup::Unavailable: ASSERT_TRUE(rm.SetReaderAvailable(kReader, false)); break;
    case Setup::CardReinserted:
      Insert();
      ASSERT_TRUE(rm.RemoveCard(kReader));
      Insert();
      break;
  }
  SCARD_READERSTATEW rs = State(c.reader != nullptr ? c.reader : kReader, c.current);
  rs.dwEventState = 0xDEAD0000;
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), c.rv);
  EXPECT_EQ(rs.dwEventState, c.event) << std::hex << rs.dwEventState;
  if (c.atr) {
    ASSERT_EQ(rs.cbAtr, kAtrT1.size());
    EXPECT_EQ(Bytes(rs.rgbAtr, rs.rgbAtr + rs.cbAtr), kAtrT1);
  } else {
    EXPECT_EQ(rs.cbAtr, 0u);
  }
}

constexpr DWORD kChanged = SCARD_STATE_CHANGED;
constexpr DWORD kPresent = SCARD_STATE_PRESENT;
constexpr DWORD kEmpty = SCARD_STATE_EMPTY;
constexpr DWORD kCount1 = 1u << 16;    // event counter 1
constexpr DWORD kCount3 = 3u << 16;  // event counter 3

INSTANTIATE_TEST_SUITE_P(
    States, ResourceManagerStatusChange,
    ::testing::Values(
        StatusCase{"UnawareEmpty", Setup::Empty, nullptr, SCARD_STATE_UNAWARE, SCARD_S_SUCCESS,
                   kEmpty | kChanged, false},
        StatusCase{"SameEmpty", Setup::Empty, nullptr, kEmpty, SCARD_E_TIMEOUT, kEmpty, false},
        StatusCase{"CardWhereEmptyBelieved", Setup::Card, nullptr, kEmpty, SCARD_S_SUCCESS,
                   kPresent | kChanged | kCount1, true},
        StatusCase{"SameCardAndCounter", Setup::Card, nullptr, kPresent | kCount1, SCARD_E_TIMEOUT,
                   kPresent | kCount1, true},
        StatusCase{"CounterNotTracked", Setup::Card, nullptr, kPresent, SCARD_E_TIMEOUT,
                   kPresent | kCount1, true},
        StatusCase{"RemovedAndReinsertedInBetween", Setup::CardReinserted, nullptr,
                   kPresent | kCount1, SCARD_S_SUCCESS, kPresent | kChanged | kCount3, true},
        StatusCase{"CallersChangedAndAtrMatchBitsDoNotCount", Setup::Card, nullptr,
                   kPresent | kCount1 | kChanged | SCARD_STATE_ATRMATCH, SCARD_E_TIMEOUT,
                   kPresent | kCount1, true},
        StatusCase{"MuteCardHasNoAtr", Setup::MuteCard, nullptr, kPresent | kCount1,
                   SCARD_S_SUCCESS, kPresent | SCARD_STATE_MUTE | kChanged | kCount1, false},
        StatusCase{"SharedConnectionIsInUse", Setup::CardShared, nullptr, kPresent | kCount1,
                   SCARD_S_SUCCESS, kPresent | SCARD_STATE_INUSE | kChanged | kCount1, true},
        StatusCase{"ExclusiveConnection", Setup::CardExclusive, nullptr,
                   kPresent | SCARD_STATE_INUSE | kCount1, SCARD_S_SUCCESS,
                   kPresent | SCARD_STATE_EXCLUSIVE | kChanged | kCount1, true},
        StatusCase{"UnavailableReader", Setup::Unavailable, nullptr, kEmpty, SCARD_S_SUCCESS,
                   SCARD_STATE_UNAVAILABLE | kChanged, false},
        StatusCase{"PnPCountsReaders", Setup::Empty, os::kPnPNotification, 0, SCARD_S_SUCCESS,
                   (2u << 16) | kChanged, false},
        StatusCase{"PnPSameCount", Setup::Empty, os::kPnPNotification, 2u << 16,
                   SCARD_E_TIMEOUT, 2u << 16, false},
        StatusCase{"IgnoredEntryIsNotLookedAt", Setup::Empty, L"No such reader",
                   SCARD_STATE_IGNORE, SCARD_E_TIMEOUT, 0xDEAD0000, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResourceManagerTest, StatusChangeFillsEveryRecordAndFlagsOnlyTheChangedOnes) {
  Insert(kReader2);
  SCARD_READERSTATEW rs[3] = {State(kReader, kEmpty), State(kReader2, kEmpty),
                              State(os::kPnPNotification, 2u << 16)};
  ASSERT_EQ(rm.SCardGetStatusChangeW(ctx, 0, rs, 3), SCARD_S_SUCCESS);
  EXPECT_EQ(rs[0].dwEventState, kEmpty);
  EXPECT_EQ(rs[1].dwEventState, kPresent | kChanged | kCount1);
  EXPECT_EQ(rs[2].dwEventState, 2u << 16);
}

TEST_F(ResourceManagerTest, StatusChangeRefusesMalformedRecords) {
  SCARD_READERSTATEW rs = State(L"No such reader");
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), SCARD_E_UNKNOWN_READER);
  rs = State(nullptr);
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, nullptr, 1), SCARD_E_INVALID_PARAMETER);
  // Nothing to watch: nothing changes before the timeout.
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, nullptr, 0), SCARD_E_TIMEOUT);
  // The unknown name fails the call even when another record has changed.
  SCARD_READERSTATEW two[2] = {State(kReader), State(L"No such reader")};
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, two, 2), SCARD_E_UNKNOWN_READER);
}

TEST_F(ResourceManagerTest, EventCounterCountsEveryInsertionAndRemoval) {
  SCARD_READERSTATEW rs = State(kReader);
  auto step = [&](DWORD bits, DWORD counter) {
    ASSERT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(Bits(rs.dwEventState), bits | kChanged);
    EXPECT_EQ(Counter(rs.dwEventState), counter);
    rs.dwCurrentState = rs.dwEventState;
    EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), SCARD_E_TIMEOUT);
  };
  step(kEmpty, 0);
  Insert();
  step(kPresent, 1);
  ASSERT_TRUE(rm.RemoveCard(kReader));
  step(kEmpty, 2);
  Insert();
  step(kPresent, 3);
  ASSERT_TRUE(rm.ResetCard(kReader));  // a reset is no insertion
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 0, &rs, 1), SCARD_E_TIMEOUT);
}

TEST_F(ResourceManagerTest, ShortTimeoutEndsWithTimeout) {
  SCARD_READERSTATEW rs = State(kReader, kEmpty);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rm.SCardGetStatusChangeW(ctx, 50, &rs, 1), SCARD_E_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

// ---- Connections -------------------------------------------------------------------------

enum class Slot { T1, T0, T0T1, SpecificT1, Mifare, Mute, Empty, Unavailable };

struct ConnectCase {
  const char* name;
  Slot slot;
  const wchar_t* reader;  // null: the fixture's first reader
  DWORD share;
  DWORD preferred;
  LONG rv;
  DWORD protocol;
};

class ResourceManagerConnect : public RmFixture,
                               public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ResourceManagerConnect, NegotiatesOrRefuses) {
  const ConnectCase& c = GetParam();
  switch (c.slot) {
    case Slot::T1: Insert(kReader, kAtrT1); break;
    case Slot::T0: Insert(kReader, kAtrT0); break;
    case Slot::T0T1: Insert(kReader, kAtrT0T1); break;
    case Slot::SpecificT1: Insert(kReader, kAtrSpecificT1); break;
    case Slot::Mifare: Insert(kReader, kAtrMifare); break;
    case Slot::Mute: Insert(kReader, kAtrT1, true); break;
    case Slot::Empty: break;
    case Slot::Unavailable: Insert(); ASSERT_TRUE(rm.SetReaderAvailable(kReader, false)); break;
  }
  SCARDHANDLE h = 0;
  DWORD active = 0xFFFF;
  EXPECT_EQ(rm.SCardConnectW(ctx, c.reader != nullptr ? c.reader : kReader, c.share,
                             c.preferred, &h, &active),
            c.rv);
  if (c.rv == SCARD_S_SUCCESS) {
    EXPECT_EQ(active, c.protocol);
    EXPECT_EQ(rm.HandleCount(), 1u);
    EXPECT_EQ(rm.SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  } else {
    EXPECT_EQ(rm.HandleCount(), 0u);
  }
}

constexpr DWORD kShared = SCARD_SHARE_SHARED;
constexpr DWORD kDirect = SCARD_SHARE_DIRECT;
constexpr DWORD kT0 = SCARD_PROTOCOL_T0;
constexpr DWORD kT1 = SCARD_PROTOCOL_T1;
constexpr DWORD kTx = SCARD_PROTOCOL_Tx;
constexpr DWORD kRaw = SCARD_PROTOCOL_RAW;

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceManagerConnect,
    ::testing::Values(
        ConnectCase{"T1CardOffered_Tx", Slot::T1, nullptr, kShared, kTx, SCARD_S_SUCCESS, kT1},
        ConnectCase{"T1CardOffered_T0", Slot::T1, nullptr, kShared, kT0, SCARD_E_PROTO_MISMATCH, 0},
        ConnectCase{"T0Card_Tx", Slot::T0, nullptr, kShared, kTx, SCARD_S_SUCCESS, kT0},
        ConnectCase{"T0Card_T1", Slot::T0, nullptr, kShared, kT1, SCARD_E_PROTO_MISMATCH, 0},
        ConnectCase{"T0T1Card_TxTakesTheCardsFirst", Slot::T0T1, nullptr, kShared, kTx,
                    SCARD_S_SUCCESS, kT0},
        ConnectCase{"T0T1Card_T1", Slot::T0T1, nullptr, kShared, kT1, SCARD_S_SUCCESS, kT1},
        ConnectCase{"SpecificModeT1_T0", Slot::SpecificT1, nullptr, kShared, kT0,
                    SCARD_E_PROTO_MISMATCH, 0},
        ConnectCase{"SpecificModeT1_Tx", Slot::SpecificT1, nullptr, kShared, kTx,
                    SCARD_S_SUCCESS, kT1},
        ConnectCase{"ContactlessIsT1", Slot::Mifare, nullptr, kShared, kTx, SCARD_S_SUCCESS, kT1},
        ConnectCase{"ContactlessRefusesT0", Slot::Mifare, nullptr, kShared, kT0,
                    SCARD_E_PROTO_MISMATCH, 0},
        ConnectCase{"RawOnly", Slot::T1, nullptr, kShared, kRaw, SCARD_S_SUCCESS, kRaw},
        ConnectCase{"DefaultMeansTx", Slot::T1, nullptr, kShared, SCARD_PROTOCOL_DEFAULT,
                    SCARD_S_SUCCESS, kT1},
        ConnectCase{"NoProtocol", Slot::T1, nullptr, kShared, 0, SCARD_E_PROTO_MISMATCH, 0},
        ConnectCase{"UnknownProtocolBits", Slot::T1, nullptr, kShared, 0x100,
                    SCARD_E_INVALID_VALUE, 0},
        ConnectCase{"BadShareMode0", Slot::T1, nullptr, 0, kTx, SCARD_E_INVALID_VALUE, 0},
        ConnectCase{"BadShareMode4", Slot::T1, nullptr, 4, kTx, SCARD_E_INVALID_VALUE, 0},
        ConnectCase{"NoCard", Slot::Empty, nullptr, kShared, kTx, SCARD_E_NO_SMARTCARD, 0},
        ConnectCase{"MuteCard", Slot::Mute, nullptr, kShared, kTx, SCARD_W_UNRESPONSIVE_CARD, 0},
        ConnectCase{"UnknownReader", Slot::T1, L"No such reader", kShared, kTx,
                    SCARD_E_UNKNOWN_READER, 0},
        ConnectCase{"PseudoReader", Slot::T1, os::kPnPNotification, kShared, kTx,
                    SCARD_E_UNKNOWN_READER, 0},
        ConnectCase{"UnavailableReader", Slot::Unavailable, nullptr, kShared, kTx,
                    SCARD_E_READER_UNAVAILABLE, 0},
        ConnectCase{"DirectWithoutCard", Slot::Empty, nullptr, kDirect, 0, SCARD_S_SUCCESS, 0},
        ConnectCase{"DirectToMuteCard", Slot::Mute, nullptr, kDirect, 0, SCARD_S_SUCCESS, 0},
        ConnectCase{"DirectNegotiatesWhenAsked", Slot::T1, nullptr, kDirect, kTx,
                    SCARD_S_SUCCESS, kT1}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResourceManagerTest, ConnectRefusesNullArguments) {
  Insert();
  SCARDHANDLE h = 0;
  DWORD active = 0;
  EXPECT_EQ(rm.SCardConnectW(ctx, nullptr, kShared, kTx, &h, &active), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardConnectW(ctx, kReader, kShared, kTx, nullptr, &active),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardConnectW(ctx, kReader, kShared, kTx, &h, nullptr), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.HandleCount(), 0u);
}

struct ShareCase {
  const char* name;
  DWORD first;
  DWORD second;
  LONG rv;
};

class ResourceManagerShareModes : public RmFixture,
                                  public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ResourceManagerShareModes, SecondConnection) {
  Insert();
  const SCARDHANDLE first = Connect(kReader, GetParam().first);
  SCARDHANDLE h = 0;
  DWORD active = 0;
  EXPECT_EQ(rm.SCardConnectW(ctx, kReader, GetParam().second, kTx, &h, &active), GetParam().rv);
  // Once the first has gone, the second mode is granted.
  ASSERT_EQ(rm.SCardDisconnect(first, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  if (GetParam().rv != SCARD_S_SUCCESS) Connect(kReader, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ResourceManagerShareModes,
    ::testing::Values(
        ShareCase{"SharedThenShared", kShared, kShared, SCARD_S_SUCCESS},
        ShareCase{"SharedThenExclusive", kShared, SCARD_SHARE_EXCLUSIVE, SCARD_E_SHARING_VIOLATION},
        ShareCase{"ExclusiveThenShared", SCARD_SHARE_EXCLUSIVE, kShared, SCARD_E_SHARING_VIOLATION},
        ShareCase{"ExclusiveThenExclusive", SCARD_SHARE_EXCLUSIVE, SCARD_SHARE_EXCLUSIVE,
                  SCARD_E_SHARING_VIOLATION},
        ShareCase{"ExclusiveThenDirect", SCARD_SHARE_EXCLUSIVE, kDirect, SCARD_E_SHARING_VIOLATION},
        ShareCase{"DirectThenShared", kDirect, kShared, SCARD_S_SUCCESS},
        ShareCase{"DirectThenExclusive", kDirect, SCARD_SHARE_EXCLUSIVE,
                  SCARD_E_SHARING_VIOLATION}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResourceManagerTest, ReconnectChangesShareModeWithinTheSameRules) {
  Insert();
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  DWORD active = 0;
  EXPECT_EQ(rm.SCardReconnect(a, SCARD_SHARE_EXCLUSIVE, kTx, SCARD_LEAVE_CARD, &active),
            SCARD_E_SHARING_VIOLATION);
  ASSERT_EQ(rm.SCardDisconnect(b, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(rm.SCardReconnect(a, SCARD_SHARE_EXCLUSIVE, kTx, SCARD_LEAVE_CARD, &active),
            SCARD_S_SUCCESS);
  EXPECT_EQ(active, kT1);
  SCARDHANDLE c = 0;
  EXPECT_EQ(rm.SCardConnectW(ctx, kReader, kShared, kTx, &c, &active), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(rm.SCardReconnect(a, kShared, kTx, SCARD_EJECT_CARD, &active), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(rm.SCardReconnect(a, 9, kTx, SCARD_LEAVE_CARD, &active), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(rm.SCardReconnect(a, kShared, kTx, SCARD_LEAVE_CARD, nullptr),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardReconnect(a, kShared, kT0, SCARD_LEAVE_CARD, &active), SCARD_E_PROTO_MISMATCH);
}

// ---- Card events seen by open handles --------------------------------------------------------

TEST_F(ResourceManagerTest, RemovalIsSeenByOpenHandlesUntilTheyReconnect) {
  Insert();
  const SCARDHANDLE h = Connect();
  ASSERT_EQ(Send(h, {0x00, 0xB0, 0x00, 0x00, 0x02}), SCARD_S_SUCCESS);
  ASSERT_TRUE(rm.RemoveCard(kReader));
  DWORD len = 0;
  BYTE attr[40];
  EXPECT_EQ(SendT1(h), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(rm.SCardStatusW(h, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
            SCARD_W_REMOVED_CARD);
  EXPECT_EQ(rm.SCardBeginTransaction(h), SCARD_W_REMOVED_CARD);
  len = sizeof(attr);
  EXPECT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, attr, &len), SCARD_W_REMOVED_CARD);
  DWORD active = 0;
  EXPECT_EQ(rm.SCardReconnect(h, kShared, kTx, SCARD_LEAVE_CARD, &active), SCARD_E_NO_SMARTCARD);

  // Another card in the same reader is not the one the handle was connected to.
  auto second = Insert(kReader, kAtrT0);
  EXPECT_EQ(SendT1(h), SCARD_W_REMOVED_CARD);
  ASSERT_EQ(rm.SCardReconnect(h, kShared, kTx, SCARD_LEAVE_CARD, &active), SCARD_S_SUCCESS);
  EXPECT_EQ(active, kT0);
  EXPECT_EQ(Send(h, {0x00, 0xB0, 0x00, 0x00, 0x02}), SCARD_S_SUCCESS);
  EXPECT_EQ(second->Transmits(), 1);
  EXPECT_EQ(rm.SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

struct DispositionCase {
  const char* name;
  bool viaEndTransaction;
  DWORD disposition;
  bool resets;
};

class ResourceManagerDisposition : public RmFixture,
                                   public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(ResourceManagerDisposition, OtherHandlesSeeTheResetUntilTheyReconnect) {
  auto card = Insert();
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  const int before = card->Resets();
  if (GetParam().viaEndTransaction) {
    ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
    ASSERT_EQ(rm.SCardEndTransaction(a, GetParam().disposition), SCARD_S_SUCCESS);
    EXPECT_EQ(SendT1(a), SCARD_S_SUCCESS);  // the resetting handle itself goes on
  } else {
    ASSERT_EQ(rm.SCardDisconnect(a, GetParam().disposition), SCARD_S_SUCCESS);
  }
  EXPECT_EQ(card->Resets(), before + (GetParam().resets ? 1 : 0));
  if (!GetParam().resets) {
    EXPECT_EQ(SendT1(b), SCARD_S_SUCCESS);
    return;
  }
  EXPECT_EQ(SendT1(b), SCARD_W_RESET_CARD);
  EXPECT_EQ(rm.SCardBeginTransaction(b), SCARD_W_RESET_CARD);
  DWORD len = 0;
  EXPECT_EQ(rm.SCardStatusW(b, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
            SCARD_W_RESET_CARD);
  DWORD active = 0;
  ASSERT_EQ(rm.SCardReconnect(b, kShared, kTx, SCARD_LEAVE_CARD, &active), SCARD_S_SUCCESS);
  EXPECT_EQ(SendT1(b), SCARD_S_SUCCESS);
  EXPECT_EQ(card->Resets(), before + 1);  // reconnecting with "leave" does not reset again
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, ResourceManagerDisposition,
    ::testing::Values(
        DispositionCase{"DisconnectLeave", false, SCARD_LEAVE_CARD, false},
        DispositionCase{"DisconnectReset", false, SCARD_RESET_CARD, true},
        DispositionCase{"DisconnectUnpower", false, SCARD_UNPOWER_CARD, true},
        DispositionCase{"DisconnectEject", false, SCARD_EJECT_CARD, true},
        DispositionCase{"EndTransactionLeave", true, SCARD_LEAVE_CARD, false},
        DispositionCase{"EndTransactionReset", true, SCARD_RESET_CARD, true},
        DispositionCase{"EndTransactionUnpower", true, SCARD_UNPOWER_CARD, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResourceManagerTest, ReconnectWithResetAndOutsideResetsAreSeenByOtherHandles) {
  auto card = Insert();
  EXPECT_EQ(card->Resets(), 1);  // power-up on insertion
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  DWORD active = 0;
  ASSERT_EQ(rm.SCardReconnect(a, kShared, kTx, SCARD_RESET_CARD, &active), SCARD_S_SUCCESS);
  EXPECT_EQ(card->Resets(), 2);
  EXPECT_EQ(SendT1(a), SCARD_S_SUCCESS);
  EXPECT_EQ(SendT1(b), SCARD_W_RESET_CARD);
  ASSERT_EQ(rm.SCardReconnect(b, kShared, kTx, SCARD_LEAVE_CARD, &active), SCARD_S_SUCCESS);

  ASSERT_TRUE(rm.ResetCard(kReader));
  EXPECT_EQ(card->Resets(), 3);
  EXPECT_EQ(SendT1(a), SCARD_W_RESET_CARD);
  EXPECT_EQ(SendT1(b), SCARD_W_RESET_CARD);
}

TEST_F(ResourceManagerTest, DispositionsOtherThanLeaveWaitForNoTransactionOfAnotherHandle) {
  auto card = Insert();
  const SCARDHANDLE holder = Connect();
  const SCARDHANDLE other = Connect();
  ASSERT_EQ(rm.SCardBeginTransaction(holder), SCARD_S_SUCCESS);
  // A reset from the other handle would break the holder's sequence: it is left out.
  ASSERT_EQ(rm.SCardDisconnect(other, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(card->Resets(), 1);
  EXPECT_EQ(SendT1(holder), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
  EXPECT_EQ(rm.SCardEndTransaction(holder, 7), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(rm.SCardDisconnect(holder, 7), SCARD_E_INVALID_VALUE);
}

TEST_F(ResourceManagerTest, NestedTransactionsOfOneHandleEndWithTheLast) {
  Insert();
  const SCARDHANDLE a = Connect();
  const SCARDHANDLE b = Connect();
  ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
  ASSERT_EQ(rm.SCardBeginTransaction(a), SCARD_S_SUCCESS);
  ASSERT_EQ(rm.SCardEndTransaction(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardEndTransaction(b, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
  ASSERT_EQ(rm.SCardEndTransaction(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardBeginTransaction(b), SCARD_S_SUCCESS);  // free now: no wait
}

TEST_F(ResourceManagerTest, RemovedReaderMakesHandlesUnavailableButDisconnectable) {
  Insert();
  const SCARDHANDLE h = Connect();
  ASSERT_TRUE(rm.RemoveReader(kReader));
  EXPECT_EQ(SendT1(h), SCARD_E_READER_UNAVAILABLE);
  DWORD active = 0;
  EXPECT_EQ(rm.SCardReconnect(h, kShared, kTx, SCARD_LEAVE_CARD, &active),
            SCARD_E_READER_UNAVAILABLE);
  EXPECT_EQ(rm.SCardDisconnect(h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.HandleCount(), 0u);
}

// Every card-handle call refuses values that are no open handle.
TEST_F(ResourceManagerTest, BogusCardHandlesAreRefusedByEveryHandleCall) {
  Insert();
  SCARDHANDLE closed = Connect();
  ASSERT_EQ(rm.SCardDisconnect(closed, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  const BYTE apdu[] = {0x00, 0xA4, 0x00, 0x00};
  BYTE buf[64];
  for (SCARDHANDLE bogus : {SCARDHANDLE{0}, SCARDHANDLE{1}, SCARDHANDLE{0xDEADBEEF},
                            ~SCARDHANDLE{0}, SCARDHANDLE{ctx}, closed}) {
    SCOPED_TRACE(bogus);
    DWORD len = sizeof(buf);
    DWORD active = 0;
    EXPECT_EQ(rm.SCardReconnect(bogus, kShared, kTx, SCARD_LEAVE_CARD, &active),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardDisconnect(bogus, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardBeginTransaction(bogus), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardEndTransaction(bogus, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardStatusW(bogus, nullptr, &len, nullptr, nullptr, nullptr, nullptr),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardTransmit(bogus, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, &len),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardGetAttrib(bogus, SCARD_ATTR_ATR_STRING, buf, &len), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(rm.SCardControl(bogus, SCARD_CTL_CODE(3206), nullptr, 0, buf, sizeof(buf), &len),
              SCARD_E_INVALID_HANDLE);
  }
}

// ---- Transmit, status, attributes -------------------------------------------------------

TEST_F(ResourceManagerTest, TransmitPassesTheApduAndChecksBuffersAndProtocol) {
  Insert();
  const SCARDHANDLE h = Connect();
  const BYTE apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x04};
  BYTE buf[16];
  DWORD len = sizeof(buf);
  SCARD_IO_REQUEST recv{0, 0};
  ASSERT_EQ(rm.SCardTransmit(h, os::PciT1(), apdu, sizeof(apdu), &recv, buf, &len),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(buf, buf + len), H("00 B0 00 00 04 90 00"));
  EXPECT_EQ(recv.dwProtocol, kT1);
  EXPECT_EQ(recv.cbPciLength, sizeof(SCARD_IO_REQUEST));

  len = 6;  // one byte short
  EXPECT_EQ(rm.SCardTransmit(h, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, &len),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 7u);

  len = sizeof(buf);
  EXPECT_EQ(rm.SCardTransmit(h, os::PciT0(), apdu, sizeof(apdu), nullptr, buf, &len),
            SCARD_E_PROTO_MISMATCH);
  EXPECT_EQ(rm.SCardTransmit(h, nullptr, apdu, sizeof(apdu), nullptr, buf, &len),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardTransmit(h, os::PciT1(), nullptr, 5, nullptr, buf, &len),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardTransmit(h, os::PciT1(), apdu, 0, nullptr, buf, &len),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardTransmit(h, os::PciT1(), apdu, sizeof(apdu), nullptr, nullptr, &len),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardTransmit(h, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, nullptr),
            SCARD_E_INVALID_PARAMETER);
  const SCARD_IO_REQUEST shortPci{SCARD_PROTOCOL_T1, 2};
  EXPECT_EQ(rm.SCardTransmit(h, &shortPci, apdu, sizeof(apdu), nullptr, buf, &len),
            SCARD_E_INVALID_PARAMETER);

  // A direct connection without a negotiated protocol carries no APDUs.
  const SCARDHANDLE direct = Connect(kReader2, kDirect, 0);
  len = sizeof(buf);
  EXPECT_EQ(rm.SCardTransmit(direct, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, &len),
            SCARD_E_NO_SMARTCARD);
  Insert(kReader2);
  EXPECT_EQ(rm.SCardTransmit(direct, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, &len),
            SCARD_E_PROTO_MISMATCH);
}

TEST_F(ResourceManagerTest, TransmitOfACardWithoutAnswerIsACommunicationError) {
  class Silent : public EchoCard {
   public:
    Bytes Transmit(const Bytes&) override { return {}; }
  };
  ASSERT_TRUE(rm.InsertCard(kReader, std::make_shared<Silent>()));
  EXPECT_EQ(SendT1(Connect()), SCARD_F_COMM_ERROR);
}

TEST_F(ResourceManagerTest, StatusReportsReaderStateProtocolAndAtr) {
  Insert();
  const SCARDHANDLE h = Connect();
  wchar_t names[64];
  DWORD namesLen = 64;
  DWORD state = 0;
  DWORD protocol = 0;
  BYTE atr[36];
  DWORD atrLen = sizeof(atr);
  ASSERT_EQ(rm.SCardStatusW(h, names, &namesLen, &state, &protocol, atr, &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(names, namesLen), std::wstring(kReader) + L'\0' + L'\0');
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));
  EXPECT_EQ(protocol, kT1);
  EXPECT_EQ(Bytes(atr, atr + atrLen), kAtrT1);

  // Length queries, a short ATR buffer, and SCARD_AUTOALLOCATE for both outputs.
  namesLen = 0;
  atrLen = 0;
  ASSERT_EQ(rm.SCardStatusW(h, nullptr, &namesLen, nullptr, nullptr, nullptr, &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(namesLen, std::wcslen(kReader) + 2);
  EXPECT_EQ(atrLen, kAtrT1.size());
  namesLen = 64;
  atrLen = 4;
  EXPECT_EQ(rm.SCardStatusW(h, names, &namesLen, nullptr, nullptr, atr, &atrLen),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(atrLen, kAtrT1.size());
  LPWSTR autoNames = nullptr;
  LPBYTE autoAtr = nullptr;
  namesLen = SCARD_AUTOALLOCATE;
  atrLen = SCARD_AUTOALLOCATE;
  ASSERT_EQ(rm.SCardStatusW(h, reinterpret_cast<LPWSTR>(&autoNames), &namesLen, nullptr,
                            nullptr, reinterpret_cast<LPBYTE>(&autoAtr), &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(autoNames), kReader);
  EXPECT_EQ(Bytes(autoAtr, autoAtr + atrLen), kAtrT1);
  EXPECT_EQ(rm.SCardFreeMemory(ctx, autoNames), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardFreeMemory(ctx, autoAtr), SCARD_S_SUCCESS);
  EXPECT_EQ(rm.SCardStatusW(h, names, nullptr, nullptr, nullptr, nullptr, nullptr),
            SCARD_E_INVALID_PARAMETER);

  // A direct connection to an empty reader reports the card absent.
  const SCARDHANDLE direct = Connect(kReader2, kDirect, 0);
  atrLen = sizeof(atr);
  ASSERT_EQ(rm.SCardStatusW(direct, nullptr, nullptr, &state, &protocol, atr, &atrLen),
            SCARD_S_SUCCESS);
  EXPECT_EQ(state, static_cast<DWORD>(SCARD_ABSENT));
  EXPECT_EQ(protocol, 0u);
  EXPECT_EQ(atrLen, 0u);
}

TEST_F(ResourceManagerTest, GetAttribAnswersAtrAndFriendlyNameOnly) {
  Insert();
  const SCARDHANDLE h = Connect();
  BYTE buf[256];
  DWORD len = 32;
  ASSERT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(buf, buf + len), kAtrT1);

  len = sizeof(buf);
  ASSERT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, buf, &len), SCARD_S_SUCCESS);
  ASSERT_EQ(len, (std::wcslen(kReader) + 1) * sizeof(wchar_t));
  std::wstring name(std::wcslen(kReader), L'\0');
  std::memcpy(name.data(), buf, name.size() * sizeof(wchar_t));
  EXPECT_EQ(name, kReader);

  len = sizeof(buf);
  ASSERT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0003), buf, &len),
            SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "Sim Reader 0");

  len = sizeof(buf);
  EXPECT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_VENDOR_NAME, buf, &len), SCARD_E_UNSUPPORTED_FEATURE);
  len = 0;
  ASSERT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, kAtrT1.size());
  len = 8;
  EXPECT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, buf, &len), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, kAtrT1.size());
  EXPECT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, buf, nullptr), SCARD_E_INVALID_PARAMETER);
  LPBYTE autoAtr = nullptr;
  len = SCARD_AUTOALLOCATE;
  ASSERT_EQ(rm.SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, reinterpret_cast<LPBYTE>(&autoAtr), &len),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Bytes(autoAtr, autoAtr + len), kAtrT1);
  EXPECT_EQ(rm.SCardFreeMemory(ctx, autoAtr), SCARD_S_SUCCESS);

  // The reader's name needs no card; its ATR does.
  const SCARDHANDLE direct = Connect(kReader2, kDirect, 0);
  len = sizeof(buf);
  EXPECT_EQ(rm.SCardGetAttrib(direct, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, buf, &len),
            SCARD_S_SUCCESS);
  len = sizeof(buf);
  EXPECT_EQ(rm.SCardGetAttrib(direct, SCARD_ATTR_ATR_STRING, buf, &len), SCARD_E_NO_SMARTCARD);
}

// ---- Control codes -------------------------------------------------------------------------

TEST_F(ResourceManagerTest, ControlReachesTheReadersHandlerOnADirectConnection) {
  DWORD seenCode = 0;
  Bytes seenInput;
  rm.SetControlHandler(kReader, [&](DWORD code, const Bytes& in, Bytes& out) -> LONG {
    seenCode = code;
    seenInput = in;
    if (code != SCARD_CTL_CODE(3206)) return SCARD_E_INVALID_PARAMETER;
    out = H("01 02 03 04 05 06 07 08");
    return SCARD_S_SUCCESS;
  });
  const SCARDHANDLE h = Connect(kReader, kDirect, 0);  // no card in the reader
  BYTE in[100] = {};
  BYTE out[1024];
  DWORD returned = 0;
  ASSERT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(3206), in, sizeof(in), out, sizeof(out), &returned),
            SCARD_S_SUCCESS);
  EXPECT_EQ(seenCode, 0x313218u);
  EXPECT_EQ(seenInput, Bytes(100, 0));
  EXPECT_EQ(Bytes(out, out + returned), H("01 02 03 04 05 06 07 08"));

  EXPECT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(3206), in, sizeof(in), out, 4, &returned),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(1), in, sizeof(in), out, sizeof(out), &returned),
            SCARD_E_INVALID_PARAMETER);  // the handler's own answer
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(3206), nullptr, 4, out, sizeof(out), &returned),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(3206), in, sizeof(in), nullptr, 4, &returned),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(3206), in, sizeof(in), out, sizeof(out), nullptr),
            SCARD_E_INVALID_PARAMETER);

  // A reader without a handler refuses every code as Windows' driver stack does.
  const SCARDHANDLE plain = Connect(kReader2, kDirect, 0);
  EXPECT_EQ(rm.SCardControl(plain, SCARD_CTL_CODE(3206), in, sizeof(in), out, sizeof(out),
                            &returned),
            ERROR_NOT_SUPPORTED);
  rm.SetControlHandler(kReader, nullptr);
  EXPECT_EQ(rm.SCardControl(h, SCARD_CTL_CODE(3206), in, sizeof(in), out, sizeof(out), &returned),
            ERROR_NOT_SUPPORTED);
}

// ---- Card database ------------------------------------------------------------------------

os::CardDatabase TestDatabase() {
  os::CardDatabase db;
  std::string error;
  EXPECT_TRUE(db.Parse("Infineon SICRYPT Test | 3B 9C 96 81 31 FE 45 80 57 53 49 43 52 59 50 54 82"
                       " 90 00 92 | FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF\n"
                       "MIFARE 1k | 3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A |"
                       " FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF\n"
                       "Any T0 card | 3B 02 00 00 | FF FF 00 00\n",
                       &error))
      << error;
  return db;
}

std::vector<std::wstring> Split(const wchar_t* multi) {
  std::vector<std::wstring> out;
  for (const wchar_t* p = multi; *p != L'\0'; p += std::wcslen(p) + 1) out.emplace_back(p);
  return out;
}

TEST_F(ResourceManagerTest, ListCardsFiltersByTheAtrItMeasuresItself) {
  rm.SetCardDatabase(TestDatabase());
  wchar_t buf[512];
  DWORD len = 512;
  // The ATR buffer holds more than the ATR, as the card classes' 32-byte buffers do.
  Bytes atr = kAtrMifare;
  atr.resize(32, 0xEE);
  ASSERT_EQ(rm.SCardListCardsW(ctx, atr.data(), nullptr, 0, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(Split(buf), std::vector<std::wstring>{L"MIFARE 1k"});
  EXPECT_EQ(len, 11u);

  len = 512;
  ASSERT_EQ(rm.SCardListCardsW(ctx, nullptr, nullptr, 0, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(Split(buf),
            (std::vector<std::wstring>{L"Infineon SICRYPT Test", L"MIFARE 1k", L"Any T0 card"}));

  len = 512;
  const Bytes t0 = H("3B 02 14 50");
  ASSERT_EQ(rm.SCardListCardsW(0, t0.data(), nullptr, 0, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(Split(buf), std::vector<std::wstring>{L"Any T0 card"});

  // No match is an empty list, not an error.
  len = 512;
  const Bytes unknown = H("3B 00");
  ASSERT_EQ(rm.SCardListCardsW(ctx, unknown.data(), nullptr, 0, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], L'\0');
  EXPECT_EQ(buf[1], L'\0');

  // The database records no interfaces: asking for one lists nothing.
  const GUID iface{};
  len = 512;
  ASSERT_EQ(rm.SCardListCardsW(ctx, nullptr, &iface, 1, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(rm.SCardListCardsW(ctx, nullptr, nullptr, 1, buf, &len), SCARD_E_INVALID_PARAMETER);

  len = 5;
  EXPECT_EQ(rm.SCardListCardsW(ctx, atr.data(), nullptr, 0, buf, &len),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 11u);
  EXPECT_EQ(rm.SCardListCardsW(ctx, atr.data(), nullptr, 0, buf, nullptr),
            SCARD_E_INVALID_PARAMETER);
  LPWSTR all = nullptr;
  len = SCARD_AUTOALLOCATE;
  ASSERT_EQ(rm.SCardListCardsW(ctx, nullptr, nullptr, 0, reinterpret_cast<LPWSTR>(&all), &len),
            SCARD_S_SUCCESS);
  EXPECT_EQ(Split(all).size(), 3u);
  EXPECT_EQ(rm.SCardFreeMemory(ctx, all), SCARD_S_SUCCESS);
}

TEST_F(ResourceManagerTest, LocateCardsSetsAtrMatchWhereANamedCardIs) {
  rm.SetCardDatabase(TestDatabase());
  ASSERT_TRUE(rm.AddReader(L"Sim Reader 2"));
  Insert(kReader, kAtrMifare);
  Insert(kReader2, kAtrT1);
  SCARD_READERSTATEW rs[3] = {State(kReader), State(kReader2), State(L"Sim Reader 2")};
  ASSERT_EQ(rm.SCardLocateCardsW(ctx, L"MIFARE 1k\0", rs, 3), SCARD_S_SUCCESS);
  EXPECT_EQ(Bits(rs[0].dwEventState), kPresent | SCARD_STATE_ATRMATCH | kChanged);
  EXPECT_EQ(Bits(rs[1].dwEventState), kPresent | kChanged);
  EXPECT_EQ(Bits(rs[2].dwEventState), kEmpty | kChanged);
  EXPECT_EQ(Bytes(rs[0].rgbAtr, rs[0].rgbAtr + rs[0].cbAtr), kAtrMifare);

  ASSERT_EQ(rm.SCardLocateCardsW(ctx, L"Any T0 card\0Infineon SICRYPT Test\0", rs, 3),
            SCARD_S_SUCCESS);
  EXPECT_EQ(rs[0].dwEventState & SCARD_STATE_ATRMATCH, 0u);
  EXPECT_NE(rs[1].dwEventState & SCARD_STATE_ATRMATCH, 0u);

  EXPECT_EQ(rm.SCardLocateCardsW(ctx, L"No such card\0", rs, 3), SCARD_E_UNKNOWN_CARD);
  SCARD_READERSTATEW unknown = State(L"No such reader");
  EXPECT_EQ(rm.SCardLocateCardsW(ctx, L"MIFARE 1k\0", &unknown, 1), SCARD_E_UNKNOWN_READER);
  EXPECT_EQ(rm.SCardLocateCardsW(ctx, nullptr, rs, 3), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardLocateCardsW(ctx, L"MIFARE 1k\0", nullptr, 3), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(rm.SCardLocateCardsW(0, L"MIFARE 1k\0", rs, 3), SCARD_E_INVALID_HANDLE);
}

// Without SetCardDatabase the manager reads the file CardDatabasePath() names.
TEST(ResourceManagerCardDatabase, LoadsTheDefaultFileOnFirstUse) {
  const char* old = std::getenv("VORNIK_CARD_DATABASE");
  const std::string saved = old != nullptr ? old : "";
  char dir[] = "/tmp/rmdb-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/cards.txt";
  auto restore = [&] {
    if (old != nullptr) {
      setenv("VORNIK_CARD_DATABASE", saved.c_str(), 1);
    } else {
      unsetenv("VORNIK_CARD_DATABASE");
    }
    std::remove(file.c_str());
    rmdir(dir);
  };

  sim::ResourceManager rm;
  DWORD len = 0;
  setenv("VORNIK_CARD_DATABASE", file.c_str(), 1);
  EXPECT_EQ(rm.SCardListCardsW(0, nullptr, nullptr, 0, nullptr, &len), SCARD_F_INTERNAL_ERROR);
  std::ofstream(file) << "DESfire | 3B 81 80 01 80 80 | FF FF FF FF FF FF\n";
  wchar_t buf[64];
  len = 64;
  EXPECT_EQ(rm.SCardListCardsW(0, nullptr, nullptr, 0, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(Split(buf), std::vector<std::wstring>{L"DESfire"});
  restore();

  // And with nothing set, the shipped database.
  unsetenv("VORNIK_CARD_DATABASE");
  sim::ResourceManager shipped;
  const Bytes sicrypt = kAtrT1;
  len = 512;
  wchar_t names[512];
  EXPECT_EQ(shipped.SCardListCardsW(0, sicrypt.data(), nullptr, 0, names, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(std::wstring(names).rfind(L"Infineon SICRYPT", 0), 0u);
  if (old != nullptr) setenv("VORNIK_CARD_DATABASE", saved.c_str(), 1);
}

// ---- Injected failures -----------------------------------------------------------------------

struct InjectionCase {
  const char* name;
  sim::Call call;
};

class ResourceManagerInjection : public RmFixture,
                                 public ::testing::WithParamInterface<InjectionCase> {
 protected:
  void SetUp() override {
    RmFixture::SetUp();
    rm.SetCardDatabase(TestDatabase());
    Insert();
    handle = Connect();
  }

  // The call of the case, with valid arguments.
  LONG Invoke(sim::Call call) {
    BYTE buf[300];
    DWORD len = sizeof(buf);
    wchar_t text[512];
    DWORD cch = 512;
    SCARD_READERSTATEW rs = State(kReader);
    const BYTE apdu[] = {0x00, 0xA4, 0x00, 0x00};
    switch (call) {
      case sim::Call::EstablishContext: {
        SCARDCONTEXT c = 0;
        return rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
      }
      case sim::Call::ReleaseContext: {
        SCARDCONTEXT c = 0;
        rm.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
        return rm.SCardReleaseContext(c);
      }
      case sim::Call::Cancel: return rm.SCardCancel(ctx);
      case sim::Call::FreeMemory: return rm.SCardFreeMemory(ctx, nullptr);
      case sim::Call::ListReaders: return rm.SCardListReadersW(ctx, nullptr, text, &cch);
      case sim::Call::GetStatusChange: return rm.SCardGetStatusChangeW(ctx, 0, &rs, 1);
      case sim::Call::Connect: {
        SCARDHANDLE h = 0;
        DWORD active = 0;
        const LONG rv = rm.SCardConnectW(ctx, kReader, kShared, kTx, &h, &active);
        if (rv == SCARD_S_SUCCESS) rm.SCardDisconnect(h, SCARD_LEAVE_CARD);
        return rv;
      }
      case sim::Call::Reconnect: {
        DWORD active = 0;
        return rm.SCardReconnect(handle, kShared, kTx, SCARD_LEAVE_CARD, &active);
      }
      case sim::Call::Disconnect: {
        const LONG rv = rm.SCardDisconnect(handle, SCARD_LEAVE_CARD);
        if (rv == SCARD_S_SUCCESS) handle = Connect();
        return rv;
      }
      case sim::Call::BeginTransaction: {
        const LONG rv = rm.SCardBeginTransaction(handle);
        if (rv == SCARD_S_SUCCESS) rm.SCardEndTransaction(handle, SCARD_LEAVE_CARD);
        return rv;
      }
      case sim::Call::EndTransaction:
        rm.SCardBeginTransaction(handle);
        return rm.SCardEndTransaction(handle, SCARD_LEAVE_CARD);
      case sim::Call::Status:
        return rm.SCardStatusW(handle, nullptr, &cch, nullptr, nullptr, nullptr, nullptr);
      case sim::Call::Transmit:
        return rm.SCardTransmit(handle, os::PciT1(), apdu, sizeof(apdu), nullptr, buf, &len);
      case sim::Call::GetAttrib: return rm.SCardGetAttrib(handle, SCARD_ATTR_ATR_STRING, buf, &len);
      case sim::Call::Control: {
        rm.SetControlHandler(kReader, [](DWORD, const Bytes&, Bytes&) { return SCARD_S_SUCCESS; });
        return rm.SCardControl(handle, SCARD_CTL_CODE(1), nullptr, 0, buf, sizeof(buf), &len);
      }
      case sim::Call::ListCards: return rm.SCardListCardsW(ctx, nullptr, nullptr, 0, text, &cch);
      case sim::Call::LocateCards: return rm.SCardLocateCardsW(ctx, L"MIFARE 1k\0", &rs, 1);
    }
    return SCARD_F_UNKNOWN_ERROR;
  }

  SCARDHANDLE handle = 0;
};

TEST_P(ResourceManagerInjection, EveryCallFailsWithTheInjectedStatus) {
  const sim::Call call = GetParam().call;
  ASSERT_EQ(Invoke(call), SCARD_S_SUCCESS);
  for (LONG status : {SCARD_E_NO_SERVICE, SCARD_E_CANCELLED, SCARD_E_READER_UNAVAILABLE,
                      SCARD_F_COMM_ERROR, SCARD_W_RESET_CARD}) {
    rm.InjectFailure(call, status);
    EXPECT_EQ(Invoke(call), status);
    EXPECT_EQ(Invoke(call), SCARD_S_SUCCESS);  // one failure only
  }
  rm.InjectFailure(call, SCARD_E_NO_SERVICE, 2);
  EXPECT_EQ(Invoke(call), SCARD_E_NO_SERVICE);
  EXPECT_EQ(Invoke(call), SCARD_E_NO_SERVICE);
  EXPECT_EQ(Invoke(call), SCARD_S_SUCCESS);
  rm.InjectFailure(call, SCARD_F_COMM_ERROR, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Invoke(call), SCARD_F_COMM_ERROR);
  rm.ClearFailures();
  EXPECT_EQ(Invoke(call), SCARD_S_SUCCESS);
  rm.InjectFailure(call, SCARD_F_COMM_ERROR, -1);
  rm.InjectFailure(call, SCARD_F_COMM_ERROR, 0);  // count 0 clears it
  EXPECT_EQ(Invoke(call), SCARD_S_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ResourceManagerInjection,
    ::testing::Values(InjectionCase{"EstablishContext", sim::Call::EstablishContext},
                      InjectionCase{"ReleaseContext", sim::Call::ReleaseContext},
                      InjectionCase{"Cancel", sim::Call::Cancel},
                      InjectionCase{"FreeMemory", sim::Call::FreeMemory},
                      InjectionCase{"ListReaders", sim::Call::ListReaders},
                      InjectionCase{"GetStatusChange", sim::Call::GetStatusChange},
                      InjectionCase{"Connect", sim::Call::Connect},
                      InjectionCase{"Reconnect", sim::Call::Reconnect},
                      InjectionCase{"Disconnect", sim::Call::Disconnect},
                      InjectionCase{"BeginTransaction", sim::Call::BeginTransaction},
                      InjectionCase{"EndTransaction", sim::Call::EndTransaction},
                      InjectionCase{"Status", sim::Call::Status},
                      InjectionCase{"Transmit", sim::Call::Transmit},
                      InjectionCase{"GetAttrib", sim::Call::GetAttrib},
                      InjectionCase{"Control", sim::Call::Control},
                      InjectionCase{"ListCards", sim::Call::ListCards},
                      InjectionCase{"LocateCards", sim::Call::LocateCards}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ResourceManagerTest, InjectedFailureChangesNothing) {
  auto card = Insert();
  rm.InjectFailure(sim::Call::Connect, SCARD_E_NO_SERVICE);
  SCARDHANDLE h = 0;
  DWORD active = 0;
  EXPECT_EQ(rm.SCardConnectW(ctx, kReader, kShared, kTx, &h, &active), SCARD_E_NO_SERVICE);
  EXPECT_EQ(rm.HandleCount(), 0u);
  h = Connect();
  rm.InjectFailure(sim::Call::Transmit, SCARD_F_COMM_ERROR);
  EXPECT_EQ(SendT1(h), SCARD_F_COMM_ERROR);
  EXPECT_EQ(card->Transmits(), 0);  // the card never saw it
  EXPECT_EQ(SendT1(h), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace simtest
