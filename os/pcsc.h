// The PC/SC smart-card interface. Every PC/SC call of both libraries goes through
// os::Pcsc(), an object with WinSCard's wide calls, types and codes, so that the same
// code runs on winscard (Windows), on pcsc-lite (here) and on the in-process simulator.
//
// Types and codes are WinSCard's: DWORD and LONG are 32-bit on every platform. The
// pcsc-lite implementation converts at its boundary; no pcsc-lite header reaches any
// other code.
#pragma once

#include "os/com.h"
#include "base/wintypes.h"

#ifdef _WIN32
#include <winscard.h>
#else

typedef ULONG_PTR SCARDCONTEXT;
typedef SCARDCONTEXT* PSCARDCONTEXT;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;
typedef SCARDHANDLE* PSCARDHANDLE;
typedef SCARDHANDLE* LPSCARDHANDLE;

struct SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};
typedef SCARD_IO_REQUEST* PSCARD_IO_REQUEST;
typedef SCARD_IO_REQUEST* LPSCARD_IO_REQUEST;
typedef const SCARD_IO_REQUEST* LPCSCARD_IO_REQUEST;

struct SCARD_READERSTATEW {
  LPCWSTR szReader;
  LPVOID pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[36];
};
typedef SCARD_READERSTATEW* PSCARD_READERSTATEW;
typedef SCARD_READERSTATEW* LPSCARD_READERSTATEW;

#define SCARD_ATR_LENGTH 33
#define MAX_ATR_SIZE 36

#define SCARD_S_SUCCESS 0L
#define SCARD_F_INTERNAL_ERROR static_cast<LONG>(0x80100001L)
#define SCARD_E_CANCELLED static_cast<LONG>(0x80100002L)
#define SCARD_E_INVALID_HANDLE static_cast<LONG>(0x80100003L)
#define SCARD_E_INVALID_PARAMETER static_cast<LONG>(0x80100004L)
#define SCARD_E_INVALID_TARGET static_cast<LONG>(0x80100005L)
#define SCARD_E_NO_MEMORY static_cast<LONG>(0x80100006L)
#define SCARD_F_WAITED_TOO_LONG static_cast<LONG>(0x80100007L)
#define SCARD_E_INSUFFICIENT_BUFFER static_cast<LONG>(0x80100008L)
#define SCARD_E_UNKNOWN_READER static_cast<LONG>(0x80100009L)
#define SCARD_E_TIMEOUT static_cast<LONG>(0x8010000AL)
#define SCARD_E_SHARING_VIOLATION static_cast<LONG>(0x8010000BL)
#define SCARD_E_NO_SMARTCARD static_cast<LONG>(0x8010000CL)
#define SCARD_E_UNKNOWN_CARD static_cast<LONG>(0x8010000DL)
#define SCARD_E_CANT_DISPOSE static_cast<LONG>(0x8010000EL)
#define SCARD_E_PROTO_MISMATCH static_cast<LONG>(0x8010000FL)
#define SCARD_E_NOT_READY static_cast<LONG>(0x80100010L)
#define SCARD_E_INVALID_VALUE static_cast<LONG>(0x80100011L)
#define SCARD_E_SYSTEM_CANCELLED static_cast<LONG>(0x80100012L)
#define SCARD_F_COMM_ERROR static_cast<LONG>(0x80100013L)
#define SCARD_F_UNKNOWN_ERROR static_cast<LONG>(0x80100014L)
#define SCARD_E_INVALID_ATR static_cast<LONG>(0x80100015L)
#define SCARD_E_NOT_TRANSACTED static_cast<LONG>(0x80100016L)
#define SCARD_E_READER_UNAVAILABLE static_cast<LONG>(0x80100017L)
#define SCARD_P_SHUTDOWN static_cast<LONG>(0x80100018L)
#define SCARD_E_PCI_TOO_SMALL static_cast<LONG>(0x80100019L)
#define SCARD_E_READER_UNSUPPORTED static_cast<LONG>(0x8010001AL)
#define SCARD_E_DUPLICATE_READER static_cast<LONG>(0x8010001BL)
#define SCARD_E_CARD_UNSUPPORTED static_cast<LONG>(0x8010001CL)
#define SCARD_E_NO_SERVICE static_cast<LONG>(0x8010001DL)
#define SCARD_E_SERVICE_STOPPED static_cast<LONG>(0x8010001EL)
#define SCARD_E_UNEXPECTED static_cast<LONG>(0x8010001FL)
#define SCARD_E_ICC_INSTALLATION static_cast<LONG>(0x80100020L)
#define SCARD_E_ICC_CREATEORDER static_cast<LONG>(0x80100021L)
#define SCARD_E_UNSUPPORTED_FEATURE static_cast<LONG>(0x80100022L)
#define SCARD_E_DIR_NOT_FOUND static_cast<LONG>(0x80100023L)
#define SCARD_E_FILE_NOT_FOUND static_cast<LONG>(0x80100024L)
#define SCARD_E_NO_DIR static_cast<LONG>(0x80100025L)
#define SCARD_E_NO_FILE static_cast<LONG>(0x80100026L)
#define SCARD_E_NO_ACCESS static_cast<LONG>(0x80100027L)
#define SCARD_E_WRITE_TOO_MANY static_cast<LONG>(0x80100028L)
#define SCARD_E_BAD_SEEK static_cast<LONG>(0x80100029L)
#define SCARD_E_INVALID_CHV static_cast<LONG>(0x8010002AL)
#define SCARD_E_UNKNOWN_RES_MNG static_cast<LONG>(0x8010002BL)
#define SCARD_E_NO_SUCH_CERTIFICATE static_cast<LONG>(0x8010002CL)
#define SCARD_E_CERTIFICATE_UNAVAILABLE static_cast<LONG>(0x8010002DL)
#define SCARD_E_NO_READERS_AVAILABLE static_cast<LONG>(0x8010002EL)
#define SCARD_E_COMM_DATA_LOST static_cast<LONG>(0x8010002FL)
#define SCARD_E_NO_KEY_CONTAINER static_cast<LONG>(0x80100030L)
#define SCARD_E_SERVER_TOO_BUSY static_cast<LONG>(0x80100031L)
#define SCARD_W_UNSUPPORTED_CARD static_cast<LONG>(0x80100065L)
#define SCARD_W_UNRESPONSIVE_CARD static_cast<LONG>(0x80100066L)
#define SCARD_W_UNPOWERED_CARD static_cast<LONG>(0x80100067L)
#define SCARD_W_RESET_CARD static_cast<LONG>(0x80100068L)
#define SCARD_W_REMOVED_CARD static_cast<LONG>(0x80100069L)

