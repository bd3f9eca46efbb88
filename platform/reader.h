// The reader context of vornik: the one object that holds the PC/SC context shared by the
// card objects, the reader watch thread and what it keeps current (reader names, current
// reader index, reader count, card-present flag), the activity count of the removal-policy
// tracking, the scrambling key and last status of the configuration store, and the
// notified provider.
//
// The DLL holds one static instance (the provider module defines it); card objects keep a
// non-owning pointer to it. Tests make their own.
//
// How the provider is reached without linking against provider/: the provider module
// installs its hooks once (CReader::SetProviderHooks, normally at DLL load, before any
// watch thread starts), each a plain function taking the provider pointer; its
// constructor then calls SetProvider(this) and its destruction ClearProvider(this). The
// watch thread calls the hooks only while a provider is set. ClearProvider waits for the
// short hooks in progress (HasEventSink, CardRemoved, DisconnectCurrentCard), not for the
// card-status handler: that runs without the reader context's lock, since it may talk to
// a card for as long as the card takes, and a provider's leaving must not wait for a card.
// So the handler may be called with a provider that is leaving or gone: it must check,
// under the lock that the provider's destruction takes, that pProvider still names it
// before it uses it.
//
// Threads: the watch thread writes the reader names, current index, count, card-present
// flag and hScContextLocal; the logon user interface's threads read them. The scalar
// fields are atomics (read them as plain values); the reader names are read with
// ReaderName()/CurrentReaderName(), which take the lock the watch thread writes them under.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "os/pcsc.h"
#include "base/wintypes.h"

namespace vornik {

class CSampleProvider;  // provider/: the credential provider (its OnConnectStatusChanged)

// What the reader context needs from the provider. Every member may be null (then that
// step is skipped).
struct ProviderHooks {
  // The provider's card-status handler.
  void (*OnConnectStatusChanged)(CSampleProvider* provider) = nullptr;
  // True when the provider has an event sink (_pcpe); insertions and removals are
  // announced only then.
  bool (*HasEventSink)(CSampleProvider* provider) = nullptr;
  // A card was removed: clears the process-wide card-detected flag and ends the current
  // card object's session. Called whether or not the provider has an event sink.
  void (*CardRemoved)() = nullptr;
  // Runs after each notification, outside the reader context's lock: delivers what the
  // handler asked to tell the logon user interface (CredentialsChanged), so that no lock
  // of ours is held while the logon user interface runs.
  void (*DeliverChanges)() = nullptr;
  // After the watch thread was cancelled while a card was present: when the current card
  // object holds a connection, disconnect it leaving the card in place and return the PC/SC
  // status (SCARD_S_SUCCESS when there was nothing to disconnect).
  LONG (*DisconnectCurrentCard)() = nullptr;
};

inline constexpr int kMaxReaders = 10;
inline constexpr int kReaderNameChars = 260;
inline constexpr int kReaderListChars = 2600;
inline constexpr int kScramblingKeyBytes = 32;
// The session id that could not be determined.
inline constexpr DWORD kUnknownSession = 0xFFFFFFFFu;

// The configuration key under HKEY_LOCAL_MACHINE and the removal-policy key.
inline constexpr const wchar_t* kConfigKey = L"SOFTWARE\\Quorvane\\Logon";
inline constexpr const wchar_t* kRemovalPolicyKey =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Removal Policy";

DWORD WINAPI MyThreadProcCardWatch(LPVOID readerContext);

class CReader {
 public:
  CReader();
  ~CReader();
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;

  // --- the notified provider -----------------------------------------------------------
  void SetProviderHooks(const ProviderHooks& hooks);
  void SetProvider(CSampleProvider* provider);
  // Clears the notified provider when it is `provider`.
  void ClearProvider(CSampleProvider* provider);

  // --- configuration store (HKEY_LOCAL_MACHINE\subKey; every result is also in
  // lLastError) ------------------------------------------------------------------------
  // Reads one value into data; *length: buffer size in, bytes read out; *type receives the
  // stored type. scrambled: the value is one of the per-card PIN values (protected for
  // this account, scrambled under the last ATR).
  bool ReadFromRegEx(LPCWSTR subKey, DWORD* type, BYTE* data, DWORD* length, LPCWSTR valueName,
                     bool scrambled);
  // Writes length bytes of data as one value of the given type; creates the key when
  // missing. scrambled: scramble under the last ATR, then protect for this account.
  bool WriteToRegEx(LPCWSTR subKey, DWORD type, const BYTE* data, DWORD length,
                    LPCWSTR valueName, bool scrambled);
  // The card-family path value of card type 1 to 6 (data: at least 10 bytes).
  bool GetTypePath(BYTE cardType, BYTE* data, DWORD* length);
  // The automatic PIN (data: at least 10 bytes; *length 0 when there is none). A PIN the
  // administrator stored in the clear is replaced by its protected form on this read.
  bool GetAutoPIN(BYTE* data, DWORD* length);

