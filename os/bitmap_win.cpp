// The module that holds an address, on Windows.
#include "os/bitmap.h"

namespace os {

HINSTANCE ModuleOfAddress(const void* address) {
  HMODULE m = nullptr;
  if (address == nullptr ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &m))
    return nullptr;
  return m;
}

}  // namespace os
