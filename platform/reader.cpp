// The reader context: its construction, the notified provider, the shared context
// (ListReaders), the reader watch thread and its start and end.
#include "platform/reader.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "os/debug_output.h"
#include "os/events.h"
#include "os/thread.h"
#include "os/time.h"
#include "platform/log.h"

namespace vornik {

namespace {

constexpr DWORD kRetryMs = 500;
// How long EndWatchThread waits for the thread, re-sending the cancel meanwhile (a cancel
// that arrives between two waits is not remembered by the resource manager).
constexpr DWORD kEndWaitMs = 300;
constexpr DWORD kCancelRepeatMs = 25;
// How long a start waits for a thread that was asked to end and has not yet.
constexpr DWORD kStartWaitMs = 5000;

unsigned Hex(LONG status) { return static_cast<unsigned>(status); }

// Fills the records from a reader multi-string: slot i gets the i-th reader or the
// plug-and-play pseudo-reader. Returns the number of readers taken (at most 10).
DWORD BuildStates(const WCHAR* list, bool listed, SCARD_READERSTATEW* states, bool keepStates) {
  DWORD count = 0;
  const WCHAR* p = list;
  for (int i = 0; i < kMaxReaders; ++i) {
    const DWORD current = keepStates ? states[i].dwCurrentState : 0;
    const DWORD event = keepStates ? states[i].dwEventState : 0;
    states[i] = SCARD_READERSTATEW{};
    if (listed && *p != L'\0') {
      states[i].szReader = p;
      p += std::wcslen(p) + 1;
      ++count;
    } else {
      states[i].szReader = os::kPnPNotification;
    }
    states[i].dwCurrentState = current;
    states[i].dwEventState = event;
  }
  return count;
}

void MakeAllPseudo(SCARD_READERSTATEW* states) {
  for (int i = 0; i < kMaxReaders; ++i) {
    states[i] = SCARD_READERSTATEW{};
    states[i].szReader = os::kPnPNotification;
  }
}

void CopyEventToCurrent(SCARD_READERSTATEW* states) {
  for (int i = 0; i < kMaxReaders; ++i) states[i].dwCurrentState = states[i].dwEventState;
}

}  // namespace

CReader::CReader() {
  std::memset(wsReaderNames, 0, sizeof(wsReaderNames));
  std::memset(sTrace, 0, sizeof(sTrace));
}

CReader::~CReader() {
  EndWatchThread();
  if (hThreadOwn_ != nullptr) {
    // A thread that did not end: it keeps running on this object; leave its handles.
    return;
  }
  if (hStartEvent != nullptr) CloseHandle(hStartEvent);
  if (hEndEvent != nullptr) CloseHandle(hEndEvent);
  if (hStopEvent_ != nullptr) CloseHandle(hStopEvent_);
  hStartEvent = hEndEvent = hStopEvent_ = nullptr;
  const SCARDCONTEXT shared = hScContext.exchange(0);
  if (shared != 0) os::Pcsc().SCardReleaseContext(shared);
  pProvider = nullptr;
}

// --- the notified provider ---------------------------------------------------------------

void CReader::SetProviderHooks(const ProviderHooks& hooks) {
  std::lock_guard<std::recursive_mutex> lock(notifyLock_);
  hooks_ = hooks;
}

void CReader::SetProvider(CSampleProvider* provider) {
  std::lock_guard<std::recursive_mutex> lock(notifyLock_);
  pProvider = provider;
}

void CReader::ClearProvider(CSampleProvider* provider) {
  std::lock_guard<std::recursive_mutex> lock(notifyLock_);
  CSampleProvider* expected = provider;
  pProvider.compare_exchange_strong(expected, nullptr);
}

void CReader::Notify(bool needsEventSink) {
  void (*handler)(CSampleProvider*) = nullptr;
  void (*deliver)() = nullptr;
  CSampleProvider* provider = nullptr;
  {
    // Held while the provider is asked for its sink (ClearProvider waits for that), not
    // through the handler: the handler may talk to a card for as long as the card takes,
    // and the provider's leaving must not wait for it. The handler checks the provider
    // again under its own lock before it uses it.
    std::lock_guard<std::recursive_mutex> lock(notifyLock_);
    provider = pProvider;
    if (provider == nullptr || hooks_.OnConnectStatusChanged == nullptr) return;
    if (needsEventSink && hooks_.HasEventSink != nullptr && !hooks_.HasEventSink(provider))
      return;
    handler = hooks_.OnConnectStatusChanged;
    deliver = hooks_.DeliverChanges;
  }
  handler(provider);
  if (deliver != nullptr) deliver();
}

void CReader::CardRemoved() {
  std::lock_guard<std::recursive_mutex> lock(notifyLock_);
  if (hooks_.CardRemoved != nullptr) hooks_.CardRemoved();
}

// --- reader names and scrambling key -----------------------------------------------------

bool CReader::ReaderName(int index, std::wstring& name) const {
  if (index < 0 || index >= kMaxReaders) return false;
  std::lock_guard<std::mutex> lock(readerLock_);
  const WCHAR* slot = wsReaderNames[index];
  const size_t n = wcsnlen(slot, kReaderNameChars);
  if (n == 0) return false;
  name.assign(slot, n);
  return true;
}

bool CReader::CurrentReaderName(std::wstring& name) const {
  const LONG index = iCurrentReader;
  if (index < 0 || index >= static_cast<LONG>(dwReaderCount)) return false;
  return ReaderName(static_cast<int>(index), name);
}

void CReader::StoreReaderNames(const SCARD_READERSTATEW* states, DWORD count) {
  std::lock_guard<std::mutex> lock(readerLock_);
  for (DWORD i = 0; i < static_cast<DWORD>(kMaxReaders); ++i) {
    WCHAR* slot = wsReaderNames[i];
    std::memset(slot, 0, sizeof(wsReaderNames[i]));
    if (i < count) {
      const size_t n = wcsnlen(states[i].szReader, kReaderNameChars - 1);
      std::wmemcpy(slot, states[i].szReader, n);
    }
  }
}

void CReader::SetLastATR(const BYTE* atr, int length) {
  std::lock_guard<std::mutex> lock(keyLock_);
  if (atr == nullptr || length < 0) length = 0;
  if (length > kScramblingKeyBytes) length = kScramblingKeyBytes;
  std::memset(ucLastATR_, 0, sizeof(ucLastATR_));
  if (length > 0) std::memcpy(ucLastATR_, atr, static_cast<size_t>(length));
  iLastATRlen_ = length;
}

int CReader::GetLastATR(BYTE* out) const {
  std::lock_guard<std::mutex> lock(keyLock_);
  std::memcpy(out, ucLastATR_, sizeof(ucLastATR_));
  return iLastATRlen_;
}

// --- the shared context -------------------------------------------------------------------

bool CReader::ListReaders(bool /*list: always false; nothing is listed*/) {
  os::PcscApi& pcsc = os::Pcsc();
  const SCARDCONTEXT old = hScContext.exchange(0);
  if (old != 0) lLastError = pcsc.SCardReleaseContext(old);

  SCARDCONTEXT context = 0;
  LONG rc = pcsc.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  lLastError = rc;
  if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_SERVICE) {
    char trace[sizeof(sTrace)];
    std::snprintf(trace, sizeof(trace), "SCardEstablishContext failed.. Error Code:0x%08x\n",
                  Hex(rc));
    {
      std::lock_guard<std::mutex> lock(readerLock_);
      std::memcpy(sTrace, trace, sizeof(sTrace));
    }
    WriteLog(trace);
    return false;
  }
  // The smart-card service is not running yet: five more tries.
  for (int attempt = 0; rc == SCARD_E_NO_SERVICE && attempt < 5; ++attempt) {
    WriteLog("No service running - waiting 1 sec and retry!");
    Sleep(500);
    rc = pcsc.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    lLastError = rc;
    if (rc == SCARD_S_SUCCESS) break;
    Sleep(500);
  }
  if (rc != SCARD_S_SUCCESS) return false;
  hScContext = context;
  WriteLog("ListReaders completed successfully!");
  return true;
}

