#include "cardlib/reader/reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cardlib/reader/thread_link.h"
#include "os/events.h"
#include "os/handles.h"
#include "os/pcsc_call.h"
#include "os/thread.h"
#include "os/time.h"

namespace brisco {

using detail::Debug;
using detail::DebugF;
using detail::HandleValue;

namespace {

constexpr DWORD kListBufferChars = 2600;
constexpr DWORD kAttributeBuffer = 256;
constexpr DWORD kRetryPauseMs = 1000;  // the service may be gone: do not spin a core
constexpr DWORD kBadSelection = 0xFFFFFFFFu;
constexpr DWORD kStoppedExitCode = 1;  // what a terminated status thread reported

// Reader states in which the reader holds no card its clients could use: gone (UNKNOWN,
// which comes with IGNORE) or there but unusable (UNAVAILABLE).
constexpr DWORD kReaderLostStates = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_IGNORE;
// The high word of a reader state: the reader's event count, for the plug-and-play
// pseudo-reader the number of readers.
constexpr DWORD kCountBits = 0xFFFF0000u;

// Status-wait results that say the watched reader is gone or unusable. Windows stops its
// smart-card service when the last reader is removed: a stopped or absent service has no
// reader, so no card either.
bool ReaderLostResult(LONG rv) {
  return rv == SCARD_E_UNKNOWN_READER || rv == SCARD_E_READER_UNAVAILABLE ||
         rv == SCARD_E_NO_READERS_AVAILABLE || rv == SCARD_E_SERVICE_STOPPED ||
         rv == SCARD_E_NO_SERVICE;
}

const wchar_t* const kInsertedEvent = L"CARD_INSERTED";
const wchar_t* const kRetractedEvent = L"CARD_RETRACTED";

// What the status thread gets at its start: it never reads the object's records.
struct StatusArgs {
  std::shared_ptr<detail::ThreadLink> link;
  bool valid = false;
  SCARD_READERSTATEW record{};
  std::wstring name;
};

void CloseAndClear(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

}  // namespace

CReader::CReader()
    : hScContext(0),
      m_nReaders(0),
      m_ReaderSerial{},
      m_hCardInserted(nullptr),
      m_hCardRetracted(nullptr),
      m_iSelectedReader(-1),
      m_bCardPresent(false),
      m_hStatusThread(nullptr),
      m_dwStatusThreadId(0),
      m_context(std::make_unique<os::ScopedContext>()) {
  std::memset(m_ReaderStates, 0, sizeof(m_ReaderStates));
  PointRecords();
  EstablishOwnContext();
}

void CReader::EstablishOwnContext() {
  if (!m_context->Establish(SCARD_SCOPE_SYSTEM, os::PcscLog::kNone)) {
    Debug(L"Failed SCardEstablishContext\n");
    hScContext = 0;
    return;
  }
  hScContext = m_context->get();
  DebugF("CReader::CReader - SCardEstablishContext: %08llX\n", HandleValue(hScContext));
}

void CReader::PointRecords() {
  for (int i = 0; i < kMaxReaders; ++i) m_ReaderStates[i].szReader = m_sReaderNames[i].c_str();
}

void CReader::CopyFields(const CReader& other) {
  for (int i = 0; i < kMaxReaders; ++i) m_sReaderNames[i] = other.m_sReaderNames[i];
  std::memcpy(m_ReaderStates, other.m_ReaderStates, sizeof(m_ReaderStates));
  PointRecords();
  m_nReaders = other.m_nReaders;
  m_sTrace = other.m_sTrace;
  std::memcpy(m_ReaderSerial, other.m_ReaderSerial, sizeof(m_ReaderSerial));
  m_iSelectedReader = other.m_iSelectedReader;
  m_bCardPresent = other.m_bCardPresent.load();
}

// A fresh object with its own context, then the source's fields.
CReader::CReader(const CReader& other) : CReader() { CopyFields(other); }

CReader& CReader::operator=(const CReader& other) {
  if (this == &other) return *this;
  // The old selection's watch ends; the object keeps its own context.
  KillThreadCardStatus();
  CloseAndClear(m_hStatusThread);
  m_dwStatusThreadId = 0;
  CopyFields(other);
  if (!*m_context) EstablishOwnContext();
  return *this;
}

CReader::~CReader() {
  KillThreadCardStatus();
  CloseAndClear(m_hStatusThread);
  if (*m_context) {
    // The cancel and the release write this object's own lines.
    os::PcscApi& pcsc = m_context->api();
    const SCARDCONTEXT ctx = m_context->get();
    const os::PcscResult cancel = PCSC_CALL_QUIET_ON(pcsc, SCardCancel, ctx);
    if (!cancel) {
      DebugF("CReader::~CReader - failed SCardCancel(hScContext = 0x%08llX) with 0x%08X\n",
             HandleValue(ctx), static_cast<unsigned>(cancel.status));
    }
    Sleep(10);
    if (!PCSC_CALL_QUIET_ON(pcsc, SCardReleaseContext, m_context->release())) {
      Debug(L"CReader::~CReader- failed SCardReleaseContext(hScContext)\n");
    } else {
      DebugF("CReader::~CReader - SCardReleaseContext: %08llX\n", HandleValue(ctx));
    }
  }
  hScContext = 0;
}

int CReader::ListReaders() {
  // A temporary context of its own, released on every way out. The calls' failures are
  // this function's own lines (and no reader attached is a normal answer).
  os::ScopedContext ctx;
  if (!ctx.Establish(SCARD_SCOPE_SYSTEM, os::PcscLog::kNone)) {
    Debug(L"Failed SCardEstablishContext\n");
    return 0;
  }
  auto release = [&ctx] {
    if (!PCSC_CALL_QUIET_ON(ctx.api(), SCardReleaseContext, ctx.release())) {
      Debug(L"Failed SCardReleaseContext\n");
    }
  };
  std::vector<wchar_t> list(kListBufferChars, L'\0');
  DWORD chars = kListBufferChars;
  const LONG rv =
      PCSC_CALL_QUIET(SCardListReadersW, ctx.get(), nullptr, list.data(), &chars).status;
  if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    chars = 0;  // no reader attached: an empty list, not a failure
  } else if (rv != SCARD_S_SUCCESS) {
    Debug(L"Failed SCardListReaders\n");
    release();
    return 0;
  }
  // Walk the multi-string within what the call reported and the buffer holds.
  const size_t end = std::min<size_t>(chars, kListBufferChars);
  int count = 0;
  size_t pos = 0;
  while (pos < end && list[pos] != L'\0' && count < kMaxReaders) {
    size_t stop = pos;
    while (stop < end && list[stop] != L'\0') ++stop;
    m_sReaderNames[count].assign(list.data() + pos, stop - pos);
    m_ReaderStates[count].szReader = m_sReaderNames[count].c_str();
    m_ReaderStates[count].dwCurrentState = SCARD_STATE_UNAWARE;
    ++count;
    pos = stop + 1;
  }
  m_nReaders = count;
  if (count == 0) {
    Debug(L"No readers available\n");
    release();
    return 0;
  }
  release();
  return 1;
}

bool CReader::GetStatus(std::wstring, int) { return false; }

bool CReader::StartThreadCardStatus() {
  if (detail::IsThreadHandle(m_hStatusThread)) {
    // One status thread per object: a running one is kept.
    if (WaitForSingleObject(m_hStatusThread, 0) != WAIT_OBJECT_0) return true;
    CloseAndClear(m_hStatusThread);
  }
  auto args = std::make_unique<StatusArgs>();
  const int selected = m_iSelectedReader;
  args->valid = selected >= 0 && selected < kMaxReaders && selected < m_nReaders;
  if (args->valid) {
    args->record = m_ReaderStates[selected];
    args->name = m_sReaderNames[selected];
    // The events exist before the thread runs, so a client may wait on them at once.
    if (m_hCardInserted == nullptr) m_hCardInserted = CreateEventW(nullptr, TRUE, FALSE, kInsertedEvent);
    if (m_hCardRetracted == nullptr) m_hCardRetracted = CreateEventW(nullptr, TRUE, FALSE, kRetractedEvent);
    if (m_hCardInserted == nullptr || m_hCardRetracted == nullptr) {
      CloseAndClear(m_hCardInserted);
      CloseAndClear(m_hCardRetracted);
      return false;
    }
  }
  auto link = std::make_shared<detail::ThreadLink>(this);
  args->link = link;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &CReader::StatusThread, args.get(), 0, &id);
  if (thread == nullptr) return false;
  args.release();  // the thread owns them now
  m_statusLink = std::move(link);
  m_hStatusThread = thread;
  m_dwStatusThreadId = id;
  return true;
}

