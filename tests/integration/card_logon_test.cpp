// One logon sequence per card family through the real PC/SC stack: pcscd with the vpcd
// driver and the family's emulator attached by vornik-vicc. Detection by a short-lived
// session, then the family's object: identifier, logon check of the empty card,
// enrollment, and a second session that logs on and reads the record back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "card/desfire_card.h"
#include "card/mifare_card.h"
#include "card/qvba_card.h"
#include "card/sicrypt_card.h"
#include "os/registry.h"
#include "os/tests/test_support.h"
#include "platform/log.h"
#include "platform/reader.h"
#include "tests/integration/integration.h"

namespace itest {
namespace {

struct LogonFamily {
  std::string name;  // vornik-vicc --card
  BYTE type;
  const wchar_t* pathName;
  sim::Bytes path;
  std::string pin;
  std::function<std::unique_ptr<vornik::CSmartCard>()> object;
};

std::vector<LogonFamily> LogonFamilies() {
  return {
      {"sicrypt", vornik::kCardTypeSicrypt, L"SICRYPT", FromHex("50 00 50 01"), "12345678",
       [] { return std::make_unique<vornik::CSicryptCard>(); }},
      {"mifare", vornik::kCardTypeMifare, L"MIFARE", FromHex("00 04"), "123456",
       [] { return std::make_unique<vornik::CMifareCard>(); }},
      {"desfire", vornik::kCardTypeDesfire, L"DESfire", FromHex("4C 4F 47"), "12345678",
       [] { return std::make_unique<vornik::CDESfireCard>(); }},
      {"qvba", vornik::kCardTypeQvba, L"JCOP", {}, "12345678",
       [] { return std::make_unique<vornik::CQVBACard>(); }},
  };
}

class CardLogon : public ::testing::TestWithParam<LogonFamily> {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    daemon_ = Daemon(&why, &skip);
    if (daemon_ == nullptr) {
      if (skip) GTEST_SKIP() << why;
      FAIL() << why;
    }
    root_ = std::make_unique<os_test::TempDir>("card-logon");
    env_ = std::make_unique<os_test::ScopedEnv>("VORNIK_SYSTEM_ROOT", root_->path().c_str());
    os::HiveRegistryOptions options;
    options.systemRoot = root_->path().string();
    registry_ = os::MakeHiveRegistry(options);
    previous_ = os::SetRegistry(registry_.get());
    HKEY key = nullptr;
    ASSERT_EQ(os::Registry().RegCreateKeyExW(HKEY_LOCAL_MACHINE, vornik::kConfigKey, 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &key, nullptr),
              0);
    const auto& p = GetParam().path;
    ASSERT_EQ(os::Registry().RegSetValueExW(key, GetParam().pathName, 0, REG_BINARY, p.data(),
                                            static_cast<DWORD>(p.size())),
              0);
    os::Registry().RegCloseKey(key);
    vornik::SetLogSwitch(true);
  }
  void Insert(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--card", GetParam().name});
    std::string error;
    ASSERT_TRUE(InsertCard(*daemon_, vicc_, 0, extra, &error)) << error;
  }
  void TearDown() override {
    if (daemon_ != nullptr && vicc_.Running()) {
      std::string error;
      EXPECT_TRUE(RemoveCard(*daemon_, vicc_, 0, &error)) << error;
    }
    vornik::SetLogSwitch(false);
    if (registry_) os::SetRegistry(previous_);
  }

  // The provider's way in: a short-lived session detects the family, the family's
  // object connects, detects again (its own ATR) and reads the identifier.
  std::unique_ptr<vornik::CSmartCard> Open() {
    const std::wstring reader = daemon_->ReaderName(0);
    {
      vornik::CSmartCard probe(&reader_);
      EXPECT_EQ(probe.ConnectCard(reader.c_str(), false), 1);
      EXPECT_EQ(probe.DetermineCardType(), GetParam().type);
      EXPECT_EQ(probe.DisConnectCard(), 1);
    }
    auto card = GetParam().object();
    card->pReader = &reader_;
    EXPECT_EQ(card->ConnectCard(reader.c_str(), false), 1);
    EXPECT_EQ(card->DetermineCardType(), GetParam().type);
    EXPECT_EQ(card->GetCID(), 1) << Narrow(card->wsStatusText);
    const std::string& pin = GetParam().pin;
    card->SetPIN(reinterpret_cast<const BYTE*>(pin.data()), static_cast<int>(pin.size()));
    vornik::g_bEmptyCard = false;
    return card;
  }

  PrivatePcscd* daemon_ = nullptr;
  Vicc vicc_;
  vornik::CReader reader_;
  std::unique_ptr<os_test::TempDir> root_;
  std::unique_ptr<os_test::ScopedEnv> env_;
  std::unique_ptr<os::RegistryApi> registry_;
  os::RegistryApi* previous_ = nullptr;
};

TEST_P(CardLogon, EnrollThenLogOnThroughPcscd) {
  Insert();
  {
    auto card = Open();
    ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
    EXPECT_EQ(card->ReadCredentials(), 0);
    ASSERT_TRUE(vornik::g_bEmptyCard.load()) << "a personalised card starts empty";
    std::strcpy(card->sUserName, "J\xFCrgen");
    std::strcpy(card->sDomain, "");
    std::strcpy(card->sPassword, "Pa55-w\xF6rd");
    ASSERT_TRUE(card->EnrollCard()) << Narrow(card->wsStatusText);
    EXPECT_EQ(card->DisConnectCardReset(), 1);
  }
  auto card = Open();
  ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
  ASSERT_EQ(card->ReadCredentials(), 1);
  EXPECT_STREQ(card->sUserName, "J\xFCrgen");
  EXPECT_STREQ(card->sDomain, "");
  EXPECT_STREQ(card->sPassword, "Pa55-w\xF6rd");
  EXPECT_FALSE(vornik::g_bEmptyCard.load());
  EXPECT_EQ(card->DisConnectCardReset(), 1);
}

// A card enrolled by another tool (vornik-vicc encodes the record itself) reads back.
TEST_P(CardLogon, ReadsACardEnrolledElsewhere) {
  Insert({"--user", "M\xC3\xBCller", "--domain", "CORP", "--password", "S\xC3\xA9same-1"});
  auto card = Open();
  ASSERT_EQ(card->CheckPINandState(), 1) << Narrow(card->wsStatusText);
  ASSERT_EQ(card->ReadCredentials(), 1);
  EXPECT_STREQ(card->sUserName, "M\xFCller");  // Windows-1252
  EXPECT_STREQ(card->sDomain, "CORP");
  EXPECT_STREQ(card->sPassword, "S\xE9same-1");
  EXPECT_EQ(card->DisConnectCardReset(), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, CardLogon, ::testing::ValuesIn(LogonFamilies()),
                         [](const ::testing::TestParamInfo<LogonFamily>& i) { return i.param.name; });

}  // namespace
}  // namespace itest