// --- start and end of the watch thread ---------------------------------------------------

void CReader::StartWatchThread() {
  WriteLog("Start Watch Thread!");
  std::lock_guard<std::mutex> lock(threadLock_);
  if (hStartEvent == nullptr) {
    hStartEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hStartEvent == nullptr) WriteLog("CreateMutex in StartWatchThread failed!");
  }
  if (hStopEvent_ == nullptr) hStopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The end event exists before the thread does: the thread reads the handle when it ends.
  if (hEndEvent == nullptr) hEndEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  if (hThreadOwn_ != nullptr) {
    if (WaitForSingleObject(hThreadOwn_, 0) == WAIT_TIMEOUT) {
      if (!stopRequested_) {
        // One thread is running and stays: its start event is set after its first scan.
        hWatchThread = hThreadOwn_;
        return;
      }
      // Asked to end and not gone yet (inside the handler): wait for it, bounded.
      if (WaitForSingleObject(hThreadOwn_, kStartWaitMs) == WAIT_TIMEOUT) {
        WriteLog("StartWatchThread: the previous watch thread has not ended; no thread started");
        return;
      }
    }
    CloseHandle(hThreadOwn_);
    hThreadOwn_ = nullptr;
  }

  if (hStartEvent != nullptr) ResetEvent(hStartEvent);
  if (hStopEvent_ != nullptr) ResetEvent(hStopEvent_);
  if (hEndEvent != nullptr) ResetEvent(hEndEvent);
  stopRequested_ = false;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, MyThreadProcCardWatch, this, 0, &id);
  if (thread == nullptr) {
    WriteLogF("CreateThread faied; error: %08x", static_cast<unsigned>(GetLastError()));
    hWatchThread = nullptr;
    return;
  }
  hThreadOwn_ = thread;
  hWatchThread = thread;
  dwWatchThreadId = id;
}

