// The configuration store's process-wide part: the log switch from the "Debug" value.
#pragma once

#include "platform/reader.h"

namespace vornik {

// Sets the log switch from "Debug" of the configuration key, once per process: the first
// read the registry answers (with the value, or with its absence) decides, later calls set
// the switch to what it read. A registry that answers busy decides nothing: the switch stays as it was (on since
// the DLL's load), the cause is logged and the next call reads again. False when this
// call's read failed (a missing, too long or busy value), true when the switch is set from
// the value, now or before.
bool LoadLogSwitch(CReader& reader);

namespace detail {
// Forgets what LoadLogSwitch read, so that the next call reads again (tests).
void ForgetLogSwitch();
}  // namespace detail

}  // namespace vornik
