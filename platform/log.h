// The diagnostic log of vornik: one text file, one entry per call, each entry mirrored to
// the debugger output, all of it switched on and off by one process-wide switch.
//
// The file is "c:\outfile.txt" on Windows and <system root>/outfile.txt here (the system
// root is VORNIK_SYSTEM_ROOT, default /var/lib/vornik, read at every entry). It is opened
// for each entry and closed after it; it is never truncated, rotated or deleted. Each entry
// is a line break, the prefix "Credential Provider - hh:mm:ss:mmmm : " with the UTC time,
// and the text written literally (never taken as a format). An entry is written with one
// append: two threads (or two processes) never interleave inside an entry. A file that
// cannot be opened, or that another process keeps locked, loses the entry silently, and
// the debugger output is then skipped too; logging never changes the caller's outcome.
//
// Never log a secret: PINs, passwords and keys are masked before they reach a log line.
#pragma once

#include <string>

#include "base/wintypes.h"

namespace vornik {

// The log switch. It starts false; DllMain sets it to true, the provider's constructor
// sets it from the "Debug" value, read once per process (LoadLogSwitch,
// platform/config_store.h).
void SetLogSwitch(bool on);
bool LogSwitch();

// One entry (when the switch is on). text is a zero-terminated ANSI string; null is
// ignored. The debugger output receives prefix + text + "\n" cut to 999 bytes.
void WriteLog(const char* text);
// text converted to the ANSI code page (cut to 4999 bytes), then WriteLog.
void WriteLogW(const wchar_t* text);

// printf-style helpers for the callers' log lines: the narrow one formats into a buffer of
// 1000 bytes, the wide one into 200 characters; a longer line is cut at the buffer's size.
// Formatting never fails the caller.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void WriteLogF(const char* format, ...);
void WriteLogWF(const wchar_t* format, ...);

// The bytes as upper-case hex digit pairs, each followed by two spaces ("6A  82  ").
// length 0, negative or above 5000: "". At most 1249 bytes are rendered (4996
// characters). The text lives in a buffer of the calling thread and stays valid until that
// thread's next call: two threads' renderings never mix.
const char* HexDump(const BYTE* bytes, int length);

// The log file in use now.
std::wstring LogFilePath();

namespace detail {
// Appends n bytes to the log file in one write under the platform's deny-write rule; false
// when the file cannot be opened (the entry is then lost). log_linux.cpp / log_win.cpp.
bool AppendToLogFile(const char* data, size_t n);
}  // namespace detail

}  // namespace vornik