bool CReader::ThreadGoneLocked() {
  if (hThreadOwn_ == nullptr) return true;
  if (WaitForSingleObject(hThreadOwn_, 0) != WAIT_OBJECT_0) return false;
  CloseHandle(hThreadOwn_);
  hThreadOwn_ = nullptr;
  return true;
}

bool CReader::EndWatchThread() {
  std::lock_guard<std::mutex> lock(threadLock_);
  if (ThreadGoneLocked()) {
    // None, or ended by itself (its context was cancelled by someone else).
    hWatchThread = nullptr;
    return true;
  }
  WriteLog("Start EndWatchThread()!");
  if (hEndEvent == nullptr) {
    hEndEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hEndEvent == nullptr) WriteLog("CreateMutex in EndWatchThread failed!");
  }
  if (hEndEvent != nullptr) ResetEvent(hEndEvent);

  stopRequested_ = true;
  if (hStopEvent_ != nullptr) SetEvent(hStopEvent_);

  if (GetCurrentThreadId() == dwWatchThreadId) {
    // Asked from the watch thread itself (inside the handler): it ends when the handler
    // returns; there is nothing to wait for here.
    hWatchThread = nullptr;
    WriteLog("EndWatchThread() passed!");
    return true;
  }

  bool ended = false;
  bool cancelFailed = false;
  for (DWORD waited = 0; waited < kEndWaitMs; waited += kCancelRepeatMs) {
    const SCARDCONTEXT context = hScContextLocal;
    if (context != 0 && os::Pcsc().SCardCancel(context) != SCARD_S_SUCCESS) {
      cancelFailed = true;
    }
    if (WaitForSingleObject(hThreadOwn_, kCancelRepeatMs) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
  }
  if (ended) {
    CloseHandle(hThreadOwn_);
    hThreadOwn_ = nullptr;
  } else {
    if (cancelFailed) WriteLog("CReader::EndWatchThread(): SCardCancel failed!");
    WriteLog("EndWatchThread: the watch thread has not ended within 300 ms; it ends by itself");
  }
  hWatchThread = nullptr;
  WriteLog("EndWatchThread() passed!");
  return true;
}

bool CReader::WatchThreadEnded() {
  std::lock_guard<std::mutex> lock(threadLock_);
  if (ThreadGoneLocked()) return true;
  if (stopRequested_) {
    const SCARDCONTEXT context = hScContextLocal;
    if (context != 0) os::Pcsc().SCardCancel(context);
  }
  return false;
}

bool CReader::WaitForStartEvent(DWORD milliseconds) {
  HANDLE event = hStartEvent;
  return event != nullptr && WaitForSingleObject(event, milliseconds) == WAIT_OBJECT_0;
}

bool CReader::PauseUnlessStopped(DWORD milliseconds) {
  if (stopRequested_) return false;
  HANDLE stop = hStopEvent_;
  if (stop == nullptr) {
    Sleep(milliseconds);
  } else if (WaitForSingleObject(stop, milliseconds) == WAIT_OBJECT_0) {
    return false;
  }
  return !stopRequested_;
}

// --- the watch thread ----------------------------------------------------------------------

DWORD WINAPI MyThreadProcCardWatch(LPVOID readerContext) {
  return static_cast<CReader*>(readerContext)->WatchLoop();
}

