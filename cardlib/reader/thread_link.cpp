/*
 * Lets an owner stop a background thread that may be blocked in a PC/SC call, and formats trace
 * text for the debugger. The thread hands its context to the link; the owner sets the stop flag
 * and cancels that context from its own side. One mutex guards the flag, the context and the owner
 * pointer. StopThread drives the sequence: request the stop, wait in short steps while repeating
 * the cancel, and detach the owner if the bound runs out.
 */
#include "cardlib/reader/thread_link.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "os/debug_output.h"
#include "os/thread.h"

namespace brisco::detail {

namespace {

std::wstring Widen(const char* text, size_t n) {
  std::wstring out;
  out.reserve(n);
  // Going through unsigned char keeps bytes above 0x7F from sign-extending into large wide values.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
  return out;
}

__attribute__((format(printf, 1, 0))) std::wstring VFormatW(const char* format, va_list args) {
  char buf[512];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays usable for
  // the second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof(buf), format, copy);
  va_end(copy);
  if (n < 0) return std::wstring();
  if (static_cast<size_t>(n) < sizeof(buf)) return Widen(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  return Widen(big.data(), static_cast<size_t>(n));
}

}  // namespace

std::wstring FormatW(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring s = VFormatW(format, args);
  va_end(args);
  return s;
}

void Debug(const std::wstring& text) { OutputDebugStringW(text.c_str()); }
void Debug(const wchar_t* text) { OutputDebugStringW(text); }

void DebugF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::wstring s = VFormatW(format, args);
  va_end(args);
  OutputDebugStringW(s.c_str());
}

unsigned long long HandleValue(ULONG_PTR handle) { return static_cast<unsigned long long>(handle); }

bool ThreadLink::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

bool ThreadLink::AdoptContext(os::ScopedContext& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the lock that RequestStop takes, so a context is either adopted in time to be
  // cancelled or refused.
  if (stop_) return false;
  context_ = std::move(ctx);
  return true;
}

LONG ThreadLink::ReleaseContext(os::PcscLog log, std::source_location where) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!context_) return SCARD_S_SUCCESS;
  os::PcscApi& api = context_.api();
  return os::CallPcsc(api, os::PcscSite("SCardReleaseContext", log, where),
                      &os::PcscApi::SCardReleaseContext, context_.release())
      .status;
}

bool ThreadLink::Pause(DWORD ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before waiting, so an earlier stop returns false at once, and a
  // spurious wakeup does not end the pause.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

LONG ThreadLink::RequestStop(SCARDCONTEXT* cancelled, os::PcscLog log,
                             std::source_location where) {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
  if (cancelled != nullptr) *cancelled = context_.get();
  if (!context_) return SCARD_S_SUCCESS;
  return os::CallPcsc(context_.api(), os::PcscSite("SCardCancel", log, where),
                      &os::PcscApi::SCardCancel, context_.get())
      .status;
}

void ThreadLink::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = nullptr;
}

bool StopThread(ThreadLink& link, HANDLE thread, DWORD boundMs) {
  link.RequestStop();
  if (!IsThreadHandle(thread)) return true;
  constexpr DWORD kStep = 20;
  bool ended = false;
  // The bound is tested after each wait: 50 gives four waits (waited = 0, 20, 40, 60), and 0 still
  // waits once.
  for (DWORD waited = 0;; waited += kStep) {
    const DWORD w = WaitForSingleObject(thread, kStep);
    if (w == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (w == WAIT_FAILED || waited >= boundMs) break;
    // The same cancel again: a failure of it was written the first time.
    link.RequestStop(nullptr, os::PcscLog::kNone);
  }
  if (!ended) {
    // Detach needs the link's lock, so a WithOwner callback already running finishes first and
    // later ones return false.
    link.Detach();
    DebugF("brisco: background thread did not end within %u ms; left detached\n",
           static_cast<unsigned>(boundMs));
  }
  return ended;
}

}  // namespace brisco::detail
