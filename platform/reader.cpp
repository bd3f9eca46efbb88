// The reader context: its construction, the notified provider, the shared context
// (ListReaders), the reader watch thread and its start and end.
#include "platform/reader.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "os/debug_output.h"
#include "os/events.h"
#include "os/handles.h"
#include "os/pcsc_call.h"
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

// Every slot the plug-and-play pseudo-reader, without states.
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
  if (shared != 0) PCSC_CALL(SCardReleaseContext, shared);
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
  if (old != 0) lLastError = PCSC_CALL_ON(pcsc, SCardReleaseContext, old).status;

  // Quiet establishing: a failure has its own text, a missing service its retries.
  os::ScopedContext context(pcsc);
  LONG rc = context.Establish(SCARD_SCOPE_USER, os::PcscLog::kNone).status;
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
    rc = context.Establish(SCARD_SCOPE_USER, os::PcscLog::kNone).status;
    lLastError = rc;
    if (rc == SCARD_S_SUCCESS) break;
    Sleep(500);
  }
  if (rc != SCARD_S_SUCCESS) return false;
  hScContext = context.release();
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
    // Quiet: a failed cancel has its own line below when the thread does not end, and the
    // thread may just have released the context it published.
    const SCARDCONTEXT context = hScContextLocal;
    if (context != 0 && !PCSC_CALL_QUIET(SCardCancel, context)) cancelFailed = true;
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
    // Quiet: the thread may just have released the context it published.
    const SCARDCONTEXT context = hScContextLocal;
    if (context != 0) PCSC_CALL_QUIET(SCardCancel, context);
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

// One run of the watch thread: its context (owned here, published in hScContextLocal for
// EndWatchThread's cancel), the reader records of its waits and what it has announced per
// slot. Lives on the thread's stack; every step below runs on the watch thread.
class CReader::Watcher {
 public:
  explicit Watcher(CReader& reader) : r_(reader), api_(os::Pcsc()), ctx_(api_) {
    MakeAllPseudo(states_);
  }
  DWORD Run();

 private:
  // Establishes the context, retrying every 500 ms until an end is asked for. again: the
  // context is re-established after a failed wait (its own log text).
  bool Establish(bool again);
  // Lists the readers into list_ (an empty list on failure).
  os::PcscResult ListReaderNames();
  // Builds the records from list_ (listed: list_ holds the readers; keepStates: each slot
  // keeps its current and event state) and publishes the names and the count.
  DWORD TakeReaders(bool listed, bool keepStates);
  os::PcscResult Wait(DWORD timeout, DWORD count);
  // The readers as they are at the start, without events: a card-present flag kept from
  // before that no reader confirms is cleared. false when the wait was cancelled.
  bool FirstScan();
  // After a wake-up: the readers listed again, the first one after none announced.
  void HandleReaderChanges();
  // Announces the first insertion or removal among the slots; further ones are left
  // pending for the next pass.
  void HandleCardChanges();
  // After a failed wait: a new context and new records. false when an end was asked for.
  bool Recover(LONG wait);
  // No reader could be listed: no slot holds a card, no reader is known, and it is
  // announced.
  void ForgetReaders();
  // Counts the event and notifies the provider.
  void Announce(bool needsEventSink);
  // Releases the context; its status (the caller writes its own text on a failure).
  os::PcscResult ReleaseContext();
  // Ends the thread after a cancel or an end request (exit code 1).
  DWORD FinishCancelled();

  CReader& r_;
  os::PcscApi& api_;
  os::ScopedContext ctx_;
  SCARD_READERSTATEW states_[kMaxReaders];
  WCHAR list_[kReaderListChars];
  bool inserted_[kMaxReaders] = {};
  // Slots that held a card at the first scan and have not been looked at since: the
  // card-present flag kept from before may stand for that card, so its leaving before the
  // first pass is a removal although no insertion was announced.
  bool atStart_[kMaxReaders] = {};
  bool readerSeen_ = false;
  // More than one slot may change in one wake-up; a pass acts on one, and the next looks
  // again at once instead of waiting for another event.
  bool pending_ = false;
};

DWORD CReader::WatchLoop() {
  Watcher watcher(*this);
  return watcher.Run();
}

