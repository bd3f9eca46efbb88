// Debugger output (OutputDebugStringW / OutputDebugStringA).
//
// On Windows these are the system's own: the text goes to an attached debugger (or a
// viewer such as DebugView) and is lost otherwise. Here the text goes, exactly as given
// (no line break added), to the target named by the environment variable
// VORNIK_DEBUG_OUTPUT: a file path (appended to, UTF-8) or "stderr". Unset or empty: the
// text goes nowhere, as on Windows without a debugger. The variable is read at the first
// output; ReloadDebugOutputTarget() reads it again.
//
// Tests read the output through a sink (DebugOutputCapture). Both calls are safe from any
// thread; each text reaches the target and the sink whole.
#pragma once

#include "base/wintypes.h"

#ifndef _WIN32

#include <functional>
#include <mutex>
#include <string>
#include <vector>

void OutputDebugStringW(LPCWSTR lpOutputString);
// The text is taken in the ANSI code page (CP_ACP, os/codepage.h).
void OutputDebugStringA(LPCSTR lpOutputString);

namespace os {

// Receives each text sent to the debugger output, in addition to the configured target.
// Called under the output lock: a sink must not write to the debugger output itself.
using DebugOutputSink = std::function<void(const std::wstring& text)>;

// Installs sink (an empty function removes it) and returns the one installed before. When
// this returns, the previous sink is no longer being called.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

// Reads VORNIK_DEBUG_OUTPUT again.
void ReloadDebugOutputTarget();

// False while the text would go nowhere (no target, no sink): callers may skip composing
// it. Texts sent anyway are dropped at no cost beyond this check.
bool DebugOutputActive();

// Collects the debugger output while it lives (the sink it replaces is restored after).
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  // Every text so far, one entry per call.
  std::vector<std::wstring> Texts() const;
  // Every text so far, concatenated.
  std::wstring Text() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::wstring> texts_;
  DebugOutputSink previous_;
};

}  // namespace os

#else

namespace os {
// A debugger or a viewer may listen at any time.
inline bool DebugOutputActive() { return true; }
}  // namespace os

#endif  // !_WIN32
