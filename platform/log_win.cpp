// The log file on Windows: "c:\outfile.txt", opened for each entry in append text mode
// with deny-write sharing, as the runtime library's _wfsopen gives it.
#include <share.h>
#include <stdio.h>

#include "platform/log.h"

namespace vornik {

std::wstring LogFilePath() { return L"c:\\outfile.txt"; }

namespace detail {

bool AppendToLogFile(const char* data, size_t n) {
  FILE* f = _wfsopen(L"c:\\outfile.txt", L"a+t", _SH_DENYWR);
  if (f == nullptr) return false;
  fwrite(data, 1, n, f);
  fclose(f);
  return true;
}

}  // namespace detail
}  // namespace vornik
