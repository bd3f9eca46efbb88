// The reader a command of vornik-admin works with, from its --reader option.
#pragma once

#include <string>

#include "apps/admin/outcome.h"

namespace admin {

// The one reader a command works on, by the text of --reader (every command with a card,
// gp included, chooses through this):
//   empty        the first reader that holds a card;
//   all digits   the reader of that index;
//   otherwise    the reader of exactly that name, else the readers whose name holds the
//                text: of several, the one that holds a card when exactly one does.
// A card that does not answer (mute) counts as none. Fails (kExitNoCard) when no reader,
// none that matches, no card there, or several candidates (named, so that nothing is
// written to a card the administrator did not mean). *reader: its name (UTF-8).
Outcome ChooseReader(const std::string& wanted, std::string* reader);

}  // namespace admin
