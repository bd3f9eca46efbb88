// The provider's tile choice and the tiles' shared operations, as tables of cases; the
// PIN entry rules; secrets never left in freed memory.
#include <atomic>
#include <cwchar>
#include <thread>

#include "provider/provider.h"
#include "tests/provider/freed_memory.h"
#include "tests/provider/session.h"

namespace {

using host::InsertedCard;
using host::ProviderEnv;
using host::Session;
using namespace vornik;

class TileTest : public ::testing::Test {
 protected:
  void SetUp() override { ProviderEnv::Get().Defaults(false); }
  void TearDown() override {
    g_bChangePIN = false;
    g_bEmptyCard = false;
    g_bCardDetected = false;
    g_bChangePwd = false;
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
};

TEST_F(TileTest, TileChoiceAndDescriptorsFollowTheFlags) {
  struct Case {
    const char* name;
    bool detected, changePin, empty;
    DWORD count;          // GetFieldDescriptorCount
    const wchar_t* tile;  // descriptor 0 of the tile GetCredentialAt hands out
    DWORD fields;         // the fields of that tile: the first id GetFieldState refuses
  } cases[] = {
      {"no card", false, false, false, 3, L"Please dudu Connect", 3},
      {"card", true, false, false, 8, L"Image", 9},
      {"change PIN", true, true, false, 7, L"Change PIN:", 7},
      {"empty card", true, false, true, 6, L"Enroll hihi", 6},
      {"change PIN before empty", true, true, true, 7, L"Change PIN:", 7},
      // Without a detected card the descriptors are the message tile's whatever is set,
      // while the tile handed out follows the flags.
      {"change PIN, no card", false, true, false, 3, L"Change PIN:", 7},
      {"empty, no card", false, false, true, 3, L"Enroll hihi", 6},
  };
  Session s(CPUS_LOGON);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_bCardDetected = c.detected;
    g_bChangePIN = c.changePin;
    g_bEmptyCard = c.empty;
    EXPECT_EQ(host::DescriptorCount(s.Provider()), c.count);
    ICredentialProviderCredential* tile = nullptr;
    ASSERT_EQ(s.Provider()->GetCredentialAt(0, &tile), S_OK);
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    // Which tile: its field count is the first id it refuses.
    DWORD n = 0;
    while (n < 12 && SUCCEEDED(tile->GetFieldState(n, &state, &interactive))) ++n;
    EXPECT_EQ(n, c.fields);
    tile->Release();
  }
  // Descriptor index bounds: 8 answers on the PIN tile with or without the reset link.
  g_bCardDetected = true;
  g_bChangePIN = false;
  g_bEmptyCard = false;
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(s.Provider()->GetFieldDescriptorAt(8, &d), S_OK);
  EXPECT_EQ(d->dwFieldID, SFI_RESET_LINK);
  EXPECT_EQ(d->cpft, CPFT_COMMAND_LINK);
  EXPECT_STREQ(d->pszLabel, L"CommandLink2");
  CoTaskMemFree(d->pszLabel);
  CoTaskMemFree(d);
  d = reinterpret_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(1);
  EXPECT_EQ(s.Provider()->GetFieldDescriptorAt(9, &d), E_INVALIDARG);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(s.Provider()->GetFieldDescriptorAt(0, nullptr), E_INVALIDARG);
  ICredentialProviderCredential* tile = reinterpret_cast<ICredentialProviderCredential*>(1);
  EXPECT_EQ(s.Provider()->GetCredentialAt(1, &tile), E_INVALIDARG);
  EXPECT_EQ(tile, nullptr);
}

TEST_F(TileTest, ScenariosSerializationAndReaderCount) {
  {
    Session s(CPUS_LOGON);
    EXPECT_EQ(s.Provider()->SetUsageScenario(CPUS_LOGON, 0), S_OK);  // tiles kept
    EXPECT_EQ(s.Provider()->SetSerialization(nullptr), E_NOTIMPL);
    EXPECT_EQ(s.Provider()->SetUsageScenario(CPUS_PLAP, 0), E_INVALIDARG);
    DWORD count = 9, def = 9;
    BOOL autoLogon = TRUE;
    ASSERT_EQ(s.Provider()->GetCredentialCount(&count, &def, &autoLogon), S_OK);
    EXPECT_EQ(count, 1u);
    ProviderEnv::Get().Rm().RemoveReader(host::kReader);
    ASSERT_TRUE(host::WaitFor([&] {
      s.Provider()->GetCredentialCount(&count, &def, &autoLogon);
      return count == 0;
    }));
    ICredentialProviderCredential* tile = s.Tile();  // none offered without a reader
    EXPECT_EQ(tile, nullptr);
    ProviderEnv::Get().Rm().AddReader(host::kReader);
    ASSERT_TRUE(host::WaitFor([&] {
      s.Provider()->GetCredentialCount(&count, &def, &autoLogon);
      return count == 1;
    }));
    tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Please present your logon token!");
  }
  // The password-change scenario without a card fails and creates nothing; with no reader
  // holding a card the card-present flag is not forced on.
  ProviderEnv::Get().ClearLog();
  Session s(CPUS_CHANGE_PASSWORD, 0, E_UNEXPECTED);
  EXPECT_EQ(s.Provider()->SetSerialization(nullptr), E_NOTIMPL);
  EXPECT_EQ(Reader().dwCardPresent.load(), 0u);
  EXPECT_NE(ProviderEnv::Get().LogText().find("CPUS_CHANGE_PASSWORD: No card present!!"),
            std::string::npos);
}

// A provider released while a later one lives leaves the later one's back-pointer, through
// which its tiles reach the handler.
TEST_F(TileTest, ReleasingAProviderLeavesTheBackPointerOfTheNextOne) {
  InsertedCard card(host::NewCard("sicrypt"));
  for (CREDENTIAL_PROVIDER_USAGE_SCENARIO first : {CPUS_LOGON, CPUS_CHANGE_PASSWORD}) {
    SCOPED_TRACE(first);
    auto earlier = std::make_unique<Session>(first);
    Session later(CPUS_LOGON);
    earlier.reset();
    EXPECT_EQ(g_pProvider.load(), static_cast<CSampleProvider*>(later.Provider()));
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    ICredentialProviderCredential* tile = later.Tile();
    const int before = later.Ui().Changes();
    ASSERT_EQ(tile->CommandLinkClicked(SFI_CHANGEPIN_LINK), S_OK);
    EXPECT_GT(later.Ui().Changes(), before);
    EXPECT_EQ(host::DescriptorCount(later.Provider()), 7u);
  }
}

// A card that does not answer its first commands is tried again (a few times, 150 ms
// apart); one that never does is shown as a communication error, not as no card.
TEST_F(TileTest, CardThatDoesNotAnswerAtOnceIsTriedAgain) {
  const struct {
    const char* name;
    sim::Call call;
    LONG status;
    int count;  // -1: every time
    bool detected;
  } cases[] = {
      {"first command not transacted", sim::Call::Transmit, SCARD_E_NOT_TRANSACTED, 1, true},
      {"ATR read after a reset", sim::Call::GetAttrib, SCARD_W_RESET_CARD, 1, true},
      {"sharing violation twice", sim::Call::Transmit, SCARD_E_SHARING_VIOLATION, 2, true},
      {"no answer ever", sim::Call::Transmit, SCARD_E_NOT_TRANSACTED, -1, false},
  };
  Session s(CPUS_LOGON);
  sim::ResourceManager& rm = ProviderEnv::Get().Rm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rm.InjectFailure(c.call, c.status, c.count);
    const int before = s.Ui().Changes();
    {
      InsertedCard card(host::NewCard("sicrypt"));
      ASSERT_TRUE(host::WaitFor([&] { return s.Ui().Changes() > before; }));
      rm.ClearFailures();
      ICredentialProviderCredential* tile = s.Tile();
      ASSERT_NE(tile, nullptr);
      EXPECT_EQ(host::CardDetected(), c.detected);
      if (c.detected) {
        EXPECT_EQ(host::DescriptorCount(s.Provider()), 8u);
      } else {
        EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Communication error!");
      }
      s.ReleaseTile();
    }
    ASSERT_TRUE(host::WaitFor([] { return Reader().dwCardPresent == 0 && !g_bCardTrouble; }));
    ICredentialProviderCredential* tile = s.Tile();
    EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Please present your logon token!");
  }
}

