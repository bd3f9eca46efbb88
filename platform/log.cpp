// The diagnostic log: entry layout, switch, debugger mirror, hex dump.
#include "platform/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "base/hex.h"
#include "os/codepage.h"
#include "os/debug_output.h"
#include "os/time.h"

namespace vornik {

namespace {

std::atomic<bool> g_logSwitch{false};

// Orders the entries of this process: an entry is built, appended and mirrored whole
// before the next begins. Never destroyed, so that logging from static destructors works.
std::mutex& LogMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

constexpr size_t kPrefixSize = 260;
constexpr size_t kDebugBytes = 1000;
constexpr size_t kWideToAnsiBytes = 5000;
constexpr int kHexDumpBuffer = 5000;
constexpr int kHexDumpMaxBytes = 1249;

}  // namespace

void SetLogSwitch(bool on) { g_logSwitch.store(on, std::memory_order_relaxed); }
bool LogSwitch() { return g_logSwitch.load(std::memory_order_relaxed); }

void WriteLog(const char* text) {
  if (!LogSwitch() || text == nullptr) return;

  SYSTEMTIME now{};
  GetSystemTime(&now);
  char prefix[kPrefixSize];
  std::snprintf(prefix, sizeof(prefix), "Credential Provider - %02i:%02i:%02i:%04i : ",
                static_cast<int>(now.wHour), static_cast<int>(now.wMinute),
                static_cast<int>(now.wSecond), static_cast<int>(now.wMilliseconds));

  std::string entry;
  try {
    const size_t textLength = std::strlen(text);
    entry.reserve(1 + std::strlen(prefix) + textLength);
    entry += '\n';
    entry += prefix;
    entry.append(text, textLength);
  } catch (...) {
    return;  // out of memory: the entry is lost, the caller goes on
  }

  std::lock_guard<std::mutex> lock(LogMutex());
  if (!detail::AppendToLogFile(entry.data(), entry.size())) return;

  // The debugger's copy: prefix + text + "\n" in 1000 bytes, cut to 999.
  char narrow[kDebugBytes];
  std::snprintf(narrow, sizeof(narrow), "%s%s\n", prefix, text);
  WCHAR wide[kDebugBytes];
  const int n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, static_cast<int>(kDebugBytes));
  if (n <= 0) return;
  wide[kDebugBytes - 1] = L'\0';
  OutputDebugStringW(wide);
}

void WriteLogW(const wchar_t* text) {
  if (!LogSwitch() || text == nullptr) return;
  std::string narrow;
  try {
    narrow = os::WideToMultiByte(CP_ACP, text);
  } catch (...) {
    return;
  }
  if (narrow.size() > kWideToAnsiBytes - 1) narrow.resize(kWideToAnsiBytes - 1);
  WriteLog(narrow.c_str());
}

void WriteLogF(const char* format, ...) {
  if (!LogSwitch() || format == nullptr) return;
  char line[1000];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  WriteLog(line);
}

void WriteLogWF(const wchar_t* format, ...) {
  if (!LogSwitch() || format == nullptr) return;
  // vswprintf reports a line longer than its buffer as a failure (and leaves the buffer
  // unspecified), so format into a larger one and cut to the 200 characters of the
  // callers' buffers.
  constexpr size_t kCut = 200;
  wchar_t line[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vswprintf(line, sizeof(line) / sizeof(line[0]), format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= kCut) line[kCut - 1] = L'\0';
  WriteLogW(line);
}

const char* HexDump(const BYTE* bytes, int length) {
  thread_local char buffer[kHexDumpBuffer];
  buffer[0] = '\0';
  if (bytes == nullptr || length <= 0 || length > kHexDumpBuffer) return buffer;
  const int count = length < kHexDumpMaxBytes ? length : kHexDumpMaxBytes;
  char* p = buffer;
  for (int i = 0; i < count; ++i) {
    p = WriteHexByte(p, bytes[i]);
    *p++ = ' ';
    *p++ = ' ';
  }
  *p = '\0';
  return buffer;
}

}  // namespace vornik
