// PC/SC on Windows: every call passes straight through to winscard. Types, codes,
// SCARD_AUTOALLOCATE, the smart-card database and the control-code form are winscard's
// own, so nothing is converted here.
#include "os/pcsc.h"

namespace os {

namespace {

// Forwards smart-card calls made through the PcscApi interface to the global winscard functions of
// the same names. The class holds no data and takes no lock, so contexts, card handles and
// allocated memory are tracked by winscard and the caller. A caller establishes a context,
// connects to a reader through it, works with the card handle, then disconnects and releases the
// context. PlatformPcsc gives out one shared instance.
class WinscardPcsc final : public PcscApi {
 public:
  LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                             LPSCARDCONTEXT phContext) override {
    // The leading :: is essential in every forwarder: without it the name would resolve to this
    // member, which would call itself without end.
    return ::SCardEstablishContext(dwScope, pvReserved1, pvReserved2, phContext);
  }
  LONG SCardReleaseContext(SCARDCONTEXT hContext) override {
    return ::SCardReleaseContext(hContext);
  }
  // Meant to be called from another thread while SCardGetStatusChangeW blocks on the same context;
  // a lock shared by the two methods would stop the cancel from getting through.
  LONG SCardCancel(SCARDCONTEXT hContext) override { return ::SCardCancel(hContext); }
  // Memory obtained with SCARD_AUTOALLOCATE has to come back through here, because winscard
  // allocated it; free or delete would use the wrong allocator.
  LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) override {
    return ::SCardFreeMemory(hContext, pvMem);
  }
  // The length counts wide characters, terminators included: a single reader named "AB" needs 4,
  // two letters, the null ending the name and the null ending the list.
  LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                         LPDWORD pcchReaders) override {
    return ::SCardListReadersW(hContext, mszGroups, mszReaders, pcchReaders);
  }
  LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                             LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) override {
    return ::SCardGetStatusChangeW(hContext, dwTimeout, rgReaderStates, cReaders);
  }
  LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                     DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                     LPDWORD pdwActiveProtocol) override {
    return ::SCardConnectW(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                           pdwActiveProtocol);
  }
  LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                      DWORD dwInitialization, LPDWORD pdwActiveProtocol) override {
    return ::SCardReconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization,
                            pdwActiveProtocol);
  }
  LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) override {
    return ::SCardDisconnect(hCard, dwDisposition);
  }
  // Can block while another application holds a transaction on the card; each success needs a
  // matching SCardEndTransaction.
  LONG SCardBeginTransaction(SCARDHANDLE hCard) override {
    return ::SCardBeginTransaction(hCard);
  }
  LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) override {
    return ::SCardEndTransaction(hCard, dwDisposition);
  }
  LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen,
                    LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                    LPDWORD pcbAtrLen) override {
    return ::SCardStatusW(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr,
                          pcbAtrLen);
  }
  // pcbRecvLength holds the buffer's capacity in bytes on entry and the length of the answer on
  // return, so reset it before reusing the variable.
  LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                     LPCBYTE pbSendBuffer, DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci,
                     LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) override {
    return ::SCardTransmit(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci,
                           pbRecvBuffer, pcbRecvLength);
  }
  LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                      LPDWORD pcbAttrLen) override {
    return ::SCardGetAttrib(hCard, dwAttrId, pbAttr, pcbAttrLen);
  }
  LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                    DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                    LPDWORD lpBytesReturned) override {
    return ::SCardControl(hCard, dwControlCode, lpInBuffer, cbInBufferSize, lpOutBuffer,
                          cbOutBufferSize, lpBytesReturned);
  }
  LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, const GUID* rgquidInterfaces,
                       DWORD cguidInterfaceCount, LPWSTR mszCards, LPDWORD pcchCards) override {
    return ::SCardListCardsW(hContext, pbAtr, rgquidInterfaces, cguidInterfaceCount, mszCards,
                             pcchCards);
  }
  LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards,
                         LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) override {
    return ::SCardLocateCardsW(hContext, mszCards, rgReaderStates, cReaders);
  }
};

}  // namespace

PcscApi& PlatformPcsc() {
  // Constructed on the first call, with thread-safe initialisation guaranteed by C++11; callers
  // share this object and must not delete it.
  static WinscardPcsc api;
  return api;
}

}  // namespace os