// The card object of the family reads the card again; when that detection keeps failing
// the card is not taken (its record key would not be known to be this card's).
TEST_F(TileTest, CardWhoseSecondDetectionFailsIsNotTaken) {
  Session s(CPUS_LOGON);
  ProviderEnv::Get().ClearLog();
  sim::ResourceManager& rm = ProviderEnv::Get().Rm();
  // After the short-lived detection's disconnection, every card lookup fails.
  struct Hook {
    explicit Hook(sim::ResourceManager& rm) : rm_(rm) {
      auto armed = std::make_shared<std::atomic<bool>>(false);
      rm_.SetCallHook(sim::Call::Disconnect, [&rm, armed] {
        if (!armed->exchange(true)) rm.InjectFailure(sim::Call::ListCards, SCARD_E_NO_MEMORY, -1);
      });
    }
    ~Hook() {
      rm_.SetCallHook(sim::Call::Disconnect, nullptr);
      rm_.ClearFailures();
    }
    sim::ResourceManager& rm_;
  } hook(rm);
  const int before = s.Ui().Changes();
  InsertedCard card(host::NewCard("sicrypt"));
  ASSERT_TRUE(host::WaitFor([&] { return s.Ui().Changes() > before; }));
  EXPECT_FALSE(host::CardDetected());
  EXPECT_EQ(ProviderEnv::Get().LogText().find("Valid card successfully detected"), std::string::npos);
  ICredentialProviderCredential* tile = s.Tile();
  EXPECT_EQ(host::DescriptorCount(s.Provider()), 3u);
  EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Communication error!");
}

