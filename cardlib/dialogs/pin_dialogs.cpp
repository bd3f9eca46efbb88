#include "cardlib/dialogs/pin_dialogs.h"

#include "base/hex.h"
#include "base/wipe.h"

namespace brisco {

namespace {

constexpr size_t kMinPinChars = 4;
constexpr size_t kMtkChars = 32;

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

// CString::CompareNoCase in the "C" locale: letters A-Z equal a-z.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The new-PIN check shared by Change PIN and Reset PIN. True: accepted.
bool CheckNewPin(CDialog& dlg, std::wstring& newPin, std::wstring& confirm,
                 std::wstring& message) {
  dlg.UpdateData(true);
  const bool equal = EqualNoCase(newPin, confirm);
  if (equal && newPin.size() >= kMinPinChars) return true;
  message = dlg.LoadText(equal ? kIdsPinTooShort : kIdsPinsDiffer);
  dlg.Message(message, ApplicationName(), kMbOk);
  WipeText(newPin);
  WipeText(confirm);
  dlg.SetItemText(kIdcNewPin, std::wstring());
  dlg.SetItemText(kIdcConfirmPin, std::wstring());
  dlg.GotoDlgCtrl(kIdcNewPin);
  dlg.Invalidate();
  return false;
}

// The hex filter: a text that is not all hex digits loses its last character, with one
// message each; writing it back raises the change notification again, so the filter runs
// until the text holds hex digits only.
void FilterHex(CDialog& dlg, int id, std::wstring& text, std::wstring& message,
               std::wstring& caption) {
  if (HexPrefixLength(text) >= text.size()) return;
  message = dlg.LoadText(kIdsHexOnly);
  caption = dlg.LoadText(kIdsError);
  dlg.Message(message, caption, kMbOk | kMbIconWarning);
  std::wstring shorter = text;
  shorter.pop_back();
  WipeText(text);
  text = shorter;
  WipeText(shorter);
  dlg.SetItemText(id, text);
}

void ReplaceCaption(CDialog& dlg, const std::wstring& title) {
  if (!title.empty()) dlg.SetCaption(title);
}

}  // namespace

size_t HexPrefixLength(const std::wstring& text) {
  size_t n = 0;
  while (n < text.size() && HexDigitValue(text[n]) >= 0) ++n;
  return n;
}

// ---- Verify PIN

CDlgVerifyPIN::CDlgVerifyPIN(HWND parent) : CDialog(IDD, parent) {}

CDlgVerifyPIN::~CDlgVerifyPIN() {
  Close();
  WipeText(m_sPIN);
}

BOOL CDlgVerifyPIN::OnInitDialog() {
  CDialog::OnInitDialog();
  ReplaceCaption(*this, m_sTitle);
  GotoDlgCtrl(kIdcPin);
  return FALSE;  // the focus is set
}

void CDlgVerifyPIN::DoDataExchange(bool save) { DdxText(save, kIdcPin, m_sPIN); }

// ---- Change PIN

CDlgChangePIN::CDlgChangePIN(HWND parent) : CDialog(IDD, parent) {}

CDlgChangePIN::~CDlgChangePIN() {
  Close();
  WipeText(m_sOldPIN);
  WipeText(m_sNewPIN);
  WipeText(m_sConfirmPIN);
}

BOOL CDlgChangePIN::OnInitDialog() {
  CDialog::OnInitDialog();
  GotoDlgCtrl(kIdcPin);
  return FALSE;
}

void CDlgChangePIN::DoDataExchange(bool save) {
  DdxText(save, kIdcPin, m_sOldPIN);
  DdxText(save, kIdcNewPin, m_sNewPIN);
  DdxText(save, kIdcConfirmPin, m_sConfirmPIN);
}

void CDlgChangePIN::OnCommand(int id, UINT code) {
  if (code == 0 && id == kIdOk) return OnBnClickedOk();
  if (code == 0 && id == kIdCancel) return OnBnClickedCancel();
  CDialog::OnCommand(id, code);
}

void CDlgChangePIN::OnBnClickedOk() {
  if (CheckNewPin(*this, m_sNewPIN, m_sConfirmPIN, m_sMessage)) EndDialog(kIdOk);
}

void CDlgChangePIN::OnBnClickedCancel() { OnCancel(); }

// ---- Reset PIN

CDlgResetPIN::CDlgResetPIN(HWND parent) : CDialog(IDD, parent) {}

CDlgResetPIN::~CDlgResetPIN() {
  Close();
  WipeText(m_sAdminPIN);
  WipeText(m_sNewPIN);
  WipeText(m_sConfirmPIN);
}

BOOL CDlgResetPIN::OnInitDialog() {
  CDialog::OnInitDialog();
  GotoDlgCtrl(kIdcPin);
  return FALSE;
}

void CDlgResetPIN::DoDataExchange(bool save) {
  DdxText(save, kIdcPin, m_sAdminPIN);
  DdxText(save, kIdcNewPin, m_sNewPIN);
  DdxText(save, kIdcConfirmPin, m_sConfirmPIN);
}

void CDlgResetPIN::OnCommand(int id, UINT code) {
  if (code == 0 && id == kIdOk) return OnBnClickedOk();
  if (code == 0 && id == kIdCancel) return OnBnClickedCancel();
  CDialog::OnCommand(id, code);
}

void CDlgResetPIN::OnBnClickedOk() {
  if (CheckNewPin(*this, m_sNewPIN, m_sConfirmPIN, m_sMessage)) EndDialog(kIdOk);
}

void CDlgResetPIN::OnBnClickedCancel() { OnCancel(); }

// ---- Key

CDlgEnterKey::CDlgEnterKey(HWND parent) : CDialog(IDD, parent), m_nMaxKeyChars(32) {}

CDlgEnterKey::~CDlgEnterKey() {
  Close();
  WipeText(m_sKey);
}

BOOL CDlgEnterKey::OnInitDialog() {
  CDialog::OnInitDialog();
  ReplaceCaption(*this, m_sTitle);
  GotoDlgCtrl(kIdcKey);
  return FALSE;
}

void CDlgEnterKey::DoDataExchange(bool save) {
  DdxText(save, kIdcLabel, m_sLabel);
  // The field's limit follows m_nMaxKeyChars (as DDV_MaxChars sets it); 0 or less: none.
  if (!save) LimitText(kIdcKey, m_nMaxKeyChars > 0 ? m_nMaxKeyChars : 0);
  DdxText(save, kIdcKey, m_sKey);
}

void CDlgEnterKey::OnCommand(int id, UINT code) {
  if (id == kIdcKey && code == kEnChange) return OnEnChangeEdit1();
  CDialog::OnCommand(id, code);
}

void CDlgEnterKey::OnEnChangeEdit1() {
  std::wstring text = GetItemText(kIdcKey);
  FilterHex(*this, kIdcKey, text, m_sMessage, m_sCaption);
  WipeText(text);
}

// ---- Enter Mental Key

CDlgEnterMTK::CDlgEnterMTK(HWND parent) : CDialog(IDD, parent), m_bLastWarning(FALSE) {}

CDlgEnterMTK::~CDlgEnterMTK() {
  Close();
  WipeText(m_sValue);
  WipeText(m_sConfirm);
}

BOOL CDlgEnterMTK::OnInitDialog() {
  CDialog::OnInitDialog();
  ReplaceCaption(*this, m_sTitle);
  GotoDlgCtrl(kIdcMtkValue);
  return FALSE;
}

void CDlgEnterMTK::DoDataExchange(bool save) {
  DdxText(save, kIdcLabel, m_sLabel);
  DdxText(save, kIdcMtkValue, m_sValue);
  DdxText(save, kIdcMtkConfirm, m_sConfirm);
}

void CDlgEnterMTK::OnCommand(int id, UINT code) {
  if (id == kIdcMtkValue && code == kEnChange) return OnEnChangeEditMtk();
  if (id == kIdOk && code == 0) return OnBnClickedOk();
  CDialog::OnCommand(id, code);
}

void CDlgEnterMTK::OnEnChangeEditMtk() {
  WipeText(m_sValue);
  m_sValue = GetItemText(kIdcMtkValue);
  FilterHex(*this, kIdcMtkValue, m_sValue, m_sMessage, m_sCaption);
}

void CDlgEnterMTK::OnBnClickedOk() {
  UpdateData(true);
  const bool equal = EqualNoCase(m_sValue, m_sConfirm);
  if (!equal || m_sValue.size() != kMtkChars) {
    m_sMessage = LoadText(equal ? kIdsMtkLength : kIdsMtkDiffer);
    m_sCaption = LoadText(kIdsError);
    Message(m_sMessage, m_sCaption, kMbOk | kMbIconError);
    WipeText(m_sValue);
    WipeText(m_sConfirm);
    SetItemText(kIdcMtkValue, std::wstring());
    SetItemText(kIdcMtkConfirm, std::wstring());
    GotoDlgCtrl(kIdcMtkValue);
    Invalidate();
    return;
  }
  if (m_bLastWarning) {
    m_sMessage = LoadText(kIdsLastWarning);
    m_sCaption = LoadText(kIdsWarning);
    // Only an explicit Yes erases the module's keys; No, or no box at all, keeps it open.
    if (Message(m_sMessage, m_sCaption, kMbYesNo | kMbIconWarning) != kIdYes) return;
  }
  EndDialog(kIdOk);
}

}  // namespace brisco
