// What the logon screen shows: the offered tile as the logon user interface lays it out,
// rendered as plain text (for scripts, tests and a terminal-less run) and by the ncurses
// front end (curses_ui.h). The model knows the field types and states by the numbers of
// Microsoft's credential-provider enumerations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logonui {

// CREDENTIAL_PROVIDER_FIELD_TYPE, _FIELD_STATE, _FIELD_INTERACTIVE_STATE, _STATUS_ICON.
enum FieldType : uint32_t {
  kInvalid = 0, kLargeText = 1, kSmallText = 2, kCommandLink = 3, kEditText = 4,
  kPasswordText = 5, kTileImage = 6, kCheckbox = 7, kComboBox = 8, kSubmitButton = 9,
};
enum FieldState : uint32_t {
  kHidden = 0, kDisplayInSelected = 1, kDisplayInDeselected = 2, kDisplayInBoth = 3,
};
enum Interactive : uint32_t { kNone = 0, kReadOnly = 1, kDisabled = 2, kFocused = 3 };
enum StatusIcon : uint32_t { kIconNone = 0, kIconError = 1, kIconWarning = 2, kIconSuccess = 3 };

struct ScreenField {
  uint32_t id = 0;
  uint32_t type = kInvalid;
  std::wstring label;
  uint32_t state = kHidden;
  uint32_t interactive = kNone;
  std::wstring text;  // the field's string (the link's text, the checkbox's label ...)
  bool checked = false;
  int imageWidth = 0;  // tile image: its size; 0 when the bitmap did not load
  int imageHeight = 0;
};

struct Screen {
  std::wstring title;        // the host's banner line
  bool haveTile = false;     // false: the provider offers no tile (no reader)
  std::vector<ScreenField> fields;  // in descriptor order
  int focus = -1;            // index into fields
  std::wstring status;       // the last status text (GetSerialization / ReportResult)
  uint32_t statusIcon = kIconNone;
  std::vector<std::wstring> notes;  // host lines: reader/card events, faults
  std::vector<std::wstring> trace;  // --trace: APDUs and the diagnostic log

  // Fields the selected tile shows, in order (indices into fields).
  std::vector<int> Visible() const;
  // The fields that take the focus (edit, password, checkbox, link, submit).
  std::vector<int> Focusable() const;
  bool Focusable(int index) const;
  void FocusNext();
  // The first focusable field, preferring one the tile marks focused.
  void FocusDefault();
};

// One line per shown element. Password texts are masked ('*' per character); the focused
// field has the marker "> ".
std::vector<std::wstring> RenderLines(const Screen& screen);
// RenderLines joined with line breaks, plus the title, status, notes and trace.
std::wstring RenderText(const Screen& screen);

}  // namespace logonui