TEST_F(TileTest, SharedOperationsOfEveryTile) {
  ProviderEnv::Get().Defaults(false);  // no reset link: field 8 of the PIN tile is empty
  Session s(CPUS_LOGON);
  struct Tile {
    const char* name;
    std::function<void()> choose;
    DWORD fields, image, submit, adjacent, editable, readOnly;
    WORD bitmapWidth;
    DWORD focused;  // the field that has the focus when the tile is selected; 99: none
  } tiles[] = {
      {"message", [] {}, 3, SFI_MSG_IMAGE, 99, 0, 99, SFI_MSG_TEXT, 179, 99},
      {"PIN logon", [] { g_bCardDetected = true; }, 9, SFI_IMAGE, SFI_SUBMIT, SFI_PASSWORD,
       SFI_PASSWORD, SFI_USERNAME, 243, SFI_PASSWORD},
      {"change PIN", [] { g_bChangePIN = true; }, 7, SFI_CPIN_IMAGE, SFI_CPIN_SUBMIT,
       SFI_CPIN_CONFIRM, SFI_CPIN_OLDPIN, SFI_CPIN_TITLE, 243, SFI_CPIN_OLDPIN},
      {"enrollment", [] { g_bEmptyCard = true; }, 6, SFI_ENR_IMAGE, SFI_ENR_SUBMIT,
       SFI_ENR_PASSWORD, SFI_ENR_USERNAME, SFI_ENR_TITLE, 243, SFI_ENR_USERNAME},
  };
  for (const Tile& t : tiles) {
    SCOPED_TRACE(t.name);
    g_bCardDetected = false;
    g_bChangePIN = false;
    g_bEmptyCard = false;
    t.choose();
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_NE(tile, nullptr);
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    EXPECT_EQ(tile->GetFieldState(t.fields, &state, &interactive), E_INVALIDARG);
    EXPECT_EQ(tile->GetFieldState(0, nullptr, &interactive), E_INVALIDARG);
    // Field 0 (the title, or the PIN tile's image) is shown in both tile states; exactly
    // one field, the first input, has the focus.
    ASSERT_EQ(tile->GetFieldState(0, &state, &interactive), S_OK);
    EXPECT_EQ(state, CPFS_DISPLAY_IN_BOTH);
    EXPECT_EQ(interactive, CPFIS_NONE);
    for (DWORD f = 0; f < t.fields; ++f) {
      ASSERT_EQ(tile->GetFieldState(f, &state, &interactive), S_OK) << f;
      EXPECT_EQ(interactive == CPFIS_FOCUSED, f == t.focused) << "field " << f;
      if (f == t.focused) {
        EXPECT_EQ(state, CPFS_DISPLAY_IN_SELECTED_TILE) << "field " << f;
      }
    }
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(tile->GetStringValue(t.fields, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(tile->QueryInterface(IID_ICredentialProvider, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    HBITMAP bitmap = nullptr;
    EXPECT_EQ(tile->GetBitmapValue(t.image == 0 ? 1 : 0, &bitmap), E_INVALIDARG);
    ASSERT_EQ(tile->GetBitmapValue(t.image, &bitmap), S_OK);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(bitmap, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, t.bitmapWidth);
    EXPECT_EQ(bm.bmHeight, t.bitmapWidth == 179 ? 128 : 183);
    EXPECT_EQ(bm.bmBitsPixel, 24);
    EXPECT_TRUE(DeleteObject(bitmap));

    DWORD adjacent = 99;
    if (t.submit == 99) {
      EXPECT_EQ(tile->GetSubmitButtonValue(0, &adjacent), E_NOTIMPL);
      EXPECT_EQ(tile->SetStringValue(0, L"x"), E_NOTIMPL);
      CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE r;
      CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs;
      LPWSTR status;
      CREDENTIAL_PROVIDER_STATUS_ICON icon;
      EXPECT_EQ(tile->GetSerialization(&r, &cs, &status, &icon), E_NOTIMPL);
      EXPECT_EQ(tile->ReportResult(0, 0, &status, &icon), E_NOTIMPL);
      EXPECT_EQ(host::StringValue(tile, SFI_MSG_DETAIL), L"");
      continue;
    }
    EXPECT_EQ(tile->GetSubmitButtonValue(t.submit - 1, &adjacent), E_INVALIDARG);
    ASSERT_EQ(tile->GetSubmitButtonValue(t.submit, &adjacent), S_OK);
    EXPECT_EQ(adjacent, t.adjacent);
    // A text field that takes no input keeps its text.
    const std::wstring before = host::StringValue(tile, t.readOnly);
    EXPECT_EQ(tile->SetStringValue(t.readOnly, L"typed"), E_INVALIDARG);
    EXPECT_EQ(host::StringValue(tile, t.readOnly), before);
    EXPECT_EQ(tile->SetStringValue(t.editable, L"1234"), S_OK);
    EXPECT_EQ(host::StringValue(tile, t.editable), L"1234");
    EXPECT_EQ(tile->GetComboBoxValueCount(0, nullptr, nullptr), E_NOTIMPL);
  }
  // The PIN tile's unfilled position 8 (no reset link): hidden, and no text, the same way
  // each time.
  g_bChangePIN = false;
  g_bEmptyCard = false;
  g_bCardDetected = true;
  ICredentialProviderCredential* tile = s.Tile();
  CREDENTIAL_PROVIDER_FIELD_STATE state;
  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
  ASSERT_EQ(tile->GetFieldState(SFI_RESET_LINK, &state, &interactive), S_OK);
  EXPECT_EQ(state, CPFS_HIDDEN);
  EXPECT_EQ(interactive, CPFIS_NONE);
  EXPECT_EQ(host::StringValue(tile, SFI_RESET_LINK), L"");
  EXPECT_EQ(host::StringValue(tile, SFI_RESET_LINK), L"");
  EXPECT_EQ(tile->CommandLinkClicked(SFI_RESET_LINK), E_INVALIDARG);
  BOOL checked = TRUE;
  LPWSTR label = nullptr;
  ASSERT_EQ(tile->GetCheckboxValue(SFI_HEXINPUT, &checked, &label), S_OK);
  EXPECT_EQ(checked, FALSE);
  EXPECT_STREQ(label, L"Hexadecimal Input");
  CoTaskMemFree(label);
  EXPECT_EQ(tile->GetCheckboxValue(SFI_PASSWORD, &checked, &label), E_INVALIDARG);
}

TEST_F(TileTest, PinEntryRules) {
  Session s(CPUS_LOGON);
  g_bCardDetected = true;
  ICredentialProviderCredential* tile = s.Tile();
  ASSERT_NE(tile, nullptr);
  struct Step {
    bool hex;
    const wchar_t* typed;
    const wchar_t* status;  // shown in the status line by this keystroke (nullptr: none)
    const wchar_t* stored;  // the PIN field's text afterwards
  } steps[] = {
      {false, L"1234567", L"", L"1234567"},
      {false, L"12345678", nullptr, L"12345678"},  // exactly 8: nothing cleared
      {false, L"123456789", L"8 digits are the maximum!", L"12345678"},
      {true, L"0123456789ABCDEF", nullptr, L"0123456789ABCDEF"},
      {true, L"0123456789ABCDEF0", L"8 bytes (16 chars) are the maximum!", L"0123456789ABCDEF"},
      // 18 characters at once have no terminator within M + 2: counted as 0 and stored.
      {true, L"0123456789ABCDEF01", L"", L"0123456789ABCDEF01"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << (st.hex ? "hex " : "") << std::string(st.typed, st.typed + std::wcslen(st.typed)));
    ASSERT_EQ(tile->SetCheckboxValue(SFI_HEXINPUT, st.hex ? TRUE : FALSE), S_OK);
    s.Ui().ClearShown();
    ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, st.typed), S_OK);
    EXPECT_EQ(s.Ui().Shown(SFI_STATUSTEXT), st.status == nullptr ? L"<never>" : st.status);
    EXPECT_EQ(host::StringValue(tile, SFI_PASSWORD), st.stored);
  }
  // Without a card the submission is refused and the provider asked to choose again.
  Session::Submitted out;
  s.Submit(out);
  EXPECT_EQ(out.hr, E_UNEXPECTED);
}

TEST_F(TileTest, ChangePinRefusesANewPinOfTheWrongLengthBeforeAnyCardCommand) {
  InsertedCard card(host::NewCard("sicrypt"));
  {
    Session s(CPUS_LOGON);
    host::FamilyTestAccess::Enroll(s, L"12345678");
  }
  struct Case {
    bool hex;
    const wchar_t* newPin;
  } cases[] = {{false, L""}, {true, L""}, {true, L"1"}, {true, L"00112233445566778899"},
               {false, L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}};
  Session s(CPUS_LOGON);
  ASSERT_TRUE(host::WaitFor(host::CardDetected));
  for (const Case& c : cases) {
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_EQ(tile->CommandLinkClicked(SFI_CHANGEPIN_LINK), S_OK);
    tile = s.Tile();
    ASSERT_EQ(tile->SetCheckboxValue(SFI_CPIN_HEXINPUT, c.hex ? TRUE : FALSE), S_OK);
    const wchar_t* old = c.hex ? L"3132333435363738" : L"12345678";
    // Handed over at once (the entry rule does not count texts without terminator).
    ASSERT_EQ(tile->SetStringValue(SFI_CPIN_OLDPIN, old), S_OK);
    ASSERT_EQ(tile->SetStringValue(SFI_CPIN_NEWPIN, c.newPin), S_OK);
    ASSERT_EQ(tile->SetStringValue(SFI_CPIN_CONFIRM, c.newPin), S_OK);
    Session::Submitted out;
    s.Submit(out);
    EXPECT_EQ(out.hr, S_FALSE);
    EXPECT_EQ(s.Ui().Shown(SFI_CPIN_TITLE), L"Wrong length!");
    EXPECT_EQ(host::StringValue(tile, SFI_CPIN_OLDPIN), L"");
    g_bChangePIN = false;
    ASSERT_EQ(s.Provider()->Advise(s.Ui().ProviderSink(), Session::kContext), S_OK);
  }
  // The card's PIN is as it was.
  Session::Submitted out;
  ICredentialProviderCredential* tile = s.Tile();
  ASSERT_EQ(tile->SetCheckboxValue(SFI_HEXINPUT, FALSE), S_OK);
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"12345678"), S_OK);
  s.Submit(out);
  EXPECT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  s.Report(0, 0);
}

