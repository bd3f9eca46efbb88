#include "os/core_dump.h"

namespace os {

bool DisableCoreDumps() { return true; }

}  // namespace os
