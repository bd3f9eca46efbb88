// The logon user interface's provider event sinks (ICredentialProviderEvents) and how
// CredentialsChanged reaches them.
//
// Which thread does what:
//   - The logon user interface's thread advises and unadvises. Open() takes over the
//     reference Advise added; Close() gives it up. A sink is released only on the thread
//     that opened it, and never while a call on it is in flight: a sink closed during a
//     call waits in the closed list and is released by the next ReleaseClosed() on its
//     thread (Advise, UnAdvise, GetCredentialCount, the provider's destruction, bounded,
//     and DllCanUnloadNow).
//   - Any thread (the watch thread, or the user interface's own thread in a tile
//     operation) marks its provider's sink as changed; Deliver() then calls
//     CredentialsChanged on each marked open sink. Deliver holds no lock, no reference and
//     no provider while it calls, so a host that posts the call to its own thread and
//     waits for it never waits on us, and its thread never waits on the call.
//   - Nothing here is reference counted on the calling thread of Deliver.
// The records are process-wide (not members of a provider): a call in flight outlives the
// provider that asked for it.
#pragma once

#include "os/credprov.h"
#include "base/wintypes.h"

namespace vornik::sinks {

// Opens sink for owner (a key only, never dereferenced), taking over one reference to
// it; a sink that owner held before is closed. Releases nothing (callers may hold locks):
// ReleaseClosed follows. False when there is no room: the caller keeps its reference.
bool Open(const void* owner, ICredentialProviderEvents* sink, UINT_PTR context);
// Closes owner's sink: no call reaches it afterwards. Releases nothing.
void Close(const void* owner);
// Owner's open sink is to be told CredentialsChanged by the next Deliver.
void MarkChanged(const void* owner);
// Calls CredentialsChanged on every marked open sink (each mark once). Does nothing on a
// thread that is inside Hold (the caller delivers after it has let go of its locks).
void Deliver();
// Releases the closed sinks of this thread whose calls have returned, waiting at most
// milliseconds for calls in flight.
void ReleaseClosed(DWORD milliseconds);
// True while a call is in flight or a closed sink waits to be released.
bool Busy();

// While alive, Deliver on this thread leaves the marks for later.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace vornik::sinks
