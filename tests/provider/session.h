// One logon user interface session over the provider: created through the class factory,
// scenario set, advised; the tile offered now, typed into, submitted.
#pragma once

#include "tests/provider/host.h"

namespace host {

inline bool CardDetected() { return vornik::g_bCardDetected; }

class Session {
 public:
  explicit Session(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags = 0,
                   HRESULT expected = S_OK) {
    provider_ = CreateProvider();
    if (provider_ == nullptr) return;
    EXPECT_EQ(provider_->SetUsageScenario(scenario, flags), expected);
    EXPECT_EQ(provider_->Advise(host_.ProviderSink(), kContext), S_OK);
  }
  ~Session() { End(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What Windows does at the end: release the tile, UnAdvise, release the provider.
  void End() {
    ReleaseTile();
    if (provider_ != nullptr) {
      EXPECT_EQ(provider_->UnAdvise(), S_OK);
      EXPECT_EQ(provider_->Release(), 0u);
      provider_ = nullptr;
      EXPECT_FALSE(host_.RefOnOtherThread()) << "a sink reference counted on another thread";
      EXPECT_FALSE(host_.CalledReleased()) << "a call reached a released sink";
    }
  }

  ICredentialProvider* Provider() { return provider_; }
  Host& Ui() { return host_; }

  // Re-enumerates as the logon user interface does after CredentialsChanged: count,
  // descriptors, the tile (advised), and returns it.
  ICredentialProviderCredential* Tile() {
    ReleaseTile();
    DWORD count = 0, def = 7;
    BOOL autoLogon = TRUE;
    EXPECT_EQ(provider_->GetCredentialCount(&count, &def, &autoLogon), S_OK);
    EXPECT_EQ(def, 0u);
    EXPECT_EQ(autoLogon, FALSE);
    if (count == 0) return nullptr;
    EXPECT_EQ(provider_->GetCredentialAt(0, &tile_), S_OK);
    if (tile_ != nullptr) {
      EXPECT_EQ(tile_->Advise(host_.TileSink()), S_OK);
      BOOL autoLogonTile = TRUE;
      EXPECT_EQ(tile_->SetSelected(&autoLogonTile), S_OK);
    }
    return tile_;
  }
  void ReleaseTile() {
    if (tile_ != nullptr) {
      tile_->SetDeselected();
      tile_->UnAdvise();
      tile_->Release();
      tile_ = nullptr;
    }
  }

  // Submits the tile: GetSerialization with the outputs preset to garbage.
  struct Submitted {
    HRESULT hr = E_FAIL;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs{};
    std::wstring status;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    ~Submitted() { CoTaskMemFree(cs.rgbSerialization); }
  };
  void Submit(Submitted& out) {
    std::memset(&out.cs, 0xAB, sizeof out.cs);
    // Sentinels no tile of this provider ever answers.
    out.response = CPGSR_RETURN_NO_CREDENTIAL_FINISHED;
    out.icon = CPSI_SUCCESS;
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    out.hr = tile_->GetSerialization(&out.response, &out.cs, &text, &out.icon);
    if (out.response != CPGSR_RETURN_CREDENTIAL_FINISHED) {
      // Nothing handed out: every output must still have been written.
      EXPECT_EQ(out.cs.rgbSerialization, nullptr);
      EXPECT_EQ(out.cs.cbSerialization, 0u);
    }
    EXPECT_NE(text, reinterpret_cast<LPWSTR>(1));
    EXPECT_NE(out.icon, CPSI_SUCCESS);
    EXPECT_NE(out.response, CPGSR_RETURN_NO_CREDENTIAL_FINISHED);
    if (text != nullptr && text != reinterpret_cast<LPWSTR>(1)) {
      out.status = text;
      CoTaskMemFree(text);
    }
  }

  // Types pin into the PIN logon tile of the card detected now and submits it.
  void SubmitPin(const wchar_t* pin, Submitted& out) {
    ASSERT_TRUE(WaitFor(CardDetected));
    ICredentialProviderCredential* tile = Tile();
    ASSERT_NE(tile, nullptr);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, pin), S_OK);
    Submit(out);
  }

