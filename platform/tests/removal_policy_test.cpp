// Removal-policy tracking: the value's name and bytes, all hex digits of large session
// ids, a long reader name written whole, and the failures that write nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/codepage.h"
#include "os/pcsc.h"
#include "os/time.h"
#include "platform/reader.h"
#include "platform/tests/platform_test_support.h"
#include "sim/resource_manager.h"

namespace {

using platform_test::B;
using platform_test::PlatformEnv;
using ::testing::Contains;

class Card : public sim::Card {
 public:
  sim::Bytes Atr() const override { return {0x3B, 0x02, 0x14, 0x50}; }
  sim::Bytes Transmit(const sim::Bytes&) override { return {0x90, 0x00}; }
  void Reset() override {}
};

class RemovalPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = os::SetPcsc(&rm_); }
  void TearDown() override {
    reader_.EndWatchThread();
    os::SetPcsc(previous_);
  }
  // A card in the one reader `name`, seen by the watch thread, which is then ended (as the
  // tile ends it before the logon).
  void CardIn(const std::wstring& name) {
    ASSERT_TRUE(rm_.AddReader(name));
    ASSERT_TRUE(rm_.InsertCard(name, std::make_shared<Card>()));
    reader_.StartWatchThread();
    ASSERT_TRUE(reader_.WaitForStartEvent(5000));
    for (int i = 0; i < 500 && reader_.dwCardPresent != 1; ++i) Sleep(2);
    ASSERT_EQ(1u, reader_.dwCardPresent);
    reader_.EndWatchThread();
  }
  bool Value(const wchar_t* name, std::vector<BYTE>& data) {
    return env_.GetValue(vornik::kRemovalPolicyKey, name, data);
  }

  PlatformEnv env_;
  sim::ResourceManager rm_;
  os::PcscApi* previous_ = nullptr;
  vornik::CReader reader_;
};

TEST_F(RemovalPolicyTest, ValueNameAndBytes) {
  CardIn(L"R");
  reader_.dwActivityCount = 0x00050000;
  ASSERT_TRUE(reader_.StartPureWindowsCardTracking(1));
  std::vector<BYTE> data;
  ASSERT_TRUE(Value(L"1", data));
  EXPECT_EQ(B({0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00}), data);
  EXPECT_THAT(env_.LogLines(),
              Contains("StartPureWindowsCardTracking: Final Activity Count for session 1 current: "
                       "0x00050000"));
  EXPECT_THAT(env_.LogLines(), Contains("StartPureWindowsCardTracking successfully passed"));

  const struct {
    DWORD session;
    const wchar_t* name;
  } kSessions[] = {{26, L"1a"}, {300, L"12c"}, {0x1000, L"1000"}, {0xFFFFFFFE, L"fffffffe"}};
  for (const auto& s : kSessions) {
    ASSERT_TRUE(reader_.StartPureWindowsCardTracking(s.session)) << s.session;
    EXPECT_TRUE(Value(s.name, data)) << s.session;
  }
  EXPECT_FALSE(reader_.StartPureWindowsCardTracking(vornik::kUnknownSession));
}

TEST_F(RemovalPolicyTest, ActivityCountFromTheReaderAndLongNameWrittenWhole) {
  const std::wstring name(259, L'N');
  CardIn(name);
  ASSERT_TRUE(reader_.UpdateActivityCount());
  // What the resource manager reports for the reader, lower 16 bits cleared.
  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCARD_S_SUCCESS, rm_.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx));
  SCARD_READERSTATEW rs{};
  rs.szReader = name.c_str();
  ASSERT_EQ(SCARD_S_SUCCESS, rm_.SCardGetStatusChangeW(ctx, 0, &rs, 1));
  rm_.SCardReleaseContext(ctx);
  EXPECT_EQ(rs.dwEventState & 0xFFFF0000u, reader_.dwActivityCount.load());
  EXPECT_NE(0u, reader_.dwActivityCount.load());

  ASSERT_TRUE(reader_.StartPureWindowsCardTracking(2));
  std::vector<BYTE> data;
  ASSERT_TRUE(Value(L"2", data));
  ASSERT_EQ(524u, data.size());
  std::vector<BYTE> expected = os::EncodeUtf16Le(name);
  expected.insert(expected.end(), {0, 0});
  const DWORD count = reader_.dwActivityCount;
  for (int shift = 0; shift < 32; shift += 8) expected.push_back(static_cast<BYTE>(count >> shift));
  EXPECT_EQ(expected, data);
}

TEST_F(RemovalPolicyTest, FailuresWriteNothing) {
  // No card inserted: index -1.
  EXPECT_FALSE(reader_.UpdateActivityCount());
  EXPECT_FALSE(reader_.StartPureWindowsCardTracking(1));
  std::vector<BYTE> data;
  EXPECT_FALSE(Value(L"1", data));

  // The smart-card service stopped: a few tries 200 ms apart, then the call fails.
  CardIn(L"R");
  rm_.InjectFailure(sim::Call::EstablishContext, SCARD_E_NO_SERVICE, -1);
  env_.ClearLog();
  EXPECT_FALSE(reader_.UpdateActivityCount());
  int tries = 0;
  for (const std::string& line : env_.LogLines()) {
    tries += line == "Failed SCardEstablishContext (local) in UpdateActivityCount with error: "
                     "0x8010001d; endless loop";
  }
  EXPECT_EQ(5, tries);
  EXPECT_FALSE(reader_.StartPureWindowsCardTracking(1)) << "no value after a failed update";
  EXPECT_FALSE(Value(L"1", data));

  // The reader's state not read: the count kept is not the card's.
  rm_.ClearFailures();
  rm_.InjectFailure(sim::Call::GetStatusChange, SCARD_F_COMM_ERROR, 1);
  EXPECT_FALSE(reader_.UpdateActivityCount());
  EXPECT_THAT(env_.LogLines(),
              Contains("UpdateActivityCount: failed SCardGetStatusChange - error: 0x80100013"));
  EXPECT_FALSE(reader_.StartPureWindowsCardTracking(1));
  EXPECT_FALSE(Value(L"1", data));

  rm_.ClearFailures();
  ASSERT_TRUE(reader_.UpdateActivityCount());
  EXPECT_TRUE(reader_.StartPureWindowsCardTracking(1));
  EXPECT_TRUE(Value(L"1", data));
}

}  // namespace
