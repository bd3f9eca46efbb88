// The reader a command of vornik-admin works with, from its --reader option.
#pragma once

#include <string>

#include "apps/admin/outcome.h"

namespace admin {

// wanted: empty (the first reader holding a card), an index into the reader list, or a
// part of a reader's name. A part that several readers' names hold picks the one holding
// a card when exactly one does, and is refused otherwise, the candidates named. The
// chosen reader must hold a card. A reader's whole name is that reader. *reader: its name
// (UTF-8).
Outcome ChooseReader(const std::string& wanted, std::string* reader);

}  // namespace admin