DWORD CReader::WatchLoop() {
  os::PcscApi& pcsc = os::Pcsc();
  OutputDebugStringW(L"MyThreadProcCardWatch\n");
  // The card-present flag and the current reader index keep what was known until the first
  // scan below has looked: a restarted thread must not report a card gone that is there.

  SCARD_READERSTATEW states[kMaxReaders];
  MakeAllPseudo(states);
  WCHAR list[kReaderListChars];
  bool inserted[kMaxReaders] = {};
  // Slots that held a card at the first scan and have not been looked at since: the
  // card-present flag kept from before may stand for that card, so its leaving before the
  // first pass is a removal although no insertion was announced.
  bool atStart[kMaxReaders] = {};
  bool readerSeen = false;
  SCARDCONTEXT context = 0;

  // Ends the thread after a cancel or an end request (exit code 1).
  auto finishCancelled = [&]() -> DWORD {
    CopyEventToCurrent(states);
    if (dwCardPresent == 1) {
      LONG rc = SCARD_S_SUCCESS;
      {
        std::lock_guard<std::recursive_mutex> lock(notifyLock_);
        if (hooks_.DisconnectCurrentCard != nullptr) rc = hooks_.DisconnectCurrentCard();
      }
      if (rc != SCARD_S_SUCCESS) {
        WriteLogF("Failed SCardDisconnect (after Cancel) in MyThreadProcCardWatch with error: 0x%08x",
                  Hex(rc));
      }
    }
    if (context != 0) {
      const LONG rc = pcsc.SCardReleaseContext(context);
      if (rc != SCARD_S_SUCCESS) {
        WriteLogF("Failed SCardReleaseContext (after Cancel) in MyThreadProcCardWatch with error: 0x%08x",
                  Hex(rc));
      }
    }
    hScContextLocal = 0;
    WriteLog("MyThreadProcCardWatch: Thread cancelled!");
    if (hEndEvent != nullptr) SetEvent(hEndEvent);
    return 1;
  };

  // Establishes the thread's context, retrying every 500 ms until an end is asked for.
  auto establish = [&](bool again) -> bool {
    for (;;) {
      if (stopRequested_) return false;
      const LONG rc = pcsc.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
      if (rc == SCARD_S_SUCCESS) break;
      context = 0;
      if (again) {
        WriteLogF("Failed SCardEstablishContext II (local) in MyThreadProcCardWatch with error: "
                  "0x%08x; endless loop",
                  Hex(rc));
      } else {
        WriteLogF("Failed SCardEstablishContext (local) in MyThreadProcCardWatch with error: "
                  "0x%08x; endless loop",
                  Hex(rc));
      }
      if (!PauseUnlessStopped(kRetryMs)) return false;
    }
    hScContextLocal = context;
    return true;
  };

  auto listReaders = [&](LONG* status) -> bool {
    DWORD chars = kReaderListChars;
    list[0] = L'\0';
    list[1] = L'\0';
    *status = pcsc.SCardListReadersW(context, nullptr, list, &chars);
    if (*status != SCARD_S_SUCCESS) {
      list[0] = L'\0';
      list[1] = L'\0';
      return false;
    }
    list[kReaderListChars - 2] = L'\0';
    list[kReaderListChars - 1] = L'\0';
    return true;
  };

  if (!establish(false)) {
    return finishCancelled();
  }

  // First scan: the readers as they are now, without events.
  LONG rc = SCARD_S_SUCCESS;
  bool listed = listReaders(&rc);
  if (!listed) {
    WriteLogF("Failed SCardListReaders I (local) in MyThreadProcCardWatch with error: 0x%08x",
              Hex(rc));
  }
  DWORD count = BuildStates(list, listed, states, false);
  dwReaderCount = count;
  StoreReaderNames(states, count);
  rc = count > 0 ? pcsc.SCardGetStatusChangeW(context, 0, states, count) : SCARD_S_SUCCESS;
  if (rc == SCARD_E_CANCELLED) {
    pcsc.SCardReleaseContext(context);
    hScContextLocal = 0;
    WriteLog("MyThreadProcCardWatch 0: Thread cancelled unexpectedly!");
    return 0;
  }
  if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
    WriteLogF("Failed SCardGetStatusChange (local) in MyThreadProcCardWatch with error: 0x%08x",
              Hex(rc));
  }
  readerSeen = count > 0;
  CopyEventToCurrent(states);
  // A card-present flag kept from before that no reader confirms is cleared now; a card
  // that is there is announced (and the flag set) by the loop's first pass, whose inserted
  // flags are clear.
  bool present = false;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD state = states[i].dwEventState;
    atStart[i] = (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
    present = present || atStart[i];
  }
  if (!present) {
    iCurrentReader = -1;
    dwCardPresent = 0;
  }
  if (hStartEvent != nullptr) SetEvent(hStartEvent);

  // More than one slot may change in one wake-up; the scan acts on one, and the next pass
  // looks again at once instead of waiting for another event.
  bool pending = false;
  for (;;) {
    if (stopRequested_) return finishCancelled();
    const LONG wait = pcsc.SCardGetStatusChangeW(context, pending ? 0 : INFINITE, states,
                                                 kMaxReaders);
    pending = false;
    if (wait == SCARD_E_CANCELLED || stopRequested_) return finishCancelled();
    CopyEventToCurrent(states);

    listed = listReaders(&rc);
    if (!listed) {
      WriteLogF("Failed SCardListReaders II (local) in MyThreadProcCardWatch with error: 0x%08x",
                Hex(rc));
      for (bool& f : inserted) f = false;
      for (bool& f : atStart) f = false;
      MakeAllPseudo(states);
      iCurrentReader = -1;
      dwReaderCount = 0;
      dwCardPresent = 0;
      StoreReaderNames(states, 0);
      readerSeen = false;
      ++dwCardEvents_;
      Notify(false);
    } else {
      count = BuildStates(list, true, states, true);
      StoreReaderNames(states, count);
      dwReaderCount = count;
      if (!readerSeen && count != 0) {
        WriteLog("New Reader detected!");
        readerSeen = true;
        ++dwCardEvents_;
        Notify(false);
      }
    }

    int acted = -1;
    for (int i = 0; i < kMaxReaders; ++i) {
      const DWORD event = states[i].dwEventState;
      const bool insertion = (event & SCARD_STATE_PRESENT) != 0 &&
                             (event & SCARD_STATE_MUTE) == 0 && !inserted[i];
      const bool removal = (event & SCARD_STATE_EMPTY) != 0 && (inserted[i] || atStart[i]);
      if (acted >= 0) {
        if (insertion || removal) pending = true;
        continue;
      }
      if (insertion || removal) atStart[i] = false;
      if (insertion) {
        iCurrentReader = i;
        inserted[i] = true;
        dwCardPresent = 1;
        ++dwCardEvents_;
        OutputDebugStringW(L"A card has been inserted!\n");
        WriteLog("Token Insertion");
        Notify(true);
        acted = i;
      } else if (removal) {
        iCurrentReader = -1;
        dwCardPresent = 0;
        inserted[i] = false;
        ++dwCardEvents_;
        CardRemoved();
        OutputDebugStringW(L"Card has been removed!\n");
        WriteLog("Token Removal");
        Notify(true);
        acted = i;
      }
    }

    if (wait == SCARD_S_SUCCESS || wait == SCARD_E_TIMEOUT) continue;

    // Any other answer: rebuild the context and the records.
    OutputDebugStringW(L"SCardGetStatusChange reported an error!\n");
    WriteLogF("SCardGetStatusChange error: 0x%08x", Hex(wait));
    if (pcsc.SCardCancel(context) != SCARD_S_SUCCESS) {
      OutputDebugStringW(L"Failed SCardCancel in MyThreadProcCardWatch\n");
    }
    if (pcsc.SCardReleaseContext(context) != SCARD_S_SUCCESS) {
      OutputDebugStringW(L"Failed SCardReleaseContext in MyThreadProcCardWatch\n");
    } else {
      hScContextLocal = 0;
    }
    context = 0;
    if (!establish(true)) {
      return finishCancelled();
    }
    if (!listReaders(&rc)) {
      OutputDebugStringW(L"Failed SCardListReaders (local) in MyThreadProcCardWatch!\n");
      WriteLog("Failed SCardListReaders (hScContextLocal) in MyThreadProcCardWatch!");
      iCurrentReader = -1;
      dwCardPresent = 0;
      WriteLogW(L"Reader has been removed!");
      ++dwCardEvents_;
      Notify(false);
      for (bool& f : inserted) f = false;
      for (bool& f : atStart) f = false;
      MakeAllPseudo(states);
      StoreReaderNames(states, 0);
      readerSeen = false;
      dwReaderCount = 0;
    } else {
      count = BuildStates(list, true, states, false);
      StoreReaderNames(states, count);
      dwReaderCount = count;
      if (count > 0) readerSeen = true;
      ListReaders(false);
      pcsc.SCardGetStatusChangeW(context, 0, states, kMaxReaders);
      CopyEventToCurrent(states);
      // What changed during the outage is looked at now, not at the next event.
      pending = true;
    }
  }
}

}  // namespace vornik
