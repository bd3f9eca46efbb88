// Threads over std::thread, the last-error word of each thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "os/kernel_object.h"
#include "os/thread.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

namespace os {
namespace {

class ThreadObject final : public KernelObject {
 public:
  void Finish(DWORD exitCode) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exitCode_ = exitCode;
      done_ = true;
    }
    cv_.notify_all();
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ ? exitCode_ : STILL_ACTIVE;
  }

  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return done_; };
    if (milliseconds == INFINITE) {
      cv_.wait(lock, ready);
      return WAIT_OBJECT_0;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready) ? WAIT_OBJECT_0
                                                                              : WAIT_TIMEOUT;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

}  // namespace
}  // namespace os

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (lpStartAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError((dwCreationFlags & CREATE_SUSPENDED) != 0 ? ERROR_NOT_SUPPORTED
                                                           : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto object = std::make_shared<os::ThreadObject>();
    HANDLE h = os::InsertHandle(object);
    if (h == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::promise<DWORD> started;
    std::future<DWORD> id = started.get_future();
    try {
      std::thread([object, lpStartAddress, lpParameter, started = std::move(started)]() mutable {
        started.set_value(GetCurrentThreadId());
        object->Finish(lpStartAddress(lpParameter));
      }).detach();
    } catch (const std::system_error&) {
      os::RemoveHandle(h);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    const DWORD tid = id.get();
    if (lpThreadId != nullptr) *lpThreadId = tid;
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  const auto thread = std::dynamic_pointer_cast<os::ThreadObject>(os::LookupHandle(hThread));
  if (!thread || lpExitCode == nullptr) {
    SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpExitCode = thread->ExitCode();
  return TRUE;
}