DWORD CReader::Watcher::Run() {
  OutputDebugStringW(L"MyThreadProcCardWatch\n");
  // The card-present flag and the current reader index keep what was known until the first
  // scan has looked: a restarted thread must not report a card gone that is there.
  if (!Establish(false)) return FinishCancelled();
  if (!FirstScan()) return 0;
  if (r_.hStartEvent != nullptr) SetEvent(r_.hStartEvent);

  for (;;) {
    if (r_.stopRequested_) return FinishCancelled();
    const LONG wait = Wait(pending_ ? 0 : INFINITE, kMaxReaders).status;
    pending_ = false;
    if (wait == SCARD_E_CANCELLED || r_.stopRequested_) return FinishCancelled();
    CopyEventToCurrent(states_);
    HandleReaderChanges();
    HandleCardChanges();
    if (wait == SCARD_S_SUCCESS || wait == SCARD_E_TIMEOUT) continue;
    if (!Recover(wait)) return FinishCancelled();
  }
}

bool CReader::Watcher::Establish(bool again) {
  for (;;) {
    if (r_.stopRequested_) return false;
    const os::PcscResult r = ctx_.Establish(SCARD_SCOPE_USER, os::PcscLog::kNone);
    if (r) break;
    if (again) {
      WriteLogF("Failed SCardEstablishContext II (local) in MyThreadProcCardWatch with error: "
                "0x%08x; endless loop",
                Hex(r.status));
    } else {
      WriteLogF("Failed SCardEstablishContext (local) in MyThreadProcCardWatch with error: "
                "0x%08x; endless loop",
                Hex(r.status));
    }
    if (!r_.PauseUnlessStopped(kRetryMs)) return false;
  }
  r_.hScContextLocal = ctx_.get();
  return true;
}

os::PcscResult CReader::Watcher::ListReaderNames() {
  DWORD chars = kReaderListChars;
  list_[0] = L'\0';
  list_[1] = L'\0';
  // Quiet: every caller writes its own text (no reader at all is a normal answer).
  const os::PcscResult r =
      PCSC_CALL_QUIET_ON(api_, SCardListReadersW, ctx_.get(), nullptr, list_, &chars);
  if (!r) {
    list_[0] = L'\0';
    list_[1] = L'\0';
    return r;
  }
  list_[kReaderListChars - 2] = L'\0';
  list_[kReaderListChars - 1] = L'\0';
  return r;
}

DWORD CReader::Watcher::TakeReaders(bool listed, bool keepStates) {
  const DWORD count = BuildStates(list_, listed, states_, keepStates);
  r_.StoreReaderNames(states_, count);
  r_.dwReaderCount = count;
  return count;
}

os::PcscResult CReader::Watcher::Wait(DWORD timeout, DWORD count) {
  // Quiet: a cancel is the normal end, and the callers write their own text on a failure.
  return PCSC_CALL_QUIET_ON(api_, SCardGetStatusChangeW, ctx_.get(), timeout, states_, count);
}

bool CReader::Watcher::FirstScan() {
  const os::PcscResult listing = ListReaderNames();
  if (!listing) {
    WriteLogF("Failed SCardListReaders I (local) in MyThreadProcCardWatch with error: 0x%08x",
              Hex(listing.status));
  }
  const DWORD count = TakeReaders(listing.ok(), false);
  const LONG rc = count > 0 ? Wait(0, count).status : SCARD_S_SUCCESS;
  if (rc == SCARD_E_CANCELLED) {
    ctx_.reset();
    r_.hScContextLocal = 0;
    WriteLog("MyThreadProcCardWatch 0: Thread cancelled unexpectedly!");
    return false;
  }
  if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
    WriteLogF("Failed SCardGetStatusChange (local) in MyThreadProcCardWatch with error: 0x%08x",
              Hex(rc));
  }
  readerSeen_ = count > 0;
  CopyEventToCurrent(states_);
  // A card that is there is announced (and the flag set) by the loop's first pass, whose
  // inserted flags are clear.
  bool present = false;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD state = states_[i].dwEventState;
    atStart_[i] = (state & SCARD_STATE_PRESENT) != 0 && (state & SCARD_STATE_MUTE) == 0;
    present = present || atStart_[i];
  }
  if (!present) {
    r_.iCurrentReader = -1;
    r_.dwCardPresent = 0;
  }
  return true;
}

void CReader::Watcher::HandleReaderChanges() {
  const os::PcscResult listing = ListReaderNames();
  if (!listing) {
    WriteLogF("Failed SCardListReaders II (local) in MyThreadProcCardWatch with error: 0x%08x",
              Hex(listing.status));
    ForgetReaders();
    return;
  }
  const DWORD count = TakeReaders(true, true);
  if (!readerSeen_ && count != 0) {
    WriteLog("New Reader detected!");
    readerSeen_ = true;
    Announce(false);
  }
}