  struct Result {
    HRESULT hr;
    std::wstring text;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
  };
  Result Report(NTSTATUS status, NTSTATUS substatus) {
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_WARNING;
    Result r{tile_->ReportResult(status, substatus, &text, &icon), L"", icon};
    if (text != nullptr && text != reinterpret_cast<LPWSTR>(1)) {
      r.text = text;
      CoTaskMemFree(text);
    }
    return r;
  }

  static constexpr UINT_PTR kContext = 0x5EED;

 private:
  Host host_;
  ICredentialProvider* provider_ = nullptr;
  ICredentialProviderCredential* tile_ = nullptr;
};

// The card inserted into the program's reader for the life of this object.
class InsertedCard {
 public:
  InsertedCard(std::shared_ptr<sim::Card> card) : card_(std::move(card)) {
    EXPECT_TRUE(ProviderEnv::Get().Rm().InsertCard(kReader, card_));
  }
  ~InsertedCard() { Remove(); }
  void Remove() {
    if (inserted_) ProviderEnv::Get().Rm().RemoveCard(kReader);
    inserted_ = false;
  }
  InsertedCard(const InsertedCard&) = delete;
  InsertedCard& operator=(const InsertedCard&) = delete;

 private:
  std::shared_ptr<sim::Card> card_;
  bool inserted_ = true;
};

inline std::shared_ptr<sim::Card> NewCard(const std::string& family) {
  return std::shared_ptr<sim::Card>(sim::MakeCard(family).release());
}

// Fills and submits the enrollment tile; the card is detected again afterwards.
inline void SubmitEnrollment(Session& s, ICredentialProviderCredential* tile, const wchar_t* user,
                             const wchar_t* domain, const wchar_t* password) {
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_USERNAME, user), S_OK);
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_DOMAIN, domain), S_OK);
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_PASSWORD, password), S_OK);
  Session::Submitted enrolled;
  s.Submit(enrolled);
  EXPECT_EQ(enrolled.hr, S_OK);
  EXPECT_FALSE(vornik::g_bEmptyCard);
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
}

// Enrolls the empty card in the reader through the PIN logon tile and the enrollment tile
// of s; afterwards the PIN logon tile is offered.
inline void EnrollEmptyCard(Session& s, const wchar_t* pin, const wchar_t* user, const wchar_t* domain,
            const wchar_t* password) {
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
  ICredentialProviderCredential* tile = s.Tile();
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);
  EXPECT_EQ(host::StringValue(tile, vornik::SFI_USERNAME), L"Please enter your PIN!");
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, pin), S_OK);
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
  SubmitEnrollment(s, tile, user, domain, password);
  EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);
}


struct FamilyTestAccess {
  static void Enroll(Session& s, const std::wstring& pin) {
    EnrollEmptyCard(s, pin.c_str(), L"alice", L"CORP", L"S3cret!");
  }
  // The texts stay literals: no copy of them is freed on the test's side.
  static void EnrollWith(Session& s, const wchar_t* pin, const wchar_t* password) {
    EnrollEmptyCard(s, pin, L"alice", L"CORP", password);
  }
};

// Each test runs once per card family.
class FamilyTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ProviderEnv::Get().Defaults(false); }
  std::wstring Pin() const { return DefaultPin(GetParam()); }
  void TearDown() override { EXPECT_EQ(DllCanUnloadNow(), S_OK); }

  // Enrolls the empty card in the reader with alice / CORP / S3cret! in a session of its own.
  void Provision() {
    Session s(CPUS_LOGON);
    Enroll(s, Pin(), L"alice", L"CORP", L"S3cret!");
  }

  void Enroll(Session& s, const std::wstring& pin, const wchar_t* user, const wchar_t* domain,
              const wchar_t* password) {
    EnrollEmptyCard(s, pin.c_str(), user, domain, password);
  }

  // Fills and submits the enrollment tile, then logs on with the card just enrolled.
  void EnrollThenLogOn(Session& s, ICredentialProviderCredential* tile, const wchar_t* user,
                       const wchar_t* domain, const wchar_t* password, Session::Submitted& out) {
    SubmitEnrollment(s, tile, user, domain, password);
    if (HasFatalFailure()) return;
    LogOn(s, Pin(), out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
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



}  // namespace host
