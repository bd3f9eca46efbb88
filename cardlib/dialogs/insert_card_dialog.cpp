#include "cardlib/dialogs/insert_card_dialog.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "os/debug_output.h"
#include "os/pcsc.h"
#include "os/pcsc_call.h"

namespace brisco {

namespace {

void Out(const std::wstring& text) { OutputDebugStringW(text.c_str()); }

// Fills each %s of format with the next argument and %08x with code (lowercase, eight
// digits), as the debugger texts and the string table write them.
std::wstring Format(const std::wstring& format, std::initializer_list<std::wstring> args,
                    DWORD code = 0) {
  std::wstring out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, L"%s") == 0) {
      if (next != args.end()) out += *next++;
      ++i;
    } else if (format.compare(i, 4, L"%08x") == 0) {
      wchar_t hex[9];
      std::swprintf(hex, 9, L"%08x", static_cast<unsigned>(code));
      out += hex;
      i += 3;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

CDlgInsertCard::CDlgInsertCard(HWND parent)
    : CDialog(IDD, parent), iSelectedReaderCRD(-1), m_bCardFound(false), m_wszCardNames{} {}

CDlgInsertCard::~CDlgInsertCard() { Close(); }

DWORD CDlgInsertCard::ListedReaders() const {
  const int n = m_Reader.m_nReaders;
  return static_cast<DWORD>(n < 0 ? 0 : (n > kMaxReaders ? kMaxReaders : n));
}

bool CDlgInsertCard::Locate(DWORD first, DWORD count) {
  // A failed lookup is the dialog's own line.
  const LONG rv = PCSC_CALL_QUIET(SCardLocateCardsW, m_Reader.hScContext, m_wszCardNames,
                                  &m_Reader.m_ReaderStates[first], count)
                      .status;
  if (rv == SCARD_S_SUCCESS) return true;
  m_sTrace = Format(L"Failed SCardLocateCards, error: 0x%08x\n", {}, static_cast<DWORD>(rv));
  Out(m_sTrace);
  return false;
}

void CDlgInsertCard::Found(int index, bool readerName) {
  iSelectedReaderCRD = index;
  if (readerName) sReaderName = m_Reader.m_sReaderNames[index];
  m_bCardFound = true;
}

BOOL CDlgInsertCard::OnInitDialog() {
  CDialog::OnInitDialog();
  // Every opening starts afresh: a dialog shown again must not report (or act on) what an
  // earlier run found. The records' event states go too, so that a reader listed no more
  // cannot show its old ATR match.
  m_bCardFound = false;
  iSelectedReaderCRD = -1;
  for (SCARD_READERSTATEW& rs : m_Reader.m_ReaderStates) {
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    rs.dwEventState = 0;
  }
  m_Reader.ListReaders();
  const DWORD n = ListedReaders();

  // The card name as a multi-string: the name, its terminator and a second zero.
  std::memset(m_wszCardNames, 0, sizeof(m_wszCardNames));
  const size_t len = m_sCardName.size() < kCardNamesChars - 2 ? m_sCardName.size()
                                                               : kCardNamesChars - 2;
  std::wmemcpy(m_wszCardNames, m_sCardName.c_str(), len);

  if (sReaderName.empty()) {
    iSelectedReaderCRD = -1;
    Out(L"sReaderName is empty -> iSelectedReaderCRD = -1   \n");
  } else {
    for (DWORD i = 0; i < n; ++i) {
      if (m_Reader.m_sReaderNames[i] == sReaderName) {
        iSelectedReaderCRD = static_cast<int>(i);
        Out(Format(L"sReaderName is not empty [%s] -> iSelectedReaderCRD = %s   \n",
                   {sReaderName, std::to_wstring(i)}));
        break;
      }
    }
  }

  std::wstring request;
  if (!m_sCardName.empty()) {
    if (iSelectedReaderCRD == -1) {
      Out(Format(L"Checking for %s in all readers ...\n", {m_sCardName}));
    } else {
      Out(Format(L"Checking for %s in reader %s ...\n", {m_sCardName, sReaderName}));
    }
    // The records' states as they are now, for the lookup (no wait: a timeout is the
    // answer when nothing changed). A failed lookup is the dialog's own line.
    PCSC_CALL(SCardGetStatusChangeW, m_Reader.hScContext, 0, m_Reader.m_ReaderStates, n);
    const LONG rv = PCSC_CALL_QUIET(SCardLocateCardsW, m_Reader.hScContext, m_wszCardNames,
                                    m_Reader.m_ReaderStates, n)
                        .status;
    if (rv != SCARD_S_SUCCESS) {
      if (rv == SCARD_E_UNKNOWN_CARD) {
        Out(L"The specified smart card does not exist in the Calais database!\n");
      }
      Out(Format(L"Failed SCardLocateCards, error code: 0x%08x\n", {},
                 static_cast<DWORD>(rv)));
      OnCancel();
      return TRUE;
    }
    if (sReaderName.empty() && iSelectedReaderCRD == -1) {
      for (DWORD i = 0; i < n; ++i) {
        if ((m_Reader.m_ReaderStates[i].dwEventState & SCARD_STATE_ATRMATCH) == 0) continue;
        Found(static_cast<int>(i), true);
        Out(Format(L"ATR Match (all readers) - the correct card [%s] was found in reader [%s]\n",
                   {m_sCardName, sReaderName}));
        EndDialog(kIdOk);
        return TRUE;
      }
    } else if (iSelectedReaderCRD >= 0) {
      const auto i = static_cast<DWORD>(iSelectedReaderCRD);
      if ((m_Reader.m_ReaderStates[i].dwEventState & SCARD_STATE_ATRMATCH) != 0) {
        Out(Format(L"ATR Match - the correct card [%s] was found in reader [%s]\n",
                   {m_sCardName, m_Reader.m_sReaderNames[i]}));
        m_bCardFound = true;
        EndDialog(kIdCancel);
        return TRUE;
      }
    }
    const std::wstring reader =
        iSelectedReaderCRD >= 0 ? m_Reader.m_sReaderNames[iSelectedReaderCRD] : sReaderName;
    if (sReaderName.empty()) {
      request = Format(LoadText(kIdsInsertNamedCard), {m_sCardName});
    } else {
      request = Format(LoadText(kIdsInsertNamedCardInReader), {m_sCardName, reader});
    }
    SetItemText(kIdcRequestText, request);
    Out(Format(L"Waiting for %s in reader %s ...\n", {m_sCardName, reader}));
  } else {
    if (sReaderName.empty()) Out(L"DlgInsertCard: no card AND no reader specified!\n");
    request = Format(LoadText(kIdsInsertAnyCardInReader), {sReaderName});
    SetItemText(kIdcRequestText, request);
    for (DWORD i = 0; i < n && !sReaderName.empty(); ++i) {
      if (m_Reader.m_sReaderNames[i] == sReaderName) {
        iSelectedReaderCRD = static_cast<int>(i);
        break;
      }
    }
  }
  SetTimer(kInsertCardTimer, kInsertCardPollMs);
  return TRUE;
}

void CDlgInsertCard::OnTimer(UINT_PTR id) {
  if (id != kInsertCardTimer) return CDialog::OnTimer(id);
  const DWORD n = ListedReaders();
  SCARD_READERSTATEW* states = m_Reader.m_ReaderStates;
  if (iSelectedReaderCRD == -1) {
    for (DWORD i = 0; i < n; ++i) states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  } else {
    states[iSelectedReaderCRD].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  Invalidate();
  // A failed poll is the dialog's own line; a timeout is the answer when nothing changed.
  const LONG rv = PCSC_CALL_QUIET(SCardGetStatusChangeW, m_Reader.hScContext, 10, states, n).status;
  if (rv != SCARD_S_SUCCESS) {
    if (rv != SCARD_E_TIMEOUT) {
      Out(Format(L"There is a problem with SCardGetStatusChange: 0x%08x\n", {},
                 static_cast<DWORD>(rv)));
    }
    return;
  }
  const bool anyCard = m_sCardName.empty();
  if (iSelectedReaderCRD == -1) {
    for (DWORD i = 0; i < n; ++i) {
      if ((states[i].dwEventState & SCARD_STATE_PRESENT) == 0) continue;
      if (anyCard) {
        Out(Format(L"ScardLocateCards: a card in %s\n", {m_Reader.m_sReaderNames[i]}));
        Found(static_cast<int>(i), true);
        KillTimer(kInsertCardTimer);
        EndDialog(0);
        return;
      }
      if (!Locate(i, 1)) continue;
      if ((states[i].dwEventState & SCARD_STATE_ATRMATCH) != 0) {
        iSelectedReaderCRD = static_cast<int>(i);
        Out(Format(L"ScardLocateCards: %s in %s\n", {m_sCardName, m_Reader.m_sReaderNames[i]}));
        break;
      }
    }
  }
  if (iSelectedReaderCRD < 0) return;
  const auto i = static_cast<DWORD>(iSelectedReaderCRD);
  if ((states[i].dwEventState & SCARD_STATE_PRESENT) == 0) return;
  if (anyCard) {
    Found(iSelectedReaderCRD, true);
    Out(Format(L"DialogInsertCard [any card]: a card was found in reader %s!\n", {sReaderName}));
    KillTimer(kInsertCardTimer);
    EndDialog(0);
    return;
  }
  if (!Locate(i, 1)) return;
  if ((states[i].dwEventState & SCARD_STATE_ATRMATCH) == 0) return;
  Found(iSelectedReaderCRD, true);
  Out(Format(L"DialogInsertCard: correct card [%s] found in reader %s!\n",
             {m_sCardName, sReaderName}));
  KillTimer(kInsertCardTimer);
  EndDialog(0);
}

void CDlgInsertCard::OnCommand(int id, UINT code) {
  if (id == kIdCancel && code == 0) return OnBnClickedCancel();
  CDialog::OnCommand(id, code);
}

void CDlgInsertCard::OnBnClickedCancel() { OnCancel(); }

}  // namespace brisco
