// The in-process PC/SC resource manager: virtual readers, emulated cards inserted and
// removed at run time, mute cards, the plug-and-play pseudo-reader, blocking status
// changes with timeout and cancel, share modes, transactions, resets and removals seen by
// open handles, and failure injection for every call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/card_database.h"
#include "os/pcsc.h"
#include "sim/card.h"

namespace sim {

// The PcscApi calls, for failure injection.
enum class Call {
  EstablishContext, ReleaseContext, Cancel, FreeMemory, ListReaders,
  GetStatusChange, Connect, Reconnect, Disconnect, BeginTransaction, EndTransaction, Status,
  Transmit, GetAttrib, Control, ListCards, LocateCards,
};

// A reader's handler for vendor control codes (SCardControl on any connection, direct
// included). Returns the PC/SC status; out receives the answer.
using ControlHandler = std::function<LONG(DWORD code, const Bytes& in, Bytes& out)>;

class ResourceManager : public os::PcscApi {
 public:
  ResourceManager();
  ~ResourceManager() override;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Readers. Names are unique; every change wakes blocked status-change calls.
  bool AddReader(const std::wstring& name);
  bool RemoveReader(const std::wstring& name);
  std::vector<std::wstring> Readers() const;
  void SetControlHandler(const std::wstring& reader, ControlHandler handler);

  // Cards. Insert fails when the reader is unknown or occupied.
  bool InsertCard(const std::wstring& reader, std::shared_ptr<Card> card);
  bool RemoveCard(const std::wstring& reader);
  // A reset by another party: open handles see SCARD_W_RESET_CARD until they reconnect.
  bool ResetCard(const std::wstring& reader);

  // A reader whose state is not available (SCARD_STATE_UNAVAILABLE): connections fail
  // with SCARD_E_READER_UNAVAILABLE, open handles see the same. The card stays inside.
  bool SetReaderAvailable(const std::wstring& reader, bool available);

  // Without a database set here, the first lookup loads os::CardDatabasePath().
  void SetCardDatabase(os::CardDatabase db);

  // The next `count` calls of `call` fail with `status` (count < 0: until cleared). The
  // call returns the status at once and changes nothing. A later injection for the same
  // call replaces an earlier one.
  void InjectFailure(Call call, LONG status, int count = 1);
  void ClearFailures();

  // Runs hook on the calling thread at the start of every call of `call`, before the call
  // looks at any state (a null hook removes it). Tests use it to hold a thread at a known
  // point (a latch) or to arm a failure for a later call; the hook may call this object.
  void SetCallHook(Call call, std::function<void()> hook);

  // For tests: calls now blocked waiting (status change, transaction), open contexts,
  // open card handles, and SCARD_AUTOALLOCATE buffers not yet freed.
  size_t BlockedCalls() const;
  size_t ContextCount() const;
  bool ContextIsOpen(SCARDCONTEXT hContext) const;
  size_t HandleCount() const;
  size_t AllocationCount() const;

  // os::PcscApi
  LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                             LPSCARDCONTEXT phContext) override;
  LONG SCardReleaseContext(SCARDCONTEXT hContext) override;
  LONG SCardCancel(SCARDCONTEXT hContext) override;
  LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) override;
  LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR mszGroups, LPWSTR mszReaders,
                         LPDWORD pcchReaders) override;
  LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout,
                             LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) override;
  LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode,
                     DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                     LPDWORD pdwActiveProtocol) override;
  LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                      DWORD dwInitialization, LPDWORD pdwActiveProtocol) override;
  LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) override;
  LONG SCardBeginTransaction(SCARDHANDLE hCard) override;
  LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) override;
  LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen,
                    LPDWORD pdwState, LPDWORD pdwProtocol, LPBYTE pbAtr,
                    LPDWORD pcbAtrLen) override;
  LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci,
                     LPCBYTE pbSendBuffer, DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci,
                     LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) override;
  LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr,
                      LPDWORD pcbAttrLen) override;
  LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer,
                    DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                    LPDWORD lpBytesReturned) override;
  LONG SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE pbAtr, const GUID* rgquidInterfaces,
                       DWORD cguidInterfaceCount, LPWSTR mszCards, LPDWORD pcchCards) override;
  LONG SCardLocateCardsW(SCARDCONTEXT hContext, LPCWSTR mszCards,
                         LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
