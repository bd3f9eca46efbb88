#include "os/core_dump.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace os {

bool DisableCoreDumps() {
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const struct rlimit none = {0, 0};
  const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  return undumpable && limited;
}

}  // namespace os