TEST_F(TileTest, NoFreedBlockHoldsATypedPinOrPassword) {
  auto emulated = host::NewCard("desfire");
  InsertedCard card(emulated);
  const std::wstring longText(130, L'9');
  {
    // Every heap block freed from here on is looked at for the texts typed below.
    host::FreedSecretWatch watch({{L"24681357", false}, {L"12345678", false}, {L"Pa55-w0rd", true},
                                  {L"9999999999999999", false}});
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    // PIN change to 24681357 on the empty card first.
    ICredentialProviderCredential* tile = s.Tile();
    ASSERT_EQ(tile->CommandLinkClicked(SFI_CHANGEPIN_LINK), S_OK);
    tile = s.Tile();
    for (DWORD id : {SFI_CPIN_OLDPIN}) tile->SetStringValue(id, L"12345678");
    tile->SetStringValue(SFI_CPIN_NEWPIN, L"24681357");
    tile->SetStringValue(SFI_CPIN_CONFIRM, L"24681357");
    Session::Submitted changed;
    s.Submit(changed);
    ASSERT_EQ(changed.hr, S_OK);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    // Enroll with the password, log on, and leave long texts behind in the PIN field.
    host::FamilyTestAccess::EnrollWith(s, L"24681357", L"Pa55-w0rd");
    Session::Submitted out;
    tile = s.Tile();
    tile->SetStringValue(SFI_PASSWORD, L"24681357");
    s.Submit(out);
    ASSERT_EQ(out.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    // The host owns the serialization; it wipes it before freeing it.
    std::memset(out.cs.rgbSerialization, 0, out.cs.cbSerialization);
    s.Report(static_cast<NTSTATUS>(0xC000006E), static_cast<NTSTATUS>(0xC0000072));
    tile = s.Tile();
    tile->SetStringValue(SFI_PASSWORD, longText.c_str());  // 130 characters: counted as 0
    EXPECT_EQ(tile->SetDeselected(), S_OK);
    tile->SetStringValue(SFI_PASSWORD, longText.c_str());
    s.End();
    const int hits = watch.Hits();
    EXPECT_EQ(hits, 0) << watch.FirstHit();
  }
}

}  // namespace

