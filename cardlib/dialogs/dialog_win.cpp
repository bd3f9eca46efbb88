// The dialogs as real modal Win32 dialogs, from brisco.dll's own templates
// (resources/brisco.rc) in the user-interface language. The window reports typing and
// buttons to the dialog object and shows what it answers; the message loop is
// DialogBoxIndirectParamW's.
#include <windows.h>

#include <string>

#include "cardlib/dialogs/dialog.h"
#include "base/wipe.h"

namespace brisco {

namespace {

HMODULE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

WORD ResourceLanguage(Language language) {
  return MAKELANGID(language == Language::Spanish ? LANG_SPANISH : LANG_ENGLISH,
                    SUBLANG_NEUTRAL);
}

bool IsEdit(const CDialog& dlg, int id) {
  const DialogTemplateDef* t = dlg.Template();
  if (t == nullptr) return false;
  for (const auto& c : t->controls) {
    if (c.id == id) return c.kind == ControlKind::Edit || c.kind == ControlKind::Password;
  }
  return false;
}

class WindowSite : public DialogSite {
 public:
  explicit WindowSite(CDialog& dlg) : dlg_(dlg) {}

  void Attach(HWND hwnd) { hwnd_ = hwnd; }
  bool Writing() const { return writing_; }

  void CaptionChanged(const std::wstring& caption) override {
    if (hwnd_ != nullptr) SetWindowTextW(hwnd_, caption.c_str());
  }
  // The dialog wrote a control's text. An edit control that already holds it (the text
  // the user just typed) is left alone, caret and all; otherwise the text is written. While
  // the user edits that control (the hex filter took a character out), the caret and
  // selection stay where they were in the text around the change; any other write puts
  // the caret at the end.
  void TextChanged(int id, const std::wstring& text) override {
    if (hwnd_ == nullptr) return;
    if (!IsEdit(dlg_, id)) {
      writing_ = true;
      SetDlgItemTextW(hwnd_, id, text.c_str());
      writing_ = false;
      return;
    }
    std::wstring shown = ControlText(id);
    if (shown == text) {
      WipeText(shown);
      return;
    }
    size_t start = text.size();
    size_t end = text.size();
    if (editing_ == id) {
      DWORD selStart = 0;
      DWORD selEnd = 0;
      SendDlgItemMessageW(hwnd_, id, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart),
                          reinterpret_cast<LPARAM>(&selEnd));
      start = MapPosition(shown, text, selStart);
      end = MapPosition(shown, text, selEnd);
    }
    WipeText(shown);
    writing_ = true;  // the change notification this raises is the dialog's own
    SetDlgItemTextW(hwnd_, id, text.c_str());
    SendDlgItemMessageW(hwnd_, id, EM_SETSEL, static_cast<WPARAM>(start),
                        static_cast<LPARAM>(end));
    writing_ = false;
  }
  void LimitChanged(int id, int limit) override {
    if (hwnd_ != nullptr) SendDlgItemMessageW(hwnd_, id, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
  }
  void FocusChanged(int id) override {
    if (hwnd_ == nullptr) return;
    HWND control = GetDlgItem(hwnd_, id);
    if (control != nullptr) SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
  }
  void Redraw() override {
    if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, TRUE);
  }
  void TimerChanged(UINT_PTR id, UINT elapseMs) override {
    if (hwnd_ == nullptr) return;
    if (elapseMs != 0) {
      ::SetTimer(hwnd_, id, elapseMs, nullptr);
    } else {
      ::KillTimer(hwnd_, id);
    }
  }
  void Ended(INT_PTR result) override {
    if (hwnd_ != nullptr) ::EndDialog(hwnd_, result);
  }
  int ShowMessage(const DialogMessage& m) override {
    return MessageBoxW(hwnd_, m.text.c_str(), m.caption.c_str(), m.type);
  }

