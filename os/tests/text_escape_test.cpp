// The escaping of outside text in messages and log lines.
#include <gtest/gtest.h>

#include <string>

#include "os/text_escape.h"

namespace {

TEST(EscapeText, EveryByteVisibleOnOneLine) {
  using os::EscapeForm;
  struct Case {
    const char* name;
    std::string in;
    EscapeForm form;
    const char* also;
    std::string out;
  } kCases[] = {
      {"plain text stays", "HKLM\\SOFTWARE a\"b", EscapeForm::kShort, "", "HKLM\\SOFTWARE a\"b"},
      {"short forms", std::string("a\nb\rc\td\0e", 9), EscapeForm::kShort, "", "a\\nb\\rc\\td\\0e"},
      {"other controls and DEL", "\x1b[2J\x7f\x01", EscapeForm::kShort, "", "\\x1B[2J\\x7F\\x01"},
      {"hex form", "E\nsudo:\r", EscapeForm::kHex, "", "E\\x0Asudo:\\x0D"},
      {"quotes on request", "E\"x\"", EscapeForm::kHex, "\"", "E\\x22x\\x22"},
      {"UTF-8 stays", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\x91", EscapeForm::kShort, "",
       "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\x91"},
      {"C1 control NEL", "a\xC2\x85" "b", EscapeForm::kShort, "", "a\\xC2\\x85b"},
      {"line separator", "a\xE2\x80\xA8" "b", EscapeForm::kShort, "", "a\\xE2\\x80\\xA8b"},
      {"a stray byte", "a\xFF" "b", EscapeForm::kShort, "", "a\\xFFb"},
      {"a cut sequence", "a\xC3", EscapeForm::kShort, "", "a\\xC3"},
      {"an overlong slash", "\xC0\xAF", EscapeForm::kShort, "", "\\xC0\\xAF"},
      {"a surrogate", "\xED\xA0\x80", EscapeForm::kShort, "", "\\xED\\xA0\\x80"},
      {"empty", "", EscapeForm::kShort, "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(os::EscapeText(c.in, c.form, c.also), c.out) << c.name;
  }
}

}  // namespace
