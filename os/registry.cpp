// The process-wide registry implementation and the message-text helper.
#include "os/registry.h"

#include <atomic>

namespace os {

namespace {
std::atomic<RegistryApi*> g_installed{nullptr};
}  // namespace

RegistryApi& Registry() {
  RegistryApi* api = g_installed.load(std::memory_order_acquire);
  return api != nullptr ? *api : PlatformRegistry();
}

RegistryApi* SetRegistry(RegistryApi* api) {
  return g_installed.exchange(api, std::memory_order_acq_rel);
}

std::wstring SystemMessageText(DWORD status) {
  WCHAR text[512];
  const DWORD n = Registry().FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, status, 0, text,
      static_cast<DWORD>(sizeof(text) / sizeof(text[0])), nullptr);
  if (n == 0 || n >= sizeof(text) / sizeof(text[0])) return std::wstring();
  std::wstring result(text, n);
  while (!result.empty() &&
         (result.back() == L'\r' || result.back() == L'\n' || result.back() == L' ')) {
    result.pop_back();
  }
  return result;
}

}  // namespace os
