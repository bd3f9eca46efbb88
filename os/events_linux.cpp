// Events, waits and CloseHandle over the process-wide handle table.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "os/events.h"
#include "os/kernel_object.h"

namespace os {

namespace {

class Event final : public KernelObject {
 public:
  Event(bool manualReset, bool initialState) : manual_(manualReset), signaled_(initialState) {}

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signaled_ = true;
    }
    if (manual_) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
  }

  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return signaled_; };
    if (milliseconds == INFINITE) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
      return WAIT_TIMEOUT;
    }
    if (!manual_) signaled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  bool signaled_;
};

// Named events of this process. An entry lives as long as some handle holds its event;
// expired entries are swept when names are added.
struct NameTable {
  std::mutex mutex;
  std::unordered_map<std::wstring, std::weak_ptr<Event>> events;
};

NameTable& Names() {
  static NameTable* names = new NameTable;
  return *names;
}

std::wstring ObjectName(LPCWSTR name) {
  std::wstring n(name);
  if (n.rfind(L"Local\\", 0) == 0) n.erase(0, 6);
  return n;
}

std::shared_ptr<Event> EventOf(HANDLE h) {
  return std::dynamic_pointer_cast<Event>(LookupHandle(h));
}

}  // namespace

}  // namespace os

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
  try {
    std::shared_ptr<os::Event> event;
    bool existed = false;
    if (lpName != nullptr && *lpName != L'\0') {
      const std::wstring name = os::ObjectName(lpName);
      os::NameTable& names = os::Names();
      std::lock_guard<std::mutex> lock(names.mutex);
      auto it = names.events.find(name);
      if (it != names.events.end()) event = it->second.lock();
      if (event) {
        existed = true;
      } else {
        for (auto e = names.events.begin(); e != names.events.end();) {
          e = e->second.expired() ? names.events.erase(e) : std::next(e);
        }
        event = std::make_shared<os::Event>(bManualReset != FALSE, bInitialState != FALSE);
        names.events[name] = event;
      }
    } else {
      event = std::make_shared<os::Event>(bManualReset != FALSE, bInitialState != FALSE);
    }
    HANDLE h = os::InsertHandle(event);
    if (h == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  if (lpName == nullptr || *lpName == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::shared_ptr<os::Event> event;
    {
      os::NameTable& names = os::Names();
      std::lock_guard<std::mutex> lock(names.mutex);
      const auto it = names.events.find(os::ObjectName(lpName));
      if (it != names.events.end()) event = it->second.lock();
    }
    if (!event) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    HANDLE h = os::InsertHandle(event);
    SetLastError(h != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY);
    return h;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL SetEvent(HANDLE hEvent) {
  const auto event = os::EventOf(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  const auto event = os::EventOf(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const auto object = os::LookupHandle(hHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
  if (!os::RemoveHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