namespace {

// The tile once the card is detected.
ICredentialProviderCredential* PinTile(Session& s) {
  EXPECT_TRUE(host::WaitFor(host::CardDetected));
  return s.Tile();
}

// SetSelected's answer: automatic logon asked for (TRUE) or not; -1 when the call failed.
BOOL AutoLogonAsked(ICredentialProviderCredential* tile) {
  BOOL autoLogon = -1;
  return tile->SetSelected(&autoLogon) == S_OK ? autoLogon : -1;
}

// The automatic PIN's hex text is made where it is kept: no shorter copy is left behind as
// the text grows (ten bytes, twenty digits).
TEST_F(TileTest, TheAutomaticPinLeavesNoFreedCopy) {
  InsertedCard card(host::NewCard("sicrypt"));
  ProviderEnv::Get().SetValue(L"AutoPIN", REG_BINARY, {0x24, 0x68, 0x13, 0x57, 1, 2, 3, 4, 5, 6});
  {
    host::FreedSecretWatch watch({{L"24681357", false}});
    {
      Session s(CPUS_LOGON);
      ICredentialProviderCredential* tile = PinTile(s);
      EXPECT_EQ(AutoLogonAsked(tile), TRUE);
      EXPECT_EQ(tile->SetDeselected(), S_OK);
    }
    const int hits = watch.Hits();
    EXPECT_EQ(hits, 0) << watch.FirstHit();
  }
  ProviderEnv::Get().SetValue(L"AutoPIN", REG_BINARY, {});
}

TEST_F(TileTest, PinLogonTileWithACard) {
  InsertedCard card(host::NewCard("sicrypt"));
  {
    Session s(CPUS_LOGON);
    host::FamilyTestAccess::Enroll(s, L"12345678");
  }
  // The automatic PIN: two bytes shown as four upper-case hex digits, hex input on, and
  // automatic logon asked for.
  ProviderEnv::Get().SetValue(L"AutoPIN", REG_BINARY, {0xAB, 0x0C});
  {
    Session s(CPUS_LOGON);
    ASSERT_TRUE(host::WaitFor(host::CardDetected));
    ICredentialProviderCredential* tile = s.Tile();
    EXPECT_EQ(host::StringValue(tile, SFI_PASSWORD), L"AB0C");
    EXPECT_EQ(AutoLogonAsked(tile), TRUE);
    BOOL hex = FALSE;
    LPWSTR label = nullptr;
    ASSERT_EQ(tile->GetCheckboxValue(SFI_HEXINPUT, &hex, &label), S_OK);
    CoTaskMemFree(label);
    EXPECT_EQ(hex, TRUE);
  }
  ProviderEnv::Get().SetValue(L"AutoPIN", REG_BINARY, {});
  Session s(CPUS_LOGON);
  ICredentialProviderCredential* tile = PinTile(s);
  EXPECT_EQ(AutoLogonAsked(tile), FALSE);

  // A wrong PIN: the card's text in the status line, kept through the next keystroke,
  // cleared by the one after; the PIN field wiped and shown empty.
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"87654321"), S_OK);
  Session::Submitted wrong;
  s.Submit(wrong);
  EXPECT_EQ(wrong.hr, S_FALSE);
  const std::wstring cardText = s.Ui().Shown(SFI_STATUSTEXT);
  EXPECT_NE(cardText, L"");
  EXPECT_NE(cardText, L"<never>");
  EXPECT_EQ(s.Ui().Shown(SFI_PASSWORD), L"");
  EXPECT_EQ(host::StringValue(tile, SFI_PASSWORD), L"");
  s.Ui().ClearShown();
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"1"), S_OK);
  EXPECT_EQ(s.Ui().Shown(SFI_STATUSTEXT), L"<never>");
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"12"), S_OK);
  EXPECT_EQ(s.Ui().Shown(SFI_STATUSTEXT), L"");

  // Too long in hex (18 digits handed over at once): refused before the card.
  ASSERT_EQ(tile->SetCheckboxValue(SFI_HEXINPUT, TRUE), S_OK);
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"313233343536373839"), S_OK);
  Session::Submitted tooLong;
  s.Submit(tooLong);
  EXPECT_EQ(tooLong.hr, E_UNEXPECTED);
  EXPECT_EQ(s.Ui().Shown(SFI_STATUSTEXT), L"The PIN value is too long. Maximum: 8 byte!");

  // Seventeen digits typed one more than sixteen are refused; the sixteen log on.
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"3132333435363738"), S_OK);
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"31323334353637389"), S_OK);
  EXPECT_EQ(s.Ui().Shown(SFI_STATUSTEXT), L"8 bytes (16 chars) are the maximum!");
  Session::Submitted ok;
  s.Submit(ok);
  ASSERT_EQ(ok.response, CPGSR_RETURN_CREDENTIAL_FINISHED)
      << std::hex << ok.hr << " " << os::WideToMultiByte(CP_UTF8, s.Ui().Shown(SFI_STATUSTEXT));
  s.Report(0, 0);
}

