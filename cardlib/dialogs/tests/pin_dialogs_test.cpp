// The PIN and key dialogs through their models: what is accepted, what is refused with
// which message, what the fields hold afterwards and how the dialog ends.
#include "cardlib/dialogs/pin_dialogs.h"

#include <gtest/gtest.h>

#include <memory>

#include "cardlib/dialogs/tests/dialog_test_support.h"

namespace {

using namespace brisco;
using brisco_test::RecordingSite;

std::wstring Text(UINT id, Language l = Language::English) { return LoadDialogText(id, l); }

template <typename Dlg>
std::unique_ptr<Dlg> Opened(RecordingSite& site, Language language = Language::English) {
  auto dlg = std::make_unique<Dlg>(nullptr);
  dlg->SetDialogLanguage(language);
  dlg->Open(&site);
  return dlg;
}

// ---- the new-PIN check of Change PIN and Reset PIN

struct NewPinCase {
  const char* what;
  bool reset;  // Reset PIN, else Change PIN
  std::wstring typedNew, typedConfirm;
  UINT message;  // 0: accepted
  Language language = Language::English;
};

class NewPinCheck : public ::testing::TestWithParam<NewPinCase> {};

TEST_P(NewPinCheck, AcceptsOrRefusesWithItsMessage) {
  const NewPinCase& c = GetParam();
  RecordingSite site;
  std::unique_ptr<CDialog> dlg;
  std::wstring *oldPin, *newPin, *confirm;
  if (c.reset) {
    auto d = Opened<CDlgResetPIN>(site, c.language);
    oldPin = &d->m_sAdminPIN, newPin = &d->m_sNewPIN, confirm = &d->m_sConfirmPIN;
    dlg = std::move(d);
  } else {
    auto d = Opened<CDlgChangePIN>(site, c.language);
    oldPin = &d->m_sOldPIN, newPin = &d->m_sNewPIN, confirm = &d->m_sConfirmPIN;
    dlg = std::move(d);
  }
  EXPECT_EQ(dlg->Focus(), kIdcPin);
  dlg->UserEdit(kIdcPin, L"x");  // the old or admin PIN is taken as typed
  dlg->UserEdit(kIdcNewPin, c.typedNew);
  dlg->UserEdit(kIdcConfirmPin, c.typedConfirm);
  dlg->UserCommand(kIdOk);
  EXPECT_EQ(*oldPin, L"x");
  if (c.message == 0) {
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Result(), kIdOk);
    EXPECT_TRUE(site.messages.empty());
    EXPECT_EQ(*newPin, c.typedNew);
    EXPECT_EQ(*confirm, c.typedConfirm);
    return;
  }
  EXPECT_FALSE(dlg->Ended());
  ASSERT_EQ(site.messages.size(), 1u);
  EXPECT_EQ(site.messages[0].text, Text(c.message, c.language));
  EXPECT_EQ(site.messages[0].caption, ApplicationName());
  EXPECT_EQ(site.messages[0].type, kMbOk);
  EXPECT_EQ(dlg->GetItemText(kIdcNewPin), L"");
  EXPECT_EQ(dlg->GetItemText(kIdcConfirmPin), L"");
  EXPECT_EQ(dlg->GetItemText(kIdcPin), L"x");
  EXPECT_EQ(*newPin, L"");
  EXPECT_EQ(*confirm, L"");
  EXPECT_EQ(dlg->Focus(), kIdcNewPin);
  // The dialog stays usable: a matching pair now ends it.
  site.messages.clear();
  dlg->UserEdit(kIdcNewPin, L"4321");
  dlg->UserEdit(kIdcConfirmPin, L"4321");
  dlg->UserCommand(kIdOk);
  EXPECT_EQ(dlg->Result(), kIdOk);
  EXPECT_TRUE(site.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, NewPinCheck,
    ::testing::Values(
        NewPinCase{"CaseDiffers", false, L"abcd", L"ABCD", 0},
        NewPinCase{"Eight", false, L"12345678", L"12345678", 0},
        NewPinCase{"TooShort", false, L"123", L"123", kIdsPinTooShort},
        NewPinCase{"Empty", false, L"", L"", kIdsPinTooShort},
        NewPinCase{"Differ", false, L"1234", L"1235", kIdsPinsDiffer},
        NewPinCase{"DifferAndShort", false, L"12", L"13", kIdsPinsDiffer},
        NewPinCase{"ResetTwelve", true, L"123456789012", L"123456789012", 0},
        NewPinCase{"ResetTooShort", true, L"abc", L"ABC", kIdsPinTooShort},
        NewPinCase{"ResetDiffer", true, L"12345", L"54321", kIdsPinsDiffer},
        NewPinCase{"SpanishDiffer", false, L"1234", L"9999", kIdsPinsDiffer, Language::Spanish},
        NewPinCase{"SpanishShort", true, L"12", L"12", kIdsPinTooShort, Language::Spanish}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(PinDialogs, FieldLimitsAsTheTemplatesSetThem) {
  RecordingSite site;
  auto change = Opened<CDlgChangePIN>(site);
  auto reset = Opened<CDlgResetPIN>(site);
  auto verify = Opened<CDlgVerifyPIN>(site);
  for (int id : {kIdcPin, kIdcNewPin, kIdcConfirmPin}) {
    change->UserEdit(id, L"123456789012");
    EXPECT_EQ(change->GetItemText(id), L"12345678") << id;
    reset->UserEdit(id, L"123456789012");
    EXPECT_EQ(reset->GetItemText(id), L"123456789012") << id;
  }
  verify->UserEdit(kIdcPin, L"123456789");
  EXPECT_EQ(verify->GetItemText(kIdcPin), L"12345678");
  change->UserCommand(kIdOk);
  EXPECT_EQ(change->m_sNewPIN, L"12345678");
}

TEST(PinDialogs, VerifyPinTakesAnyPinAndItsTitle) {
  RecordingSite site;
  CDlgVerifyPIN dlg(nullptr);
  dlg.SetDialogLanguage(Language::Spanish);
  dlg.Open(&site);
  EXPECT_EQ(dlg.Caption(), L"Verificar PIN");
  EXPECT_EQ(dlg.Focus(), kIdcPin);
  dlg.UserCommand(kIdOk);  // an empty PIN: the caller decides
  EXPECT_EQ(dlg.Result(), kIdOk);
  EXPECT_EQ(dlg.m_sPIN, L"");

  CDlgVerifyPIN titled(nullptr);
  titled.m_sTitle = L"Card 7";
  titled.m_sPIN = L"0000";  // an initial text reaches the field
  titled.Open(&site);
  EXPECT_EQ(titled.Caption(), L"Card 7");
  EXPECT_EQ(titled.GetItemText(kIdcPin), L"0000");
  titled.UserEdit(kIdcPin, L"2468");
  titled.UserCommand(kIdCancel);
  EXPECT_EQ(titled.Result(), kIdCancel);
  EXPECT_EQ(titled.m_sPIN, L"0000");  // Cancel exchanges nothing
}

// ---- the hex filter

struct HexCase {
  const char* what;
  std::wstring typed;  // the field's text after one change (typed or pasted)
  std::wstring kept;
  size_t messages;
};

class HexFilter : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFilter, KeyAndMtkFieldsLoseCharactersFromTheEnd) {
  const HexCase& c = GetParam();
  {
    RecordingSite site;
    auto dlg = Opened<CDlgEnterKey>(site);
    dlg->UserEdit(kIdcKey, c.typed);
    EXPECT_EQ(dlg->GetItemText(kIdcKey), c.kept);
    ASSERT_EQ(site.messages.size(), c.messages);
    for (const auto& m : site.messages) {
      EXPECT_EQ(m.text, Text(kIdsHexOnly));
      EXPECT_EQ(m.caption, Text(kIdsError));
      EXPECT_EQ(m.type, kMbOk | kMbIconWarning);
    }
    if (c.messages > 0) {
      EXPECT_EQ(site.writes.back(), std::make_pair(kIdcKey, c.kept));
    }
    dlg->UserCommand(kIdOk);
    EXPECT_EQ(dlg->m_sKey, c.kept);
  }
  {
    RecordingSite site;
    auto dlg = Opened<CDlgEnterMTK>(site);
    dlg->UserEdit(kIdcMtkValue, c.typed);
    EXPECT_EQ(dlg->GetItemText(kIdcMtkValue), c.kept);
    EXPECT_EQ(dlg->m_sValue, c.kept);
    EXPECT_EQ(site.messages.size(), c.messages);
    dlg->UserEdit(kIdcMtkConfirm, c.typed);  // the confirmation has no filter
    EXPECT_EQ(dlg->GetItemText(kIdcMtkConfirm), c.typed);
    EXPECT_EQ(site.messages.size(), c.messages);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, HexFilter,
    ::testing::Values(HexCase{"AllDigits", L"0123456789abcdefABCDEF", L"0123456789abcdefABCDEF", 0},
                      HexCase{"OneLetterG", L"g", L"", 1},
                      HexCase{"GTypedLast", L"a0b1g", L"a0b1", 1},
                      HexCase{"PastedInside", L"12g3", L"12", 2},
                      HexCase{"PastedFirst", L"g123", L"", 4},
                      HexCase{"Space", L"ab cd", L"ab", 3},
                      HexCase{"NonAscii", L"a\u00e9", L"a", 1}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(KeyDialog, LabelTitleAndLimitFollowTheMembers) {
  RecordingSite site;
  CDlgEnterKey dlg(nullptr);
  dlg.Open(&site);
  EXPECT_EQ(dlg.GetItemText(kIdcLabel), L"");  // m_sLabel replaces the template's text
  EXPECT_EQ(dlg.Caption(), L"Key");
  EXPECT_EQ(dlg.Focus(), kIdcKey);
  EXPECT_EQ(dlg.Limit(kIdcKey), 32);

  CDlgEnterKey set(nullptr);
  set.m_sLabel = L"Key 2 of 3:";
  set.m_sTitle = L"Transport key";
  set.m_nMaxKeyChars = 16;
  set.Open(&site);
  EXPECT_EQ(set.GetItemText(kIdcLabel), L"Key 2 of 3:");
  EXPECT_EQ(set.Caption(), L"Transport key");
  set.UserEdit(kIdcKey, std::wstring(40, L'a'));
  set.UserCommand(kIdOk);
  EXPECT_EQ(set.Result(), kIdOk);
  EXPECT_EQ(set.m_sKey, std::wstring(16, L'a'));  // any length the field took
}

// An initial text longer than its field: the field takes its first characters, and OK
// returns only those.
TEST(PinDialogs, InitialTextsLongerThanTheFieldAreCut) {
  struct Case {
    int maxKeyChars;
    size_t preset;
    size_t kept;
  };
  for (const Case& c : {Case{32, 40, 32}, Case{16, 20, 16}, Case{32, 32, 32}, Case{0, 40, 40}}) {
    SCOPED_TRACE(c.maxKeyChars);
    RecordingSite site;
    CDlgEnterKey dlg(nullptr);
    dlg.m_nMaxKeyChars = c.maxKeyChars;
    dlg.m_sKey = std::wstring(c.preset, L'a');
    dlg.Open(&site);
    EXPECT_EQ(dlg.GetItemText(kIdcKey), std::wstring(c.kept, L'a'));
    dlg.UserCommand(kIdOk);
    EXPECT_EQ(dlg.Result(), kIdOk);
    EXPECT_EQ(dlg.m_sKey, std::wstring(c.kept, L'a'));
  }
  RecordingSite site;
  CDlgVerifyPIN verify(nullptr);
  verify.m_sPIN = L"1234567890";
  verify.Open(&site);
  EXPECT_EQ(verify.GetItemText(kIdcPin), L"12345678");
  verify.UserCommand(kIdOk);
  EXPECT_EQ(verify.m_sPIN, L"12345678");
}

// ---- the MTK acceptance

struct MtkCase {
  const char* what;
  std::wstring value, confirm;
  BOOL lastWarning;
  int answer;      // to the last warning
  UINT message;    // the refusal's text, 0: none
  bool accepted;
};

class MtkAcceptance : public ::testing::TestWithParam<MtkCase> {};

const std::wstring k32 = L"00112233445566778899aabbccddeeff";

TEST_P(MtkAcceptance, EndsOnlyOnAValidConfirmedValue) {
  const MtkCase& c = GetParam();
  RecordingSite site;
  CDlgEnterMTK dlg(nullptr);
  dlg.m_bLastWarning = c.lastWarning;
  dlg.m_sLabel = L"Enter part #2:";
  dlg.Open(&site);
  EXPECT_EQ(dlg.GetItemText(kIdcLabel), L"Enter part #2:");
  EXPECT_EQ(dlg.Focus(), kIdcMtkValue);
  dlg.UserEdit(kIdcMtkValue, c.value);
  dlg.UserEdit(kIdcMtkConfirm, c.confirm);
  site.answers.push_back(c.answer);
  dlg.UserCommand(kIdOk);
  EXPECT_EQ(dlg.Ended(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(dlg.Result(), kIdOk);
  }
  if (c.message != 0) {
    ASSERT_EQ(site.messages.size(), 1u);
    EXPECT_EQ(site.messages[0].text, Text(c.message));
    EXPECT_EQ(site.messages[0].caption, Text(kIdsError));
    EXPECT_EQ(site.messages[0].type, kMbOk | kMbIconError);
    EXPECT_EQ(dlg.m_sValue, L"");
    EXPECT_EQ(dlg.m_sConfirm, L"");
    EXPECT_EQ(dlg.GetItemText(kIdcMtkValue), L"");
    EXPECT_EQ(dlg.GetItemText(kIdcMtkConfirm), L"");
    EXPECT_EQ(dlg.Focus(), kIdcMtkValue);
    return;
  }
  ASSERT_EQ(site.messages.size(), c.lastWarning ? 1u : 0u);
  if (c.lastWarning) {
    EXPECT_EQ(site.messages[0].text, Text(kIdsLastWarning));
    EXPECT_EQ(site.messages[0].caption, Text(kIdsWarning));
    EXPECT_EQ(site.messages[0].type, kMbYesNo | kMbIconWarning);
  }
  EXPECT_EQ(dlg.m_sValue, c.value);  // kept, also when the warning was answered No
  EXPECT_EQ(dlg.m_sConfirm, c.confirm);
  EXPECT_EQ(dlg.GetItemText(kIdcMtkValue), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, MtkAcceptance,
    ::testing::Values(
        MtkCase{"Valid", k32, k32, FALSE, 0, 0, true},
        MtkCase{"ConfirmOtherCase", k32, L"00112233445566778899AABBCCDDEEFF", FALSE, 0, 0, true},
        MtkCase{"ThirtyOne", k32.substr(1), k32.substr(1), FALSE, 0, kIdsMtkLength, false},
        MtkCase{"OneDigitDiffers", k32, L"00112233445566778899aabbccddeef0", FALSE, 0,
                kIdsMtkDiffer, false},
        MtkCase{"DiffersAndShort", L"12", L"34", FALSE, 0, kIdsMtkDiffer, false},
        MtkCase{"ConfirmEmpty", k32, L"", FALSE, 0, kIdsMtkDiffer, false},
        MtkCase{"LastWarningNo", k32, k32, TRUE, kIdNo, 0, false},
        MtkCase{"LastWarningNoBox", k32, k32, TRUE, 0, 0, false},
        MtkCase{"LastWarningYes", k32, k32, TRUE, kIdYes, 0, true}),
    [](const auto& p) { return std::string(p.param.what); });

// ---- the window going

TEST(PinDialogs, ClosingClearsTheEditControlsAndKeepsTheMembers) {
  RecordingSite site;
  CDlgChangePIN dlg(nullptr);
  dlg.Open(&site);
  dlg.UserEdit(kIdcPin, L"1111");
  dlg.UserEdit(kIdcNewPin, L"2222");
  dlg.UserEdit(kIdcConfirmPin, L"2222");
  dlg.UserCommand(kIdOk);
  site.writes.clear();
  dlg.Close();
  std::vector<std::pair<int, std::wstring>> cleared = {
      {kIdcPin, L""}, {kIdcNewPin, L""}, {kIdcConfirmPin, L""}};
  EXPECT_EQ(site.writes, cleared);
  EXPECT_EQ(dlg.GetItemText(kIdcNewPin), L"");
  EXPECT_EQ(dlg.m_sOldPIN, L"1111");  // for the caller
  EXPECT_EQ(dlg.m_sNewPIN, L"2222");
}

TEST(Dialogs, LanguageFollowsTheLocale) {
  struct Case {
    const char* lcAll;
    const char* lang;
    Language expected;
  };
  const Case cases[] = {{"", "es_ES.UTF-8", Language::Spanish},
                        {"", "es", Language::Spanish},
                        {"", "es_AR@euro", Language::Spanish},
                        {"", "en_US.UTF-8", Language::English},
                        {"", "est_EE", Language::English},
                        {"C", "es_ES.UTF-8", Language::English},
                        {"es_MX.UTF-8", "C", Language::Spanish},
                        {"", "", Language::English}};
  const char* keepAll = std::getenv("LC_ALL");
  const char* keepMessages = std::getenv("LC_MESSAGES");
  const char* keepLang = std::getenv("LANG");
  const std::string savedAll = keepAll ? keepAll : "", savedMessages = keepMessages ? keepMessages : "",
                    savedLang = keepLang ? keepLang : "";
  unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(UserLanguage(), c.expected) << c.lcAll << " / " << c.lang;
  }
  auto restore = [](const char* name, const char* was, const std::string& value) {
    if (was) setenv(name, value.c_str(), 1); else unsetenv(name);
  };
  restore("LC_ALL", keepAll, savedAll);
  restore("LC_MESSAGES", keepMessages, savedMessages);
  restore("LANG", keepLang, savedLang);
}

}  // namespace
