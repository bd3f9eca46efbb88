// brisco_dialogs_wine.exe: the dialogs of brisco.dll as a Windows client shows them, for
// the test under Wine (dialogs_wine.sh drives it on a virtual X display with xdotool).
//   brisco_dialogs_wine resources        the compiled templates and string tables
//   brisco_dialogs_wine DIALOG en|es     one dialog; prints how DoModal ended
//   brisco_dialogs_wine insert en|es [--card NAME] [--reader NAME]
// DIALOG: verify, change, reset, key, keytext, mtk, insert, setup. Prints one "result=..."
// line (member lengths, never their texts; keytext: the test key typed) or the resource
// checks with a closing tally.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "cardlib/dialogs/insert_card_dialog.h"
#include "cardlib/dialogs/pin_dialogs.h"
#include "cardlib/dialogs/setup_interaction.h"

namespace {

using namespace brisco;

struct Size {
  UINT id;
  WORD cx, cy;
};
const Size kSizes[] = {{12000, 186, 94}, {12001, 186, 56}, {12002, 186, 96}, {12003, 217, 119},
                       {12004, 235, 46}, {12005, 168, 102}, {12007, 317, 183}};

int g_passed = 0;
int g_failed = 0;

void Check(bool ok, const char* what, UINT id, const char* lang) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAIL %s %u %s\n", lang, id, what);
  }
}

const WORD* SkipSzOrOrd(const WORD* p, std::wstring* text = nullptr, WORD* ord = nullptr) {
  if (*p == 0xFFFF) {
    if (ord != nullptr) *ord = p[1];
    return p + 2;
  }
  std::wstring s;
  while (*p != 0) s += static_cast<wchar_t>(*p++);
  if (text != nullptr) *text = s;
  return p + 1;
}

const WORD* Align4(const WORD* p) {
  return reinterpret_cast<const WORD*>((reinterpret_cast<ULONG_PTR>(p) + 3) & ~ULONG_PTR(3));
}

// DLGTEMPLATEEX, as the resource compiler writes it (Microsoft's documented layout).
void CheckDialog(HMODULE dll, const Size& s, WORD lang, const char* langName) {
  const DialogTemplateDef* def = FindDialogTemplate(s.id);
  HRSRC r = FindResourceExW(dll, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(s.id),
                            MAKELANGID(lang, SUBLANG_NEUTRAL));
  Check(r != nullptr && def != nullptr, "template present", s.id, langName);
  if (r == nullptr || def == nullptr) return;
  const auto* p = static_cast<const WORD*>(LockResource(LoadResource(dll, r)));
  Check(p[0] == 1 && p[1] == 0xFFFF, "DLGTEMPLATEEX", s.id, langName);
  const DWORD style = *reinterpret_cast<const DWORD*>(p + 6);
  const WORD count = p[8];
  const short cx = static_cast<short>(p[11]), cy = static_cast<short>(p[12]);
  Check(cx == s.cx && cy == s.cy, "size", s.id, langName);
  Check((style & DS_SETFONT) != 0, "DS_SETFONT", s.id, langName);
  const WORD* q = p + 13;
  q = SkipSzOrOrd(q);  // menu
  q = SkipSzOrOrd(q);  // class
  std::wstring caption;
  q = SkipSzOrOrd(q, &caption);
  const bool es = lang == LANG_SPANISH;
  Check(caption == (es ? def->spanishCaption : def->englishCaption), "caption", s.id, langName);
  const WORD points = q[0];
  q += 3;  // point size, weight, italic + charset
  std::wstring face;
  q = SkipSzOrOrd(q, &face);
  Check(points == 8 && face == L"MS Shell Dlg", "font", s.id, langName);
  Check(count == def->controls.size(), "control count", s.id, langName);
  for (WORD i = 0; i < count && i < def->controls.size(); ++i) {
    q = Align4(q);
    const auto id = static_cast<int>(*reinterpret_cast<const DWORD*>(q + 10));
    q += 12;
    WORD cls = 0;
    q = SkipSzOrOrd(q, nullptr, &cls);
    std::wstring text;
    q = SkipSzOrOrd(q, &text);
    const WORD extra = *q++;
    q = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(q) + extra);
    const ControlDef& c = def->controls[i];
    Check(id == c.id, "control id", s.id, langName);
    Check(text == (es ? c.spanish : c.english), "control text", s.id, langName);
  }
}

