// vornik-admin: the administrator's command-line tool. Its first command group works on a
// JCOP card's GlobalPlatform card manager through brisco's CJCOP (apps/admin/gp.h):
//   gp [--reader NAME|INDEX] [--keys FILE] info
//   gp [--reader NAME|INDEX] [--keys FILE] list
//   gp [--reader NAME|INDEX] [--keys FILE] install FILE.cap [--instance AID] [--module AID]
//                                          [--privileges HEX] [--params HEX]
//   gp [--reader NAME|INDEX] [--keys FILE] delete AID [--related]
// The card-manager keys come from --keys FILE or VORNIK_GP_KEYS (list, install, delete).
// Returns the exit code: 0 done, 1 failed (one line on err saying why), CLI11's codes for
// a wrong command line.
#pragma once

#include <ostream>

namespace admin {

// terminal: out is a terminal (gp install then draws a progress bar per LOAD block).
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace admin