  // The window goes: its edit controls are emptied first.
  void ClearEdits() {
    const DialogTemplateDef* t = dlg_.Template();
    if (hwnd_ == nullptr || t == nullptr) return;
    writing_ = true;
    for (const auto& c : t->controls) {
      if (c.kind == ControlKind::Edit || c.kind == ControlKind::Password) {
        SetDlgItemTextW(hwnd_, c.id, L"");
      }
    }
    writing_ = false;
  }

  // The text of one of the window's controls.
  std::wstring ControlText(int id) const {
    HWND control = GetDlgItem(hwnd_, id);
    const int n = control != nullptr ? GetWindowTextLengthW(control) : 0;
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    const int got = GetDlgItemTextW(hwnd_, id, text.data(), n + 1);
    text.resize(static_cast<size_t>(got < 0 ? 0 : got));
    return text;
  }

  // The user edits control id (its change notification is being handled).
  void Editing(int id) { editing_ = id; }

  CDialog& dlg_;

 private:
  // Where a caret position of before (the control's text) belongs in after (the dialog's
  // text): unchanged in the common beginning, moved with the common end, otherwise at the
  // end of what replaced the changed part.
  static size_t MapPosition(const std::wstring& before, const std::wstring& after, DWORD at) {
    const size_t pos = at < before.size() ? at : before.size();
    size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) {
      ++prefix;
    }
    size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
      ++suffix;
    }
    if (pos <= prefix) return pos;
    if (pos >= before.size() - suffix) return pos - before.size() + after.size();
    return after.size() - suffix;
  }

  HWND hwnd_ = nullptr;
  bool writing_ = false;
  int editing_ = 0;
};

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* site = reinterpret_cast<WindowSite*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      site = reinterpret_cast<WindowSite*>(lParam);
      SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
      site->Attach(hwnd);
      if (const DialogTemplateDef* t = site->dlg_.Template()) {
        for (const auto& c : t->controls) {
          if (c.limit > 0) SendDlgItemMessageW(hwnd, c.id, EM_LIMITTEXT, static_cast<WPARAM>(c.limit), 0);
        }
      }
      const BOOL focusDefault = site->dlg_.Open(site);
      return site->dlg_.Ended() ? FALSE : focusDefault;
    }
    case WM_COMMAND: {
      if (site == nullptr) return FALSE;
      const int id = LOWORD(wParam);
      const UINT code = HIWORD(wParam);
      if (code == EN_CHANGE) {
        if (!site->Writing()) {
          std::wstring text = site->ControlText(id);
          site->Editing(id);
          site->dlg_.UserEdit(id, text);
          site->Editing(0);
          WipeText(text);
        }
        return TRUE;
      }
      if (code == BN_CLICKED && (id == IDOK || id == IDCANCEL)) {
        site->dlg_.UserCommand(id);
        return TRUE;
      }
      return FALSE;
    }
    case WM_TIMER:
      if (site != nullptr) site->dlg_.TimerTick(wParam);
      return FALSE;
    case WM_DESTROY:
      if (site != nullptr) site->ClearEdits();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

Language UserLanguage() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_SPANISH ? Language::Spanish
                                                                    : Language::English;
}

std::wstring ApplicationName() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n < MAX_PATH ? n : 0);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.resize(dot);
  return name;
}

INT_PTR RunModal(CDialog& dlg) {
  HMODULE module = ThisModule();
  HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(5) /* RT_DIALOG */,
                                MAKEINTRESOURCEW(dlg.TemplateId()),
                                ResourceLanguage(dlg.DialogLanguage()));
  if (found == nullptr) {
    found = FindResourceW(module, MAKEINTRESOURCEW(dlg.TemplateId()), MAKEINTRESOURCEW(5));
  }
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return -1;
  WindowSite site(dlg);
  const INT_PTR result = DialogBoxIndirectParamW(
      module, static_cast<LPCDLGTEMPLATEW>(data), dlg.Parent(), DialogProc,
      reinterpret_cast<LPARAM>(&site));
  site.Attach(nullptr);
  dlg.Close();
  return result;
}

int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
  return MessageBoxW(owner, text.c_str(), caption.c_str(), type);
}

}  // namespace brisco