#define SCARD_SCOPE_USER 0u
#define SCARD_SCOPE_TERMINAL 1u
#define SCARD_SCOPE_SYSTEM 2u

#define SCARD_SHARE_EXCLUSIVE 1u
#define SCARD_SHARE_SHARED 2u
#define SCARD_SHARE_DIRECT 3u

#define SCARD_PROTOCOL_UNDEFINED 0x00000000u
#define SCARD_PROTOCOL_T0 0x00000001u
#define SCARD_PROTOCOL_T1 0x00000002u
#define SCARD_PROTOCOL_RAW 0x00010000u
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
#define SCARD_PROTOCOL_DEFAULT 0x80000000u

#define SCARD_LEAVE_CARD 0u
#define SCARD_RESET_CARD 1u
#define SCARD_UNPOWER_CARD 2u
#define SCARD_EJECT_CARD 3u

// Reader states of SCARD_READERSTATEW. The upper 16 bits of dwEventState count the
// reader's events.
#define SCARD_STATE_UNAWARE 0x00000000u
#define SCARD_STATE_IGNORE 0x00000001u
#define SCARD_STATE_CHANGED 0x00000002u
#define SCARD_STATE_UNKNOWN 0x00000004u
#define SCARD_STATE_UNAVAILABLE 0x00000008u
#define SCARD_STATE_EMPTY 0x00000010u
#define SCARD_STATE_PRESENT 0x00000020u
#define SCARD_STATE_ATRMATCH 0x00000040u
#define SCARD_STATE_EXCLUSIVE 0x00000080u
#define SCARD_STATE_INUSE 0x00000100u
#define SCARD_STATE_MUTE 0x00000200u
#define SCARD_STATE_UNPOWERED 0x00000400u

// Card states of SCardStatusW.
#define SCARD_UNKNOWN 0u
#define SCARD_ABSENT 1u
#define SCARD_PRESENT 2u
#define SCARD_SWALLOWED 3u
#define SCARD_POWERED 4u
#define SCARD_NEGOTIABLE 5u
#define SCARD_SPECIFIC 6u

