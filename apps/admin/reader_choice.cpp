#include "apps/admin/reader_choice.h"

#include <vector>

#include "apps/admin/logon.h"

namespace admin {

Outcome ChooseReader(const std::string& wanted, std::string* reader) {
  std::vector<ReaderInfo> readers;
  Outcome outcome;
  if (!ListReaders(&readers, &outcome)) return outcome;
  if (readers.empty()) return Failed(kExitNoCard, kNoReaderText);
  const auto usable = [](const ReaderInfo& r) { return r.card && !r.mute; };
  const auto take = [&](const ReaderInfo& r) -> Outcome {
    if (r.mute) return Failed(kExitNoCard, "the card in " + r.name + " does not answer");
    if (!r.card) return Failed(kExitNoCard, NoCardInText(r.name));
    *reader = r.name;
    return {};
  };
  if (wanted.empty()) {
    for (const ReaderInfo& r : readers) {
      if (usable(r)) return take(r);
    }
    for (const ReaderInfo& r : readers) {
      if (r.mute) return take(r);
    }
    return Failed(kExitNoCard, kNoCardText);
  }
  const bool index = wanted.find_first_not_of("0123456789") == std::string::npos;
  for (size_t i = 0; i < readers.size(); ++i) {
    if (index ? std::to_string(i) == wanted : readers[i].name == wanted) return take(readers[i]);
  }
  std::vector<const ReaderInfo*> matching, withCard;
  for (const ReaderInfo& r : readers) {
    if (index || r.name.find(wanted) == std::string::npos) continue;
    matching.push_back(&r);
    if (usable(r)) withCard.push_back(&r);
  }
  if (matching.empty()) return Failed(kExitNoCard, NoReaderMatchesText(wanted));
  if (matching.size() == 1) return take(*matching.front());
  if (withCard.size() == 1) return take(*withCard.front());
  const std::vector<const ReaderInfo*>& named = withCard.empty() ? matching : withCard;
  std::string names;
  for (const ReaderInfo* r : named) names += (names.empty() ? "" : ", ") + r->name;
  if (withCard.empty()) {
    return Failed(kExitNoCard, "no card in the readers matching \"" + wanted + "\" (" + names + ")");
  }
  return Failed(kExitNoCard, "\"" + wanted + "\" matches several readers with a card (" + names +
                                 "): give more of the name, or the index (vornik-admin readers)");
}

}  // namespace admin
