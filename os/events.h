// Named and unnamed events, and the calls common to every waitable handle
// (WaitForSingleObject, CloseHandle), in Windows' shapes.
//
// On Windows these are the kernel's own. Here events and threads (os/thread.h) are objects
// of one process-wide handle table (os/kernel_object.h):
//   - a name is looked up in one table of this process: the same name gives the same event
//     object while any handle to it is open (each create or open returns a new handle); a
//     nameless event is private to its handles. Names are compared exactly (case matters,
//     as on Windows); a "Local\" prefix is dropped, "Global\" is part of the name.
//   - names do not reach other processes: two processes that create the same name get two
//     events. Nothing in the system signals an event across processes.
//   - a handle value is never reused, so a closed or made-up handle is refused with
//     ERROR_INVALID_HANDLE (WAIT_FAILED for waits), never followed.
#pragma once

#include "base/wintypes.h"

#ifndef _WIN32

#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x001F0003

// lpEventAttributes is accepted and ignored (there are no access-control lists here). When
// lpName names an existing event, that event is returned, bManualReset and bInitialState are
// ignored and the last error is ERROR_ALREADY_EXISTS; otherwise it is ERROR_SUCCESS.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCWSTR lpName);
// Opens an existing named event; null with ERROR_FILE_NOT_FOUND when there is none.
// dwDesiredAccess and bInheritHandle are accepted and ignored.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// WAIT_OBJECT_0 when the object is (or becomes) signalled within dwMilliseconds (INFINITE:
// no limit; 0: just test), WAIT_TIMEOUT otherwise, WAIT_FAILED with ERROR_INVALID_HANDLE
// for a handle that is not open. An auto-reset event is reset by the wait it satisfies.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Closes an event or thread handle. FALSE with ERROR_INVALID_HANDLE for a handle that is
// not open (null, INVALID_HANDLE_VALUE, closed already, made up).
BOOL CloseHandle(HANDLE hObject);

#endif  // !_WIN32
