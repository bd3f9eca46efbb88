#include "cardlib/dialogs/dialog.h"

#include "os/protect.h"

namespace brisco {

DialogSite::~DialogSite() = default;
void DialogSite::CaptionChanged(const std::wstring&) {}
void DialogSite::TextChanged(int, const std::wstring&) {}
void DialogSite::LimitChanged(int, int) {}
void DialogSite::FocusChanged(int) {}
void DialogSite::Redraw() {}
void DialogSite::TimerChanged(UINT_PTR, UINT) {}
void DialogSite::Ended(INT_PTR) {}

CDialog::CDialog(UINT templateId, HWND parent)
    : templateId_(templateId), parent_(parent), language_(UserLanguage()) {}

CDialog::~CDialog() { Close(); }

INT_PTR CDialog::DoModal() { return RunModal(*this); }

const DialogTemplateDef* CDialog::Template() const { return FindDialogTemplate(templateId_); }

BOOL CDialog::OnInitDialog() {
  UpdateData(false);
  return TRUE;
}

void CDialog::DoDataExchange(bool) {}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(kIdOk);
}

void CDialog::OnCancel() { EndDialog(kIdCancel); }

void CDialog::OnCommand(int id, UINT code) {
  if (code != 0) return;
  if (id == kIdOk) OnOK();
  if (id == kIdCancel) OnCancel();
}

void CDialog::OnTimer(UINT_PTR) {}

bool CDialog::UpdateData(bool save) {
  DoDataExchange(save);
  return true;
}

void CDialog::DdxText(bool save, int id, std::wstring& member) {
  if (save) {
    WipeText(member);  // the member's old text (a PIN typed before) goes wiped
    member = GetItemText(id);
    return;
  }
  // An edit control holds at most its limit, whatever the member held: what the field
  // shows is what OK takes.
  const int limit = IsEdit(id) ? Limit(id) : 0;
  if (limit > 0 && member.size() > static_cast<size_t>(limit)) {
    std::wstring kept(member, 0, static_cast<size_t>(limit));
    SetItemText(id, kept);
    WipeText(kept);
  } else {
    SetItemText(id, member);
  }
}

std::wstring CDialog::GetItemText(int id) const {
  const auto it = texts_.find(id);
  return it == texts_.end() ? std::wstring() : it->second;
}

void CDialog::SetItemText(int id, const std::wstring& text) {
  std::wstring& slot = texts_[id];
  if (slot == text) return;  // an edit control sends no change for the same text
  WipeText(slot);
  slot = text;
  if (site_ != nullptr) site_->TextChanged(id, text);
  // Writing an edit control's text raises its change notification (EN_CHANGE).
  if (!IsEdit(id)) return;
  if (notifying_ == id) {
    changedAgain_ = true;
  } else if (IsOpen()) {
    Notify(id);
  }
}

void CDialog::SetCaption(const std::wstring& caption) {
  caption_ = caption;
  if (site_ != nullptr) site_->CaptionChanged(caption);
}

void CDialog::LimitText(int id, int limit) {
  limits_[id] = limit < 0 ? 0 : limit;
  if (site_ != nullptr) site_->LimitChanged(id, limits_[id]);
}

int CDialog::Limit(int id) const {
  const auto it = limits_.find(id);
  return it == limits_.end() ? 0 : it->second;
}

void CDialog::GotoDlgCtrl(int id) {
  focus_ = id;
  if (site_ != nullptr) site_->FocusChanged(id);
}

void CDialog::Invalidate() {
  if (site_ != nullptr) site_->Redraw();
}

int CDialog::Message(const std::wstring& text, const std::wstring& caption, UINT type) {
  if (site_ == nullptr) return 0;
  return site_->ShowMessage(DialogMessage{text, caption, type});
}

void CDialog::EndDialog(INT_PTR result) {
  if (ended_) return;
  ended_ = true;
  result_ = result;
  if (site_ != nullptr) site_->Ended(result);
}

void CDialog::SetTimer(UINT_PTR id, UINT elapseMs) {
  timerMs_ = elapseMs;
  if (site_ != nullptr) site_->TimerChanged(id, elapseMs);
}

void CDialog::KillTimer(UINT_PTR id) {
  timerMs_ = 0;
  if (site_ != nullptr) site_->TimerChanged(id, 0);
}

BOOL CDialog::Open(DialogSite* site) {
  site_ = nullptr;  // the template's own texts raise no notifications
  ended_ = false;
  result_ = 0;
  timerMs_ = 0;
  focus_ = 0;
  for (auto& [id, text] : texts_) WipeText(text);
  texts_.clear();
  limits_.clear();
  const DialogTemplateDef* t = Template();
  if (t != nullptr) {
    const bool es = language_ == Language::Spanish;
    caption_ = es ? t->spanishCaption : t->englishCaption;
    for (const auto& c : t->controls) {
      if (c.id < 0) continue;
      texts_[c.id] = es ? c.spanish : c.english;
      if (c.limit > 0) limits_[c.id] = c.limit;
      if (focus_ == 0 && c.kind != ControlKind::Label) focus_ = c.id;
    }
  }
  site_ = site;
  return OnInitDialog();
}

void CDialog::Notify(int id) {
  // The change handler may write the control again; each write is one more notification,
  // handled here in turn rather than nested (a long pasted text needs no deep stack).
  const int outer = notifying_;
  notifying_ = id;
  do {
    changedAgain_ = false;
    OnCommand(id, kEnChange);
  } while (changedAgain_ && !ended_);
  notifying_ = outer;
}

void CDialog::UserEdit(int id, const std::wstring& text) {
  if (!IsOpen() || ended_) return;
  const int limit = Limit(id);
  if (limit > 0 && text.size() > static_cast<size_t>(limit)) {
    std::wstring kept = text;  // the control keeps the first `limit` characters
    kept.resize(static_cast<size_t>(limit));
    SetItemText(id, kept);
    WipeText(kept);
  } else {
    SetItemText(id, text);
  }
}

void CDialog::UserCommand(int id) {
  if (!IsOpen() || ended_) return;
  OnCommand(id, 0);
}

void CDialog::TimerTick(UINT_PTR id) {
  if (!IsOpen() || ended_ || timerMs_ == 0) return;
  OnTimer(id);
}

bool CDialog::IsEdit(int id) const {
  const DialogTemplateDef* t = Template();
  if (t == nullptr) return false;
  for (const auto& c : t->controls) {
    if (c.id == id) return c.kind == ControlKind::Edit || c.kind == ControlKind::Password;
  }
  return false;
}

void CDialog::Close() {
  if (site_ != nullptr) {
    for (const auto& [id, text] : texts_) {
      if (!text.empty() && IsEdit(id)) site_->TextChanged(id, std::wstring());
    }
  }
  for (auto& [id, text] : texts_) WipeText(text);
  site_ = nullptr;
}

}  // namespace brisco
