// vornik-admin: the administrator's command-line tool. Its first command group works on a
// JCOP card's GlobalPlatform card manager through brisco's CJCOP (apps/admin/gp.h):
//   gp [--reader NAME|INDEX] [--keys FILE] [--trace] [--json] info
//   gp ... list
//   gp ... install FILE.cap [--instance AID] [--module AID] [--privileges HEX] [--params HEX]
//   gp ... delete AID [--related]
// gp's options may stand after the verb as well. The card-manager keys come from --keys
// FILE or VORNIK_GP_KEYS (list, install, delete).
// The logon-card commands (apps/admin/logon.h): readers, identify, personalise, enroll,
// check, change-pin, reset, config get|set|list, database list|add.
// Returns the exit code (admin::Exit of apps/admin/outcome.h: 0 done, 1 failed, 2 wrong
// PIN, 3 blocked, 4 no service, reader or card, or one gone, 5 unknown card, 6 missing
// configuration; one line on err saying why), CLI11's codes (100 and above) for a wrong
// command line.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "os/protect.h"

namespace admin {

// Reads one secret (PIN, password) for the prompt: from the terminal without echo, or the
// next line of standard input. False when there is none.
using SecretReader = std::function<bool(const char* prompt, os::SecretBytes* secret)>;

// terminal: out is a terminal (gp install and personalise then draw a progress bar).
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal,
        const SecretReader& secrets);

}  // namespace admin