DWORD WINAPI CReader::StatusThread(LPVOID parameter) {
  std::unique_ptr<StatusArgs> args(static_cast<StatusArgs*>(parameter));
  if (!args->valid) return kBadSelection;
  detail::ThreadLink& link = *args->link;
  os::PcscApi& pcsc = os::Pcsc();

  SCARD_READERSTATEW rs = args->record;
  rs.szReader = args->name.c_str();
  rs.pvUserData = nullptr;
  // The plug-and-play pseudo-reader: waited on while the watched reader is gone, so that
  // its return is seen without polling.
  SCARD_READERSTATEW pnp{};
  pnp.szReader = os::kPnPNotification;

  // Establishes the thread's context, held by the link from then on; SCARD_E_CANCELLED
  // when a stop came first (the context is released at once). A failure is written by
  // the loop below.
  SCARDCONTEXT ctx = 0;
  auto establish = [&]() -> LONG {
    os::ScopedContext fresh(pcsc);
    const os::PcscResult r = fresh.Establish(SCARD_SCOPE_SYSTEM, os::PcscLog::kNone);
    if (!r) return r.status;
    const SCARDCONTEXT h = fresh.get();
    if (!link.AdoptContext(fresh)) return SCARD_E_CANCELLED;
    ctx = h;
    return SCARD_S_SUCCESS;
  };
  // A reader that is gone or unusable holds no card for its clients: a card counted
  // present is retracted, as if it had been taken out.
  auto readerLost = [&link]() {
    return link.WithOwner([](void* owner) {
      CReader* reader = static_cast<CReader*>(owner);
      if (!reader->m_bCardPresent) return;
      ResetEvent(reader->m_hCardInserted);
      ResetEvent(reader->m_hCardRetracted);
      reader->m_bCardPresent = false;
      SetEvent(reader->m_hCardRetracted);
    });
  };

  LONG rv = establish();
  bool haveContext = rv == SCARD_S_SUCCESS;
  bool gone = false;  // the watched reader is unknown to the resource manager
  // The waits' failures are written as "Problem in ScardGetStatusChange" below, and a
  // cancel is how a stop ends a wait.
  auto wait = [&pcsc, &ctx](SCARD_READERSTATEW* record) {
    return PCSC_CALL_QUIET_ON(pcsc, SCardGetStatusChangeW, ctx, INFINITE, record, 1).status;
  };
  while (!link.Stopping()) {
    const bool pnpWait = haveContext && gone;
    if (pnpWait) {
      pnp.dwCurrentState = pnp.dwEventState;
      rv = wait(&pnp);
      if (rv == SCARD_S_SUCCESS) {
        // A reader came or went: look at the watched one afresh (unaware of its state).
        gone = false;
        rs.dwEventState = SCARD_STATE_UNAWARE;
        // A pseudo-reader that wakes without a change in its count is not waited on
        // again at once.
        if ((pnp.dwEventState & kCountBits) == (pnp.dwCurrentState & kCountBits) &&
            !link.Pause(kRetryPauseMs)) {
          break;
        }
        continue;
      }
      gone = false;  // no plug-and-play notification: retried after a pause, as below
    } else if (haveContext) {
      // IGNORE would make the resource manager pass the record over for good.
      rs.dwCurrentState = rs.dwEventState & ~SCARD_STATE_IGNORE;
      rv = wait(&rs);
    }
    if (haveContext && rv == SCARD_S_SUCCESS) {
      const DWORD state = rs.dwEventState;
      if ((state & kReaderLostStates) != 0) {
        if (!readerLost()) break;
        if ((state & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) != 0) {
          gone = true;  // wait for a reader to come
          rs.dwEventState = SCARD_STATE_UNAWARE;
        }
        continue;  // UNAVAILABLE: the next wait ends when the reader's state changes again
      }
      const bool attached = link.WithOwner([state](void* owner) {
        CReader* reader = static_cast<CReader*>(owner);
        if ((state & SCARD_STATE_PRESENT) != 0) {
          ResetEvent(reader->m_hCardInserted);
          ResetEvent(reader->m_hCardRetracted);
          reader->m_bCardPresent = true;
          SetEvent(reader->m_hCardInserted);
        }
        if ((state & SCARD_STATE_EMPTY) != 0) {
          ResetEvent(reader->m_hCardInserted);
          ResetEvent(reader->m_hCardRetracted);
          reader->m_bCardPresent = false;
          SetEvent(reader->m_hCardRetracted);
        }
      });
      if (!attached) break;
      continue;
    }
    if (link.Stopping()) break;
    DebugF("Problem in ScardGetStatusChange:%x \n", static_cast<unsigned>(rv));
    if (ReaderLostResult(rv) && !readerLost()) break;
    if (haveContext && !pnpWait && rv == SCARD_E_UNKNOWN_READER) {
      // The context is sound: wait for the reader to come back.
      gone = true;
      rs.dwEventState = SCARD_STATE_UNAWARE;
      continue;
    }
    if (haveContext && link.ReleaseContext(os::PcscLog::kNone) != SCARD_S_SUCCESS) {
      Debug(L"Failed SCardReleaseContext\n");
    }
    haveContext = false;
    if (!link.Pause(kRetryPauseMs)) break;
    rv = establish();
    haveContext = rv == SCARD_S_SUCCESS;
    if (!haveContext && rv != SCARD_E_CANCELLED) Debug(L"Failed SCardEstablishContext again!!!\n");
    // Whatever happened meanwhile, the new context's first wait reports the state as it is.
    rs.dwEventState = SCARD_STATE_UNAWARE;
  }
  link.ReleaseContext();
  return kStoppedExitCode;
}

