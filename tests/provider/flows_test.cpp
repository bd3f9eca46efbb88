// The other sequences of each card family: the credential prompt, PIN change, the reset
// link, rejected logons, the password change written back to the card, and the card
// removed while each tile is shown.
#include <algorithm>

#include "os/debug_output.h"
#include "os/lsa.h"
#include "sim/desfire.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/sicrypt_card.h"
#include "tests/provider/freed_memory.h"
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;
using vornik::g_bChangePIN;
using vornik::g_bEmptyCard;

class FlowTest : public host::FamilyTest {};

TEST_P(FlowTest, CredentialPromptBufferWithAndWithoutThe32BitFlag) {
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  for (DWORD flags : {0u, static_cast<DWORD>(CREDUIWIN_PACK_32_WOW)}) {
    SCOPED_TRACE(flags);
    Session s(CPUS_CREDUI, flags);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted out;
    LogOn(s, Pin(), out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    const BYTE* b = out.cs.rgbSerialization;
    const DWORD n = out.cs.cbSerialization;
    EXPECT_EQ(out.cs.clsidCredentialProvider, vornik::CLSID_CSample);
    if (flags == 0) {
      ASSERT_EQ(n, 56u + 0 + 20 + 14);  // KERB_INTERACTIVE_LOGON: no logon id
      EXPECT_EQ(host::PackedString(b, n, 24), L"CORP\\alice");
      EXPECT_EQ(host::PackedString(b, n, 40), L"S3cret!");  // unprotected in this scenario
    } else {
      // 32-bit layout: counted strings of 8 bytes with 4-byte offsets after a 28-byte head.
      ASSERT_EQ(n, 28u + 0 + 20 + 14);
      EXPECT_EQ(host::Le32(b + 12 + 4), 28u);
      EXPECT_EQ(os::DecodeUtf16Le(b + 28, 20), L"CORP\\alice");
      EXPECT_EQ(os::DecodeUtf16Le(b + 48, 14), L"S3cret!");
    }
    // No ReportResult: the credential prompt never reports one.
  }
}

// The credential prompt's packing fails after it wrote the password and reports another
// size: its result is returned, no credential goes out, and the buffer is wiped as it was
// allocated (not by the size the failed call reported).
TEST_P(FlowTest, CredentialPromptPackingFailureWipesTheBuffer) {
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  Session s(CPUS_CREDUI);
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
  Session::Submitted out;
  {
    host::FreedSecretWatch watch({{L"S3cret!", true}});
    os::FailNextCredPack(ERROR_NOT_ENOUGH_MEMORY, 8);  // less than it packed
    LogOn(s, Pin(), out);
    EXPECT_EQ(watch.Hits(), 0) << watch.FirstHit();
  }
  EXPECT_EQ(out.hr, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(out.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  EXPECT_EQ(out.cs.rgbSerialization, nullptr);
}

TEST_P(FlowTest, ChangePinThenLogOnWithTheNewPin) {
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  const std::wstring newPin = L"4711";
  {
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    ASSERT_EQ(tile->CommandLinkClicked(vornik::SFI_CHANGEPIN_LINK), S_OK);
    EXPECT_TRUE(g_bChangePIN);
    tile = s.Tile();
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 7u);
    EXPECT_EQ(host::StringValue(tile, vornik::SFI_CPIN_TITLE), L"Change your PIN:");

    // A mismatch first: the header says so and the card is not asked.
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPIN_OLDPIN, Pin().c_str()), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPIN_NEWPIN, newPin.c_str()), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPIN_CONFIRM, L"4712"), S_OK);
    Session::Submitted mismatch;
    s.Submit(mismatch);
    EXPECT_EQ(mismatch.hr, S_FALSE);
    EXPECT_EQ(s.Ui().Shown(vornik::SFI_CPIN_TITLE), L"The new PIN and the confirmation do not match!");
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPIN_NEWPIN, newPin.c_str()), S_OK);
    EXPECT_EQ(s.Ui().Shown(vornik::SFI_CPIN_TITLE), L"Change your PIN:");
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPIN_CONFIRM, newPin.c_str()), S_OK);
    Session::Submitted changed;
    s.Submit(changed);
    EXPECT_EQ(changed.hr, S_OK);
    EXPECT_EQ(changed.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(g_bChangePIN);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);

    // The old PIN no longer opens the card; the new one does.
    Session::Submitted old;
    LogOn(s, Pin(), old);
    EXPECT_EQ(old.hr, S_FALSE);
    Session::Submitted fresh;
    LogOn(s, newPin, fresh);
    ASSERT_EQ(fresh.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(host::PackedPassword(fresh.cs.rgbSerialization, fresh.cs.cbSerialization, 40), L"S3cret!");
    s.Report(0, 0);
  }
}