void CheckStrings(HMODULE dll, WORD lang, const char* langName) {
  for (UINT id = 12006; id <= 12016; ++id) {
    HRSRC r = FindResourceExW(dll, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(id / 16 + 1),
                              MAKELANGID(lang, SUBLANG_NEUTRAL));
    std::wstring text;
    if (r != nullptr) {
      const auto* p = static_cast<const WORD*>(LockResource(LoadResource(dll, r)));
      for (UINT k = 0; k < id % 16; ++k) p += 1 + p[0];
      text.assign(reinterpret_cast<const wchar_t*>(p + 1), p[0]);
    }
    Check(text == LoadDialogText(id, lang == LANG_SPANISH ? Language::Spanish : Language::English),
          "string", id, langName);
  }
}

int Resources() {
  HMODULE dll = LoadLibraryW(L"brisco.dll");
  if (dll == nullptr) {
    std::printf("FAIL LoadLibrary brisco.dll\n");
    return 1;
  }
  for (const auto& [lang, name] : {std::pair<WORD, const char*>{LANG_ENGLISH, "en"},
                                   std::pair<WORD, const char*>{LANG_SPANISH, "es"}}) {
    for (const auto& s : kSizes) CheckDialog(dll, s, lang, name);
    CheckStrings(dll, lang, name);
  }
  std::printf("resources: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

template <typename Dlg>
INT_PTR Run(Dlg& d, Language language) {
  d.SetDialogLanguage(language);
  return d.DoModal();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 2 && std::strcmp(argv[1], "resources") == 0) return Resources();
  if (argc < 3) {
    std::printf("usage: brisco_dialogs_wine resources | DIALOG en|es\n");
    return 2;
  }
  const std::string which = argv[1];
  const Language lang = std::strcmp(argv[2], "es") == 0 ? Language::Spanish : Language::English;
  if (which == "verify") {
    CDlgVerifyPIN d;
    const INT_PTR r = Run(d, lang);
    std::printf("result=%lld pin=%zu\n", static_cast<long long>(r), d.m_sPIN.size());
  } else if (which == "change") {
    CDlgChangePIN d;
    const INT_PTR r = Run(d, lang);
    std::printf("result=%lld old=%zu new=%zu confirm=%zu\n", static_cast<long long>(r),
                d.m_sOldPIN.size(), d.m_sNewPIN.size(), d.m_sConfirmPIN.size());
  } else if (which == "reset") {
    CDlgResetPIN d;
    const INT_PTR r = Run(d, lang);
    std::printf("result=%lld admin=%zu new=%zu\n", static_cast<long long>(r),
                d.m_sAdminPIN.size(), d.m_sNewPIN.size());
  } else if (which == "key") {
    CDlgEnterKey d;
    d.m_sLabel = lang == Language::Spanish ? L"Clave de transporte:" : L"Transport key:";
    const INT_PTR r = Run(d, lang);
    std::printf("result=%lld key=%zu hex=%d\n", static_cast<long long>(r), d.m_sKey.size(),
                std::wcsspn(d.m_sKey.c_str(), L"0123456789abcdefABCDEF") == d.m_sKey.size());
  } else if (which == "keytext") {
    // The key as typed (a test key, not a secret): where the typing went in the field.
    CDlgEnterKey d;
    const INT_PTR r = Run(d, lang);
    const std::string key(d.m_sKey.begin(), d.m_sKey.end());  // hex digits
    std::printf("result=%lld text=%s\n", static_cast<long long>(r), key.c_str());
  } else if (which == "mtk") {
    CDlgEnterMTK d;
    d.m_bLastWarning = TRUE;
    d.m_sLabel = lang == Language::Spanish ? L"Ingresar parte #1:" : L"Enter part #1:";
    const INT_PTR r = Run(d, lang);
    std::printf("result=%lld value=%zu\n", static_cast<long long>(r), d.m_sValue.size());
  } else if (which == "insert") {
    auto* d = new CDlgInsertCard;  // large (the card-name buffer): not on the stack
    for (int i = 3; i + 1 < argc; i += 2) {
      const std::wstring value(argv[i + 1], argv[i + 1] + std::strlen(argv[i + 1]));
      if (std::strcmp(argv[i], "--card") == 0) d->m_sCardName = value;
      if (std::strcmp(argv[i], "--reader") == 0) d->sReaderName = value;
    }
    const INT_PTR r = Run(*d, lang);
    std::string reader(d->sReaderName.begin(), d->sReaderName.end());  // ASCII names
    std::printf("result=%lld found=%d reader=%s\n", static_cast<long long>(r),
                d->m_bCardFound ? 1 : 0, reader.c_str());
    delete d;
  } else if (which == "setup") {
    std::printf("result=%lu\n", static_cast<unsigned long>(CallforCardEx()));
  } else {
    std::printf("unknown dialog %s\n", which.c_str());
    return 2;
  }
  return 0;
}
