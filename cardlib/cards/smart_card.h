// CSmartCard: the base of every card and secure-module class of brisco. It owns a
// resource-manager context, connects to the card in a named reader, keeps a watch thread
// on that reader while connected, exchanges APDUs with a masked hexadecimal trace, wraps
// PC/SC transactions, remembers the last PC/SC error, finds the card's name in the
// smart-card database and offers the hex conversions that the card classes use.
//
// The three virtual operations (slots 0-2) are the interface that every card class may
// override; the classes of the tree (one header each in cardlib/cards/) declare the
// further slots.
// No class of the tree has a virtual destructor (the slot order is part of the library's
// binary interface).
//
// Threads:
// - one watch thread per connected object (MyWatchCard). It ends by itself when the card
//   leaves, or when DisConnectCard or the destructor cancel its context; those wait for it
//   at most kWatchStopWaitMs. A stop ends only this object's watch.
// - a second ConnectCard first disconnects the connected card and ends its watch.
// - the object is not for two client threads at once (one response buffer, one trace).
//
// Handles: m_hContext and m_hCard show the context and the card connection the object
// owns. The destructor leaves a card still connected in place (as the release of its
// context would) and releases the context; a card whose disconnect failed is
// disconnected again (leave card) by the next ConnectCard. The watch thread's context is
// the thread's own, released on its every way out.
//
// The trace masks every command and answer byte that is a PIN or key value, judged from
// the command bytes themselves (see SecretsOf in smart_card.cpp). The last answer and the
// trace text are wiped when the session ends (DisConnectCard) and with the object.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cardlib/brisco_api.h"
#include "os/pcsc.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

namespace detail {
class ThreadLink;
struct SessionHandles;
}  // namespace detail

// Raw commands and responses of the pass-through operations (TransferCommand).
struct BRISCO_API DATAFIELD {
  int length;  // bytes at data; for a response, set to its length (SW1 SW2 included)
  BYTE* data;  // command bytes, or the caller's response buffer of at least 512 bytes
};

inline constexpr int kResponseBufferSize = 512;

class BRISCO_API CSmartCard {
 public:
  CSmartCard();
  ~CSmartCard();
  CSmartCard(const CSmartCard&) = delete;
  CSmartCard& operator=(const CSmartCard&) = delete;

  // Connects to the card in readerName, exclusively when exclusive is non-zero, and
  // starts the watch thread.
  bool ConnectCard(std::wstring readerName, int exclusive);
  // The same with m_sReaderName (reconnect to the last reader).
  bool ConnectCard(int exclusive);
  // Ends the watch and disconnects (unpowering the card). 1 on success, 0 when the
  // disconnect failed.
  int DisConnectCard();
  // Sends a command; response must hold 512 bytes. 1 when an answer with a status word
  // came back (*responseLen = its length), 0 otherwise (*responseLen = 0).
  int Transmit(BYTE* command, int commandLen, BYTE* response, int* responseLen);
  DWORD StartTransaction();
  DWORD EndTransaction();
  DWORD GetLastError();
  // Reads the ATR (atr: 32 bytes) and the first card name the database gives it (name:
  // 256 wide characters). An ATR that no entry matches gives an empty name and true.
  bool DetermineCardType(BYTE* atr, int* atrLen, wchar_t* cardName);

  // The value of two hex digits: '1'-'9', 'A'-'F', 'a'-'f' count, any other character
  // counts as 0. The pointer forms read two characters (fewer when the text ends first).
  static BYTE convhex(char high, char low);
  static BYTE convhex(wchar_t high, wchar_t low);
  static BYTE convhex(const char* digits);
  static BYTE convhex(const wchar_t* digits);
  // Each byte as two upper-case hex digits; a length outside 1..32767 (or no bytes) gives
  // "ConBcdToAscii: Limits Error !".
  static std::wstring ConBcdToAscii(const BYTE* bytes, int length);

  virtual bool GetSerialNumber(std::wstring& serial);
  virtual bool VerifyPIN(std::wstring& pin, BYTE reference);
  virtual bool GenerateRandom(std::wstring& out, BYTE length);

  // How long DisConnectCard and the destructor wait for the watch thread.
  static constexpr DWORD kWatchStopWaitMs = 1000;

  SCARDCONTEXT m_hContext;
  SCARDCONTEXT hPollingContext;
  SCARDHANDLE m_hCard;
  std::wstring m_sReaderName;
  std::atomic<bool> m_bCardPresent;  // one byte, written by the watch thread
  BYTE ucResponse[kResponseBufferSize];
  int iResponseLen;
  HANDLE m_hWatchThread;
  std::vector<std::wstring> m_saCardNames;
  int m_nCardNames;
  BYTE ucSerialNumber[12];
  BYTE ucATR[32];
  DWORD m_dwPreferredProtocols;
  DWORD m_dwActiveProtocol;
  DWORD m_dwLastError;
  std::wstring m_sTrace;
  DWORD m_dwWatchThreadId;

 private:
  static DWORD WINAPI MyWatchCard(LPVOID parameter);
  // Tells the watch thread to end and cancels its context (a failed cancel is written
  // with the destructor's or DisConnectCard's text).
  void RequestWatchStop(bool destructor);
  // Waits for the watch thread (at most kWatchStopWaitMs) and closes its handle.
  void JoinWatch();
  // Overwrites the last answer (ucResponse, iResponseLen) and the trace text: they may
  // hold key material (an exported key, authentication cryptograms) and outlive no session.
  void WipeExchange();

  std::shared_ptr<detail::ThreadLink> m_watchLink;
  std::unique_ptr<detail::SessionHandles> m_handles;  // the owners of m_hContext and m_hCard
};

}  // namespace brisco

#pragma GCC diagnostic pop
