// The interactive logon screen (ncurses): the tile in a box, keys for the fields and, on
// the simulator, for the reader and the card.
//
//   text keys     type into the focused field      Tab        next field
//   Backspace     delete the last character         Enter      click the focused link / submit
//   Space         toggle the focused checkbox        F2 / F3    insert / remove the card
//   F4 / F5       plug / unplug the reader           F10, Esc   leave
//
// The loop sleeps until a key arrives or the provider posts a CredentialsChanged (poll on
// the terminal and the host's notification descriptor); with --trace also every 250 ms,
// for the trace lines that other threads add.
#pragma once

#include <string>

#include "apps/logonui/host.h"
#include "apps/logonui/session.h"

namespace logonui {

struct CursesOptions {
  bool simulated = false;
  // On the simulator: the emulated card's family and PIN, shown in the help line.
  std::string simulatedCard;
  bool trace = false;
};

// Runs until the user leaves. The exit code: 0.
int RunCurses(Host& host, Machine& machine, const CursesOptions& options);

}  // namespace logonui