int CReader::KillThreadCardStatus() {
  if (detail::IsThreadHandle(m_hStatusThread) && m_statusLink != nullptr) {
    // The handle stays open, so the thread's exit code can still be read.
    if (!detail::StopThread(*m_statusLink, m_hStatusThread, kStopWaitMs)) {
      Debug(L"KillThreadCardStatus(): Thread Termination failed");
    }
  }
  m_statusLink.reset();
  CloseAndClear(m_hCardInserted);
  CloseAndClear(m_hCardRetracted);
  return 1;
}

int CReader::GetCapabilities(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* value, BYTE* length) {
  BYTE local[kAttributeBuffer] = {};
  DWORD len = kAttributeBuffer;
  // The result is the caller's answer: an attribute the reader lacks, or one longer than
  // the buffer, is an answer, not a fault.
  const LONG rv = PCSC_CALL_QUIET(SCardGetAttrib, hCard, dwAttrId, local, &len).status;
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_INSUFFICIENT_BUFFER) {
    // No attribute came back: the caller's buffer keeps what it held.
    if (length != nullptr) *length = 0;
    return rv;
  }
  if (value != nullptr) std::memcpy(value, local, std::min<DWORD>(len, kAttributeBuffer));
  if (len >= kAttributeBuffer) Debug(L"CReader::GetCapabilities: length problem - truncation!\n");
  if (length != nullptr) *length = static_cast<BYTE>(len & 0xFF);
  return rv;
}

}  // namespace brisco
