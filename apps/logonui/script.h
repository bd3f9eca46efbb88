// The host's script language: one action a line, the same actions a person takes at the
// screen, so that demos and tests run without a terminal.
//
//   insert                 put the card into the reader
//   remove                 take the card out
//   plug / unplug          attach / detach the reader
//   type TEXT              type TEXT into the focused field (the rest of the line; in
//                          double quotes to keep leading or trailing blanks)
//   tab                    move the focus to the next input of the tile
//   enter                  submit the tile
//   space                  toggle the focused checkbox
//   click TEXT             click the command link that shows TEXT
//   expect TEXT            TEXT must be on the screen now
//   expect-not TEXT        TEXT must not be on the screen now
//   wait [TIME] TEXT       wait until TEXT is on the screen, at most TIME (default 10s;
//                          "2s", "500ms")
//   sleep TIME             let TIME pass
//   # ...                  a comment; blank lines are ignored
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace logonui {

struct Action {
  enum class Kind {
    Insert, Remove, Plug, Unplug, Type, Tab, Enter, Space, Click, Expect, ExpectNot, Wait,
    Sleep,
  };
  Kind kind = Kind::Insert;
  std::wstring text;
  std::chrono::milliseconds timeout{10000};
  int line = 0;
};

const char* ActionName(Action::Kind kind);

// Parses a script; on the first bad line returns nullopt with *error "NAME:LINE: ...".
std::optional<std::vector<Action>> ParseScript(const std::string& text, const std::string& name,
                                               std::string* error);

}  // namespace logonui
