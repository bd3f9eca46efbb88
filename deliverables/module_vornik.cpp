// The vornik module: its version, as the Windows version resource carries it too.
#include "project_version.h"

namespace vornik {
extern const char kModuleVersion[];
const char kModuleVersion[] = VORNIK_PROJECT_VERSION;
}  // namespace vornik
