// The APDU trace of --trace, for every command of vornik-admin: the card classes write
// each command and answer to the debugger output with PIN, key and record bytes masked
// (brisco's CSmartCard::Transmit, the logon's card classes); while a Trace lives, that
// output goes to err.
#pragma once

#include <ostream>
#include <string>

#include "os/codepage.h"
#include "os/debug_output.h"

namespace admin {

// On Windows that output is the system's debugger output, which a process cannot read
// back: a debugger or a viewer shows it.
#ifdef _WIN32
class Trace {
 public:
  Trace(bool on, std::ostream& err) {
    if (on) err << "vornik-admin: the APDU trace goes to the debugger output (a debugger or DebugView shows it)\n";
  }
};
#else
class Trace {
 public:
  Trace(bool on, std::ostream& err) : on_(on) {
    if (on_) {
      previous_ = os::SetDebugOutputSink([&err](const std::wstring& text) {
        err << os::WideToMultiByte(CP_UTF8, text) << std::flush;
      });
    }
  }
  ~Trace() {
    if (on_) os::SetDebugOutputSink(previous_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  bool on_;
  os::DebugOutputSink previous_;
};
#endif

}  // namespace admin
