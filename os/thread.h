// Threads with Windows' handle shape: start a function with one argument, wait for it with
// a timeout (WaitForSingleObject, os/events.h), read its exit code, close the handle.
//
// On Windows these are the kernel's own. Here a thread runs detached; its handle is an
// object of the process-wide handle table that is signalled when the function returns.
// Closing the handle does not stop the thread. There is no TerminateThread: a thread is
// ended by making its function return (for a PC/SC wait: SCardCancel).
#pragma once

#include "os/events.h"
#include "base/wintypes.h"

#ifndef _WIN32

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// Starts lpStartAddress(lpParameter) at once. lpThreadAttributes and dwStackSize are
// accepted and ignored (the default stack). dwCreationFlags: 0 or
// STACK_SIZE_PARAM_IS_A_RESERVATION; CREATE_SUSPENDED is not supported
// (ERROR_NOT_SUPPORTED). lpThreadId, when given, receives the new thread's id (the value
// GetCurrentThreadId returns on it). Null with the last error set on failure.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// STILL_ACTIVE while the thread runs, then the value its function returned.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// The kernel's id of the calling thread.
DWORD GetCurrentThreadId();

#endif  // !_WIN32