#define SCARD_AUTOALLOCATE static_cast<DWORD>(-1)
#define SCARD_INFINITE 0xFFFFFFFFu

#define SCARD_ATTR_VALUE(cls, tag) ((static_cast<DWORD>(cls) << 16) | static_cast<DWORD>(tag))
#define SCARD_CLASS_VENDOR_INFO 1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL 3
#define SCARD_CLASS_POWER_MGMT 4
#define SCARD_CLASS_SECURITY 5
#define SCARD_CLASS_MECHANICAL 6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL 8
#define SCARD_CLASS_ICC_STATE 9
#define SCARD_CLASS_SYSTEM 0x7FFF
#define SCARD_ATTR_VENDOR_NAME SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_ATR_STRING SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_DEVICE_FRIENDLY_NAME_W SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0005)

// Windows' form of a reader control code: CTL_CODE(FILE_DEVICE_SMART_CARD, code,
// METHOD_BUFFERED, FILE_ANY_ACCESS). pcsc-lite uses another form; its implementation
// converts.
#define FILE_DEVICE_SMARTCARD 0x00000031u
#define SCARD_CTL_CODE(code) ((FILE_DEVICE_SMARTCARD << 16) | (static_cast<DWORD>(code) << 2))

#endif  // _WIN32

#include <memory>

namespace os {

// Protocol control information blocks for SCardTransmit, as WinSCard's g_rgSCardT0Pci,
// g_rgSCardT1Pci and g_rgSCardRawPci.
const SCARD_IO_REQUEST* PciT0();
const SCARD_IO_REQUEST* PciT1();
const SCARD_IO_REQUEST* PciRaw();
// The block for a negotiated protocol (T0, T1 or RAW); null for anything else.
const SCARD_IO_REQUEST* PciFor(DWORD protocol);

// The reader name that makes SCardGetStatusChangeW return when a reader is added or
// removed.
inline constexpr const wchar_t* kPnPNotification = L"\\\\?PnP?\\Notification";

// WinSCard's calls, wide form. Semantics, arguments and results as documented for
// WinSCard; where a length is SCARD_AUTOALLOCATE the buffer argument receives a pointer
// that the caller frees with SCardFreeMemory.
class PcscApi {
 public:
  virtual ~PcscApi() = default;

  virtual LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                                     LPSCARDCONTEXT phContext) = 0;
  virtual LONG SCardReleaseContext(SCARDCONTEXT hContext) = 0;
  virtual LONG SCardCancel(SCARDCONTEXT hContext) = 0;
  virtual LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) = 0;

  // mszGroups null lists all readers. mszReaders null asks only for the length.
  virtual LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                                 LPDWORD pcchReaders) = 0;
  virtual LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                                     LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) = 0;

  virtual LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                             DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                             LPDWORD pdwActiveProtocol) = 0;
  virtual LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                              DWORD dwInitialization, LPDWORD pdwActiveProtocol) = 0;
  virtual LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) = 0;
  virtual LONG SCardBeginTransaction(SCARDHANDLE hCard) = 0;
  virtual LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) = 0;
  virtual LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen,
                            LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                            LPDWORD pcbAtrLen) = 0;
  virtual LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                             LPCBYTE pbSendBuffer, DWORD cbSendLength,
                             SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                             LPDWORD pcbRecvLength) = 0;
  virtual LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                              LPDWORD pcbAttrLen) = 0;
  // dwControlCode in Windows' form (SCARD_CTL_CODE).
  virtual LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                            DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                            LPDWORD lpBytesReturned) = 0;

  // Smart-card database.
  virtual LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr,
                               const GUID* rgquidInterfaces, DWORD cguidInterfaceCount,
                               LPWSTR mszCards, LPDWORD pcchCards) = 0;
  virtual LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards,
                                 LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) = 0;
};

// The process-wide PC/SC implementation: the platform's (winscard or pcsc-lite) unless a
// test or program has installed another with SetPcsc.
PcscApi& Pcsc();
// Installs api as the process-wide implementation (not owned; null restores the
// platform's). Returns the one installed before.
PcscApi* SetPcsc(PcscApi* api);

// The platform's own implementation.
PcscApi& PlatformPcsc();

}  // namespace os
