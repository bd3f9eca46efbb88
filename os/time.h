// The system time (UTC) with milliseconds, and sleeping, in Windows' shapes. On Windows
// these are the kernel's own.
#pragma once

#include "base/wintypes.h"

#ifndef _WIN32

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 = January
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* PSYSTEMTIME;
typedef SYSTEMTIME* LPSYSTEMTIME;

// The current time in UTC (not local time).
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
// Suspends the calling thread for at least dwMilliseconds; 0 gives up the rest of the time
// slice; INFINITE never returns.
void Sleep(DWORD dwMilliseconds);

#endif  // !_WIN32
