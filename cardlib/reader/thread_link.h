// Plumbing shared by brisco's two background threads (the reader status thread of
// CReader and the card watch thread of CSmartCard): debugger-output formatting, and the
// link through which an owner stops its thread.
//
// A thread is never terminated from outside (that can leave the resource manager's locks
// or the heap broken). It is stopped by setting the link's stop flag, cancelling the
// blocking PC/SC call on the thread's own context, and waiting for it. The owner waits for
// a bounded time; a thread that has not ended by then is detached: it never touches its
// owner again (every access to the owner goes through the link, under its lock).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

#include "os/handles.h"
#include "os/pcsc.h"
#include "base/wintypes.h"

#if defined(__MINGW_PRINTF_FORMAT)
#define BRISCO_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define BRISCO_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace brisco::detail {

// printf-style formatting of ASCII text (numbers, fixed texts) into a wide string.
std::wstring FormatW(const char* format, ...) BRISCO_PRINTF(1, 2);
// Writes text to the debugger output (OutputDebugStringW).
void Debug(const std::wstring& text);
void Debug(const wchar_t* text);
// FormatW, then Debug.
void DebugF(const char* format, ...) BRISCO_PRINTF(1, 2);

// A context or card handle value as the traces print it: at least eight upper-case hex
// digits ("%08X"), all of them for a handle wider than 32 bits.
unsigned long long HandleValue(ULONG_PTR handle);

class ThreadLink {
 public:
  explicit ThreadLink(void* owner) : owner_(owner) {}
  ThreadLink(const ThreadLink&) = delete;
  ThreadLink& operator=(const ThreadLink&) = delete;

  // ---- the thread's side
  bool Stopping();
  // Takes ctx over as the thread's context, so that a stop cancels it and the link's end
  // releases it if the thread has not. False when a stop was requested already: ctx stays
  // with the thread, which drops it and ends.
  bool AdoptContext(os::ScopedContext& ctx);
  // Releases the thread's context (under the lock, so that the owner never cancels a
  // released context). SCARD_S_SUCCESS when it holds none. kNone where the caller writes
  // its own line for a failed release.
  LONG ReleaseContext(os::PcscLog log = os::PcscLog::kFailures,
                      std::source_location where = std::source_location::current());
  // Runs f(owner) under the lock while the owner is attached. False when detached.
  template <typename F>
  bool WithOwner(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (owner_ == nullptr) return false;
    f(owner_);
    return true;
  }
  // Pauses for up to ms; false as soon as a stop is requested.
  bool Pause(DWORD ms);

  // ---- the owner's side
  // Sets the stop flag, wakes a pause and cancels the thread's context. Returns the
  // SCardCancel result, SCARD_S_SUCCESS when there was no context; *cancelled tells
  // whether there was one (and which). kNone where the caller writes its own line for a
  // failed cancel.
  LONG RequestStop(SCARDCONTEXT* cancelled = nullptr, os::PcscLog log = os::PcscLog::kFailures,
                   std::source_location where = std::source_location::current());
  // The owner no longer exists for the thread.
  void Detach();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  void* owner_;
  bool stop_ = false;
  os::ScopedContext context_;  // the thread's, while it has one
};

// Stops the thread behind `thread` (started with `link`): requests the stop and waits up
// to boundMs for its end, cancelling again every few milliseconds (a cancel that comes
// before the thread blocks is not remembered by the resource manager). A thread still
// running at the bound is detached. The handle stays open (the caller closes it). True
// when the thread ended.
bool StopThread(ThreadLink& link, HANDLE thread, DWORD boundMs);

// Whether a thread handle is set (neither null nor INVALID_HANDLE_VALUE).
inline bool IsThreadHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace brisco::detail
