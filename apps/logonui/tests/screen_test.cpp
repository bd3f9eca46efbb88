#include "apps/logonui/screen.h"

#include <gtest/gtest.h>

namespace logonui {
namespace {

Screen PinTile() {
  Screen s;
  s.title = L"logon";
  s.haveTile = true;
  s.fields = {
      {0, kTileImage, L"Image", kDisplayInBoth, kNone, L"", false, 243, 183},
      {1, kPasswordText, L"PIN", kDisplayInSelected, kFocused, L"1234", false, 0, 0},
      {2, kSubmitButton, L"Submit", kDisplayInSelected, kNone, L"", false, 0, 0},
      {3, kLargeText, L"Username", kDisplayInDeselected, kNone, L"Please enter your PIN!", false,
       0, 0},
      {4, kLargeText, L"Domain Name", kHidden, kNone, L"SECRET-DOMAIN", false, 0, 0},
      {5, kSmallText, L"so", kDisplayInSelected, kNone, L"Incorrect PIN!", false, 0, 0},
      {6, kCheckbox, L"Hexadecimal Input", kDisplayInSelected, kNone, L"Hexadecimal Input", true,
       0, 0},
      {7, kCommandLink, L"CommandLink1", kDisplayInSelected, kReadOnly, L"Change User PIN...",
       false, 0, 0},
      {8, kCommandLink, L"CommandLink2", kDisplayInSelected, kReadOnly, L"", false, 0, 0},
  };
  return s;
}

TEST(Screen, RendersTheSelectedTile) {
  Screen s = PinTile();
  s.FocusDefault();
  EXPECT_EQ(s.focus, 1);
  s.status = L"Successful Logon!";
  s.statusIcon = kIconSuccess;
  EXPECT_EQ(RenderText(s),
            L"==== logon ====\n"
            L"  [image 243x183]\n"
            L"> PIN: ****\n"
            L"  [ Submit ]\n"
            L"  Incorrect PIN!\n"
            L"  [x] Hexadecimal Input\n"
            L"  <Change User PIN...>\n"
            L"tile: Please enter your PIN!\n"
            L"status: (ok) Successful Logon!\n");
}

TEST(Screen, TabVisitsTheInputsInOrderAndWraps) {
  Screen s = PinTile();
  s.FocusDefault();
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    s.FocusNext();
    seen.push_back(s.focus);
  }
  // Submit, checkbox, the shown link (read-only links still take the focus; an empty one
  // is not shown), then the PIN again.
  EXPECT_EQ(seen, (std::vector<int>{2, 6, 7, 1, 2}));
  Screen none;
  none.haveTile = false;
  none.FocusNext();
  EXPECT_EQ(none.focus, -1);
  EXPECT_EQ(RenderLines(none), std::vector<std::wstring>{L"(no tile: no smart-card reader)"});
}

}  // namespace
}  // namespace logonui
