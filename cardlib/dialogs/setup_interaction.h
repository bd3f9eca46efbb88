// The setup entry point: CDlgSetup, CSetupInteraction and the exported CallforCardEx.
//
// THIS PERFORMS NO SETUP. CallForCard and CallforCardEx show fixed test texts ("Test0";
// "Test1" with caption "Test2"), run the empty setup dialog and return
// ERROR_INSTALL_FAILURE (1603) in every case. They are kept, with that result, for
// callers that already call the entry point.
#pragma once

#include "cardlib/brisco_api.h"
#include "cardlib/dialogs/dialog.h"

namespace brisco {

inline constexpr DWORD kErrorInstallFailure = 1603;

// An empty dialog ("Dialog", OK and Cancel; template 12007).
class BRISCO_API CDlgSetup : public CDialog {
 public:
  static constexpr UINT IDD = 12007;
  explicit CDlgSetup(HWND parent = nullptr);
  ~CDlgSetup() override;

  void OnCommand(int id, UINT code) override;
  void OnBnClickedOk();
};

class BRISCO_API CSetupInteraction {
 public:
  CSetupInteraction();
  ~CSetupInteraction();
  CSetupInteraction(const CSetupInteraction&) = delete;
  CSetupInteraction& operator=(const CSetupInteraction&) = delete;

  // Shows "Test0" (Yes/No, answer unused) and the setup dialog; returns 1603.
  DWORD CallForCard();

  CDialog* m_pMainWnd;  // the setup dialog while CallForCard runs, null otherwise
};

}  // namespace brisco

// Shows "Test1" / "Test2" (Yes/No, answer unused), then CSetupInteraction::CallForCard;
// returns 1603.
extern "C" BRISCO_API DWORD CallforCardEx();