TEST_P(FlowTest, ResetLinkErasesTheRecordAndLeadsToEnrollment) {
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  ProviderEnv::Get().Defaults(true);
  Session s(CPUS_LOGON);
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
  ICredentialProviderCredential* tile = s.Tile();
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(host::DescriptorCount(s.Provider()), 9u);
  EXPECT_EQ(host::StringValue(tile, vornik::SFI_RESET_LINK), L"Reset Card Credentials...");
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, Pin().c_str()), S_OK);
  ASSERT_EQ(tile->CommandLinkClicked(vornik::SFI_RESET_LINK), S_OK);
  EXPECT_TRUE(g_bEmptyCard);
  tile = s.Tile();
  EXPECT_EQ(host::FirstLabel(s.Provider()), L"Enroll hihi");
  // Enroll anew and log on with the new account.
  Session::Submitted out;
  EnrollThenLogOn(s, tile, L"bob", L"LAB", L"pw2", out);
  if (HasFatalFailure()) return;
  EXPECT_EQ(host::PackedString(out.cs.rgbSerialization, out.cs.cbSerialization, 24), L"bob");
  s.Report(0, 0);
}

TEST_P(FlowTest, RejectedLogonErasesTheRecordOnlyForAWrongAccountWithOfferReset) {
  struct Case {
    const char* name;
    bool offerReset;
    NTSTATUS status;
    NTSTATUS substatus;
    const wchar_t* text;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
    bool erased;
  } cases[] = {
      {"wrong account, no reset offer", false, static_cast<NTSTATUS>(0xC000006D), 0,
       L"Incorrect password or username [report].", CPSI_ERROR, false},
      {"wrong account, reset offered", true, static_cast<NTSTATUS>(0xC000006D), 0,
       L"Incorrect password or username [report].", CPSI_ERROR, true},
      {"account disabled", true, static_cast<NTSTATUS>(0xC000006E), static_cast<NTSTATUS>(0xC0000072),
       L"The account is disabled.", CPSI_WARNING, false},
      {"no logon servers", true, static_cast<NTSTATUS>(0xC000005E), 0, L"", CPSI_NONE, false},
      {"account locked", true, static_cast<NTSTATUS>(0xC0000234), 0, L"", CPSI_NONE, false},
  };
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderEnv::Get().Defaults(c.offerReset);
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted out;
    LogOn(s, Pin(), out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    Session::Result r = s.Report(c.status, c.substatus);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.icon, c.icon);
    EXPECT_EQ(s.Ui().Shown(vornik::SFI_PASSWORD), L"");
    EXPECT_EQ(static_cast<bool>(g_bEmptyCard), c.erased);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    s.Tile();
    EXPECT_EQ(host::DescriptorCount(s.Provider()), c.erased ? 6u : (c.offerReset ? 9u : 8u));
    if (c.erased) {
      // Put the account back for the rows after this one.
      s.End();
      ProviderEnv::Get().Defaults(false);
      Provision();
    }
  }
}

// A second card of the family: another identifier (serial number, UID, CPLC), with pin.
std::shared_ptr<sim::Card> SecondCard(const std::string& family, const std::string& pin) {
  if (family == "sicrypt") {
    sim::SicryptCard::Personalisation p;
    p.identifier = {0x53, 0x49, 0x43, 0x00, 0x00, 0x00, 0x00, 0x02};
    p.pin = pin;
    return std::make_shared<sim::SicryptCard>(p);
  }
  if (family == "mifare") {
    sim::MifareClassicCard::Personalisation p;
    p.uid = {0x4D, 0x46, 0x31, 0x4C};
    p.pin = pin;
    return std::make_shared<sim::MifareClassicCard>(p);
  }
  if (family == "desfire") {
    sim::DesfireCard::Personalisation p;
    p.uid = {0x04, 0x44, 0x46, 0x45, 0x56, 0x31, 0x81};
    p.pin = pin;
    return std::make_shared<sim::DesfireCard>(p);
  }
  sim::JcopCard::Personalisation p;
  p.identifier = {0x12, 0x26, 0x4A, 0x43, 0x4F, 0x50, 0x00, 0x02};
  p.pin = pin;
  return std::make_shared<sim::JcopCard>(p);
}

