// The failure line of a checked PC/SC call.
#include "os/pcsc_call.h"

#include <cstdio>
#include <cstring>

#include "os/debug_output.h"

namespace os {

void LogPcscFailure(const PcscResult& r) noexcept {
  if (r.ok() || r.status == SCARD_E_TIMEOUT) return;
  const char* file = r.where.file_name();
  if (file == nullptr) file = "";
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') file = p + 1;
  }
  char line[256];
  const int n = std::snprintf(line, sizeof line, "PC/SC %s failed: 0x%08X (%s:%u)\n",
                              r.call != nullptr ? r.call : "", static_cast<unsigned>(r.status),
                              file, static_cast<unsigned>(r.where.line()));
  if (n <= 0) return;
  // Call names, digits and file names are ASCII: widen byte by byte, no allocation.
  wchar_t wide[sizeof line];
  size_t i = 0;
  for (; i + 1 < sizeof line && line[i] != '\0'; ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(line[i]));
  }
  wide[i] = L'\0';
  OutputDebugStringW(wide);
}

}  // namespace os
