// The handle table behind the Windows-shaped handle calls here (events, threads). Other
// os/ services that hand out HANDLEs closed by CloseHandle register their objects here.
// Not used on Windows, where the kernel keeps the table.
#pragma once

#ifndef _WIN32

#include <memory>

#include "base/wintypes.h"

namespace os {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0 or WAIT_TIMEOUT (see WaitForSingleObject). Objects that cannot be waited
  // on keep this default, which fails with ERROR_INVALID_HANDLE as Windows does.
  virtual DWORD Wait(DWORD milliseconds);
};

// Enters object into the table and returns its new handle (never null, never
// INVALID_HANDLE_VALUE, never a value handed out before); null when memory runs out.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind an open handle, or null.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes an open handle; the object lives on while other handles or callers hold it.
// False when the handle is not open.
bool RemoveHandle(HANDLE handle);

}  // namespace os

#endif  // !_WIN32
