// The PIN and key dialogs: Verify PIN, Change PIN, Reset PIN, Key and Enter Mental Key.
//
// Each collects and checks input and sends nothing to a card. Construct (parent window
// or null), optionally set the title, label, limits and initial member texts, DoModal,
// read the members when it returned kIdOk (kIdCancel: the user cancelled).
//
// The members keep the user's input after the dialog closed, for the caller; they are
// wiped when the dialog object is destroyed (a caller that is done with a PIN earlier
// wipes the member itself).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/dialogs/dialog.h"

namespace brisco {

// Control ids of the templates.
inline constexpr int kIdcPin = 12001;          // PIN, old PIN, admin PIN
inline constexpr int kIdcNewPin = 12003;
inline constexpr int kIdcConfirmPin = 12004;
inline constexpr int kIdcLabel = 12006;        // the label that shows m_sLabel
inline constexpr int kIdcKey = 12007;
inline constexpr int kIdcMtkValue = 12004;
inline constexpr int kIdcMtkConfirm = 12005;

// String ids of the message texts.
inline constexpr UINT kIdsPinsDiffer = 12006;
inline constexpr UINT kIdsPinTooShort = 12007;
inline constexpr UINT kIdsError = 12008;
inline constexpr UINT kIdsHexOnly = 12009;
inline constexpr UINT kIdsMtkDiffer = 12010;
inline constexpr UINT kIdsMtkLength = 12011;
inline constexpr UINT kIdsWarning = 12012;
inline constexpr UINT kIdsLastWarning = 12013;

class BRISCO_API CDlgVerifyPIN : public CDialog {
 public:
  static constexpr UINT IDD = 12001;
  explicit CDlgVerifyPIN(HWND parent = nullptr);
  ~CDlgVerifyPIN() override;

  BOOL OnInitDialog() override;
  void DoDataExchange(bool save) override;

  std::wstring m_sPIN;
  std::wstring m_sTitle;  // the caption, when not empty
};

// The new-PIN check of Change PIN and Reset PIN: the new PIN and its confirmation equal
// without regard to letter case, and at least 4 characters long.
class BRISCO_API CDlgChangePIN : public CDialog {
 public:
  static constexpr UINT IDD = 12002;
  explicit CDlgChangePIN(HWND parent = nullptr);
  ~CDlgChangePIN() override;

  BOOL OnInitDialog() override;
  void DoDataExchange(bool save) override;
  void OnCommand(int id, UINT code) override;
  void OnBnClickedOk();
  void OnBnClickedCancel();

  std::wstring m_sOldPIN;
  std::wstring m_sNewPIN;
  std::wstring m_sConfirmPIN;
  std::wstring m_sMessage;
};

class BRISCO_API CDlgResetPIN : public CDialog {
 public:
  static constexpr UINT IDD = 12005;
  explicit CDlgResetPIN(HWND parent = nullptr);
  ~CDlgResetPIN() override;

  BOOL OnInitDialog() override;
  void DoDataExchange(bool save) override;
  void OnCommand(int id, UINT code) override;
  void OnBnClickedOk();
  void OnBnClickedCancel();

  std::wstring m_sAdminPIN;
  std::wstring m_sNewPIN;
  std::wstring m_sConfirmPIN;
  std::wstring m_sMessage;
};

// Any key text of at most m_nMaxKeyChars characters that passed the hex filter; the
// caller checks its length (32 hex digits for a 16-byte key). An initial m_sKey longer
// than that reaches the field cut to its first m_nMaxKeyChars characters, as typing or
// pasting it would be, and OK takes only what the field shows.
class BRISCO_API CDlgEnterKey : public CDialog {
 public:
  static constexpr UINT IDD = 12004;
  explicit CDlgEnterKey(HWND parent = nullptr);
  ~CDlgEnterKey() override;

  BOOL OnInitDialog() override;
  void DoDataExchange(bool save) override;
  void OnCommand(int id, UINT code) override;
  void OnEnChangeEdit1();

  int m_nMaxKeyChars;
  std::wstring m_sKey;
  std::wstring m_sLabel;
  std::wstring m_sTitle;
  std::wstring m_sMessage;
  std::wstring m_sCaption;
};

// A mental-key part: 32 hex digits, typed twice.
class BRISCO_API CDlgEnterMTK : public CDialog {
 public:
  static constexpr UINT IDD = 12003;
  explicit CDlgEnterMTK(HWND parent = nullptr);
  ~CDlgEnterMTK() override;

  BOOL OnInitDialog() override;
  void DoDataExchange(bool save) override;
  void OnCommand(int id, UINT code) override;
  void OnBnClickedOk();
  void OnEnChangeEditMtk();

  BOOL m_bLastWarning;  // ask for confirmation (all stored keys are erased) before accepting
  std::wstring m_sTitle;
  std::wstring m_sValue;
  std::wstring m_sConfirm;
  std::wstring m_sLabel;
  std::wstring m_sMessage;
  std::wstring m_sCaption;
};

// The length of the leading run of hex digits (0-9, a-f, A-F) of text.
size_t HexPrefixLength(const std::wstring& text);

}  // namespace brisco