// A card that answers as inner does but reports another ATR (its last byte changed): the
// identifier alone does not tell it from inner.
class OtherAtrCard : public sim::Card {
 public:
  explicit OtherAtrCard(std::shared_ptr<sim::Card> inner) : inner_(std::move(inner)) {}
  sim::Bytes Atr() const override {
    sim::Bytes atr = inner_->Atr();
    atr.back() ^= 0x5A;
    return atr;
  }
  sim::Bytes Transmit(const sim::Bytes& apdu) override { return inner_->Transmit(apdu); }
  void Reset() override { inner_->Reset(); }
  sim::Bytes SaveState() const override { return inner_->SaveState(); }
  bool LoadState(const sim::Bytes& state) override { return inner_->LoadState(state); }

 private:
  std::shared_ptr<sim::Card> inner_;
};

// A rejected logon with "OfferReset" erases the record of the card of the logon only. The
// watch thread is stopped while Windows decides, so a card put in meanwhile is seen by no
// one: it must be recognised (ATR and identifier) before the PIN goes to it again. Another
// card keeps its record and its tries, and the sequence ends as for a card removed.
TEST_P(FlowTest, RejectedLogonResetsOnlyTheCardOfTheLogon) {
  const std::string family = GetParam();
  const std::string otherPin = family == "mifare" ? "654321" : "87654321";
  sim::ResourceManager& rm = ProviderEnv::Get().Rm();
  struct EmptyReaderAtEnd {  // also when an assertion ends the test early
    ~EmptyReaderAtEnd() { ProviderEnv::Get().Rm().RemoveCard(host::kReader); }
  } emptyReaderAtEnd;
  const std::shared_ptr<sim::Card> logonCard = host::NewCard(family);
  const std::wstring logonPin = Pin();
  const std::shared_ptr<sim::Card> samePin =
      SecondCard(family, std::string(logonPin.begin(), logonPin.end()));
  const std::shared_ptr<sim::Card> anotherPin = SecondCard(family, otherPin);
  const std::shared_ptr<sim::Card> otherAtr = std::make_shared<OtherAtrCard>(logonCard);
  // Each card enrolled with its PIN.
  for (const auto& [card, pin] : {std::pair{logonCard, Pin()}, std::pair{samePin, Pin()},
                                  std::pair{anotherPin, std::wstring(otherPin.begin(), otherPin.end())}}) {
    ASSERT_TRUE(rm.InsertCard(host::kReader, card));
    {
      Session s(CPUS_LOGON);
      Enroll(s, pin, L"bob", L"LAB", L"pw2");
    }
    ASSERT_TRUE(rm.RemoveCard(host::kReader));
    if (HasFatalFailure()) return;
  }

  enum class Then { kMessageTile, kPinTile, kEnrollment };
  const struct {
    const char* name;
    std::shared_ptr<sim::Card> swappedIn;  // null: the reader stays empty
    bool otherCard;
    bool noCommand;  // not a single command reaches the card in the reader
    Then then;
  } cases[] = {
      {"card removed", nullptr, false, true, Then::kMessageTile},
      {"another card with the same PIN", samePin, true, false, Then::kPinTile},
      {"another card with another PIN", anotherPin, true, false, Then::kPinTile},
      {"the same identifier with another ATR", otherAtr, true, true, Then::kMessageTile},
      // Last: the card of the logon, put back, is erased as before.
      {"the card of the logon, put back", logonCard, false, false, Then::kEnrollment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderEnv::Get().Defaults(true);
    ASSERT_TRUE(rm.InsertCard(host::kReader, logonCard));
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted out;
    LogOn(s, Pin(), out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);

    // The watch thread is stopped: nobody sees the swap.
    ASSERT_TRUE(rm.RemoveCard(host::kReader));
    if (c.swappedIn != nullptr) {
      ASSERT_TRUE(rm.InsertCard(host::kReader, c.swappedIn));
    }
    const sim::Bytes before = c.swappedIn != nullptr ? c.swappedIn->SaveState() : sim::Bytes{};
    ProviderEnv::Get().ClearLog();
    s.Ui().ClearShown();
    auto commands = std::make_shared<std::atomic<int>>(0);
    const std::thread::id self = std::this_thread::get_id();
    rm.SetCallHook(sim::Call::Transmit, [commands, self] {
      if (std::this_thread::get_id() == self) ++*commands;
    });
    const Session::Result r = s.Report(static_cast<NTSTATUS>(0xC000006D), 0);
    rm.SetCallHook(sim::Call::Transmit, nullptr);
    if (c.noCommand) {
      EXPECT_EQ(commands->load(), 0);
    }
    EXPECT_EQ(r.text, L"Incorrect password or username [report].");
    const bool left =
        ProviderEnv::Get().LogText().find("another card is in the reader; it is left as it is") !=
        std::string::npos;
    EXPECT_EQ(left, c.otherCard);
    if (c.then == Then::kEnrollment) {
      EXPECT_EQ(r.hr, S_OK);
      EXPECT_TRUE(g_bEmptyCard);
      EXPECT_NE(c.swappedIn->SaveState(), before) << "the record is erased";
    } else {
      // As for a card removed: no reset, and the tile says so.
      EXPECT_EQ(r.hr, E_UNEXPECTED);
      EXPECT_FALSE(g_bEmptyCard);
      EXPECT_EQ(s.Ui().Shown(vornik::SFI_STATUSTEXT), L"Error during Reset!");
      if (c.swappedIn != nullptr) {
        EXPECT_EQ(c.swappedIn->SaveState(), before) << "record or retry counter changed";
      }
    }
    switch (c.then) {
      case Then::kMessageTile:
        ASSERT_TRUE(host::WaitFor([] { return !host::CardDetected(); }));
        EXPECT_EQ(host::DescriptorCount(s.Provider()), 3u);
        break;
      case Then::kPinTile:
        // The other card, detected afresh, is offered as it is.
        ASSERT_TRUE(host::WaitFor(host::CardDetected));
        EXPECT_EQ(host::DescriptorCount(s.Provider()), 9u);
        break;
      case Then::kEnrollment:
        EXPECT_EQ(host::DescriptorCount(s.Provider()), 6u);
        break;
    }
    s.End();
    rm.RemoveCard(host::kReader);
  }
  ProviderEnv::Get().Defaults(false);

  // The other cards open with their PINs, their records as enrolled and no try lost.
  for (const auto& [card, pin] : {std::pair{samePin, Pin()},
                                  std::pair{anotherPin, std::wstring(otherPin.begin(), otherPin.end())}}) {
    ASSERT_TRUE(rm.InsertCard(host::kReader, card));
    {
      Session s(CPUS_LOGON);
      ASSERT_TRUE(host::WaitFor(host::CardDetected));
      Session::Submitted out;
      LogOn(s, pin, out);
      ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
      EXPECT_EQ(host::PackedPassword(out.cs.rgbSerialization, out.cs.cbSerialization, 40), L"pw2");
      s.Report(0, 0);
    }
    ASSERT_TRUE(rm.RemoveCard(host::kReader));
  }
}

TEST_P(FlowTest, PasswordChangeIsWrittenToTheCardWithTheRememberedPin) {
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  {
    Session s(CPUS_LOGON);  // the logon that remembers account and PIN
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted out;
    LogOn(s, Pin(), out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    s.Report(0, 0);
  }
  {
    Session s(CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(s.Provider()->SetSerialization(nullptr), S_OK);
    EXPECT_EQ(s.Provider()->SetUsageScenario(CPUS_CHANGE_PASSWORD, 0), S_OK);  // set up already
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(host::FirstLabel(s.Provider()), L"Change Password");
    EXPECT_EQ(host::StringValue(tile, vornik::SFI_CPWD_TITLE), L"Change your Password:");
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPWD_OLDPWD, L"S3cret!"), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPWD_NEWPWD, L"N3w-pass"), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPWD_CONFIRM, L"N3w-pass"), S_OK);
    Session::Submitted out;
    s.Submit(out);
    ASSERT_EQ(out.hr, S_OK);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    const BYTE* b = out.cs.rgbSerialization;
    const DWORD n = out.cs.cbSerialization;
    ASSERT_EQ(n, 80u + 8 + 10 + 14 + 16);
    EXPECT_EQ(host::Le32(b), 7u);
    EXPECT_EQ(host::PackedString(b, n, 8), L"CORP");
    EXPECT_EQ(host::PackedString(b, n, 24), L"alice");
    EXPECT_EQ(host::PackedString(b, n, 40), L"S3cret!");
    EXPECT_EQ(host::PackedString(b, n, 56), L"N3w-pass");
    EXPECT_EQ(b[72], 0);  // not impersonating
    Session::Result r = s.Report(0, 0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.text, L"");  // the card took the new password
  }
  {
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    Session::Submitted out;
    LogOn(s, Pin(), out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(host::PackedPassword(out.cs.rgbSerialization, out.cs.cbSerialization, 40), L"N3w-pass");
    s.Report(0, 0);
  }
}

