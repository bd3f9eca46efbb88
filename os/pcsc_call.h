// The checked PC/SC call: one place that makes a WinSCard call, remembers which call it
// was, its status and where in our code it was made, writes one line to the debugger
// output when it fails, and converts the status once (to a bool and to an HRESULT).
//
//   os::PcscResult r = PCSC_CALL(SCardConnectW, ctx, reader, SCARD_SHARE_SHARED,
//                                SCARD_PROTOCOL_Tx, &card, &protocol);
//   if (!r) return r.hr();
//
// PCSC_CALL goes to os::Pcsc(); PCSC_CALL_ON(api, ...) to the given os::PcscApi. The
// failure line is
//   "PC/SC SCardConnectW failed: 0x8010000C (file.cpp:123)\n"
// SCARD_E_TIMEOUT is not a failure worth a line (it is the normal answer of a status-change
// wait with a timeout) and is never logged. Callers whose diagnostics are fixed texts of
// their own use PCSC_CALL_QUIET / PCSC_CALL_QUIET_ON, which log nothing.
//
// The call never throws: an exception out of an implementation becomes SCARD_E_NO_MEMORY
// (allocation) or SCARD_F_INTERNAL_ERROR.
#pragma once

#include <source_location>
#include <utility>

#include "os/nothrow.h"
#include "os/pcsc.h"

namespace os {

// The outcome of one checked call.
struct PcscResult {
  const char* call = "";  // the WinSCard call, "SCardTransmit"
  LONG status = SCARD_S_SUCCESS;
  std::source_location where;

  bool ok() const noexcept { return status == SCARD_S_SUCCESS; }
  explicit operator bool() const noexcept { return ok(); }
  // S_OK, or the status as an HRESULT (WinSCard codes already are HRESULTs; a Win32 code
  // that a call may return, such as ERROR_BROKEN_PIPE, is put in the Win32 facility).
  HRESULT hr() const noexcept { return ok() ? S_OK : HRESULT_FROM_WIN32(status); }
};

enum class PcscLog { kFailures, kNone };

// Where a checked call is made and whether its failure is logged. Made by the macros; the
// source location is that of the macro's use.
struct PcscSite {
  const char* call;
  PcscLog log;
  std::source_location where;
  explicit PcscSite(const char* name, PcscLog mode = PcscLog::kFailures,
                    std::source_location at = std::source_location::current()) noexcept
      : call(name), log(mode), where(at) {}
};

// Writes the failure line of r to the debugger output (nothing for success or
// SCARD_E_TIMEOUT).
void LogPcscFailure(const PcscResult& r) noexcept;

template <typename... Params, typename... Args>
PcscResult CallPcsc(PcscApi& api, const PcscSite& site, LONG (PcscApi::*fn)(Params...),
                    Args&&... args) noexcept {
  PcscResult r;
  r.call = site.call;
  r.where = site.where;
  r.status = NoThrow<LONG>(SCARD_E_NO_MEMORY, SCARD_F_INTERNAL_ERROR,
                           [&] { return (api.*fn)(std::forward<Args>(args)...); });
  if (site.log == PcscLog::kFailures) LogPcscFailure(r);
  return r;
}

}  // namespace os

#define PCSC_CALL_ON(api, fn, ...) \
  ::os::CallPcsc((api), ::os::PcscSite(#fn), &::os::PcscApi::fn, __VA_ARGS__)
#define PCSC_CALL(fn, ...) PCSC_CALL_ON(::os::Pcsc(), fn, __VA_ARGS__)
#define PCSC_CALL_QUIET_ON(api, fn, ...)                                              \
  ::os::CallPcsc((api), ::os::PcscSite(#fn, ::os::PcscLog::kNone), &::os::PcscApi::fn, \
                 __VA_ARGS__)
#define PCSC_CALL_QUIET(fn, ...) PCSC_CALL_QUIET_ON(::os::Pcsc(), fn, __VA_ARGS__)
