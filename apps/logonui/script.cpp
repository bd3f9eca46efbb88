/*
 * Turns a script, one command per line, into a list of actions. ParseScript trims a line, looks
 * its first word up in kWords, and lets the table's argument kind decide how the rest is read,
 * with ParseTime and TextArgument doing the detail. The first bad line ends the parse with an
 * error naming script and line, and no partial list is returned. ActionName uses the same table in
 * reverse, so the spellings stay in one place.
 */
#include "apps/logonui/script.h"

#include <cctype>
#include <sstream>

#include "apps/logonui/authority.h"

namespace logonui {

namespace {

struct Word {
  const char* name;
  Action::Kind kind;
  enum { None, Text, Time, TimeText } arg;
};

// An action kind without a row here cannot be written in a script, and ActionName gives "?" for
// it.
constexpr Word kWords[] = {
    {"insert", Action::Kind::Insert, Word::None},
    {"remove", Action::Kind::Remove, Word::None},
    {"plug", Action::Kind::Plug, Word::None},
    {"unplug", Action::Kind::Unplug, Word::None},
    {"type", Action::Kind::Type, Word::Text},
    {"tab", Action::Kind::Tab, Word::None},
    {"enter", Action::Kind::Enter, Word::None},
    {"space", Action::Kind::Space, Word::None},
    {"click", Action::Kind::Click, Word::Text},
    {"expect", Action::Kind::Expect, Word::Text},
    {"expect-not", Action::Kind::ExpectNot, Word::Text},
    {"wait", Action::Kind::Wait, Word::TimeText},
    {"sleep", Action::Kind::Sleep, Word::Time},
};

// "2s", "1.5s", "500ms" -> milliseconds.
std::optional<std::chrono::milliseconds> ParseTime(const std::string& s) {
  // Splits the number from its unit: "1.5s" gives digits = 3 and unit "s", hence 1.5 * 1000 = 1500
  // ms. A sign is not accepted, so the value cannot be negative. The cast matters because isdigit
  // is undefined for negative char values.
  size_t digits = 0;
  while (digits < s.size() && (std::isdigit(static_cast<unsigned char>(s[digits])) ||
                               s[digits] == '.')) {
    ++digits;
  }
  if (digits == 0 || digits > 9) return std::nullopt;
  std::string unit = s.substr(digits);
  double value = 0;
  try {
    // Throws on a lone ".", which the scan above lets through.
    value = std::stod(s.substr(0, digits));
  } catch (...) {
    return std::nullopt;
  }
  double ms = 0;
  if (unit == "s") {
    ms = value * 1000;
  } else if (unit == "ms") {
    ms = value;
  } else {
    return std::nullopt;
  }
  // One hour is the longest time accepted: "3600s" passes, "3601s" does not.
  if (ms > 3600.0 * 1000) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

// The carriage return is included because getline leaves it on lines that end in CR LF.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The text argument: the rest of the line, or the text between double quotes.
std::optional<std::string> TextArgument(const std::string& rest, std::string* why) {
  // Quotes keep leading and trailing blanks that Trim would remove. There are no escapes, so inner
  // quotes stay as they are. The size check stops a single quote mark from serving as both ends;
  // it is reported below as unterminated.
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
    return rest.substr(1, rest.size() - 2);
  }
  if (!rest.empty() && rest.front() == '"') {
    *why = "unterminated quote";
    return std::nullopt;
  }
  return rest;
}

}  // namespace

const char* ActionName(Action::Kind kind) {
  for (const auto& w : kWords) {
    if (w.kind == kind) return w.name;
  }
  return "?";
}

std::optional<std::vector<Action>> ParseScript(const std::string& text, const std::string& name,
                                               std::string* error) {
  std::vector<Action> actions;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++number;
    std::string line = Trim(raw);
    // A # further along the line is ordinary text.
    if (line.empty() || line[0] == '#') continue;
    auto where = name + ":" + std::to_string(number) + ": ";
    size_t space = line.find_first_of(" \t");
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : Trim(line.substr(space));
    const Word* word = nullptr;
    for (const auto& w : kWords) {
      if (command == w.name) word = &w;
    }
    if (word == nullptr) {
      *error = where + "unknown command \"" + command + "\"";
      return std::nullopt;
    }
    Action a;
    a.kind = word->kind;
    a.line = number;
    std::string why;
    switch (word->arg) {
      case Word::None:
        if (!rest.empty()) {
          *error = where + command + " takes no argument";
          return std::nullopt;
        }
        break;
      case Word::Text: {
        auto t = TextArgument(rest, &why);
        // An empty text is allowed for "type" alone; an expectation needs something to look for.
        if (!t || (t->empty() && a.kind != Action::Kind::Type)) {
          *error = where + command + ": " + (why.empty() ? "a text is needed" : why);
          return std::nullopt;
        }
        a.text = FromUtf8(*t);
        break;
      }
      case Word::Time: {
        auto t = ParseTime(rest);
        if (!t) {
          *error = where + command + ": a time such as 2s or 500ms is needed";
          return std::nullopt;
        }
        a.timeout = *t;
        break;
      }
      case Word::TimeText: {
        size_t sp = rest.find_first_of(" \t");
        std::string head = rest.substr(0, sp);
        // The time is optional and counts as one only if more follows: "wait 2s Ready" sets 2000
        // ms and looks for "Ready", while "wait 2s" looks for the text "2s". Without a time, the
        // action keeps its default timeout. Quoting a text that begins like a time prevents it
        // from being read as one.
        if (auto t = ParseTime(head); t && sp != std::string::npos) {
          a.timeout = *t;
          rest = Trim(rest.substr(sp));
        }
        auto t = TextArgument(rest, &why);
        if (!t || t->empty()) {
          *error = where + command + ": " + (why.empty() ? "a text is needed" : why);
          return std::nullopt;
        }
        a.text = FromUtf8(*t);
        break;
      }
    }
    actions.push_back(std::move(a));
  }
  // A script with no commands gives an empty list, which is distinct from the nullopt of a
  // failure.
  return actions;
}

}  // namespace logonui
