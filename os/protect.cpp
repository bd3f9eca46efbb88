// The process-wide data-protection implementation.
#include <atomic>

#include "os/protect.h"

namespace os {

namespace {
std::atomic<DataProtection*> g_installed{nullptr};
}  // namespace

DataProtection& Protection() {
  DataProtection* p = g_installed.load(std::memory_order_acquire);
  return p != nullptr ? *p : PlatformProtection();
}

DataProtection* SetProtection(DataProtection* p) {
  return g_installed.exchange(p, std::memory_order_acq_rel);
}

}  // namespace os
