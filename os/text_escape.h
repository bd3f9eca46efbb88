// Text from outside (a command-line argument, a card's user name) as it may be shown in a
// message or a log line: one line, every byte of it visible.
#pragma once

#include <string>
#include <string_view>

namespace os {

enum class EscapeForm {
  kShort,  // \0, \t, \n, \r for those four, \xHH for the other bytes escaped
  kHex,    // \xHH for every byte escaped
};

// The text with the control characters (00-1F, 7F), the C1 controls (U+0080-U+009F), the
// line and paragraph separators U+2028/U+2029 and every byte that is not part of valid
// UTF-8 escaped as \xHH (a UTF-8 sequence byte by byte), and also the characters of
// alsoEscaped (ASCII) as \xHH. Other UTF-8 text stays as it is. A backslash is kept: the
// result is for reading, not for parsing back.
std::string EscapeText(std::string_view text, EscapeForm form = EscapeForm::kShort,
                       std::string_view alsoEscaped = {});

}  // namespace os