// A text with a character the ANSI code page (Windows-1252 here) lacks would be stored as
// its substitutes ("??????1") and no logon would ever open the account: it is refused before
// any card command, and the card can be enrolled with a text that fits.
TEST_P(FlowTest, EnrollmentRefusesATextOutsideTheAnsiCodePage) {
  InsertedCard card(host::NewCard(GetParam()));
  Session s(CPUS_LOGON);
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
  ICredentialProviderCredential* tile = s.Tile();
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, Pin().c_str()), S_OK);
  Session::Submitted empty;
  s.Submit(empty);
  ASSERT_TRUE(vornik::g_bEmptyCard);
  tile = s.Tile();
  ASSERT_EQ(host::FirstLabel(s.Provider()), L"Enroll hihi");
  struct Row {
    const wchar_t* user;
    const wchar_t* password;
    const char* reason;
  } rows[] = {
      {L"alice", L"\u041F\u0430\u0440\u043E\u043B\u044C1", "the password has a character outside the ANSI code page"},
      {L"\u0101lice", L"S3cret!", "the user name has a character outside the ANSI code page"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    ProviderEnv::Get().ClearLog();
    s.Ui().ClearShown();
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_USERNAME, row.user), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_DOMAIN, L"CORP"), S_OK);
    ASSERT_EQ(tile->SetStringValue(vornik::SFI_ENR_PASSWORD, row.password), S_OK);
    Session::Submitted refused;
    {
      os::DebugOutputCapture trace;  // the APDU trace: no command reaches the card
      s.Submit(refused);
      EXPECT_EQ(trace.Text().find(L"SCardTransmit"), std::wstring::npos);
    }
    EXPECT_EQ(refused.hr, E_UNEXPECTED);
    EXPECT_EQ(s.Ui().Shown(vornik::SFI_ENR_TITLE), L"Error during enrollment!");
    EXPECT_NE(ProviderEnv::Get().LogText().find(row.reason), std::string::npos);
    EXPECT_TRUE(vornik::g_bEmptyCard) << "the tile stays for a corrected text";
  }
  Session::Submitted out;
  EnrollThenLogOn(s, tile, L"alice", L"CORP", L"S3cret!", out);
  if (HasFatalFailure()) return;
  EXPECT_EQ(host::PackedPassword(out.cs.rgbSerialization, out.cs.cbSerialization, 40), L"S3cret!");
  s.Report(0, 0);
}

