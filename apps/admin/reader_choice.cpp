#include "apps/admin/reader_choice.h"

#include <vector>

#include "apps/admin/logon.h"

namespace admin {

Outcome ChooseReader(const std::string& wanted, std::string* reader) {
  std::vector<ReaderInfo> readers;
  Outcome outcome;
  if (!ListReaders(&readers, &outcome)) return outcome;
  if (readers.empty()) return Failed(kExitNoCard, kNoReaderText);
  const bool index = !wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos;
  std::vector<const ReaderInfo*> candidates;
  for (const ReaderInfo& r : readers) {
    if (!index && !wanted.empty() && r.name == wanted) candidates.push_back(&r);  // a whole name is that reader's
  }
  const bool whole = !candidates.empty();
  for (size_t i = 0; i < readers.size() && !whole; ++i) {
    if (wanted.empty() || (index && std::to_string(i) == wanted) ||
        (!index && readers[i].name.find(wanted) != std::string::npos)) {
      candidates.push_back(&readers[i]);
    }
  }
  if (candidates.empty()) return Failed(kExitNoCard, NoReaderMatchesText(wanted));
  std::vector<const ReaderInfo*> holding;
  for (const ReaderInfo* r : candidates) {
    if (r->card) holding.push_back(r);
  }
  if (wanted.empty()) {
    if (holding.empty()) return Failed(kExitNoCard, kNoCardText);
    *reader = holding.front()->name;
    return {};
  }
  if (candidates.size() == 1) {
    if (holding.empty()) return Failed(kExitNoCard, NoCardInText(candidates.front()->name));
    *reader = candidates.front()->name;
    return {};
  }
  if (holding.size() == 1) {
    *reader = holding.front()->name;
    return {};
  }
  std::string names;
  for (const ReaderInfo* r : holding.empty() ? candidates : holding) {
    names += (names.empty() ? "" : ", ") + ("\"" + r->name + "\"");
  }
  return Failed(kExitNoCard, "\"" + wanted + "\" matches several readers " +
                                 (holding.empty() ? "and none holds a card" : "holding a card") + ": " + names +
                                 " (give more of the name, or the index)");
}

}  // namespace admin