// The wait cursor stands for a submission's card work: it is up while the card is asked,
// the arrow is back on every refusal, and a credential handed out keeps it until its result
// is reported.
TEST_F(TileTest, PinLogonTileShowsTheWaitCursorWhileTheCardWorks) {
  InsertedCard card(host::NewCard("sicrypt"));
  {
    Session s(CPUS_LOGON);
    host::FamilyTestAccess::Enroll(s, L"12345678");
  }
  Session s(CPUS_LOGON);
  ICredentialProviderCredential* tile = PinTile(s);
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<DWORD> shapeAtCard{0};
  ProviderEnv::Get().Rm().SetCallHook(sim::Call::Transmit, [&] {
    if (std::this_thread::get_id() == self) shapeAtCard = os::CurrentCursor().shape;
  });
  constexpr DWORD kArrow = 32512;
  constexpr DWORD kWait = 32514;
  const struct {
    BOOL hex;
    const wchar_t* pin;
    HRESULT hr;
    DWORD atCard;  // 0: no card command
  } refused[] = {
      {FALSE, L"87654321", S_FALSE, kWait},
      {TRUE, L"313233343536373839", E_UNEXPECTED, 0},  // nine bytes: refused before the card
  };
  for (const auto& c : refused) {
    shapeAtCard = 0;
    ASSERT_EQ(tile->SetCheckboxValue(SFI_HEXINPUT, c.hex), S_OK);
    ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, c.pin), S_OK);
    Session::Submitted out;
    s.Submit(out);
    EXPECT_EQ(out.hr, c.hr) << os::WideToMultiByte(CP_UTF8, c.pin);
    EXPECT_EQ(shapeAtCard.load(), c.atCard) << os::WideToMultiByte(CP_UTF8, c.pin);
    EXPECT_EQ(os::CurrentCursor().shape, kArrow) << os::WideToMultiByte(CP_UTF8, c.pin);
  }
  shapeAtCard = 0;
  ASSERT_EQ(tile->SetCheckboxValue(SFI_HEXINPUT, FALSE), S_OK);
  ASSERT_EQ(tile->SetStringValue(SFI_PASSWORD, L"12345678"), S_OK);
  Session::Submitted ok;
  s.Submit(ok);
  ProviderEnv::Get().Rm().SetCallHook(sim::Call::Transmit, nullptr);
  ASSERT_EQ(ok.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(shapeAtCard.load(), kWait);
  EXPECT_EQ(os::CurrentCursor().shape, kWait) << "kept until the result is reported";
  s.Report(0, 0);
  EXPECT_EQ(os::CurrentCursor().shape, kArrow);
}

