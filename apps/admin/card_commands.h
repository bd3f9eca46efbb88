// The logon-card commands of vornik-admin on the command line (apps/admin/commands.h):
// their options, the secret prompts, the JSON and text output, the APDU trace.
#pragma once

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>

#include "apps/admin/commands.h"
#include "apps/admin/gp.h"

namespace admin {

struct CardOptions {
  std::string reader, keysFile, applet, path, user, domain, name, value, atr, mask;
  bool trace = false, json = false, hex = false, force = false;
  int count = 1, waitSeconds = 120;
  CLI::App *readers = nullptr, *identify = nullptr, *personalise = nullptr, *enroll = nullptr, *check = nullptr,
           *changePin = nullptr, *reset = nullptr, *config = nullptr, *configGet = nullptr, *configSet = nullptr,
           *configList = nullptr, *database = nullptr, *databaseList = nullptr, *databaseAdd = nullptr;
};

void AddCardCommands(CLI::App& app, CardOptions& o);
int RunCardCommand(const CardOptions& o, std::ostream& out, std::ostream& err, bool terminal,
                   const SecretReader& secrets);
// The secrets from the terminal without echo when standard input is one, else its lines.
SecretReader TerminalSecrets();
// A progress bar on out for LOAD blocks.
LoadProgress ProgressBar(std::ostream& out);

}  // namespace admin
