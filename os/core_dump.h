// Programs that hold PINs, keys or passwords in their memory turn core dumps off at
// start, so that a crash leaves no file with a secret in it.
#pragma once

namespace os {

// Linux: the process is no longer dumpable (prctl PR_SET_DUMPABLE 0: no core file, and
// other processes of the same account can no longer read its memory through /proc or
// ptrace) and its core-file size limit, soft and hard, is 0, which its children inherit.
// Windows: nothing (a crash dump is written only where an administrator configured Windows
// Error Reporting's LocalDumps). False when a call failed; the program goes on either way.
bool DisableCoreDumps();

}  // namespace os
