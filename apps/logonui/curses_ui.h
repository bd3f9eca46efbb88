// The interactive logon screen (ncurses): the tile in a box, keys for the fields and, on
// the simulator, for the reader and the card.
//
//   text keys     type into the focused field      Tab        next field
//   Backspace     delete the last character         Enter      click the focused link / submit
//   Space         toggle the focused checkbox        F2 / F3    insert / remove the card
//   F4 / F5       plug / unplug the reader           F10, Esc   leave
#pragma once

#include "apps/logonui/host.h"
#include "apps/logonui/session.h"

namespace logonui {

// Runs until the user leaves. The exit code: 0.
int RunCurses(Host& host, Machine& machine, bool simulated);

}  // namespace logonui