void CReader::Watcher::HandleCardChanges() {
  bool acted = false;
  for (int i = 0; i < kMaxReaders; ++i) {
    const DWORD event = states_[i].dwEventState;
    const bool insertion = (event & SCARD_STATE_PRESENT) != 0 && (event & SCARD_STATE_MUTE) == 0 &&
                           !inserted_[i];
    const bool removal = (event & SCARD_STATE_EMPTY) != 0 && (inserted_[i] || atStart_[i]);
    if (!insertion && !removal) continue;
    if (acted) {
      pending_ = true;
      continue;
    }
    acted = true;
    atStart_[i] = false;
    if (insertion) {
      r_.iCurrentReader = i;
      inserted_[i] = true;
      r_.dwCardPresent = 1;
      ++r_.dwCardEvents_;
      OutputDebugStringW(L"A card has been inserted!\n");
      WriteLog("Token Insertion");
      r_.Notify(true);
    } else {
      r_.iCurrentReader = -1;
      r_.dwCardPresent = 0;
      inserted_[i] = false;
      ++r_.dwCardEvents_;
      r_.CardRemoved();
      OutputDebugStringW(L"Card has been removed!\n");
      WriteLog("Token Removal");
      r_.Notify(true);
    }
  }
}

bool CReader::Watcher::Recover(LONG wait) {
  OutputDebugStringW(L"SCardGetStatusChange reported an error!\n");
  WriteLogF("SCardGetStatusChange error: 0x%08x", Hex(wait));
  // Quiet: the failures of the cancel and the release have their own texts.
  if (!PCSC_CALL_QUIET_ON(api_, SCardCancel, ctx_.get())) {
    OutputDebugStringW(L"Failed SCardCancel in MyThreadProcCardWatch\n");
  }
  if (!ReleaseContext()) {
    OutputDebugStringW(L"Failed SCardReleaseContext in MyThreadProcCardWatch\n");
  } else {
    r_.hScContextLocal = 0;
  }
  if (!Establish(true)) return false;
  if (!ListReaderNames()) {
    OutputDebugStringW(L"Failed SCardListReaders (local) in MyThreadProcCardWatch!\n");
    WriteLog("Failed SCardListReaders (hScContextLocal) in MyThreadProcCardWatch!");
    WriteLogW(L"Reader has been removed!");
    ForgetReaders();
    return true;
  }
  const DWORD count = TakeReaders(true, false);
  if (count > 0) readerSeen_ = true;
  r_.ListReaders(false);
  PCSC_CALL_ON(api_, SCardGetStatusChangeW, ctx_.get(), 0, states_, kMaxReaders);
  CopyEventToCurrent(states_);
  // What changed during the outage is looked at now, not at the next event.
  pending_ = true;
  return true;
}

void CReader::Watcher::ForgetReaders() {
  for (bool& f : inserted_) f = false;
  for (bool& f : atStart_) f = false;
  r_.iCurrentReader = -1;
  r_.dwCardPresent = 0;
  TakeReaders(false, false);  // every slot the pseudo-reader, no names, count 0
  readerSeen_ = false;
  Announce(false);
}

void CReader::Watcher::Announce(bool needsEventSink) {
  ++r_.dwCardEvents_;
  r_.Notify(needsEventSink);
}

os::PcscResult CReader::Watcher::ReleaseContext() {
  return PCSC_CALL_QUIET_ON(api_, SCardReleaseContext, ctx_.release());
}

DWORD CReader::Watcher::FinishCancelled() {
  CopyEventToCurrent(states_);
  if (r_.dwCardPresent == 1) {
    LONG rc = SCARD_S_SUCCESS;
    {
      std::lock_guard<std::recursive_mutex> lock(r_.notifyLock_);
      if (r_.hooks_.DisconnectCurrentCard != nullptr) rc = r_.hooks_.DisconnectCurrentCard();
    }
    if (rc != SCARD_S_SUCCESS) {
      WriteLogF("Failed SCardDisconnect (after Cancel) in MyThreadProcCardWatch with error: 0x%08x",
                Hex(rc));
    }
  }
  if (ctx_) {
    const os::PcscResult r = ReleaseContext();
    if (!r) {
      WriteLogF("Failed SCardReleaseContext (after Cancel) in MyThreadProcCardWatch with error: 0x%08x",
                Hex(r.status));
    }
  }
  r_.hScContextLocal = 0;
  WriteLog("MyThreadProcCardWatch: Thread cancelled!");
  if (r_.hEndEvent != nullptr) SetEvent(r_.hEndEvent);
  return 1;
}

}  // namespace vornik
