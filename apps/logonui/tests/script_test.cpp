#include "apps/logonui/script.h"

#include <gtest/gtest.h>

namespace logonui {
namespace {

TEST(Script, ParsesEveryAction) {
  std::string error;
  auto a = ParseScript("# demo\n\ninsert\nwait PIN\nwait 2s Successful Logon!\n"
                       "type 1234\ntype \" a b \"\ntab\nspace\nenter\nclick Change User PIN...\n"
                       "expect Change PIN:\nexpect-not Incorrect\nsleep 250ms\nremove\nunplug\n"
                       "plug\nwait 1.5s \"  padded \"\n",
                       "s", &error);
  ASSERT_TRUE(a) << error;
  ASSERT_EQ(a->size(), 16u);
  EXPECT_EQ((*a)[0].kind, Action::Kind::Insert);
  EXPECT_EQ((*a)[0].line, 3);
  EXPECT_EQ((*a)[1].text, L"PIN");
  EXPECT_EQ((*a)[1].timeout.count(), 10000);
  EXPECT_EQ((*a)[2].text, L"Successful Logon!");
  EXPECT_EQ((*a)[2].timeout.count(), 2000);
  EXPECT_EQ((*a)[4].text, L" a b ");
  EXPECT_EQ((*a)[8].kind, Action::Kind::Click);
  EXPECT_EQ((*a)[8].text, L"Change User PIN...");
  EXPECT_EQ((*a)[11].timeout.count(), 250);
  EXPECT_EQ((*a)[15].timeout.count(), 1500);
  EXPECT_EQ((*a)[15].text, L"  padded ");
}

TEST(Script, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"insert\nfly\n", "s:2: unknown command \"fly\""},
      {"tab now\n", "s:1: tab takes no argument"},
      {"wait\n", "s:1: wait: a text is needed"},
      {"sleep soon\n", "s:1: sleep: a time such as 2s"},
      {"sleep 5\n", "s:1: sleep: a time such as 2s"},
      {"expect \"open\n", "s:1: expect: unterminated quote"},
      {"click\n", "s:1: click: a text is needed"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseScript(c.text, "s", &error)) << c.text;
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace logonui
