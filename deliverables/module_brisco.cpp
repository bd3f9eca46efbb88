// The brisco module: its version, as the Windows version resource carries it too.
#include "project_version.h"

namespace brisco {
extern const char kModuleVersion[];
const char kModuleVersion[] = VORNIK_PROJECT_VERSION;
}  // namespace brisco