// A card bound when the logon user interface advised (the watch thread had not yet
// announced it) that leaves before the thread's first wait is still seen to leave.
TEST_P(FlowTest, ACardThatLeavesBeforeTheWatchThreadsFirstPassIsSeenToLeave) {
  InsertedCard card(host::NewCard(GetParam()));
  Provision();
  { Session first(CPUS_LOGON); }  // the card-present flag outlives the provider
  host::HeldCall firstWait(sim::Call::GetStatusChange, 1);  // after the first scan's look
  Session s(CPUS_LOGON);
  ASSERT_TRUE(firstWait.Entered());
  ASSERT_TRUE(host::WaitFor(host::CardDetected));  // bound through Advise
  const int before = s.Ui().Changes();
  card.Remove();
  firstWait.Open();
  ASSERT_TRUE(host::WaitFor([&] { return !host::CardDetected() && s.Ui().Changes() > before; }));
  EXPECT_EQ(vornik::Reader().dwCardPresent, 0u);
  EXPECT_EQ(ProviderEnv::Get().Rm().HandleCount(), 0u);
}

TEST_P(FlowTest, CardRemovedWhileEachTileIsShownBringsBackTheMessageTile) {
  enum class Shown { kPin, kChangePin, kEnroll };
  for (Shown shown : {Shown::kPin, Shown::kChangePin, Shown::kEnroll}) {
    SCOPED_TRACE(static_cast<int>(shown));
    InsertedCard card(host::NewCard(GetParam()));
    if (shown != Shown::kEnroll) Provision();
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    if (shown == Shown::kChangePin) {
      ASSERT_EQ(tile->CommandLinkClicked(vornik::SFI_CHANGEPIN_LINK), S_OK);
      s.Tile();
      EXPECT_EQ(host::DescriptorCount(s.Provider()), 7u);
    } else if (shown == Shown::kEnroll) {
      ASSERT_EQ(tile->SetStringValue(vornik::SFI_PASSWORD, Pin().c_str()), S_OK);
      Session::Submitted out;
      s.Submit(out);
      s.Tile();
      EXPECT_EQ(host::DescriptorCount(s.Provider()), 6u);
    }
    // What a step that failed after the card's read would leave in the card object.
    vornik::CSmartCard* object = vornik::g_pCurrentCard;
    ASSERT_NE(object, nullptr);
    {
      vornik::CardSection section;
      const BYTE pin[] = {'1', '2', '3', '4'};
      object->SetPIN(pin, sizeof pin);
      std::strcpy(object->sUserName, "alice");
      std::strcpy(object->sDomain, "CORP");
      std::strcpy(object->sPassword, "S3cret!");
    }
    const int before = s.Ui().Changes();
    card.Remove();
    ASSERT_TRUE(host::WaitFor([&] { return !host::CardDetected() && s.Ui().Changes() > before; }));
    EXPECT_FALSE(g_bChangePIN);
    EXPECT_FALSE(g_bEmptyCard);
    {
      // The card's session is over: no handle kept, nothing typed or read kept.
      vornik::CardSection section;
      EXPECT_EQ(object->hnd_Card, 0u);
      EXPECT_EQ(ProviderEnv::Get().Rm().HandleCount(), 0u);
      EXPECT_EQ(object->iPINlen, 0);
      const auto zero = [](const void* p, size_t n) {
        const auto* b = static_cast<const BYTE*>(p);
        return std::all_of(b, b + n, [](BYTE x) { return x == 0; });
      };
      EXPECT_TRUE(zero(object->ucPIN, sizeof object->ucPIN));
      EXPECT_TRUE(zero(object->sUserName, sizeof object->sUserName));
      EXPECT_TRUE(zero(object->sDomain, sizeof object->sDomain));
      EXPECT_TRUE(zero(object->sPassword, sizeof object->sPassword));
    }
    tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 3u);
    EXPECT_EQ(host::StringValue(tile, vornik::SFI_MSG_TEXT), L"Please present your logon token!");
    // Submitting what the card tiles would is refused without a card.
    Session::Submitted none;
    s.Submit(none);
    EXPECT_EQ(none.hr, E_NOTIMPL);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FlowTest, ::testing::Values("sicrypt", "mifare", "desfire", "qvba"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace

namespace {

using host::ReadWithoutPin;

TEST(CardSequence, NoPinVerificationOutlivesItsSequence) {
  ProviderEnv::Get().Defaults(false);
  InsertedCard card(host::NewCard("sicrypt"));
  {
    Session s(CPUS_LOGON);
    host::FamilyTestAccess::Enroll(s, L"12345678");
    EXPECT_EQ(ReadWithoutPin(), 0x6982);  // enrollment done: the card was reset
  }
  const struct {
    const char* name;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    bool reported;  // a credential prompt's result is never reported
    NTSTATUS status, substatus;
  } flows[] = {
      {"logon", CPUS_LOGON, true, 0, 0},
      {"unlock", CPUS_UNLOCK_WORKSTATION, true, 0, 0},
      {"logon refused", CPUS_LOGON, true, static_cast<NTSTATUS>(0xC000006E),
       static_cast<NTSTATUS>(0xC0000072)},
      {"credential prompt", CPUS_CREDUI, false, 0, 0},
  };
  for (const auto& f : flows) {
    SCOPED_TRACE(f.name);
    {
      Session s(f.scenario);
      Session::Submitted out;
      s.SubmitPin(L"12345678", out);
      ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
      if (f.reported) {
        EXPECT_EQ(ReadWithoutPin(), 0x9000);  // verified while Windows decides
        s.Report(f.status, f.substatus);
      }
      // The credential is out and, where there is one, its result reported: the next
      // party finds the PIN unverified.
      EXPECT_EQ(ReadWithoutPin(), 0x6982);
    }
    EXPECT_EQ(ReadWithoutPin(), 0x6982);
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A watch thread started again announces the card in the reader once more; the card is
// bound already, so the logon user interface is not told (it would reset the tile while
// the user types).
TEST(CardSequence, CardAnnouncedAgainIsNotNotifiedAgain) {
  ProviderEnv::Get().Defaults(false);
  InsertedCard card(host::NewCard("sicrypt"));
  Session s(CPUS_LOGON);
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
  vornik::EndWatch();
  ProviderEnv::Get().ClearLog();
  const int before = s.Ui().Changes();
  vornik::StartWatch();
  ASSERT_TRUE(vornik::Reader().WaitForStartEvent(10000));
  // The loop's first pass has announced the card and the thread waits again.
  ASSERT_TRUE(host::WaitFor([] {
    return ProviderEnv::Get().LogText().find("Token Insertion") != std::string::npos &&
           ProviderEnv::Get().Rm().BlockedCalls() >= 1;
  }));
  EXPECT_EQ(s.Ui().Changes(), before);
  EXPECT_TRUE(host::CardDetected());
}

// A rejected logon restarts the watch thread; its first scan here is held until the test
// lets it go, so that the start wait ends without it. The card is reset, or with
// "OfferReset" erased and offered for enrollment, all the same.
TEST(CardSequence, RejectedLogonDoesNotDependOnTheRestartedWatchThread) {
  for (bool offerReset : {false, true}) {
    SCOPED_TRACE(offerReset ? "reset offered" : "no reset offer");
    ProviderEnv::Get().Defaults(false);
    InsertedCard card(host::NewCard("sicrypt"));
    {
      Session s(CPUS_LOGON);
      host::FamilyTestAccess::Enroll(s, L"12345678");
    }
    ProviderEnv::Get().Defaults(offerReset);
    ProviderEnv::Get().SetValue(L"StartWaitMs", REG_DWORD, {1, 0, 0, 0});
    Session s(CPUS_LOGON);
    Session::Submitted out;
    s.SubmitPin(L"12345678", out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    {
      host::HeldCall firstScan(sim::Call::ListReaders);  // the restarted thread's first listing
      const int before = s.Ui().Changes();
      EXPECT_EQ(s.Report(static_cast<NTSTATUS>(0xC000006D), 0).hr, S_OK);
      ASSERT_TRUE(firstScan.Entered());
      EXPECT_GT(s.Ui().Changes(), before);
      if (offerReset) {
        EXPECT_TRUE(g_bEmptyCard);
        EXPECT_EQ(host::DescriptorCount(s.Provider()), 6u);  // enrollment
      } else {
        EXPECT_EQ(ReadWithoutPin(), 0x6982);
        ASSERT_TRUE(host::WaitFor(host::CardDetected));  // detected afresh by the handler
        EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);
      }
    }
    ASSERT_TRUE(host::WaitFor([] { return vornik::Reader().WaitForStartEvent(0); }));
  }
}

}  // namespace

namespace {

// A step of the packing that fails (an old password too long for a counted string) is
// the result: no credential goes out, and nothing of what was packed stays.
TEST(PasswordChange, AFailingPackingStepReturnsItsResult) {
  ProviderEnv::Get().Defaults(false);
  InsertedCard card(host::NewCard("sicrypt"));
  Session s(CPUS_CHANGE_PASSWORD);
  ICredentialProviderCredential* tile = s.Tile();
  ASSERT_NE(tile, nullptr);
  const std::wstring tooLong(40000, L'o');
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPWD_OLDPWD, tooLong.c_str()), S_OK);
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPWD_NEWPWD, L"N3w-pass"), S_OK);
  ASSERT_EQ(tile->SetStringValue(vornik::SFI_CPWD_CONFIRM, L"N3w-pass"), S_OK);
  Session::Submitted out;
  {
    host::FreedSecretWatch watch({{L"N3w-pass", true}});
    s.Submit(out);
    EXPECT_EQ(watch.Hits(), 0) << watch.FirstHit();
  }
  EXPECT_TRUE(FAILED(out.hr));
  EXPECT_EQ(out.hr, static_cast<HRESULT>(0x80070216L));  // HRESULT of ERROR_ARITHMETIC_OVERFLOW
  EXPECT_EQ(out.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  EXPECT_EQ(out.cs.rgbSerialization, nullptr);
  EXPECT_EQ(out.cs.cbSerialization, 0u);
}

TEST(PasswordChange, CardIsLeftAloneWithoutTheRememberedPinOrForAnotherAccount) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const wchar_t* newPassword = L"N3w-pass";
  } cases[] = {
      {"remembered PIN damaged",
       [] {
         // The value of this card's identifier (SICRYPT emulator: 53 49 43 00 00 00 00 01).
         ProviderEnv::Get().SetValue(L"5349430000000001", REG_BINARY, std::vector<BYTE>(40, 0x5A));
       }},
      {"remembered PIN missing",
       [] { ProviderEnv::Get().SetValue(L"5349430000000001", REG_DWORD, {}); }},
      {"another account", [] { ProviderEnv::Get().SetValue(L"User", REG_BINARY, {'m', 'a', 'l'}); }},
      {"new passwords differ", nullptr},
      // Windows took it; stored as "??????1" on the card it would open nothing.
      {"new password outside the ANSI code page", [] {}, L"\u041F\u0430\u0440\u043E\u043B\u044C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderEnv::Get().Defaults(false);
    InsertedCard card(host::NewCard("sicrypt"));
    {
      Session s(CPUS_LOGON);
      host::FamilyTestAccess::Enroll(s, L"12345678");
      Session::Submitted out;
      ICredentialProviderCredential* tile = s.Tile();
      tile->SetStringValue(vornik::SFI_PASSWORD, L"12345678");
      s.Submit(out);
      s.Report(0, 0);
    }
    if (c.spoil) c.spoil();
    {
      Session s(CPUS_CHANGE_PASSWORD);
      ICredentialProviderCredential* tile = s.Tile();
      ASSERT_NE(tile, nullptr);
      tile->SetStringValue(vornik::SFI_CPWD_OLDPWD, L"S3cret!");
      tile->SetStringValue(vornik::SFI_CPWD_NEWPWD, c.newPassword);
      tile->SetStringValue(vornik::SFI_CPWD_CONFIRM, c.spoil ? c.newPassword : L"N3w-pasS");
      Session::Submitted out;
      s.Submit(out);
      if (!c.spoil) {
        EXPECT_EQ(out.hr, S_FALSE);
        EXPECT_EQ(out.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_FALSE(vornik::g_bChangePwd);
        EXPECT_EQ(s.Ui().Shown(vornik::SFI_CPWD_CONFIRM), L"");
        continue;
      }
      ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
      Session::Result r = s.Report(0, 0);
      EXPECT_EQ(r.text, L"Could not update the password on the card!");
      EXPECT_EQ(r.icon, CPSI_WARNING);
    }
    // No try was spent and the record is as it was: the PIN opens it, with the old password.
    ProviderEnv::Get().Defaults(false);
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    ICredentialProviderCredential* tile = s.Tile();
    tile->SetStringValue(vornik::SFI_PASSWORD, L"12345678");
    Session::Submitted out;
    s.Submit(out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(host::PackedPassword(out.cs.rgbSerialization, out.cs.cbSerialization, 40), L"S3cret!");
    EXPECT_EQ(vornik::g_pCurrentCard.load()->iRetries, 3);
    s.Report(0, 0);
  }
}

}  // namespace
