/*
 * Decides which fields of the selected tile are visible, which can take the focus, and how the
 * screen reads as plain text. Visible filters the fields, Focusable narrows that list further, and
 * the two focus methods choose from the result, so focus is an index into fields or -1.
 * RenderLines draws the visible fields, and RenderText puts the title, status, notes and trace
 * around them. Nothing is cached: the lists are built again on each call, so changes to fields
 * take effect at once.
 */
#include "apps/logonui/screen.h"

namespace logonui {

namespace {

// Fields displayed solely on the deselected tile do not count here; RenderText collects their text
// separately.
bool Shown(const ScreenField& f) {
  return f.type != kInvalid &&
         (f.state == kDisplayInSelected || f.state == kDisplayInBoth);
}

}  // namespace

std::vector<int> Screen::Visible() const {
  std::vector<int> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (Shown(fields[i])) out.push_back(static_cast<int>(i));
  }
  return out;
}

bool Screen::Focusable(int index) const {
  // Refuses -1, the "no focus" value, as well as indices past the end.
  if (index < 0 || static_cast<size_t>(index) >= fields.size()) return false;
  const auto& f = fields[static_cast<size_t>(index)];
  if (!Shown(f) || f.interactive == kDisabled) return false;
  switch (f.type) {
    case kEditText:
    case kPasswordText:
    case kCheckbox:
    case kSubmitButton: return f.interactive != kReadOnly;
    // A link without text is not drawn by RenderLines, so it must not take the focus either.
    case kCommandLink: return !f.text.empty();
    default: return false;
  }
}

std::vector<int> Screen::Focusable() const {
  std::vector<int> out;
  for (int i : Visible()) {
    if (Focusable(i)) out.push_back(i);
  }
  return out;
}

void Screen::FocusNext() {
  auto f = Focusable();
  if (f.empty()) {
    focus = -1;
    return;
  }
  // Steps to the next entry and wraps round: with {2, 4, 7} and focus 7, k is 2 and (2 + 1) % 3 =
  // 0 gives field 2. If the focused field is no longer in the list, the loop finds nothing and the
  // first entry is taken.
  for (size_t k = 0; k < f.size(); ++k) {
    if (f[k] == focus) {
      focus = f[(k + 1) % f.size()];
      return;
    }
  }
  focus = f.front();
}

void Screen::FocusDefault() {
  auto f = Focusable();
  // Stays -1 if nothing can take the focus.
  focus = -1;
  for (int i : f) {
    if (fields[static_cast<size_t>(i)].interactive == kFocused) {
      focus = i;
      return;
    }
  }
  // With no field marked as focused, a text input is preferred to a link, checkbox or button that
  // comes earlier.
  for (int i : f) {
    auto t = fields[static_cast<size_t>(i)].type;
    if (t == kEditText || t == kPasswordText) {
      focus = i;
      return;
    }
  }
  if (!f.empty()) focus = f.front();
}

std::vector<std::wstring> RenderLines(const Screen& s) {
  std::vector<std::wstring> lines;
  if (!s.haveTile) {
    lines.push_back(L"(no tile: no smart-card reader)");
    return lines;
  }
  for (int i : s.Visible()) {
    const auto& f = s.fields[static_cast<size_t>(i)];
    std::wstring mark = i == s.focus ? L"> " : L"  ";
    switch (f.type) {
      case kTileImage:
        if (f.imageWidth > 0) {
          lines.push_back(mark + L"[image " + std::to_wstring(f.imageWidth) + L"x" +
                          std::to_wstring(f.imageHeight) + L"]");
        } else {
          lines.push_back(mark + L"[image]");
        }
        break;
      case kLargeText:
      case kSmallText:
        // Empty texts and links give no line, so line numbers do not correspond to indices in
        // Visible().
        if (!f.text.empty()) lines.push_back(mark + f.text);
        break;
      case kEditText: lines.push_back(mark + f.label + L": " + f.text); break;
      case kPasswordText:
        // The password's length shows, but its characters never reach the output.
        lines.push_back(mark + f.label + L": " + std::wstring(f.text.size(), L'*'));
        break;
      case kCheckbox:
        lines.push_back(mark + (f.checked ? L"[x] " : L"[ ] ") + f.text);
        break;
      case kCommandLink:
        if (!f.text.empty()) lines.push_back(mark + L"<" + f.text + L">");
        break;
      case kSubmitButton: lines.push_back(mark + L"[ " + f.label + L" ]"); break;
      case kComboBox: lines.push_back(mark + f.label + L": " + f.text); break;
      default: break;
    }
  }
  return lines;
}

std::wstring RenderText(const Screen& s) {
  std::wstring out;
  if (!s.title.empty()) out += L"==== " + s.title + L" ====\n";
  for (const auto& l : RenderLines(s)) out += l + L"\n";
  // The deselected view of the tile, as the tile list at the bottom of the screen shows it.
  std::wstring tile;
  for (const auto& f : s.fields) {
    // Fields displayed in both states are left out, as RenderLines has already drawn them. Several
    // texts are joined with a space.
    if (f.type == kLargeText && (f.state == kDisplayInDeselected) && !f.text.empty()) {
      tile += (tile.empty() ? L"" : L" ") + f.text;
    }
  }
  if (!tile.empty()) out += L"tile: " + tile + L"\n";
  if (!s.status.empty()) {
    const wchar_t* icon = L"";
    switch (s.statusIcon) {
      case kIconError: icon = L"(error) "; break;
      case kIconWarning: icon = L"(warning) "; break;
      case kIconSuccess: icon = L"(ok) "; break;
      default: break;
    }
    out += L"status: " + std::wstring(icon) + s.status + L"\n";
  }
  for (const auto& n : s.notes) out += L"-- " + n + L"\n";
  if (!s.trace.empty()) {
    out += L"---- trace ----\n";
    for (const auto& t : s.trace) out += t + L"\n";
  }
  return out;
}

}  // namespace logonui
