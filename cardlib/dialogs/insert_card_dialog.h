// CDlgInsertCard: asks the user to present a card and closes by itself as soon as it is
// there: a card of a given card name (as the smart-card database knows its ATR) in any
// reader or in a given reader, or any card in a given reader. One check at opening, then
// a 50 ms timer that polls the PC/SC resource manager through m_Reader.
//
// Use: construct; set m_sCardName and/or sReaderName; DoModal; then read m_bCardFound
// and sReaderName. DoModal's value does not tell whether the card was found (kIdOk when
// found at opening in an unnamed reader; kIdCancel when found at opening in the named
// reader, on Cancel, or when the lookup failed; 0 when the timer found it): callers
// decide by m_bCardFound. Each opening starts afresh (m_bCardFound false, the reader index
// -1); sReaderName is what the caller left there, so after a find it names that reader.
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/dialogs/dialog.h"
#include "cardlib/reader/reader.h"

namespace brisco {

inline constexpr int kIdcRequestText = 12000;
inline constexpr UINT kIdsInsertNamedCard = 12014;
inline constexpr UINT kIdsInsertNamedCardInReader = 12015;
inline constexpr UINT kIdsInsertAnyCardInReader = 12016;
inline constexpr UINT_PTR kInsertCardTimer = 1;
inline constexpr UINT kInsertCardPollMs = 50;
inline constexpr size_t kCardNamesChars = 65535;

class BRISCO_API CDlgInsertCard : public CDialog {
 public:
  static constexpr UINT IDD = 12000;
  explicit CDlgInsertCard(HWND parent = nullptr);
  ~CDlgInsertCard() override;

  BOOL OnInitDialog() override;
  void OnTimer(UINT_PTR id) override;
  void OnCommand(int id, UINT code) override;
  void OnBnClickedCancel();

  std::wstring m_sCardName;   // card name to wait for; empty: any card
  std::wstring sReaderName;   // reader to watch (empty: all); on success where it was found
  std::wstring m_sOutput;     // scratch texts for the debugger output
  std::wstring m_sTrace;
  int iSelectedReaderCRD;     // the watched reader's index, -1: all readers
  bool m_bCardFound;
  CReader m_Reader;
  wchar_t m_wszCardNames[kCardNamesChars];  // m_sCardName as a PC/SC multi-string

 private:
  void Found(int index, bool readerName);
  bool Locate(DWORD first, DWORD count);
  DWORD ListedReaders() const;
};

}  // namespace brisco
