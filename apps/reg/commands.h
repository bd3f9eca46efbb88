// vornik-reg's commands, in the manner of Windows' reg.exe, on the HKEY_LOCAL_MACHINE hive
// under VORNIK_SYSTEM_ROOT or on an application hive given with --hive FILE (whose root
// stands for HKEY_LOCAL_MACHINE, so that the same .reg files apply):
//   query  KEY [/v NAME | /ve] [/s]
//   add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   delete KEY [/v NAME | /ve | /va] /f
//   import FILE.reg            (one transaction: a bad line changes nothing)
//   export KEY FILE.reg [/y]
// Returns the exit code: 0 done, 1 refused or failed (the reason on err).
#pragma once

#include <ostream>

namespace reg {

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace reg
