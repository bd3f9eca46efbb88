// A stand-in winscard.dll for the dialog test under Wine, whose own winscard has no
// status-change call. Two readers, "Reader A" and "Reader B"; a card is in Reader B while
// the file "card-in" exists in the current folder, and the smart-card database knows one
// card name, "Test Card", which matches it. Every other call answers SCARD_E_NO_SERVICE.
// This is the library itself: its data are defined here, not imported.
#define WINSCARDDATA
#include <windows.h>
#include <winscard.h>

#include <cwchar>

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace {

const wchar_t kReaders[] = L"Reader A\0Reader B\0";  // and the final zero of the literal
const DWORD kReadersChars = sizeof(kReaders) / sizeof(wchar_t);

bool CardIn(LPCWSTR reader) {
  return reader != nullptr && std::wcscmp(reader, L"Reader B") == 0 &&
         GetFileAttributesW(L"card-in") != INVALID_FILE_ATTRIBUTES;
}

bool Known(LPCWSTR reader) {
  return reader != nullptr &&
         (std::wcscmp(reader, L"Reader A") == 0 || std::wcscmp(reader, L"Reader B") == 0);
}

}  // namespace

LONG WINAPI SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  *context = 1;
  return SCARD_S_SUCCESS;
}
LONG WINAPI SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
LONG WINAPI SCardCancel(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID) { return SCARD_S_SUCCESS; }

LONG WINAPI SCardListReadersW(SCARDCONTEXT, LPCWSTR, LPWSTR readers, LPDWORD chars) {
  if (readers != nullptr && *chars < kReadersChars) {
    *chars = kReadersChars;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (readers != nullptr) std::wmemcpy(readers, kReaders, kReadersChars);
  *chars = kReadersChars;
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT, DWORD, LPSCARD_READERSTATEW states, DWORD n) {
  for (DWORD i = 0; i < n; ++i) {
    DWORD now = !Known(states[i].szReader) ? SCARD_STATE_UNKNOWN
                : CardIn(states[i].szReader) ? SCARD_STATE_PRESENT
                                            : SCARD_STATE_EMPTY;
    if (now != (states[i].dwCurrentState & ~SCARD_STATE_CHANGED)) now |= SCARD_STATE_CHANGED;
    states[i].dwEventState = now;
  }
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardLocateCardsW(SCARDCONTEXT, LPCWSTR cards, LPSCARD_READERSTATEW states,
                              DWORD n) {
  if (cards == nullptr || std::wcscmp(cards, L"Test Card") != 0) return SCARD_E_UNKNOWN_CARD;
  for (DWORD i = 0; i < n; ++i) {
    if (CardIn(states[i].szReader)) states[i].dwEventState |= SCARD_STATE_ATRMATCH;
  }
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectW(SCARDCONTEXT, LPCWSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) {
  return SCARD_E_NO_SERVICE;
}
LONG WINAPI SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD) { return SCARD_E_NO_SERVICE; }
LONG WINAPI SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_E_NO_SERVICE; }
LONG WINAPI SCardBeginTransaction(SCARDHANDLE) { return SCARD_E_NO_SERVICE; }
LONG WINAPI SCardEndTransaction(SCARDHANDLE, DWORD) { return SCARD_E_NO_SERVICE; }
LONG WINAPI SCardStatusW(SCARDHANDLE, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
  return SCARD_E_NO_SERVICE;
}
LONG WINAPI SCardTransmit(SCARDHANDLE, LPCSCARD_IO_REQUEST, LPCBYTE, DWORD, LPSCARD_IO_REQUEST,
                          LPBYTE, LPDWORD) {
  return SCARD_E_NO_SERVICE;
}
LONG WINAPI SCardGetAttrib(SCARDHANDLE, DWORD, LPBYTE, LPDWORD) { return SCARD_E_NO_SERVICE; }
LONG WINAPI SCardControl(SCARDHANDLE, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) {
  return SCARD_E_NO_SERVICE;
}
LONG WINAPI SCardListCardsW(SCARDCONTEXT, LPCBYTE, LPCGUID, DWORD, LPWSTR, LPDWORD) {
  return SCARD_E_NO_SERVICE;
}

}  // extern "C"
