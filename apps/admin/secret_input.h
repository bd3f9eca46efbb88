// The console as vornik-admin uses it: whether standard input and output are a terminal
// (a tty here, a console window on Windows), and one line of secret input read without
// echo on the terminal (termios here; the console mode without ENABLE_ECHO_INPUT on
// Windows) or as it comes from standard input when that is a file or a pipe.
#pragma once

#include "os/protect.h"

namespace admin {

bool StdinIsTerminal();
bool StdoutIsTerminal();

// One line from standard input, without its line end; on a terminal after prompt (on
// standard error) and without echo. False at the end of input before any character.
bool ReadSecretLine(const char* prompt, os::SecretBytes* secret, bool terminal);

}  // namespace admin