  // --- reader watch thread -------------------------------------------------------------
  // Starts the watch thread, or keeps the one running; the caller then waits for
  // hStartEvent (set after the first scan).
  void StartWatchThread();
  // Cancels the watch thread's blocking call and waits (bounded) for it to end. true.
  bool EndWatchThread();
  // (Re)establishes hScContext; list must be false (no listing is done). false when no
  // context could be established.
  bool ListReaders(bool list);
  // True when no watch thread runs this object's code any more: none was started, or the
  // last one has returned (not merely been asked to end). A thread asked to end that has
  // not is cancelled once more (a cancel that came between two of its waits is lost).
  bool WatchThreadEnded();
  // Waits for the start event; false on timeout or when no thread was ever started.
  bool WaitForStartEvent(DWORD milliseconds);
  // Counts the card and reader events the watch thread has announced (insertions,
  // removals, reader-list changes); counted before the notification of each. A card-status
  // handler that worked without a lock compares it to tell that what it found is stale.
  DWORD CardEvents() const { return dwCardEvents_; }

  // The name of reader slot index (0 to 9), false when the slot is empty or out of range.
  bool ReaderName(int index, std::wstring& name) const;
  // The name of the reader at the current reader index; false when the index is -1 (no
  // card inserted), which every caller treats as a failed connection.
  bool CurrentReaderName(std::wstring& name) const;

  // --- removal-policy tracking ----------------------------------------------------------
  bool UpdateActivityCount();
  bool StartPureWindowsCardTracking(DWORD sessionId);

  // --- scrambling key: the ATR of the card detected last -------------------------------
  // Card-type detection copies the ATR here (at most 32 bytes are kept).
  void SetLastATR(const BYTE* atr, int length);
  // Copies the key into out (32 bytes) and returns its length (0: no card detected yet).
  int GetLastATR(BYTE* out) const;

  // --- fields --------------------------------------------------------------------------
  std::atomic<CSampleProvider*> pProvider{nullptr};
  // The context shared by all card objects (0 while none). Establish into a local and
  // store it, never through its address.
  std::atomic<SCARDCONTEXT> hScContext{0};
  // The watch thread's own context, published so that EndWatchThread can cancel its wait.
  std::atomic<SCARDCONTEXT> hScContextLocal{0};
  // Reader names of the last listing (written under readerLock_; read with ReaderName).
  WCHAR wsReaderNames[kMaxReaders][kReaderNameChars];
  // Slot of the reader that holds the last inserted card; -1 after a removal or while no
  // reader is listed.
  std::atomic<LONG> iCurrentReader{-1};
  std::atomic<DWORD> dwReaderCount{0};
  // 1 between a card's insertion and its removal as seen by the watch thread.
  std::atomic<DWORD> dwCardPresent{0};
  HANDLE hWatchThread = nullptr;
  // Manual-reset events private to this process: set after the first scan, and when the
  // thread ends after a cancel.
  HANDLE hStartEvent = nullptr;
  HANDLE hEndEvent = nullptr;
  std::atomic<DWORD> dwActivityCount{0};
  char sTrace[260];
  // Status of the last registry or resource-manager call made through this object.
  std::atomic<LONG> lLastError{0};
  DWORD dwWatchThreadId = 0;

 private:
  friend DWORD WINAPI MyThreadProcCardWatch(LPVOID readerContext);
  // One run of the watch thread and its steps (reader.cpp).
  class Watcher;

  bool OpenForRead(const char* caller, LPCWSTR subKey, LPCWSTR hiveFile, HKEY* key);
  // Under threadLock_: true when no thread is held (a returned one's handle is closed).
  bool ThreadGoneLocked();
  void Notify(bool needsEventSink);
  void CardRemoved();
  DWORD WatchLoop();
  // Sleeps up to milliseconds; false when an end was asked for (at once or meanwhile).
  bool PauseUnlessStopped(DWORD milliseconds);
  void StoreReaderNames(const SCARD_READERSTATEW* states, DWORD count);

  // The scrambling key: length + ATR bytes.
  mutable std::mutex keyLock_;
  int iLastATRlen_ = 0;
  BYTE ucLastATR_[kScramblingKeyBytes] = {};

  mutable std::mutex readerLock_;
  ProviderHooks hooks_;
  std::recursive_mutex notifyLock_;

  // The watch thread's own handle and stop flag; threadLock_ orders start and end.
  std::mutex threadLock_;
  HANDLE hThreadOwn_ = nullptr;
  HANDLE hStopEvent_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::atomic<DWORD> dwCardEvents_{0};
  // Set by a failed UpdateActivityCount: no removal-policy value is written from it.
  std::atomic<bool> activityStale_{false};
};

}  // namespace vornik
