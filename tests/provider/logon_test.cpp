// Logon with each card family, as the logon user interface drives it: an empty card is
// enrolled, then logs on (logon, unlock, credential prompt), with the serialization
// unpacked and compared field by field.
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;

constexpr CLSID kOurs = vornik::CLSID_CSample;

class LogonTest : public host::FamilyTest {};

TEST_P(LogonTest, EnrollsAnEmptyCardThenLogsOnAndUnlocks) {
  const std::string family = GetParam();
  const std::wstring pin = host::DefaultPin(family);
  InsertedCard card(host::NewCard(family));
  {
    Session s(CPUS_LOGON);
    Enroll(s, pin, L"alice", L"CORP", L"S3cret!");
    Session::Submitted logon;
    LogOn(s, pin, logon);
    ASSERT_EQ(logon.hr, S_OK);
    ASSERT_EQ(logon.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(logon.cs.clsidCredentialProvider, kOurs);
    const BYTE* b = logon.cs.rgbSerialization;
    // Head, then the strings without gaps; the password in its protected form.
    const size_t passwordBytes = 2 * host::PackedString(b, logon.cs.cbSerialization, 40).size();
    ASSERT_EQ(logon.cs.cbSerialization, 64u + 8 + 10 + passwordBytes);
    EXPECT_EQ(host::Le32(b), 2u);  // interactive logon
    EXPECT_EQ(host::PackedString(b, logon.cs.cbSerialization, 8), L"CORP");
    EXPECT_EQ(host::PackedString(b, logon.cs.cbSerialization, 24), L"alice");
    EXPECT_EQ(host::PackedPassword(b, logon.cs.cbSerialization, 40), L"S3cret!");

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
