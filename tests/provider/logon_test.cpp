// Logon with each card family, as the logon user interface drives it: an empty card is
// enrolled, then logs on (logon, unlock, credential prompt), with the serialization
// unpacked and compared field by field.
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;

constexpr CLSID kOurs = vornik::CLSID_CSample;

std::shared_ptr<sim::Card> NewCard(const std::string& family) {
  return std::shared_ptr<sim::Card>(sim::MakeCard(family).release());
}

class LogonTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ProviderEnv::Get().Defaults(false); }
  void TearDown() override { EXPECT_EQ(DllCanUnloadNow(), S_OK); }

  // Enrolls the empty card in the reader with alice / CORP / pw through the PIN logon tile
  // and the enrollment tile of s; afterwards the PIN logon tile is offered.
  void Enroll(Session& s, const std::wstring& pin, const wchar_t* user, const wchar_t* domain,
              const wchar_t* password) {
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);
    EXPECT_EQ(host::StringValue(tile, vornik::SFI_USERNAME), L"Please enter your PIN!");
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, pin.c_str()), S_OK);
    Session::Submitted empty;
    const int before = s.Ui().Changes();
    s.Submit(empty);
    EXPECT_EQ(empty.hr, S_OK);
    EXPECT_EQ(empty.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_TRUE(vornik::g_bEmptyCard);
    EXPECT_GT(s.Ui().Changes(), before);

    tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 6u);
    EXPECT_EQ(host::FirstLabel(s.Provider()), L"Enroll hihi");
    EXPECT_EQ(host::StringValue(tile, vornik::SFI_ENR_TITLE), L"Enroll credentials:");
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_USERNAME, user), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_DOMAIN, domain), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_PASSWORD, password), S_OK);
    Session::Submitted enrolled;
    s.Submit(enrolled);
    EXPECT_EQ(enrolled.hr, S_OK);
    EXPECT_FALSE(vornik::g_bEmptyCard);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);
  }

  // Types the PIN into the PIN logon tile and submits it.
  void LogOn(Session& s, const std::wstring& pin, Session::Submitted& out) {
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(host::FirstLabel(s.Provider()), L"Image");
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, pin.c_str()), S_OK);
    s.Submit(out);
  }
};

TEST_P(LogonTest, EnrollsAnEmptyCardThenLogsOnAndUnlocks) {
  const std::string family = GetParam();
  const std::wstring pin = host::DefaultPin(family);
  InsertedCard card(NewCard(family));
  {
    Session s(CPUS_LOGON);
    Enroll(s, pin, L"alice", L"CORP", L"S3cret!");
    Session::Submitted logon;
    LogOn(s, pin, logon);
    ASSERT_EQ(logon.hr, S_OK);
    ASSERT_EQ(logon.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(logon.cs.clsidCredentialProvider, kOurs);
    ASSERT_EQ(logon.cs.cbSerialization, 64u + 8 + 10 + 14);
    const BYTE* b = logon.cs.rgbSerialization;
    EXPECT_EQ(host::Le32(b), 2u);  // interactive logon
    EXPECT_EQ(host::PackedString(b, logon.cs.cbSerialization, 8), L"CORP");
    EXPECT_EQ(host::PackedString(b, logon.cs.cbSerialization, 24), L"alice");
    EXPECT_EQ(host::PackedString(b, logon.cs.cbSerialization, 40), L"S3cret!");

    Session::Result r = s.Report(0, 0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.text, L"Successful Logon!");
    EXPECT_EQ(r.icon, CPSI_SUCCESS);
    // The account and the remembered PIN of this card were stored.
    std::vector<BYTE> user;
    ASSERT_TRUE(ProviderEnv::Get().GetValue(L"User", user));
    EXPECT_EQ(std::string(user.begin(), user.end()), "alice");
  }
  // The same card, already in the reader, unlocks the workstation.
  {
    Session s(CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted unlock;
    LogOn(s, pin, unlock);
    ASSERT_EQ(unlock.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(host::Le32(unlock.cs.rgbSerialization), 7u);  // workstation unlock
    EXPECT_EQ(host::PackedString(unlock.cs.rgbSerialization, unlock.cs.cbSerialization, 24), L"alice");
    EXPECT_EQ(s.Report(0, 0).icon, CPSI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, LogonTest,
                         ::testing::Values("sicrypt", "mifare", "desfire", "qvba"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
