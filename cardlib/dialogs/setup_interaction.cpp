#include "cardlib/dialogs/setup_interaction.h"

namespace brisco {

CDlgSetup::CDlgSetup(HWND parent) : CDialog(IDD, parent) {}

CDlgSetup::~CDlgSetup() { Close(); }

void CDlgSetup::OnCommand(int id, UINT code) {
  if (id == kIdOk && code == 0) return OnBnClickedOk();
  CDialog::OnCommand(id, code);
}

void CDlgSetup::OnBnClickedOk() { OnOK(); }

CSetupInteraction::CSetupInteraction() : m_pMainWnd(nullptr) {}

CSetupInteraction::~CSetupInteraction() = default;

DWORD CSetupInteraction::CallForCard() {
  ShowMessageBox(nullptr, L"Test0", ApplicationName(), kMbYesNo);
  CDlgSetup dlg(nullptr);
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return kErrorInstallFailure;
}

}  // namespace brisco

DWORD CallforCardEx() {
  brisco::ShowMessageBox(nullptr, L"Test1", L"Test2", brisco::kMbYesNo);
  brisco::CSetupInteraction setup;
  return setup.CallForCard();
}
