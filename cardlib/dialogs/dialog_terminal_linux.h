// The terminal front end of the dialogs (dialog_terminal_linux.cpp) on a terminal the
// caller holds: RunModal runs it on the controlling terminal (/dev/tty); a program that
// has a terminal of its own (a pseudo-terminal, for one) runs it there.
#pragma once

#include "cardlib/dialogs/dialog.h"

namespace brisco {

// Runs the dialog on the terminal fd (left open): as RunModal, -1 when fd is not a
// terminal whose echo can be switched off.
INT_PTR RunModalOnTerminal(CDialog& dialog, int fd);

// How long an Esc waits for the rest of a key's escape sequence before it counts as the
// Esc key: ESCDELAY (milliseconds, as curses programs read it), 100 ms when unset.
int EscapeWaitMs();

}  // namespace brisco