TEST_F(TileTest, CardOfAnUnsupportedFamilyLeavesTheMessageTile) {
  // A PROTOS module (card type 2): recognised by its name, refused as a logon token.
  const sim::Bytes atr = sim::Hex("3B 9B 96 81 31 FE 45 80 56 50 52 4F 54 4F 53 82 90 00 C7");
  ProviderEnv::Get().ClearLog();
  Session s(CPUS_LOGON);
  InsertedCard card(std::make_shared<sim::ScriptedCard>(atr, std::vector<sim::ScriptStep>{}));
  ASSERT_TRUE(host::WaitFor([] {
    return ProviderEnv::Get().LogText().find("No valid card detected ... detected type is 0x02") !=
           std::string::npos;
  }));
  EXPECT_FALSE(host::CardDetected());
  ICredentialProviderCredential* tile = s.Tile();
  EXPECT_EQ(host::DescriptorCount(s.Provider()), 3u);
  EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Please present your logon token!");
}

}  // namespace

namespace {

TEST_F(TileTest, MessageTextFollowsTheReaderCountAtAdvise) {
  Session s(CPUS_LOGON);
  ProviderEnv::Get().Rm().RemoveReader(host::kReader);
  ASSERT_TRUE(host::WaitFor([] { return Reader().dwReaderCount == 0; }));
  ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(s.Provider()->GetCredentialAt(0, &tile), S_OK);
  ASSERT_EQ(tile->Advise(s.Ui().TileSink()), S_OK);
  EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Please attach a reader!");
  ProviderEnv::Get().Rm().AddReader(host::kReader);
  ASSERT_TRUE(host::WaitFor([] { return Reader().dwReaderCount == 1; }));
  EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Please attach a reader!");  // not advised anew
  ASSERT_EQ(tile->Advise(s.Ui().TileSink()), S_OK);
  EXPECT_EQ(host::StringValue(tile, SFI_MSG_TEXT), L"Please present your logon token!");
  tile->UnAdvise();
  tile->Release();
}

// A field whose text is missing (its allocation failed) is still wiped to the empty text,
// and the user interface's copy of what was typed is cleared.
TEST_F(TileTest, WipingAFieldWithoutTextShowsItEmpty) {
  Session s(CPUS_LOGON);
  ICredentialProviderCredential* tile = s.Tile();
  vornik::TileFields<SFI_ENR_NUM_FIELDS> fields;
  fields.Advise(s.Ui().TileSink());
  s.Ui().ClearShown();
  ASSERT_EQ(fields.Text(SFI_ENR_PASSWORD), nullptr);
  EXPECT_EQ(fields.WipeFieldString(tile, SFI_ENR_PASSWORD, true), S_OK);
  EXPECT_EQ(s.Ui().Shown(SFI_ENR_PASSWORD), L"");
  ASSERT_NE(fields.Text(SFI_ENR_PASSWORD), nullptr);
  EXPECT_STREQ(fields.Text(SFI_ENR_PASSWORD), L"");
  fields.Release();
}

TEST_F(TileTest, DeselectingWithAnOverlongSecretStopsThereButStillWipesIt) {
  Session s(CPUS_LOGON);
  for (bool enroll : {false, true}) {
    SCOPED_TRACE(enroll ? "enrollment" : "change PIN");
    g_bChangePIN = !enroll;
    g_bEmptyCard = enroll;
    g_bCardDetected = true;
    ICredentialProviderCredential* tile = s.Tile();
    const DWORD first = enroll ? static_cast<DWORD>(SFI_ENR_USERNAME) : static_cast<DWORD>(SFI_CPIN_OLDPIN);
    const std::wstring overlong(130, L'7');
    ASSERT_EQ(tile->SetStringValue(first, overlong.c_str()), S_OK);  // counted as 0: stored
    ASSERT_EQ(tile->SetStringValue(first + 1, L"12"), S_OK);
    ASSERT_EQ(tile->SetStringValue(first + 2, L"34"), S_OK);
    EXPECT_EQ(tile->SetDeselected(), E_INVALIDARG);
    EXPECT_EQ(host::StringValue(tile, first), L"");  // wiped all the same
    EXPECT_EQ(host::StringValue(tile, first + 1), L"12");
    EXPECT_EQ(host::StringValue(tile, first + 2), L"34");
  }
}

}  // namespace
