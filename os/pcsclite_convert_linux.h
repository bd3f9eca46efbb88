// The value conversions at the pcsc-lite boundary, both ways: between WinSCard's types of
// os/pcsc.h (32-bit DWORD and LONG, wide strings, WinSCard's numbers) and pcsc-lite's of
// os/libpcsclite_linux.h (unsigned long and long, UTF-8, pcsc-lite's numbers). The Linux
// PC/SC implementation (os/pcsclite_backend_linux.cpp) converts its calls to pcsc-lite
// with them; the PC/SC tap (os/pcsc_tap/) converts pcsc-lite's calls back to a
// WinSCard-shaped implementation with them.
#pragma once

#include <cstddef>
#include <string>

#include "os/pcsc.h"

namespace os::pcsclite {

// pcsc-lite's status codes are WinSCard's numbers held in a 64-bit long (0x80100002 is a
// positive long there); ours are the same bits as a 32-bit LONG.
LONG StatusFromLite(long rv);
long StatusToLite(LONG rv);

// Handles: pcsc-lite's long, our pointer-sized SCARDCONTEXT and SCARDHANDLE.
long HandleToLite(ULONG_PTR handle);
ULONG_PTR HandleFromLite(long handle);

// Requested WinSCard protocol bits to pcsc-lite's; false for bits WinSCard does not define.
bool ProtocolsToLite(DWORD protocols, unsigned long* out);
// A protocol WinSCard reports (active, of an exchange) in pcsc-lite's bits; a bit pcsc-lite
// lacks is dropped.
unsigned long ProtocolToLite(DWORD protocol);
// pcsc-lite's protocol bits to WinSCard's (T=15 has no WinSCard value).
DWORD ProtocolFromLite(unsigned long protocol);

// pcsc-lite's card-state bits and protocol (SCardStatus) to WinSCard's SCARD_ABSENT ...
// SCARD_SPECIFIC, and WinSCard's state to the bits pcsc-lite reports for it.
DWORD CardStateFromLite(unsigned long state, unsigned long protocol);
unsigned long CardStateToLite(DWORD state);

// Windows' SCARD_CTL_CODE(n) to pcsc-lite's SCARD_CTL_CODE(n) and back; other codes
// unchanged.
unsigned long ControlCodeToLite(DWORD code);
DWORD ControlCodeFromLite(unsigned long code);

// INFINITE in either form; other timeouts are milliseconds in both.
unsigned long TimeoutToLite(DWORD timeout);
DWORD TimeoutFromLite(unsigned long timeout);

// A reader's name. pcsc-lite spells the plug-and-play pseudo-reader as WinSCard does; a
// null name from pcsc-lite's side is empty.
std::string ReaderNameToLite(LPCWSTR name);
std::wstring ReaderNameFromLite(const char* name);

// pcsc-lite's UTF-8 multi-string of len bytes ("a\0b\0\0") as a wide multi-string. The
// result always ends in two terminators, also when the list is empty.
std::wstring WideMultiString(const char* ms, size_t len);
// A wide multi-string of at most len characters in pcsc-lite's UTF-8 form: each name and
// its terminator, then the final terminator (a lone one when the list is empty).
std::string LiteMultiString(const wchar_t* ms, size_t len);

}  // namespace os::pcsclite
