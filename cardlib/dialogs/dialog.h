// CDialog: the modal-dialog base of brisco's dialogs, without a window of its own.
//
// A dialog object is the dialog's logic: it holds the state its window shows (caption,
// control texts, the focused control, the running timer, the end result) and reacts to the
// user's actions (UserEdit, UserCommand, TimerTick) with the same handlers on every
// platform. What it shows goes to a DialogSite: the front end that owns the real window
// (Win32 dialogs from brisco.dll's templates on Windows, prompts on the controlling
// terminal elsewhere; both behind DoModal), or a test's recorder.
//
// Data exchange works as in MFC: UpdateData(false) writes the members into the controls
// (at opening), UpdateData(true) reads them back (on OK). When the window goes, the edit
// controls' texts are wiped and cleared.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cardlib/brisco_api.h"
#include "base/wintypes.h"

namespace brisco {

// Dialog results and commands (winuser.h values).
inline constexpr INT_PTR kIdOk = 1;
inline constexpr INT_PTR kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Message-box types (winuser.h values): buttons and icon.
inline constexpr UINT kMbOk = 0x00000000u;
inline constexpr UINT kMbYesNo = 0x00000004u;
inline constexpr UINT kMbIconError = 0x00000010u;
inline constexpr UINT kMbIconWarning = 0x00000030u;
inline constexpr UINT kMbTypeMask = 0x0000000Fu;
inline constexpr UINT kMbIconMask = 0x000000F0u;

// Edit-control notification: the text changed (EN_CHANGE).
inline constexpr UINT kEnChange = 0x0300u;

enum class Language { English, Spanish };

// The user's language: Spanish when the user interface (Windows) or the locale
// (LC_ALL, LC_MESSAGES, LANG: es or es_*) is Spanish, English otherwise.
Language UserLanguage();

// Text of string id 12006-12016 in the language; empty for another id.
std::wstring LoadDialogText(UINT id, Language language);

// The caption AfxMessageBox gives: the program's file name without folder and extension.
std::wstring ApplicationName();

// What one message box shows.
struct DialogMessage {
  std::wstring text;
  std::wstring caption;
  UINT type = kMbOk;  // kMb* buttons | icon
};

enum class ControlKind { Label, Edit, Password, RequestText, Button };

// One control of a dialog template, with its texts in both languages.
struct ControlDef {
  int id;  // -1 for a static label without an id of its own
  ControlKind kind;
  const wchar_t* english;
  const wchar_t* spanish;
  int limit;  // edits: the most characters typed; 0 = no limit
};

struct DialogTemplateDef {
  UINT id;
  const wchar_t* englishCaption;
  const wchar_t* spanishCaption;
  std::vector<ControlDef> controls;
};

// The templates of brisco.dll's resources (the same ids, controls and texts).
const DialogTemplateDef* FindDialogTemplate(UINT id);

// The front end of one running dialog (or a test's recorder).
class DialogSite {
 public:
  virtual ~DialogSite();
  virtual void CaptionChanged(const std::wstring& caption);
  // The model wrote a control's text (caret to its end).
  virtual void TextChanged(int id, const std::wstring& text);
  virtual void LimitChanged(int id, int limit);
  virtual void FocusChanged(int id);
  virtual void Redraw();
  virtual void TimerChanged(UINT_PTR id, UINT elapseMs);  // elapseMs 0: stopped
  virtual void Ended(INT_PTR result);
  // Shows a message box; returns the button pressed (kIdOk, kIdYes, kIdNo), 0 when no box
  // could be shown.
  virtual int ShowMessage(const DialogMessage& message) = 0;
};

class BRISCO_API CDialog {
 public:
  CDialog(UINT templateId, HWND parent);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog in the platform's front end: kIdOk, kIdCancel or what EndDialog was
  // given; -1 when no window could be made.
  virtual INT_PTR DoModal();

  // ---- handlers (MFC's names)
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(bool save);
  virtual void OnOK();
  virtual void OnCancel();
  // A command from a control: buttons (code 0) and edit notifications.
  virtual void OnCommand(int id, UINT code);
  virtual void OnTimer(UINT_PTR id);

  // ---- what the handlers call on the window (MFC's calls; other names, as <windows.h>
  // makes macros of those)
  bool UpdateData(bool save);
  std::wstring GetItemText(int id) const;
  void SetItemText(int id, const std::wstring& text);
  void SetCaption(const std::wstring& caption);
  void LimitText(int id, int limit);
  void GotoDlgCtrl(int id);
  void Invalidate();
  int Message(const std::wstring& text, const std::wstring& caption, UINT type);
  void EndDialog(INT_PTR result);
  void SetTimer(UINT_PTR id, UINT elapseMs);
  void KillTimer(UINT_PTR id);
  std::wstring LoadText(UINT id) const { return LoadDialogText(id, language_); }

  // ---- the user's actions, as the front end (or a test) reports them
  // Opens the window: the template's texts in the dialog's language, then OnInitDialog.
  BOOL Open(DialogSite* site);
  // The user changed a control's text (typing or pasting), limited as the control is.
  void UserEdit(int id, const std::wstring& text);
  // The user pressed a button (kIdOk, kIdCancel).
  void UserCommand(int id);
  void TimerTick(UINT_PTR id);
  // The window goes: edit texts wiped, the site let go.
  void Close();

  // ---- the window's state
  UINT TemplateId() const { return templateId_; }
  HWND Parent() const { return parent_; }
  Language DialogLanguage() const { return language_; }
  void SetDialogLanguage(Language language) { language_ = language; }
  const DialogTemplateDef* Template() const;
  const std::wstring& Caption() const { return caption_; }
  int Focus() const { return focus_; }
  int Limit(int id) const;
  bool Ended() const { return ended_; }
  INT_PTR Result() const { return result_; }
  UINT TimerElapse() const { return timerMs_; }
  bool IsOpen() const { return site_ != nullptr; }

 protected:
  // Data exchange of one text control with a member.
  void DdxText(bool save, int id, std::wstring& member);

 private:
  void Notify(int id);
  bool IsEdit(int id) const;

  UINT templateId_;
  HWND parent_;
  Language language_;
  DialogSite* site_ = nullptr;
  std::wstring caption_;
  std::map<int, std::wstring> texts_;
  std::map<int, int> limits_;
  int focus_ = 0;
  bool ended_ = false;
  INT_PTR result_ = 0;
  UINT timerMs_ = 0;
  int notifying_ = 0;        // the control whose change handler runs now
  bool changedAgain_ = false;  // that handler wrote the control: notify again
};

// The platform's modal loop (dialog_win.cpp, dialog_terminal_linux.cpp).
INT_PTR RunModal(CDialog& dialog);
// A message box without a dialog (the setup entry point's texts).
int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type);

}  // namespace brisco
