// What another PC/SC client finds on a SICRYPT card (the emulator's layout): the status
// word of READ BINARY of the credential file 5001 in DF 5000 on a connection of its own,
// without a PIN. 69 82 (security status not satisfied, ISO 7816-4) while the PIN is not
// verified on the card, 90 00 while a verification of someone else's session holds; 0 when
// no answer came.
#pragma once

#include "os/pcsc.h"

namespace simtest {

inline WORD ReadSicryptRecordWithoutPin(os::PcscApi& pcsc, const wchar_t* reader) {
  SCARDCONTEXT context = 0;
  if (pcsc.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
    return 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  WORD sw = 0;
  if (pcsc.SCardConnectW(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &card, &protocol) == SCARD_S_SUCCESS) {
    const BYTE select[] = {0x00, 0xA4, 0x08, 0x04, 0x04, 0x50, 0x00, 0x50, 0x01, 0x00};
    const BYTE read[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    BYTE answer[300];
    DWORD n = sizeof answer;
    const SCARD_IO_REQUEST io{protocol, sizeof(SCARD_IO_REQUEST)};
    // In a transaction, as any client's SELECT and READ: another party's commands in
    // between (a restarted watch thread reading the card's identifier) would change the
    // selected file, and the READ would then read that one.
    if (pcsc.SCardBeginTransaction(card) == SCARD_S_SUCCESS) {
      pcsc.SCardTransmit(card, &io, select, sizeof select, nullptr, answer, &n);
      n = sizeof answer;
      if (pcsc.SCardTransmit(card, &io, read, sizeof read, nullptr, answer, &n) == SCARD_S_SUCCESS &&
          n >= 2)
        sw = static_cast<WORD>(answer[n - 2] << 8 | answer[n - 1]);
      pcsc.SCardEndTransaction(card, SCARD_LEAVE_CARD);
    }
    pcsc.SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  pcsc.SCardReleaseContext(context);
  return sw;
}

}  // namespace simtest
